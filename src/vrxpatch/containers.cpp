// Making the lone containers: one child vrx per staged file, several at
// once. A child costs mostly its start-up and the wait for the disk, not
// this process's time, so workers = cores keeps the machine busy. Workers
// claim files in scan order and never print; the calling thread takes the
// results strictly in that order and prints them, so the error stream and
// the first failure reported are those of a run that went one by one.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/settings.h"
#include "vrxpatch/importer.h"

namespace patch {

namespace {

constexpr unsigned kMaxChildren = 64;

void take(PatchContext& ctx, StagedFile& file, ContainerResult& result) {
    std::fputs(result.progress.c_str(), ctx.err);
    if (result.failure) throw *result.failure;
    file.container = result.size;
}

// make_container, with any other exception turned into the stop it would
// have been on the calling thread.
ContainerResult make_guarded(const StagedFile& file, platform::ErrorCapture& errors) {
    try {
        return make_container(file, errors);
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
    if (const auto n = core::threads_setting()) return std::min(*n, kMaxChildren);
    return std::clamp(platform::usable_cores(), 1u, kMaxChildren);
}

void make_containers(PatchContext& ctx, unsigned workers) {
    const size_t count = ctx.staged.size();
    workers = std::max(1u, static_cast<unsigned>(std::min<size_t>(workers, count)));
    // One file for the error streams of each worker's children, in the work
    // folder.
    std::vector<platform::ErrorCapture> captures;
    captures.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        auto capture = platform::ErrorCapture::create(child_errors_path(w));
        if (!capture) stop(failed("create", child_errors_path(w)));
        captures.push_back(std::move(*capture));
    }
    const auto one_by_one = [&] {
        for (StagedFile& file : ctx.staged) {
            ContainerResult result = make_guarded(file, captures[0]);
            take(ctx, file, result);
        }
    };
    if (workers <= 1) return one_by_one();

    std::vector<std::optional<ContainerResult>> results(count);
    std::mutex mutex;
    std::condition_variable finished;
    std::atomic<size_t> next{0};
    // The first failed file in scan order: none behind it starts a child.
    std::atomic<size_t> failed_at{count};
    const auto work = [&](unsigned w) {
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= count || i > failed_at.load()) return;
            ContainerResult result = make_guarded(ctx.staged[i], captures[w]);
            if (result.failure) {
                size_t seen = failed_at.load();
                while (i < seen && !failed_at.compare_exchange_weak(seen, i)) {
                }
            }
            {
                const std::lock_guard<std::mutex> hold(mutex);
                results[i] = std::move(result);
            }
            finished.notify_all();
        }
    };
    // Last, so that they are joined before what they use goes, also when a
    // stop leaves this function.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        try {
            threads.emplace_back(work, w);
        } catch (const std::system_error&) {
            break;  // fewer children at once
        }
    }
    if (threads.empty()) return one_by_one();
    // However this function is left, no worker starts another child; the
    // threads are joined after this.
    struct StopClaims {
        std::atomic<size_t>& failed_at;
        ~StopClaims() { failed_at.store(0); }
    } stop_claims{failed_at};

    for (size_t i = 0; i < count; ++i) {
        std::unique_lock<std::mutex> hold(mutex);
        finished.wait(hold, [&] { return results[i].has_value(); });
        ContainerResult result = std::move(*results[i]);
        hold.unlock();
        take(ctx, ctx.staged[i], result);
    }
}

}  // namespace patch
