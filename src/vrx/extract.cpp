// Listing and extraction: the driver over the per-entry work of
// entry_reader.h, with the console and the files it writes.
//
// The pipeline. The calling thread (the driver) reads the index in large
// blocks, runs each entry through the gate, and keeps a window of the entries
// ahead of the one it is at. Entries to be decoded (dry run, or written) go
// to worker threads in index order; each worker, with its own decoder and
// buffers, gathers an entry's chain from the pack by positional reads and
// decodes it, then holds the raw bytes until the driver has reached that
// entry. The driver takes the entries strictly in index order and does all
// that the user sees or answers: the listing line, alerts, the overwrite
// question, the creation of the file (one call for a new file, below
// platform::OutputTree, never through a link), and the errors. It then hands
// the open file to the worker that holds the bytes, which writes and closes
// it, and goes on to the next entry. So the console, the questions, the exit
// status and the files are those of a sequential run, whatever the thread
// count (VRX_THREADS=1 is that sequential run, on the calling thread alone).
//
// Order of errors: an entry's decoding error is raised by the driver at that
// entry, after everything before it; a later entry's file is made only once
// the earlier entries are decoded. A failed write is found by the driver a
// little later; the console text said since then is held back (the console is
// written in large blocks, and all writes handed out are waited for before
// each block, question or error goes out), so the console still ends at the
// failed entry; later files of the window may then exist already.
//
// Memory: a worker holds one entry at a time; the bytes held by all of them
// stay below kInFlight, except for the entry the driver waits for, which may
// always go on; buffers that grew for a large entry are given back after it.
//
// Large entries (a raw size above ToolContext::stream_above) are never held
// decoded: their container is gathered whole, then inflated one piece at a
// time into the file (or into nothing in a dry run), so that such an entry
// counts its stored bytes and one piece. Its file is written by the worker
// once the driver has made it, and the driver waits for the whole decoding
// before it goes on, since a decoding error is still the entry's. A file
// whose decoding fails is cut back to empty, as an entry decoded whole
// leaves it; should the cut itself fail, the file keeps the bytes decoded
// before the error.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "core/settings.h"
#include "engine/codec_errors.h"
#include "engine/entry_reader.h"
#include "engine/exact_io.h"
#include "format/format.h"
#include "vrx/gate.h"
#include "vrx/tool.h"

namespace vrx {

namespace {

constexpr unsigned kMaxExtractWorkers = 16;
constexpr uint64_t kInFlight = 256 << 20;  // bytes the workers may hold

// One entry on its way through the pipeline.
struct EntryJob {
    uint64_t number = 0;
    StoredEntry entry;
    Gate gate = Gate::filtered;
    std::exception_ptr index_error;  // the index could not be read here
    uint64_t mark = 0;               // console bytes said once the entry was done

