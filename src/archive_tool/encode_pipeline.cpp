/*
 * Worker threads claim files by advancing a shared index, encode them and post each outcome in
 * that file's result slot, where the caller waits for it. One mutex guards the index, the slots
 * and the stop flag. A posted container is a view into its worker's codec, so that worker sleeps
 * until the slot is released. The caller must therefore release each file before taking the next:
 * with one worker, taking file 1 while file 0 is held would wait forever.
 */
#include "archive_tool/encode_pipeline.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "archive_tool/codec_errors.h"
#include "archive_tool/exact_io.h"
#include "platform/platform.h"

namespace vrx {

// A core count of 0, which the library reports when it can't tell, also gives 0 workers; 12 cores
// give 8.
unsigned default_encode_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min(cores, kMaxWorkers) : 0;
}

std::optional<std::span<const uint8_t>> encode_file(Encoder& encoder, const std::string& path,
                                                    int64_t size_limit) {
    auto input = platform::File::open(path, platform::File::Mode::read);
    if (!input) core::fatal_error(path);
    const int64_t size = input->size();
    if (size < 0) core::fatal_error(path);
    // Checked before the buffer grows, so a file left to the caller costs the worker no memory.
    if (size >= size_limit) return std::nullopt;
    if (!codec::raw_size_fits(static_cast<uint64_t>(size)))
        core::fail("\nError: the file " + path + " is too big to be stored (" +
                   std::to_string(size) + " bytes)\n");
    const size_t n = static_cast<size_t>(size);
    core::grow_buffer(encoder.input, n);
    read_exact(*input, encoder.input.data(), n);
    input->close();
    return encoded_or_stop(encoder.codec.encode_container({encoder.input.data(), n}));
}

std::span<const uint8_t> encode_file(Encoder& encoder, const std::string& path) {
    return *encode_file(encoder, path, std::numeric_limits<int64_t>::max());
}

EncodePipeline::EncodePipeline(const std::vector<CollectedFile>& files, unsigned workers,
                               int64_t own_size)
    : files_(files), own_size_(own_size), results_(workers ? files.size() : 0), wake_(workers) {
    // Reserved first, so that adding a started thread can't throw and leave
    // it joinable outside the list.
    threads_.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
        try {
            threads_.emplace_back([this, w] { work(w); });
        } catch (const std::system_error&) {
            break;  // fewer workers, or none: the caller encodes the rest
        }
    }
}

EncodePipeline::~EncodePipeline() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // A worker in the middle of a file sees the flag only after posting its result, so the joins
    // below may wait for that encode.
    for (std::condition_variable& cv : wake_) cv.notify_one();
    for (std::thread& t : threads_) t.join();
}

std::optional<std::span<const uint8_t>> EncodePipeline::take(size_t i) {
    if (threads_.empty()) return std::nullopt;
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return results_[i].state != Result::State::pending; });
    const Result& r = results_[i];
    // Tested before the state, because a failed file is also marked own and would otherwise look
    // like one for the caller to encode.
    if (r.error) std::rethrow_exception(r.error);
    if (r.state == Result::State::own) return std::nullopt;
    return r.container;
}

void EncodePipeline::release(size_t i) {
    if (threads_.empty()) return;
    std::unique_lock lock(mutex_);
    Result& r = results_[i];
    // Only a ready file has a worker asleep on it; after an own file the worker has already moved
    // on.
    const bool held = r.state == Result::State::ready;
    const unsigned worker = r.worker;
    r.state = Result::State::released;
    lock.unlock();
    if (held) wake_[worker].notify_one();
}

void EncodePipeline::work(unsigned w) {
    Encoder encoder;
    for (;;) {
        size_t i;
        {
            std::lock_guard lock(mutex_);
            if (stop_ || next_ >= files_.size()) return;
            i = next_++;
        }
        Result result;
        result.worker = w;
        try {
            const auto container = encode_file(encoder, files_[i].disk_path, own_size_);
            result.state = container ? Result::State::ready : Result::State::own;
            if (container) result.container = *container;
        } catch (...) {
            result.error = std::current_exception();
            result.state = Result::State::own;
        }
        std::unique_lock lock(mutex_);
        const bool hold = result.state == Result::State::ready;
        results_[i] = result;
        lock.unlock();
        ready_.notify_one();
        // The container lives in this worker's codec until it is written.
        if (hold) {
            lock.lock();
            // The caller may take and release the file before this lock is regained; the predicate
            // then holds at once, and the early notify is not missed.
            wake_[w].wait(lock,
                          [&] { return stop_ || results_[i].state == Result::State::released; });
        }
    }
}

}  // namespace vrx
