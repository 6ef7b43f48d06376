// Extraction's decoding on worker threads. Entries go to the workers in index
// order; each gathers an entry by positional reads, decodes it and holds the
// raw bytes until the caller, taking entries strictly in order, hands it the
// file to write them to (made by the caller, never through a link). The bytes
// the workers hold stay below a budget, except for the entry the caller waits
// for. An entry with a raw size above the stream limit is inflated piece by
// piece into its file, never held whole; a file whose decoding fails is cut
// back to empty, as an entry decoded whole leaves it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "core/buffer.h"
#include "engine/entry_reader.h"
#include "format/format.h"
#include "platform/platform.h"

namespace vrx {

// Threads of an extraction: the machine's cores, at most 16, or the number
// in the environment variable VRX_THREADS.
unsigned default_extract_threads();

// One entry on its way through the pipeline.
struct EntryJob {
    uint64_t number = 0;
    StoredEntry entry;
    bool dry_run = false;  // decoded for nothing: no file is written

    // Set by the worker, under the pipeline's lock.
    enum class Stage { queued, decoded, failed, written, write_failed };
    Stage stage = Stage::queued;
    std::exception_ptr error;
    std::span<const uint8_t> raw;
    std::optional<TrailerMismatch> mismatch;  // once decoded (a streamed write: written)
    bool streamed = false;                    // decoded in pieces as it is written
    StoredBytes stored;                       // its container, when streamed
    // Set by the driver, under the lock: what the worker does with the bytes.
    enum class Order { none, write, drop };
    Order order = Order::none;
    platform::OutputFile file;
    unsigned worker = 0;  // the worker that took it
};

// What one thread needs to gather and decode entries.
struct EntryTools {
    EntryDecoder decoder;
    std::vector<uint8_t> run;
    core::Buffer stored;
    void trim() {
        decoder.trim();
        if (run.capacity() > EntryDecoder::kKeep) std::vector<uint8_t>().swap(run);
        if (static_cast<size_t>(std::max(stored.capacity(), 0)) > EntryDecoder::kKeep)
            stored = core::Buffer();
    }
};

// Decodes a streamed entry into file (closed at the end), or nowhere without
// one; stops the run with its decoding error, else its write error.
void stream_or_stop(EntryDecoder& decoder, const StoredBytes& stored, platform::OutputFile* file);

// Where the raw bytes of entries are made and written: worker threads, or,
// with none, the calling thread at the moment it asks for them. Each waiter
// has a condition of its own, so that a change wakes only the thread it
// concerns: workers wait for the queue, each worker for its job's order and
// for room among the bytes held; the driver for the job it is at.
class DecodePipeline {
  public:
    DecodePipeline(const PackSource& pack, uint64_t pack_size, const format::IndexHeader& header,
                   unsigned workers, uint64_t stream_above);
    ~DecodePipeline();
    DecodePipeline(const DecodePipeline&) = delete;
    DecodePipeline& operator=(const DecodePipeline&) = delete;

    bool threaded() const { return !threads_.empty(); }

    // The worker that takes the job holds it too, so that the driver may let
    // go of it at any time.
    void submit(const std::shared_ptr<EntryJob>& job);

    // The driver is at this entry: its worker may exceed the memory bound.
    void set_front(uint64_t number);

    // The decoded bytes of a submitted job; rethrows its error. A streamed
    // job is only gathered then (and decoded, in a dry run).
    std::span<const uint8_t> decoded(EntryJob& job);

    // Hands a decoded job its file, or tells its worker that the bytes are not
    // needed. Without workers the write happens here, and so does its error.
    void order(EntryJob& job, EntryJob::Order order, std::span<const uint8_t> raw = {},
               platform::OutputFile file = {});

    // Waits until a streamed job that was ordered written is done; rethrows
    // its decoding error. A failed write is found as any other.
    void streamed(EntryJob& job);

    // Waits for the job's write; whether it went well.
    bool wait_written(const EntryJob& job);
    // Whether some write has failed, without waiting.
    bool write_failed() const { return write_failed_.load(std::memory_order_relaxed); }
    // Whether the job's write is done and went well, without waiting.
    bool written(const EntryJob& job);

  private:
    static void write_out(platform::OutputFile& file, std::span<const uint8_t> raw);

    std::span<const uint8_t> make_raw(EntryTools& tools, EntryJob& job) const;

    // Waits until need more bytes may be held by the workers (the lock held).
    void take_bytes(std::unique_lock<std::mutex>& lock, const EntryJob& job, uint64_t need);

    void work(unsigned w);

    const PackSource& pack_;
    const uint64_t pack_size_;
    const format::IndexHeader header_;
    const uint64_t stream_above_;
    EntryTools own_;  // the calling thread's, without workers
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable queued_;                // workers: a job in the queue
    std::condition_variable room_;                  // workers: room among the bytes held
    std::vector<std::condition_variable> ordered_;  // worker w: the order for its job
    std::condition_variable driver_;                // the driver: a job decoded or written
    std::deque<std::shared_ptr<EntryJob>> queue_;
    uint64_t front_ = 0;
    uint64_t in_flight_ = 0;
    unsigned waiting_room_ = 0;
    bool stop_ = false;
    std::atomic<bool> write_failed_{false};
};

// Adapts an open index file to the reader.
class FileSequence : public SequentialSource {
  public:
    explicit FileSequence(platform::File& file) : file_(file) {}
    size_t read(void* data, size_t count) override { return file_.read(data, count); }

  private:
    platform::File& file_;
};

// The pack or lone input, read at offsets by every thread.
class FilePack : public PackSource {
  public:
    explicit FilePack(platform::ReadAtFile file) : file_(std::move(file)) {}
    size_t read_at(uint64_t offset, uint8_t* data, size_t count) const override {
        return file_.read_at(offset, data, count);
    }
    const platform::ReadAtFile& file() const { return file_; }

  private:
    platform::ReadAtFile file_;
};

// The pack or lone input of an open file, or the run stops.
FilePack open_pack(const platform::File& opened);

}  // namespace vrx