    // Set by the worker, under the pipeline's lock.
    enum class Stage { queued, decoded, failed, written, write_failed };
    Stage stage = Stage::queued;
    std::exception_ptr error;
    std::span<const uint8_t> raw;
    bool streamed = false;  // decoded in pieces as it is written
    StoredBytes stored;     // its container, when streamed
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

// The raw bytes of a streamed entry on their way to its file, or to nowhere
// in a dry run. A failed write is kept until the decoding is done, since the
// decoding's own error comes first.
class RawFileSink : public RawSink {
  public:
    explicit RawFileSink(platform::OutputFile* file) : file_(file) {}
    void take(std::span<const uint8_t> raw) override {
        if (!file_ || error_) return;
        try {
            write_exact(*file_, raw.data(), raw.size());
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    void restart() override {
        if (!file_) return;
        error_ = nullptr;
        if (!file_->cut_to_empty()) {
            try {
                core::fatal_error(file_->path());
            } catch (...) {
                error_ = std::current_exception();
            }
        }
    }
    std::exception_ptr error() const { return error_; }

  private:
    platform::OutputFile* file_;
    std::exception_ptr error_;
};

// How a streamed entry ended: its decoding error, or else its write error.
struct Streamed {
    std::exception_ptr decode_error;
    std::exception_ptr write_error;
};

// Decodes a streamed entry into file (closed at the end), or nowhere without
// one, with the errors that decoding whole and then writing would give.
Streamed stream_out(EntryDecoder& decoder, const StoredBytes& stored, platform::OutputFile* file) {
    RawFileSink sink(file);
    Streamed result;
    try {
        decoded_or_stop(decoder.decode_pieces(stored, sink));
    } catch (...) {
        // Empty, as the file of an entry decoded whole stays; see the top.
        if (file) static_cast<void>(file->cut_to_empty());
        result.decode_error = std::current_exception();
        return result;
    }
    result.write_error = sink.error();
    if (!result.write_error && file && !file->close()) {
        try {
            core::fatal_error(file->path());
        } catch (...) {
            result.write_error = std::current_exception();
        }
    }
    return result;
}

void stream_or_stop(EntryDecoder& decoder, const StoredBytes& stored, platform::OutputFile* file) {
    const Streamed result = stream_out(decoder, stored, file);
    if (result.decode_error) std::rethrow_exception(result.decode_error);
    if (result.write_error) std::rethrow_exception(result.write_error);
}

// Where the raw bytes of entries are made and written: worker threads, or,
// with none, the calling thread at the moment it asks for them. Each waiter
// has a condition of its own, so that a change wakes only the thread it
// concerns: workers wait for the queue, each worker for its job's order and
// for room among the bytes held; the driver for the job it is at.
class Pipeline {
  public:
    Pipeline(const PackSource& pack, uint64_t pack_size, const format::IndexHeader& header,
             unsigned workers, uint64_t stream_above)
        : pack_(pack),
          pack_size_(pack_size),
          header_(header),
          stream_above_(stream_above),
          ordered_(workers) {
        threads_.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) {
            try {
                threads_.emplace_back([this, w] { work(w); });
            } catch (const std::exception&) {  // no thread, or no memory for one
                break;  // fewer workers; with none the calling thread does it all
            }
        }
    }
    ~Pipeline() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        queued_.notify_all();
        room_.notify_all();
        for (std::condition_variable& cv : ordered_) cv.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    bool threaded() const { return !threads_.empty(); }

    // The worker that takes the job holds it too, so that the driver may let
    // go of it at any time.
    void submit(const std::shared_ptr<EntryJob>& job) {
        if (!threaded()) return;
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(job);
        }
        queued_.notify_one();
    }

    // The driver is at this entry: its worker may exceed the memory bound.
    void set_front(uint64_t number) {
        if (!threaded()) return;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            front_ = number;
            wake = waiting_room_ > 0;
        }
        if (wake) room_.notify_all();
    }

    // The decoded bytes of a submitted job; rethrows its error. A streamed
    // job is only gathered then (and decoded, in a dry run).
    std::span<const uint8_t> decoded(EntryJob& job) {
        if (!threaded()) {
            own_.trim();
            return make_raw(own_, job);
        }
        std::unique_lock lock(mutex_);
        driver_.wait(lock, [&] { return job.stage != EntryJob::Stage::queued; });
        if (job.stage == EntryJob::Stage::failed) std::rethrow_exception(job.error);
        return job.raw;
    }

    // Hands a decoded job its file, or tells its worker that the bytes are not
    // needed. Without workers the write happens here, and so does its error.
    void order(EntryJob& job, EntryJob::Order order, std::span<const uint8_t> raw = {},
               platform::OutputFile file = {}) {
        if (!threaded()) {
            if (order != EntryJob::Order::write) return;
            if (job.streamed)
                stream_or_stop(own_.decoder, job.stored, &file);
            else
                write_out(file, raw);
            return;
        }
        unsigned worker = 0;
        bool held = false;
        {
            std::lock_guard lock(mutex_);
            job.file = std::move(file);
            job.order = order;
            worker = job.worker;
            held = job.stage != EntryJob::Stage::queued;
        }
        // A worker still decoding the job finds the order when it is done.
        if (held) ordered_[worker].notify_one();
    }

