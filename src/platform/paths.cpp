// Path rules that differ between the systems but need no system call.
#include <algorithm>

#include "platform/file_internal.h"
#include "platform/platform.h"

namespace platform {

namespace {
char fold_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string to_disk_path(std::string_view stored) {
    std::string path(stored);
    if constexpr (!kWindows) std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

bool same_file_name(std::string_view a, std::string_view b) {
    if constexpr (kWindows)
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
    return a == b;
}

std::string base_name(std::string_view path) {
    const size_t sep = path.find_last_of(kWindows ? "\\/:" : "/");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::optional<std::string_view> temp_target_name(std::string_view name) {
    static constexpr std::string_view kMark = ".tmp-";
    const size_t mark = name.rfind(kMark);
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    int dashes = 0;
    bool digit_before = false;
    for (const char c : name.substr(mark + kMark.size())) {
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (c == '-' && digit_before && dashes < 2) {
            ++dashes;
            digit_before = false;
        } else if ((c >= '0' && c <= '9') || (hex && dashes == 2)) {
            digit_before = true;
        } else {
            return std::nullopt;
        }
    }
    if (dashes != 2 || !digit_before) return std::nullopt;
    return name.substr(0, mark);
}

}  // namespace platform

namespace platform::detail {

std::vector<std::string_view> path_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of("\\/", start);
        parts.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

}  // namespace platform::detail

namespace platform {

bool name_reserved_by_system(std::string_view name) {
    return kWindows && name.find(':') != std::string_view::npos;
}

}  // namespace platform
