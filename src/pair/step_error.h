// Inside the pair library: the failure of a step on a file whose name the
// caller gave, named as the caller names its own files' failures.
#pragma once

#include <string>

#include "core/error.h"
#include "platform/platform.h"

namespace pair {

// The reason is the last failed call's: taken before anything else is tried.
inline core::Error step_error(const std::string& path, const char* step) {
    return {.kind = core::ErrorKind::step_failed,
            .path = path,
            .other = step,
            .reason = platform::last_error_text()};
}

}  // namespace pair