    // Waits until a streamed job that was ordered written is done; rethrows
    // its decoding error. A failed write is found as any other.
    void streamed(EntryJob& job) {
        if (!threaded()) return;
        std::unique_lock lock(mutex_);
        driver_.wait(lock, [&] {
            return job.stage == EntryJob::Stage::written ||
                   job.stage == EntryJob::Stage::write_failed ||
                   job.stage == EntryJob::Stage::failed;
        });
        if (job.stage == EntryJob::Stage::failed) std::rethrow_exception(job.error);
    }

    // Waits for the writes of the jobs given; the first that failed, or null.
    EntryJob* first_failed(const std::deque<std::shared_ptr<EntryJob>>& writing) {
        std::unique_lock lock(mutex_);
        for (const auto& job : writing) {
            driver_.wait(lock, [&] {
                return job->stage == EntryJob::Stage::written ||
                       job->stage == EntryJob::Stage::write_failed;
            });
            if (job->stage == EntryJob::Stage::write_failed) return job.get();
        }
        return nullptr;
    }
    // Whether some write has failed, without waiting.
    bool write_failed() const { return write_failed_.load(std::memory_order_relaxed); }
    // Whether the job's write is done and went well, without waiting.
    bool written(const EntryJob& job) {
        std::lock_guard lock(mutex_);
        return job.stage == EntryJob::Stage::written;
    }

  private:
    static void write_out(platform::OutputFile& file, std::span<const uint8_t> raw) {
        write_exact(file, raw.data(), raw.size());
        if (!file.close()) core::fatal_error(file.path());
    }

    std::span<const uint8_t> make_raw(EntryTools& tools, EntryJob& job) const {
        const StoredBytes stored = StoredBytes::of(
            gather_entry(pack_, pack_size_, header_, job.entry, tools.run, tools.stored));
        if (EntryDecoder::streams(stored, stream_above_)) {
            job.streamed = true;
            job.stored = stored;
            if (job.gate == Gate::dry_run) stream_or_stop(tools.decoder, stored, nullptr);
            return {};
        }
        return tools.decoder.decode_or_stop(stored);
    }

    // Waits until need more bytes may be held by the workers (the lock held).
    void take_bytes(std::unique_lock<std::mutex>& lock, const EntryJob& job, uint64_t need) {
        ++waiting_room_;
        room_.wait(lock,
                   [&] { return stop_ || in_flight_ + need <= kInFlight || job.number == front_; });
        --waiting_room_;
        in_flight_ += need;
    }

