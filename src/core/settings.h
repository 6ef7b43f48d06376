// Settings that come from the environment rather than the command line.
#pragma once

#include <optional>

namespace core {

// The thread count that VRX_THREADS asks for: a plain decimal number from 1
// on; nullopt when it is unset or anything else. 1 means one thread alone.
std::optional<unsigned> threads_setting();

}  // namespace core
