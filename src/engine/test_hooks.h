// The test seams of the engine and the rebuild, in test builds only
// (VRX_TEST_SEAMS, which scripts/test.sh sets): hooks that a unit test sets
// to reach what a run can't be made to show. A build for users has neither
// the hooks nor a look at them.
#pragma once

#ifdef VRX_TEST_SEAMS

#include <cstddef>
#include <functional>

namespace engine::test_hooks {

struct Hooks {
    // Called as a worker starts on file i of an encode pipeline; throwing
    // std::bad_alloc stands for a worker out of memory.
    std::function<void(size_t)> on_worker_file;
    // Input is read in pieces of this many bytes instead of kReadPiece,
    // when it isn't 0.
    size_t read_piece = 0;
    // Called at the end of a rebuild's scan with how many files were
    // written to the pack while it went on.
    std::function<void(size_t)> on_scan_end;
};

// The process's hooks: set before the work that calls them begins.
Hooks& hooks();

// Clears the hooks at the end of a scope.
struct Scope {
    Scope() = default;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { hooks() = {}; }
};

}  // namespace engine::test_hooks

#endif
