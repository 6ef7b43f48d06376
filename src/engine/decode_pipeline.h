// Extraction's per-entry work, run as the jobs of a core::OrderedWork on
// workers or on the driver: gather an entry by positional reads, decode it
// and write its file (made at the place the driver decided, never through a
// link), or decode it for nothing in a dry run. A file that can't be written
// whole goes with its job; one written whole keeps its name only once the
// driver puts it in place, taking the jobs in order. An entry with a raw
// size above the stream limit is inflated piece by piece into its file,
// never held whole; one with a stored size above it is also gathered piece
// by piece, as it is decoded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/buffer.h"
#include "engine/entry_reader.h"
#include "format/format.h"
#include "platform/platform.h"

namespace engine {

// Threads of an extraction: the number asked for (VRX_THREADS, at most 256),
// else the machine's cores, at most 16; at most 8 on a 32-bit build either
// way.
unsigned default_extract_threads(std::optional<unsigned> asked);

// Bytes of stored and raw entries the jobs under way may hold together.
inline constexpr uint64_t kExtractBudget = 256 << 20;

// One entry's job: set by the driver before the job is added, then the
// results of its work.
struct EntryJob {
    StoredEntry entry;
    bool dry_run = false;                   // decoded for nothing: no file is written
    const StoredBytes* gathered = nullptr;  // a lone input's, read before the job
    // A lone input read piece by piece in the job instead: its view, from its head.
    std::optional<format::ContainerView> lone_view;
    platform::OutputPlace place;  // where its file goes
    bool beside = false;          // written beside what stands there, to replace it

    // Written whole, waiting to be put in place.
    std::optional<platform::OutputFile> file;
    std::optional<codec::TrailerMismatch> mismatch;
};

// What one thread needs to gather and decode entries.
struct EntryTools {
    EntryDecoder decoder;
    std::vector<uint8_t> run;
    core::Buffer stored;
    core::Buffer piece;  // stored bytes read piece by piece
    core::Buffer raw;    // the raw bytes of such stored bytes, when they are few
    void trim() {
        decoder.trim();
        if (run.capacity() > EntryDecoder::kKeep) std::vector<uint8_t>().swap(run);
        for (core::Buffer* buffer : {&stored, &raw})
            if (static_cast<size_t>(std::max(buffer->capacity(), 0)) > EntryDecoder::kKeep)
                *buffer = core::Buffer();
    }
};

// Decodes a streamed entry into file (closed at the end), or nowhere without
// one; stops the run with its decoding error, else its write error.
void stream_or_stop(EntryDecoder& decoder, const StoredBytes& stored, platform::OutputFile* file);

// The work of the jobs of one pack or lone input, on any thread.
class EntryWork {
  public:
    // Asks for bytes the job is about to hold; false when the work stops.
    using Reserve = std::function<bool(uint64_t)>;

    EntryWork(const PackSource& pack, uint64_t pack_size, const format::IndexHeader& header,
              uint64_t stream_above);
    EntryWork(const EntryWork&) = delete;
    EntryWork& operator=(const EntryWork&) = delete;

    // Gathers, decodes and writes the job's entry; stops the run with its
    // error, the file it began removed. worker: the number of the thread
    // (at most the thread cap of default_extract_threads), which runs no
    // other job meanwhile.
    void run(EntryJob& job, const Reserve& reserve, unsigned worker);

  private:
    void run_with(EntryTools& tools, EntryJob& job, const Reserve& reserve) const;
    void stream_stored(EntryTools& tools, EntryJob& job, const Reserve& reserve,
                       StoredStream& pieces, const format::ContainerView& view) const;

    const PackSource& pack_;
    const uint64_t pack_size_;
    const format::IndexHeader header_;
    const uint64_t stream_above_;
    // Tools between jobs, by the number of the thread that runs them:
    // buffers and decoder state are made once per thread, not once per
    // entry, and no lock is taken for them.
    std::vector<std::unique_ptr<EntryTools>> tools_;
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

}  // namespace engine
