#include "engine/encode_pipeline.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "core/error.h"
#include "core/settings.h"
#include "engine/codec_errors.h"
#include "engine/exact_io.h"
#include "engine/test_hooks.h"

namespace engine {

unsigned default_encode_threads(std::optional<unsigned> asked) {
    const unsigned n = core::thread_count(asked, platform::usable_cores(), UINT_MAX, UINT_MAX);
    return n > 1 ? n : 0;
}

RecordSink::RecordSink(format::Bytes& block, uint32_t first, ContainerSink* spill)
    : block_(block), spill_(spill), layer_(*this, first) {
    block_.clear();
}

uint8_t* RecordSink::next_record() {
    // Every record in the block is full here: the next one is not begun.
    if (spill_ && block_.size() >= kSpillSize) {
        spill_->put(block_);
        block_.clear();
    }
    const size_t at = block_.size();
    block_.resize(at + format::kChunkRecord);
    return block_.data() + at;
}

void RecordSink::end() {
    layer_.end();
    if (spill_) {
        spill_->put(block_);
        block_.clear();
    }
}

void ContainerFileSink::put(std::span<const uint8_t> bytes) {
    write_exact(file_, bytes.data(), bytes.size());
}

namespace {

// Files a worker claims at once: few, since their sizes are not known when
// they are claimed and a worker's batch is taken in order behind it, so a
// batch of large ones would hold the writer alone. The writer takes back any
// that no worker has begun.
constexpr size_t kClaimBatch = 4;
// Files the scan gathers before it hands them over.
constexpr size_t kHandOver = 16;

size_t read_piece_size() {
#ifdef VRX_TEST_SEAMS
    if (const size_t piece = test_hooks::hooks().read_piece) return piece;
#endif
    return kReadPiece;
}

}  // namespace

uint64_t worst_records_size(uint64_t size) {
    const uint64_t container = format::kContainerHeaderSize + codec::compression_room(size);
    return (container + format::kChunkData - 1) / format::kChunkData * format::kChunkRecord;
}

std::optional<uint32_t> encode_file(Encoder& encoder, platform::InputFile& input,
                                    const std::string& path, ContainerSink& sink,
                                    int64_t size_limit) {
    const int64_t size = input.size();
    if (size < 0) core::raise_system(path);
    if (size >= size_limit) return std::nullopt;
    if (!codec::raw_size_fits(static_cast<uint64_t>(size)))
        core::raise({.kind = core::ErrorKind::file_too_big,
                     .path = path,
                     .first = static_cast<uint64_t>(size)});
    const auto n = static_cast<size_t>(size);
    // The stream may take the room less the trailer, as the one-call encoder.
    const size_t stream_room =
        static_cast<size_t>(codec::compression_room(n)) - format::kContainerTrailerSize;

    uint8_t head[format::kContainerHeaderSize];
    format::ContainerHeader{static_cast<uint32_t>(n)}.serialize(head);
    sink.put(head);

    // Grown once to its full size: resizing it to each file's would fill
    // the new part with zero bytes every time.
    const size_t piece_size = read_piece_size();
    if (encoder.piece.size() < std::min(n, piece_size)) encoder.piece.resize(piece_size);
    if (encoder.window.size() < kDeflateWindow) encoder.window.resize(kDeflateWindow);
    const codec::Outcome begun = encoder.codec.deflate_begin();
    if (begun.out_of_memory()) throw std::bad_alloc();
    encoded_or_stop(begun);
    size_t stream = 0;
    const codec::Codec::Emit emit = [&](std::span<const uint8_t> out) {
        stream += out.size();
        if (stream > stream_room) encoded_or_stop({codec::Outcome::Kind::stream_failed, 0, {}});
        sink.put(out);
    };
    uint32_t crc = 0;
    size_t done = 0;
    do {
        const size_t want = std::min(n - done, piece_size);
        const size_t got = input.read(encoder.piece.data(), want);
        if (got < want) {
            // A failed read is the system's to explain; an end reached early
            // is a file that shrank since its size was taken.
            if (input.failed()) core::raise_system(path);
            core::raise({.kind = core::ErrorKind::input_incomplete, .first = n - done - got});
        }
        crc = codec::crc32(crc, {encoder.piece.data(), want});
        done += want;
        encoded_or_stop(encoder.codec.deflate_piece({encoder.piece.data(), want}, done == n,
                                                    encoder.window, emit));
    } while (done < n);

    uint8_t trailer[format::kContainerTrailerSize];
    format::store_le32(trailer, crc);
    format::store_le32(trailer + 4, static_cast<uint32_t>(n));
    sink.put(trailer);
    return static_cast<uint32_t>(stream + format::kContainerOverhead);
}

uint32_t encode_file(Encoder& encoder, const std::string& path, ContainerSink& sink) {
    auto input = platform::InputFile::open(path);
    if (!input) core::raise_system(path);
    return *encode_file(encoder, *input, path, sink, std::numeric_limits<int64_t>::max());
}

EncodePipeline::EncodePipeline(unsigned workers, Limits limits)
    : limits_(limits),
      work_(workers, [this](Job& job, Work::Lease& lease) { encode(job, lease); },
            {.budget = limits_.bytes_in_flight, .batch = kClaimBatch, .hand_over = kHandOver}) {
    // Before the first file is added, so before any worker looks.
    encoders_ = std::vector<Encoder>(work_.workers());
}

EncodePipeline::EncodePipeline(const std::vector<CollectedFile>& files, unsigned workers,
                               Limits limits)
    : EncodePipeline(workers, limits) {
    for (const CollectedFile& file : files) add(file);
    close();
}

std::optional<EncodePipeline::Ready> EncodePipeline::take(size_t i) {
    Job& job = work_.take(i);
    if (job.error) std::rethrow_exception(job.error);
    if (job.own) return std::nullopt;
    return Ready{&job.records, job.stored_size, job.chunk_count};
}

std::optional<EncodePipeline::Ready> EncodePipeline::try_take(size_t i) {
    if (!work_.ready(i)) return std::nullopt;
    Job& job = work_.take(i);
    if (job.error || job.own) return std::nullopt;
    return Ready{&job.records, job.stored_size, job.chunk_count};
}

void EncodePipeline::release(size_t i) {
    format::Bytes().swap(work_.job(i).records);
    work_.release(i);
}

void EncodePipeline::encode(Job& job, Work::Lease& lease) {
    // The caller's own turn: it streams the file to the pack itself, with
    // no block in between.
    if (lease.worker() == work_.workers()) {
        job.own = true;
        return;
    }
    const std::string& path = job.file.disk_path;
    try {
#ifdef VRX_TEST_SEAMS
        if (test_hooks::hooks().on_worker_file) test_hooks::hooks().on_worker_file(lease.index());
#endif
        auto input = platform::InputFile::open(path);
        if (!input) core::raise_system(path);
        const int64_t size = input->size();
        // Stopping when the reservation fails: nothing is taken any more.
        const uint64_t worst =
            worst_records_size(static_cast<uint64_t>(std::max<int64_t>(size, 0)));
        if (size >= limits_.own_size || !lease.reserve(worst)) {
            job.own = true;
            return;
        }
        // Reserved now: a shortage comes out as bad_alloc here, not in the
        // middle of the records.
        job.records.reserve(static_cast<size_t>(worst));
        RecordSink sink(job.records, 0);
        job.stored_size = *encode_file(encoders_[lease.worker()], *input, path, sink,
                                       std::numeric_limits<int64_t>::max());
        sink.end();
        job.chunk_count = sink.records();
        // Most files shrink: the block waiting for the writer keeps only
        // what it holds, and the rest of the worst case goes back.
        if (job.records.size() < job.records.capacity() / 2) job.records.shrink_to_fit();
        lease.keep(std::min<uint64_t>(worst, job.records.capacity()));
    } catch (const std::bad_alloc&) {
        // Out of memory here: the writer's thread tries the file itself,
        // streamed through small buffers, before the run fails.
        format::Bytes().swap(job.records);
        lease.keep(0);
        job.own = true;
    } catch (...) {
        job.error = std::current_exception();
        format::Bytes().swap(job.records);
        lease.keep(0);
    }
}

}  // namespace engine
