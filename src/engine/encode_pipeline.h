// Reading and encoding the files of a rebuild, on core::OrderedWork, after
// pigz. Files are jobs, added while the scan goes on; a worker lays each
// container straight into chunk records, one block per file. The calling
// thread, the one writer, takes the blocks strictly in list order, so the
// pack, the index, the console and every error are those of a sequential
// run. Memory is bounded by bytes: a worker reserves its block's worst case
// from kBytesInFlight first (the file the writer waits for always may).
// Files no worker had begun when the writer comes to them, files of
// kOwnSize bytes or more and any a worker had no memory for are streamed by
// the writer itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "core/ordered_work.h"
#include "format/format.h"
#include "format/records.h"
#include "platform/platform.h"

namespace engine {

// One collected file: where it lies and the name it is stored under.
struct CollectedFile {
    std::string disk_path;  // relative to the scanned folder, platform separators
    std::string stored;     // backslash separators
};

// Worst case of the block reservations of all workers together.
inline constexpr uint64_t kBytesInFlight = 192ULL << 20;
// Files from this size on are streamed by the writer.
inline constexpr int64_t kOwnSize = 32LL << 20;
// Input is read and deflate output taken in pieces of these sizes.
inline constexpr size_t kReadPiece = 256 << 10;
inline constexpr size_t kDeflateWindow = 64 << 10;
// A streamed file's records go to the pack in blocks of this size.
inline constexpr size_t kSpillSize = 1 << 20;

// What encoding one file needs; one per thread. Its buffers stay at most
// kReadPiece and kDeflateWindow bytes.
struct Encoder {
    codec::Codec codec;
    std::vector<uint8_t> piece;
    std::vector<uint8_t> window;
};

// Worker threads of a rebuild: the number asked for (VRX_THREADS; 1: none,
// the calling thread encodes alone), else one per core that the process may
// use (its affinity); 0 on a single one.
unsigned default_encode_threads(std::optional<unsigned> asked);

// Where a container goes as it is made.
using ContainerSink = format::ByteSink;

// Lays container bytes into chunk records in block as they come, from chunk
// first on (format::RecordLayer), the last one padded by end(). With
// somewhere to spill to (the pack's writes), the full records go there
// whenever kSpillSize bytes are laid, and the rest at end(); otherwise block
// keeps them all.
class RecordSink final : public ContainerSink {
  public:
    RecordSink(format::Bytes& block, uint32_t first, ContainerSink* spill = nullptr);
    void put(std::span<const uint8_t> bytes) override { layer_.put(bytes); }
    // Pads the last record (every container has one) and spills the rest.
    void end();
    uint32_t records() const { return layer_.records(); }
    // The layer's room: a record more at the end of block.
    uint8_t* next_record();

  private:
    format::Bytes& block_;
    ContainerSink* spill_;
    format::RecordLayer<RecordSink> layer_;
};

// The container bytes, written as they come: a lone container file.
class ContainerFileSink final : public ContainerSink {
  public:
    explicit ContainerFileSink(platform::File& file) : file_(file) {}
    void put(std::span<const uint8_t> bytes) override;

  private:
    platform::File& file_;
};

// Reads the file at path in pieces, streams it through deflate and gives its
// container to sink as it comes: head, raw stream, CRC-32 and size. The
// container's size. Touches no console and creates no file. An input of
// size_limit bytes or more gives nullopt, with nothing read.
std::optional<uint32_t> encode_file(Encoder& encoder, platform::InputFile& input,
                                    const std::string& path, ContainerSink& sink,
                                    int64_t size_limit);
uint32_t encode_file(Encoder& encoder, const std::string& path, ContainerSink& sink);

// Bytes of chunk records that a file of size bytes can need at most.
uint64_t worst_records_size(uint64_t size);

class EncodePipeline {
  public:
    struct Limits {
        uint64_t bytes_in_flight = kBytesInFlight;
        int64_t own_size = kOwnSize;
    };
    // One file's records as a worker laid them, linked from chunk 0.
    struct Ready {
        format::Bytes* records;  // the writer may renumber them in place
        uint32_t stored_size;
        uint32_t chunk_count;
    };

    // Starts the workers; with none, take() leaves every file to the caller.
    // Files come through add() until close().
    EncodePipeline(unsigned workers, Limits limits);
    // A pipeline of these files, closed.
    EncodePipeline(const std::vector<CollectedFile>& files, unsigned workers, Limits limits);
    EncodePipeline(const std::vector<CollectedFile>& files, unsigned workers)
        : EncodePipeline(files, workers, Limits{}) {}

    // The next file in list order. Workers see the files a few at a time,
    // and those added so far once try_take() asks for one of them.
    void add(CollectedFile file) { work_.add({.file = std::move(file)}); }
    // No file comes after the ones added.
    void close() { work_.close(); }
    // The files added; for the adding thread only.
    size_t size() const { return work_.size(); }
    const CollectedFile& file(size_t i) { return work_.job(i).file; }

    // File i's records once they are ready, or nullopt when the caller
    // encodes it: a file no worker had begun, one of own_size bytes or
    // more, or one whose worker ran out of memory. Rethrows the error that
    // the file met. Files are taken in list order, each released before the
    // next is taken.
    std::optional<Ready> take(size_t i);
    // File i's records if a worker has them ready now, else nullopt (not
    // yet done, failed or left to the caller: take() tells which). Does not
    // wait.
    std::optional<Ready> try_take(size_t i);
    // File i is written: its block is freed and its bytes go back to the pool.
    void release(size_t i);
    // The most bytes that the blocks in flight ever reserved together.
    uint64_t peak_bytes_in_flight() { return work_.peak_bytes(); }

  private:
    struct Job {
        CollectedFile file;
        format::Bytes records{};
        uint32_t stored_size = 0;
        uint32_t chunk_count = 0;
        bool own = false;  // the caller encodes it
        std::exception_ptr error{};
    };
    using Work = core::OrderedWork<Job>;
    // The work of one file: its records, or the reason to leave it to the
    // caller. Never throws: an error waits in the job for take().
    void encode(Job& job, Work::Lease& lease);

    const Limits limits_;
    std::vector<Encoder> encoders_;  // one per worker
    Work work_;                      // last: its workers stop before the rest goes
};

}  // namespace engine