    void work(unsigned w) {
        EntryTools tools;
        for (;;) {
            std::shared_ptr<EntryJob> job;
            uint64_t held = 0;  // bytes of this job counted in in_flight_
            {
                std::unique_lock lock(mutex_);
                queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                job = queue_.front();
                queue_.pop_front();
                job->worker = w;
                held = job->entry.body.stored_size;
                take_bytes(lock, *job, held);
                if (stop_) return;
            }
            EntryJob::Stage stage = EntryJob::Stage::decoded;
            std::exception_ptr error;
            std::span<const uint8_t> raw;
            StoredBytes stored;
            bool streamed = false;
            try {
                stored = StoredBytes::of(
                    gather_entry(pack_, pack_size_, header_, job->entry, tools.run, tools.stored));
                streamed = EntryDecoder::streams(stored, stream_above_);
                if (streamed) {
                    // One piece of raw bytes at a time.
                    {
                        std::unique_lock lock(mutex_);
                        take_bytes(lock, *job, EntryDecoder::kPiece);
                        held += EntryDecoder::kPiece;
                    }
                    if (job->gate == Gate::dry_run) stream_or_stop(tools.decoder, stored, nullptr);
                } else {
                    // The raw size the container claims, before it is made.
                    if (stored.view.kind == format::ContainerView::Kind::container) {
                        std::unique_lock lock(mutex_);
                        take_bytes(lock, *job, stored.view.raw_size);
                        held += stored.view.raw_size;
                    }
                    raw = tools.decoder.decode_or_stop(stored);
                }
            } catch (...) {
                error = std::current_exception();
                stage = EntryJob::Stage::failed;
            }
            // The bytes of an entry to be written wait for the driver's order.
            const bool keep = stage == EntryJob::Stage::decoded && job->gate == Gate::write;
            EntryJob::Order order = EntryJob::Order::none;
            platform::OutputFile file;
            {
                std::unique_lock lock(mutex_);
                job->error = error;
                job->raw = raw;
                job->streamed = streamed;
                job->stored = stored;
                job->stage = stage;
                driver_.notify_one();
                if (keep) {
                    ordered_[w].wait(lock,
                                     [&] { return stop_ || job->order != EntryJob::Order::none; });
                    order = job->order;
                    file = std::move(job->file);
                }
            }
            if (order == EntryJob::Order::write) {
                EntryJob::Stage done = EntryJob::Stage::written;
                std::exception_ptr done_error;
                if (streamed) {
                    const Streamed result = stream_out(tools.decoder, stored, &file);
                    if (result.decode_error) {
                        done_error = result.decode_error;
                        done = EntryJob::Stage::failed;
                    } else if (result.write_error) {
                        done_error = result.write_error;
                        done = EntryJob::Stage::write_failed;
                    }
                } else {
                    try {
                        write_out(file, raw);
                    } catch (...) {
                        done_error = std::current_exception();
                        done = EntryJob::Stage::write_failed;
                    }
                }
                if (done == EntryJob::Stage::write_failed)
                    write_failed_.store(true, std::memory_order_relaxed);
                std::lock_guard lock(mutex_);
                job->error = done_error;
                job->stage = done;
                driver_.notify_one();
            }
            bool wake = false;
            {
                std::lock_guard lock(mutex_);
                in_flight_ -= held;
                wake = waiting_room_ > 0;
            }
            if (wake) room_.notify_all();
            tools.trim();
        }
    }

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

FilePack open_pack(const platform::File& opened) {
    auto file = platform::ReadAtFile::of(opened);
    if (!file) core::fatal_error(opened.path());
    return FilePack(std::move(*file));
}

// The driver of one run: the console, the output tree, the order of things.
class Extraction {
  public:
    explicit Extraction(ToolContext& ctx) : ctx_(ctx), console_(ctx.console) {}

    // Creates the file of a stored name; nullopt when the entry is skipped
    // (a link on the way, or the question answered no).
    std::optional<platform::OutputFile> create(const std::string& name, Pipeline* pipeline) {
        const std::string path = platform::to_disk_path(name);
        platform::OutputTree::Created made = tree_.create(path);
        switch (made.outcome) {
            case platform::OutputTree::Outcome::created:
                return std::move(made.file);
            case platform::OutputTree::Outcome::link_on_path:
                console_.say("\nAlert: can't extract %s through the link %s, skipped\n",
                             name.c_str(), made.link.c_str());
                return std::nullopt;
            case platform::OutputTree::Outcome::failed:
                core::fatal_error(path);
            case platform::OutputTree::Outcome::exists:
                break;
        }
        // A folder there can't be replaced: no question, the creation fails.
        if (!made.folder && !ctx_.overwrite_all) {
            // The question follows everything before it on the console.
            settle(pipeline);
            if (!ask_overwrite(ctx_.console, ctx_.overwrite_all, path)) return std::nullopt;
        }
        auto file = tree_.replace(path);
        if (!file) core::fatal_error(path);
        return file;
    }

