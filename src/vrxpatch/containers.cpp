// Making the lone containers: one child vrx per staged file, several at
// once. A child costs mostly its start-up and the wait for the disk, not
// this process's time, so children = cores keeps the machine busy. The
// calling thread takes the results strictly in scan order and prints them,
// so the error stream and the first failure reported are those of a run
// that went one by one.
#include <algorithm>
#include <exception>
#include <new>

#include "core/ordered_work.h"
#include "core/settings.h"
#include "vrxpatch/importer.h"

namespace patch {

namespace {

constexpr unsigned kMaxChildren = 64;

// make_container, with any other exception turned into the stop it would
// have been on the calling thread. After an interrupt no child starts, and
// one that ran meanwhile, interrupted too, is no failure of its own.
ContainerResult make_guarded(const StagedFile& file, platform::ErrorCapture& errors) {
    try {
        stop_if_interrupted();
        ContainerResult result = make_container(file, errors);
        stop_if_interrupted();
        return result;
    } catch (core::Fatal& interrupt) {
        ContainerResult result;
        result.failure = std::move(interrupt);
        return result;
    } catch (const std::bad_alloc&) {
        ContainerResult result;
        result.failure = core::Fatal{"out of memory\n", core::Fatal::Stream::err};
        return result;
    } catch (const std::exception& e) {
        ContainerResult result;
        result.failure =
            core::Fatal{"\nError: " + std::string(e.what()) + "\n", core::Fatal::Stream::err};
        return result;
    }
}

}  // namespace

unsigned child_workers() {
    return core::thread_count(core::read_settings().threads, platform::usable_cores(), kMaxChildren,
                              kMaxChildren);
}

void make_containers(PatchContext& ctx, unsigned workers) {
    const size_t count = ctx.staged.size();
    const unsigned at_once = std::max(1u, static_cast<unsigned>(std::min<size_t>(workers, count)));
    // A capture of the error streams of the children that each thread runs,
    // workers' and the calling thread's (at_once at most); made first, so
    // that it outlives the workers.
    std::vector<platform::ErrorCapture> captures(at_once, platform::ErrorCapture(kChildTextLimit));
    using Children = core::OrderedWork<ContainerResult>;
    // The calling thread runs a child too whenever no worker has begun the
    // file it takes next: at_once children at most. A child is heavy, so a
    // worker claims one file at a time, and once a failure is known no child
    // starts behind it.
    Children children(at_once - 1,
                      [&](ContainerResult& result, Children::Lease& lease) {
                          result =
                              make_guarded(ctx.staged[lease.index()], captures[lease.worker()]);
                          if (result.failure) throw *result.failure;
                      },
                      {.batch = 1, .stop_after_error = true});
    for (size_t i = 0; i < count; ++i) children.add({});
    children.close();

    for (size_t i = 0; i < count; ++i) {
        std::exception_ptr failure;
        try {
            children.take(i);
        } catch (...) {
            failure = std::current_exception();
        }
        // The file's lines come before its stop; -q keeps only those of a failure.
        if (!ctx.quiet || failure) platform::write_text(ctx.err, children.job(i).progress);
        if (failure) std::rethrow_exception(failure);
        ctx.staged[i].container = children.job(i).size;
    }
}

}  // namespace patch
