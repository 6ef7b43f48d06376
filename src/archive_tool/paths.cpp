#include "archive_tool/paths.h"

#include "platform/platform.h"

namespace vrx {

void make_parent_dirs(std::string& path) {
    if (platform::path_exists(path)) return;
    for (size_t sep = platform::find_folder_end(path, 0); sep != std::string::npos;
         sep = platform::find_folder_end(path, sep + 1)) {
        // A failure (the folder exists, a drive prefix) is no error here.
        platform::make_dir(path.substr(0, sep));
        path[sep] = platform::kPathSep;
    }
}

}  // namespace vrx
