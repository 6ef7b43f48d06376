// The loops of the file calls, the same on every system: a folder's missing
// folders on its way, and reads that go on through short reads, over the
// system's calls of os.h.
#include <algorithm>

#include "platform/file_internal.h"
#include "platform/platform.h"

namespace platform {

bool make_dirs(const std::string& path) {
    const std::string_view separators = detail::path_separators();
    detail::SystemError first_failure = 0;  // why a folder on the way could not be made
    // A leading separator is no folder to make, nor a volume ("C:").
    for (size_t at = path.find_first_of(separators, 1); at != std::string::npos;
         at = path.find_first_of(separators, at + 1)) {
        const std::string folder = path.substr(0, at);
        if (detail::is_volume(folder)) continue;
        detail::fault_point();
        const detail::SystemError error = detail::make_folder(folder);
        if (error != 0 && !detail::is_already_there(error) && !first_failure) first_failure = error;
    }
    detail::fault_point();
    const detail::SystemError error = detail::make_folder(path);
    if (error == 0) return true;
    if (detail::is_already_there(error)) {
        if (is_folder(path)) return true;
        detail::set_last_failure(detail::Failure::not_a_folder);
        return false;
    }
    detail::set_last_error(detail::is_not_found(error) && first_failure ? first_failure : error);
    return false;
}

std::optional<InputFile> InputFile::open(const std::string& path) {
    const std::optional<detail::OpenedInput> opened = detail::open_input(path);
    if (!opened) return std::nullopt;
    return InputFile(opened->handle, opened->size);
}

size_t InputFile::read(void* data, size_t count) {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < count) {
        const int64_t got = detail::read_some(handle_.get(), bytes + done,
                                              std::min(count - done, detail::kLargestPiece));
        if (got < 0) failed_ = true;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

std::optional<ReadAtFile> ReadAtFile::of(const File& file) {
    const intptr_t handle = detail::duplicate_stream_handle(file.stream_.get());
    if (handle == -1) return std::nullopt;
    return ReadAtFile(handle, file.path());
}

size_t ReadAtFile::read_at(uint64_t offset, void* data, size_t count) const {
    auto* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < count) {
        // The offset goes with each call: threads share no file position.
        const int64_t got = detail::read_some_at(handle_.get(), offset + done, bytes + done,
                                                 std::min(count - done, detail::kLargestPiece));
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    return done;
}

int64_t ReadAtFile::size() const {
    return detail::handle_size(handle_.get());
}

}  // namespace platform
