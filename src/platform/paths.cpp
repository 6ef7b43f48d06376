// Path rules that differ between the systems but need no system call.
#include <algorithm>

#include "platform/file_internal.h"
#include "platform/platform.h"
#include "text/text.h"

namespace platform {

namespace {
char fold_ascii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool same_ascii_folded(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return fold_ascii(x) == fold_ascii(y); });
}
// A name in the letter case Windows compares names in. A name that is no
// valid UTF-8 (none that the system gives) has its ASCII letters folded.
std::string windows_case(std::string_view name) {
    const std::u16string wide = text::utf8_to_utf16(name);
    if (text::utf16_to_utf8(wide) == name) return text::utf16_to_utf8(text::upcase(wide));
    std::string folded(name);
    for (char& c : folded) c = fold_ascii(c);
    return folded;
}
}  // namespace

void to_disk_path(std::string_view stored, std::string& path) {
    path.assign(stored);
    if constexpr (!kWindows)
        text::for_each_marked(
            path, [](uint64_t word) { return text::bytes_equal(word, '\\'); },
            [&path](size_t at) { path[at] = '/'; });
}

bool same_file_name(std::string_view a, std::string_view b) {
    if constexpr (kWindows) return same_ascii_folded(a, b) || windows_case(a) == windows_case(b);
    return a == b;
}

// An ASCII path has its letters upcased where it lies, as text::upcase
// would.
std::string_view file_key(std::string_view path, std::string& key) {
    if constexpr (!kWindows) return path;
    key.assign(path);
    for (char& c : key) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            key = windows_case(path);
            break;
        }
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::replace(key.begin(), key.end(), '/', '\\');
    return key;
}

std::string file_key(std::string_view path) {
    std::string key;
    return std::string(file_key(path, key));
}

std::string base_name(std::string_view path) {
    // On Windows C:a.txt gives a.txt. A path without a separator comes back whole, and one that
    // ends in a separator gives an empty name.
    const size_t sep = path.find_last_of(kWindows ? "\\/:" : "/");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string folder_part(std::string_view path) {
    return std::string(path.substr(0, path.size() - base_name(path).size()));
}

std::optional<std::string_view> temp_target_name(std::string_view name) {
    static constexpr std::string_view kMark = ".tmp-";
    // The last mark counts, since the target's own name may hold one: a.tmp-1-2-3.tmp-4-5-6 gives
    // a.tmp-1-2-3. A mark at the very start leaves no target name and is refused.
    const size_t mark = name.rfind(kMark);
    if (mark == std::string_view::npos || mark == 0) return std::nullopt;
    int dashes = 0;
    // Whether the group being read has a digit yet. A dash may only close a group that has one, so
    // x.tmp-12--9f fails at its second dash.
    bool digit_before = false;
    for (const char c : name.substr(mark + kMark.size())) {
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (c == '-' && digit_before && dashes < 2) {
            ++dashes;
            // Letters count only in the third group, after two dashes: x.tmp-12-34-9f gives x,
            // while x.tmp-1a-34-9f stops at the a.
            digit_before = false;
        } else if ((c >= '0' && c <= '9') || (hex && dashes == 2)) {
            digit_before = true;
        } else {
            return std::nullopt;
        }
    }
    // Catches a tag that ends early, such as 12-34, or 12-34- with nothing in its last group.
    if (dashes != 2 || !digit_before) return std::nullopt;
    // A view into name, good only as long as the caller's text is.
    return name.substr(0, mark);
}

bool detail::pair_file_name(std::string_view name) {
    if (name.size() < 4) return false;
    const std::string_view ext = name.substr(name.size() - 4);
    return same_ascii_folded(ext, ".vrx") || same_ascii_folded(ext, ".zdx");
}

bool detail::left_by_dead_writer(std::string_view name) {
    if (!temp_target_name(name)) return false;
    uint64_t id = 0;
    for (const char c : name.substr(name.rfind(".tmp-") + 5)) {
        if (c == '-') break;
        // No process has an id this long.
        if (id > (uint64_t{1} << 32)) return true;
        id = id * 10 + static_cast<uint64_t>(c - '0');
    }
    return !process_may_run(id);
}

namespace detail {

std::vector<std::string_view> path_parts(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text::find_separator(path, start);
        // At the last part end is npos, which as a count takes all that remains. So a//b gives a,
        // an empty part and b, and an empty path gives one empty part. The parts point into path
        // and must not outlive it.
        parts.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

void sort_by_name(std::vector<DirEntry>& entries) {
    // std::string compares its characters as unsigned bytes, so B comes before a, and names beyond
    // ASCII come after both.
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

}  // namespace detail

namespace {

// Names that Windows opens as a device in every folder, alone or before a
// '.' and an extension, in any letter case. CONIN$ and CONOUT$ open the
// console. The superscript digits are U+00B9, U+00B2, U+00B3 in UTF-8.
constexpr std::string_view kDeviceNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
constexpr std::string_view kNumberedDevices[] = {"COM", "LPT"};
constexpr std::string_view kDeviceNumbers[] = {
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};

// Whether Windows reads a component as a device: its part before the first
// '.', trailing spaces dropped, is a device name.
bool is_device_name(std::string_view part) {
    // Without a '.' the whole part is the stem. "nul .txt" gives "nul " and, with the space
    // dropped, nul, which is a device.
    std::string_view stem = part.substr(0, part.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (const std::string_view device : kDeviceNames)
        if (same_ascii_folded(stem, device)) return true;
    // Something must follow the prefix and be exactly one entry of the list: com1 is a device, but
    // COM alone and COM10 are not.
    for (const std::string_view prefix : kNumberedDevices)
        if (stem.size() > prefix.size() && same_ascii_folded(stem.substr(0, prefix.size()), prefix))
            for (const std::string_view number : kDeviceNumbers)
                if (stem.substr(prefix.size()) == number) return true;
    return false;
}

// A character as an alert shows it: quoted, or in hex below 0x20.
std::string char_text(char c) {
    // The cast keeps UTF-8 bytes from 0x80 up out of the hex form, since a signed char would make
    // them negative and so below 0x20.
    if (static_cast<unsigned char>(c) >= 0x20) return std::string{'\'', c, '\''};
    static constexpr char kHex[] = "0123456789ABCDEF";
    return std::string{"0x"} + kHex[(c >> 4) & 0xF] + kHex[c & 0xF];
}

}  // namespace

std::optional<std::string> name_reserved_by_system(std::string_view name) {
    if constexpr (!kWindows) return std::nullopt;
    // Looked for in the whole name before it is split, so C:\con is reported for its ':' and not
    // for the device.
    if (name.find(':') != std::string_view::npos)
        return "holds a ':', which the system takes for a drive or a stream";
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("<>\"|?*").find(c) != std::string_view::npos)
            return "holds the character " + char_text(c) + ", which the system forbids in a name";
    for (const std::string_view part : detail::path_parts(name)) {
        // Tested before the trailing characters, so "NUL." is named as a device and not for its
        // dot.
        if (is_device_name(part))
            return "holds \"" + std::string(part) + "\", which the system takes for a device";
        // An empty part has no last character to look at and passes here. The parts "." and ".."
        // end in a dot, so they are refused as well.
        if (!part.empty() && (part.back() == '.' || part.back() == ' '))
            return "holds \"" + std::string(part) + "\", whose trailing " + char_text(part.back()) +
                   " the system would drop";
    }
    return std::nullopt;
}

}  // namespace platform
