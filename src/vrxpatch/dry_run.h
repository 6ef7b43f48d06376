// --dry-run: scans and searches as a run does, without the lock, and
// changes nothing.
#pragma once

#include "core/output.h"

namespace patch {

// Prints what a run would import and disable and returns the exit status.
// Throws.
int dry_run(const core::Output& output);

}  // namespace patch