    // The lines of an entry that the gate lets through.
    void list(const StoredEntry& entry, Gate gate) {
        if (!gate_lists(gate)) return;
        console_.entry_line(entry.offset, entry.body.stored_size, entry.name.c_str());
        const std::string alert = gate_alert(gate, entry.name);
        if (!alert.empty()) console_.say("%s", alert.c_str());
    }

    int32_t run_pair(platform::File& pack_file, platform::File& index_file) {
        try {
            return pair(pack_file, index_file);
        } catch (...) {
            stop(nullptr, std::current_exception());
        }
    }

    int32_t run_lone(platform::File& input) {
        try {
            const int32_t count = lone(input);
            console_.flush();
            return count;
        } catch (...) {
            stop(nullptr, std::current_exception());
        }
    }

  private:
    // Waits for every write handed out; a failed one ends the run at its
    // place. Then the console text goes out.
    void settle(Pipeline* pipeline) {
        if (pipeline && !writing_.empty()) {
            if (EntryJob* failed = pipeline->first_failed(writing_)) {
                console_.cut_to(failed->mark);
                console_.flush();
                std::rethrow_exception(failed->error);
            }
            writing_.clear();
        }
        console_.flush();
    }

    [[noreturn]] void stop(Pipeline* pipeline, const std::exception_ptr& error) {
        settle(pipeline);
        std::rethrow_exception(error);
    }

    int32_t lone(platform::File& input) {
        const int64_t file_size = input.size();
        if (file_size < 0) core::fatal_error(input.path());
        const auto size = static_cast<uint32_t>(file_size);
        StoredEntry entry;
        entry.name = "unpacked.dat";
        entry.body.stored_size = size;
        const Gate gate = decide(ctx_.options, entry);
        list(entry, gate);
        if (!gate_decodes(gate)) return 1;
        // What refuses the input without decoding it comes before the file
        // is made or replaced.
        if (static_cast<uint64_t>(file_size) >= format::kSizeLimit)
            core::fail("\nError: the input file is too big (" + std::to_string(file_size) +
                       " bytes)\n");
        const FilePack pack = open_pack(input);
        EntryTools tools;
        const StoredBytes stored = StoredBytes::of(gather_lone(pack, size, tools.stored));
        if (stored.view.kind == format::ContainerView::Kind::invalid)
            decoded_or_stop({codec::Outcome::Kind::not_a_container, 0, {}});
        std::optional<platform::OutputFile> file;
        if (gate == Gate::write) {
            file = create(entry.name, nullptr);
            if (!file) return 1;
        }
        if (EntryDecoder::streams(stored, ctx_.stream_above)) {
            stream_or_stop(tools.decoder, stored, file ? &*file : nullptr);
            return 1;
        }
        const auto raw = tools.decoder.decode_or_stop(stored);
        if (file) {
            write_exact(*file, raw.data(), raw.size());
            if (!file->close()) core::fatal_error(file->path());
        }
        return 1;
    }

    int32_t pair(platform::File& pack_file, platform::File& index_file) {
        FileSequence index_source(index_file);
        IndexReader index(index_source);
        const format::IndexHeader header = index.read_header();
        if (header.version != format::kIndexVersion)
            console_.say("\nAlert: the ZDX archive has an unknown version (%d)\n",
                         static_cast<int32_t>(header.version));
        console_.say("- chunk size: 0x%08x\n", header.chunk_size);
        console_.say("\n  offset   filesize   filename\n==============================\n");

        const FilePack pack = open_pack(pack_file);
        const int64_t pack_size = pack.file().size();
        if (pack_size < 0) core::fatal_error(pack_file.path());
        const unsigned threads = ctx_.extract_threads;
        // A listing decodes nothing: no workers for it.
        const unsigned workers = threads > 1 && !ctx_.options.list_only ? threads : 0;
        Pipeline pipeline(pack, static_cast<uint64_t>(pack_size), header, workers,
                          ctx_.stream_above);
        try {
            entries(pipeline, index, header, workers);
        } catch (...) {
            // The workers' writes are waited for while the pipeline stands.
            stop(&pipeline, std::current_exception());
        }
        return static_cast<int32_t>(header.file_count);
    }

