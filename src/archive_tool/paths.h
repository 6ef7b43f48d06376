// Paths of the files that extraction writes.
#pragma once

#include <string>

namespace vrx {

// Creates the folders on the way to path, never its last part. Every
// separator met is left as the platform's own in path.
void make_parent_dirs(std::string& path);

}  // namespace vrx
