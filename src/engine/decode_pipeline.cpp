#include "engine/decode_pipeline.h"

#include <algorithm>
#include <exception>

#include "core/error.h"
#include "core/settings.h"
#include "engine/codec_errors.h"
#include "engine/exact_io.h"

namespace engine {

namespace {

constexpr unsigned kMaxExtractWorkers = 16;
constexpr unsigned kMaxThreads = 256;  // the most VRX_THREADS may ask for
// A 32-bit process has 2 GiB of address space (on Windows): besides the
// budget, every thread keeps up to about 55 MiB of buffers between entries,
// so at most this many run there, whatever VRX_THREADS asks.
constexpr unsigned kMaxThreads32Bit = 8;
constexpr unsigned kThreadCap = sizeof(void*) < 8 ? kMaxThreads32Bit : kMaxThreads;

// The raw bytes of a streamed entry on their way to its file, or to nowhere
// in a dry run. A failed write is kept until the decoding is done, since the
// decoding's own error comes first.
class RawFileSink : public codec::RawSink {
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
                core::raise_system(file_->path());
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

// The raw bytes of a container with a small raw size, gathered in pieces:
// held whole, so that its decoding's error comes before its file is made,
// as when the stored bytes are held whole.
class RawHeld : public codec::RawSink {
  public:
    explicit RawHeld(core::Buffer& buffer, size_t room) : buffer_(buffer), room_(room) {
        core::grow_buffer(buffer_, room_);
    }
    void take(std::span<const uint8_t> raw) override {
        // Neither decoder makes more than the raw size.
        const size_t n = std::min(raw.size(), room_ - size_);
        std::copy_n(raw.data(), n, buffer_.data() + size_);
        size_ += n;
    }
    void restart() override { size_ = 0; }
    std::span<const uint8_t> bytes() const { return {buffer_.data(), size_}; }

  private:
    core::Buffer& buffer_;
    size_t room_;
    size_t size_ = 0;
};

std::optional<platform::OutputFile> open_file(const EntryJob& job) {
    if (job.dry_run) return std::nullopt;
    auto file = platform::OutputFile::create(job.place, job.beside);
    if (!file) core::raise_system(job.place.path);
    return file;
}

}  // namespace

unsigned default_extract_threads(std::optional<unsigned> asked) {
    return core::thread_count(asked, platform::usable_cores(), kThreadCap, kMaxExtractWorkers);
}

void stream_or_stop(EntryDecoder& decoder, const StoredBytes& stored, platform::OutputFile* file) {
    RawFileSink sink(file);
    decoded_or_stop(decoder.decode_pieces(stored, sink));
    if (sink.error()) std::rethrow_exception(sink.error());
    if (file && !file->close()) core::raise_system(file->path());
}

EntryWork::EntryWork(const PackSource& pack, uint64_t pack_size, const format::IndexHeader& header,
                     uint64_t stream_above)
    : pack_(pack), pack_size_(pack_size), header_(header), stream_above_(stream_above) {
    tools_.resize(kMaxThreads + 1);  // the workers, and the thread that takes the results
}

void EntryWork::run(EntryJob& job, const Reserve& reserve, unsigned worker) {
    std::unique_ptr<EntryTools>& tools = tools_.at(worker);
    if (!tools) tools = std::make_unique<EntryTools>();
    try {
        run_with(*tools, job, reserve);
    } catch (...) {
        tools->trim();
        throw;
    }
    tools->trim();
}

void EntryWork::run_with(EntryTools& tools, EntryJob& job, const Reserve& reserve) const {
    const uint64_t stored_size = job.entry.body.stored_size;
    if (job.lone_view) {
        if (!reserve(StoredStream::kHeld)) return;
        LoneStream pieces(pack_, stored_size, tools.piece, tools.stored);
        stream_stored(tools, job, reserve, pieces, *job.lone_view);
        return;
    }
    if (!job.gathered && stored_size > stream_above_) {
        if (!reserve(StoredStream::kHeld)) return;
        ChainStream pieces(pack_, pack_size_, header_, job.entry, tools.piece, tools.run,
                           tools.stored);
        if (const auto view = view_of_head(pieces.head(), stored_size)) {
            stream_stored(tools, job, reserve, pieces, *view);
            return;
        }
        // A head that leaves the view open: the bytes are gathered whole.
    }
    if (!reserve(stored_size)) return;
    const StoredBytes stored =
        job.gathered ? *job.gathered
                     : StoredBytes::of(gather_entry(pack_, pack_size_, header_, job.entry,
                                                    tools.run, tools.stored));
    if (EntryDecoder::streams(stored, stream_above_)) {
        if (!reserve(EntryDecoder::kPiece)) return;
        std::optional<platform::OutputFile> file = open_file(job);
        stream_or_stop(tools.decoder, stored, file ? &*file : nullptr);
        job.file = std::move(file);
    } else {
        // The raw size the container claims, before it is made.
        if (stored.view.kind == format::ContainerView::Kind::container &&
            !reserve(stored.view.raw_size))
            return;
        const std::span<const uint8_t> raw = tools.decoder.decode_or_stop(stored);
        std::optional<platform::OutputFile> file = open_file(job);
        if (file) {
            write_exact(*file, raw.data(), raw.size());
            if (!file->close()) core::raise_system(file->path());
        }
        job.file = std::move(file);
    }
    job.mismatch = tools.decoder.mismatch();
}

// The stored bytes come in pieces, and every error comes in the order that
// holding them whole gives: the chain's (all of it is read whatever the
// decoding does), the decoding's, then the file's.
void EntryWork::stream_stored(EntryTools& tools, EntryJob& job, const Reserve& reserve,
                              StoredStream& pieces, const format::ContainerView& view) const {
    const uint64_t size = job.entry.body.stored_size;
    EntryDecoder& decoder = tools.decoder;
    if (view.kind == format::ContainerView::Kind::invalid) {
        pieces.drain();
        decoded_or_stop({codec::Outcome::Kind::not_a_container, 0, {}});
    }
    if (view.kind == format::ContainerView::Kind::container &&
        !EntryDecoder::streams(StoredBytes{{}, view}, stream_above_)) {
        if (!reserve(view.raw_size)) return;
        RawHeld held(tools.raw, view.raw_size);
        const codec::Outcome outcome = decoder.decode_pieces(pieces, size, view, held);
        pieces.drain();
        decoded_or_stop(outcome);
        std::optional<platform::OutputFile> file = open_file(job);
        if (file) {
            write_exact(*file, held.bytes().data(), held.bytes().size());
            if (!file->close()) core::raise_system(file->path());
        }
        job.file = std::move(file);
        job.mismatch = decoder.mismatch();
        return;
    }
    if (!reserve(EntryDecoder::kPiece)) return;
    std::optional<platform::OutputFile> file;
    try {
        file = open_file(job);
    } catch (...) {
        pieces.drain();
        throw;
    }
    RawFileSink sink(file ? &*file : nullptr);
    const codec::Outcome outcome = decoder.decode_pieces(pieces, size, view, sink);
    pieces.drain();
    decoded_or_stop(outcome);
    if (sink.error()) std::rethrow_exception(sink.error());
    if (file && !file->close()) core::raise_system(file->path());
    job.file = std::move(file);
    job.mismatch = decoder.mismatch();
}

FilePack open_pack(const platform::File& opened) {
    auto file = platform::ReadAtFile::of(opened);
    if (!file) core::raise_system(opened.path());
    return FilePack(std::move(*file));
}

}  // namespace engine