    void entries(Pipeline& pipeline, IndexReader& index, const format::IndexHeader& header,
                 unsigned workers) {
        const size_t window = pipeline.threaded() ? 4 * size_t{workers} + 16 : 1;

        std::deque<std::shared_ptr<EntryJob>> ahead;
        uint64_t read = 0;
        bool index_failed = false;
        for (uint64_t e = 0; e < header.file_count; ++e) {
            // Read ahead of the entry at hand, so that workers have work.
            while (!index_failed && read < header.file_count && ahead.size() < window) {
                auto job = std::make_shared<EntryJob>();
                job->number = read++;
                try {
                    job->entry = index.read_entry(header);
                    job->gate = decide(ctx_.options, job->entry);
                    if (gate_decodes(job->gate)) pipeline.submit(job);
                } catch (...) {
                    job->index_error = std::current_exception();
                    index_failed = true;
                }
                ahead.push_back(std::move(job));
            }
            std::shared_ptr<EntryJob> job = std::move(ahead.front());
            ahead.pop_front();
            pipeline.set_front(job->number);
            if (job->index_error) std::rethrow_exception(job->index_error);
            const bool writing = handle(pipeline, *job);
            job->mark = console_.said();
            if (writing && pipeline.threaded()) writing_.push_back(std::move(job));
            // Done writes are forgotten; a failed one ends the run at once.
            while (!writing_.empty() && pipeline.written(*writing_.front())) writing_.pop_front();
            if (console_.full() || pipeline.write_failed()) settle(&pipeline);
        }
        settle(&pipeline);
    }

    // Takes one entry through; true when its file was handed out to be written.
    bool handle(Pipeline& pipeline, EntryJob& job) {
        list(job.entry, job.gate);
        if (!gate_decodes(job.gate)) return false;
        if (job.gate == Gate::dry_run) {
            pipeline.decoded(job);
            return false;
        }
        std::optional<platform::OutputFile> file = create(job.entry.name, &pipeline);
        if (!file) {
            pipeline.order(job, EntryJob::Order::drop);
            return false;
        }
        // The file is made: should the decoding fail, it stays empty.
        const std::span<const uint8_t> raw = pipeline.decoded(job);
        pipeline.order(job, EntryJob::Order::write, raw, std::move(*file));
        // A streamed entry's decoding ends with its write: its error is still its own.
        if (job.streamed) pipeline.streamed(job);
        return true;
    }

    ToolContext& ctx_;
    ConsoleText console_;
    platform::OutputTree tree_;
    std::deque<std::shared_ptr<EntryJob>> writing_;  // handed to workers, not yet known written
};

// The first bytes of an archive file, read and then stepped back over.
std::array<uint8_t, format::kMagicSize> probe(platform::File& first) {
    std::array<uint8_t, format::kMagicSize> head{};
    read_exact(first, head.data(), head.size());
    if (!first.seek(-static_cast<int64_t>(head.size()), platform::Whence::current))
        core::fatal_error(first.path());
    return head;
}

}  // namespace

unsigned default_extract_threads() {
    if (const auto n = core::threads_setting()) return std::min(*n, 256u);
    return std::clamp(platform::usable_cores(), 1u, kMaxExtractWorkers);
}

int32_t extract_pair(ToolContext& ctx, platform::File& pack, platform::File& index) {
    probe(pack);
    return Extraction(ctx).run_pair(pack, index);
}

int32_t extract_lone(ToolContext& ctx, platform::File& input) {
    if (!format::has_magic(probe(input)))
        core::fail("\nError: the input file is neither a ZDX/VRX pair nor a DAT container\n");
    return Extraction(ctx).run_lone(input);
}

}  // namespace vrx
