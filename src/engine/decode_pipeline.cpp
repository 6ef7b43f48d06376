#include "engine/decode_pipeline.h"

#include <algorithm>

#include "core/fatal.h"
#include "core/settings.h"
#include "engine/codec_errors.h"
#include "engine/exact_io.h"

namespace vrx {

namespace {

constexpr unsigned kMaxExtractWorkers = 16;
constexpr uint64_t kInFlight = 256 << 20;  // bytes the workers may hold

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

}  // namespace

unsigned default_extract_threads() {
    if (const auto n = core::threads_setting()) return std::min(*n, 256u);
    return std::clamp(platform::usable_cores(), 1u, kMaxExtractWorkers);
}

void stream_or_stop(EntryDecoder& decoder, const StoredBytes& stored, platform::OutputFile* file) {
    const Streamed result = stream_out(decoder, stored, file);
    if (result.decode_error) std::rethrow_exception(result.decode_error);
    if (result.write_error) std::rethrow_exception(result.write_error);
}

DecodePipeline::DecodePipeline(const PackSource& pack, uint64_t pack_size,
                               const format::IndexHeader& header, unsigned workers,
                               uint64_t stream_above)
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

DecodePipeline::~DecodePipeline() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    queued_.notify_all();
    room_.notify_all();
    for (std::condition_variable& cv : ordered_) cv.notify_all();
    for (std::thread& t : threads_) t.join();
}

void DecodePipeline::submit(const std::shared_ptr<EntryJob>& job) {
    if (!threaded()) return;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(job);
    }
    queued_.notify_one();
}

void DecodePipeline::set_front(uint64_t number) {
    if (!threaded()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        front_ = number;
        wake = waiting_room_ > 0;
    }
    if (wake) room_.notify_all();
}

std::span<const uint8_t> DecodePipeline::decoded(EntryJob& job) {
    if (!threaded()) {
        own_.trim();
        return make_raw(own_, job);
    }
    std::unique_lock lock(mutex_);
    driver_.wait(lock, [&] { return job.stage != EntryJob::Stage::queued; });
    if (job.stage == EntryJob::Stage::failed) std::rethrow_exception(job.error);
    return job.raw;
}

void DecodePipeline::order(EntryJob& job, EntryJob::Order order, std::span<const uint8_t> raw,
                           platform::OutputFile file) {
    if (!threaded()) {
        if (order != EntryJob::Order::write) return;
        if (job.streamed) {
            stream_or_stop(own_.decoder, job.stored, &file);
            job.mismatch = own_.decoder.mismatch();
        } else {
            write_out(file, raw);
        }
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

void DecodePipeline::streamed(EntryJob& job) {
    if (!threaded()) return;
    std::unique_lock lock(mutex_);
    driver_.wait(lock, [&] {
        return job.stage == EntryJob::Stage::written ||
               job.stage == EntryJob::Stage::write_failed || job.stage == EntryJob::Stage::failed;
    });
    if (job.stage == EntryJob::Stage::failed) std::rethrow_exception(job.error);
}

bool DecodePipeline::wait_written(const EntryJob& job) {
    std::unique_lock lock(mutex_);
    driver_.wait(lock, [&] {
        return job.stage == EntryJob::Stage::written || job.stage == EntryJob::Stage::write_failed;
    });
    return job.stage == EntryJob::Stage::written;
}

bool DecodePipeline::written(const EntryJob& job) {
    std::lock_guard lock(mutex_);
    return job.stage == EntryJob::Stage::written;
}

void DecodePipeline::write_out(platform::OutputFile& file, std::span<const uint8_t> raw) {
    write_exact(file, raw.data(), raw.size());
    if (!file.close()) core::fatal_error(file.path());
}

std::span<const uint8_t> DecodePipeline::make_raw(EntryTools& tools, EntryJob& job) const {
    const StoredBytes stored = StoredBytes::of(
        gather_entry(pack_, pack_size_, header_, job.entry, tools.run, tools.stored));
    if (EntryDecoder::streams(stored, stream_above_)) {
        job.streamed = true;
        job.stored = stored;
        if (job.dry_run) {
            stream_or_stop(tools.decoder, stored, nullptr);
            job.mismatch = tools.decoder.mismatch();
        }
        return {};
    }
    const std::span<const uint8_t> raw = tools.decoder.decode_or_stop(stored);
    job.mismatch = tools.decoder.mismatch();
    return raw;
}

void DecodePipeline::take_bytes(std::unique_lock<std::mutex>& lock, const EntryJob& job,
                                uint64_t need) {
    ++waiting_room_;
    room_.wait(lock,
               [&] { return stop_ || in_flight_ + need <= kInFlight || job.number == front_; });
    --waiting_room_;
    in_flight_ += need;
}

void DecodePipeline::work(unsigned w) {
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
        std::optional<TrailerMismatch> mismatch;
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
                if (job->dry_run) stream_or_stop(tools.decoder, stored, nullptr);
            } else {
                // The raw size the container claims, before it is made.
                if (stored.view.kind == format::ContainerView::Kind::container) {
                    std::unique_lock lock(mutex_);
                    take_bytes(lock, *job, stored.view.raw_size);
                    held += stored.view.raw_size;
                }
                raw = tools.decoder.decode_or_stop(stored);
            }
            mismatch = tools.decoder.mismatch();
        } catch (...) {
            error = std::current_exception();
            stage = EntryJob::Stage::failed;
        }
        // The bytes of an entry to be written wait for the driver's order.
        const bool keep = stage == EntryJob::Stage::decoded && !job->dry_run;
        EntryJob::Order order = EntryJob::Order::none;
        platform::OutputFile file;
        {
            std::unique_lock lock(mutex_);
            job->error = error;
            job->raw = raw;
            job->mismatch = mismatch;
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
                mismatch = tools.decoder.mismatch();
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
            // An entry decoded whole told its own when decoded: the driver
            // may be reading it now.
            if (streamed) job->mismatch = mismatch;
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

FilePack open_pack(const platform::File& opened) {
    auto file = platform::ReadAtFile::of(opened);
    if (!file) core::fatal_error(opened.path());
    return FilePack(std::move(*file));
}

}  // namespace vrx
