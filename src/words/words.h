// The words of both programs for what went wrong below them: every error
// value gets its text and its stream here, and nowhere below.
#pragma once

#include "core/error.h"
#include "core/fatal.h"

namespace words {

// The message of error, as the program prints it before ending with status 1.
core::Fatal word(const core::Error& error);

}  // namespace words
