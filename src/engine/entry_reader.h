// The reader side of extraction, one stored file at a time: read an index
// entry, gather its container from the pack's chunk chain, decode it. Each
// step gives its result or stops the run with a core::Error of its kind and
// facts, which the program words at the entry's place.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "core/buffer.h"
#include "format/format.h"

namespace engine {

// Bytes read in sequence, as from an open file.
class SequentialSource {
  public:
    virtual ~SequentialSource() = default;
    // Bytes read; fewer than count only at the end or on an error.
    virtual size_t read(void* data, size_t count) = 0;
};

// Bytes read at offsets of the caller's choice, by any number of threads at
// once: the pack, or a lone input.
class PackSource {
  public:
    virtual ~PackSource() = default;
    // Bytes read from offset on; fewer than count only at the end or on an error.
    virtual size_t read_at(uint64_t offset, uint8_t* data, size_t count) const = 0;
};

// One entry of an index as extraction sees it.
struct StoredEntry {
    std::string name;       // UTF-8, or kDisabledName
    bool disabled = false;  // vrxpatch overwrote the name
    format::EntryBody body;
    uint32_t offset = 0;  // first_chunk * (chunk_size + 8), low 32 bits: the listing's
};

// The name a disabled entry is listed under.
inline constexpr const char* kDisabledName = "(disabled)";

// Reads an index file from its start in large blocks: the header, then one
// entry at a time. A file that ends early stops the run with the missing
// byte count that reads of the exact field sizes would give.
class IndexReader {
  public:
    static constexpr size_t kBlock = 1 << 20;

    explicit IndexReader(SequentialSource& source) : source_(source) {}
    format::IndexHeader read_header();
    // The next entry; its name's stored bytes, terminator included, into
    // stored_name when given.
    StoredEntry read_entry(const format::IndexHeader& header, format::Bytes* stored_name = nullptr);

  private:
    void read_exact(void* data, size_t count);
    // The stored bytes of the next name, terminator included: in the block,
    // or in spill_ when it runs past the block; valid until the next read.
    format::ByteView take_name();
    SequentialSource& source_;
    std::vector<uint8_t> block_;
    size_t at_ = 0;
    size_t end_ = 0;
    std::array<uint8_t, 2 * (size_t{format::kMaxNameUnits} + 1)> spill_{};
};

// The run's limits for one entry, checked before any chunk is read: a chunk
// size of 0, an entry too large for a buffer, a chain too short for the
// stored size, more data than the whole pack holds.
void check_entry(uint64_t pack_size, const format::IndexHeader& header, const StoredEntry& entry);

// Follows an entry's chunk chain through the next links, record by record
// as chunk-by-chunk reading meets them, with its errors at the same chunk;
// runs of adjacent records are read at once, straight into place.
class ChainReader {
  public:
    // Records read at once while a chain runs through adjacent records.
    static constexpr size_t kRunBytes = 1 << 20;

    // check_entry first.
    ChainReader(const PackSource& pack, uint64_t pack_size, const format::IndexHeader& header,
                const StoredEntry& entry);
    // Whether every chunk of the chain has been read.
    bool done() const { return left_ == 0 && !in_record_; }
    // Reads on: the data the next records hold of the stored bytes, at out,
    // their count given; room bytes may be written (a run is read whole
    // there when it fits, else through spare). 0 for a record past the
    // stored bytes; part of a chunk when room is short of it.
    size_t read_on(uint8_t* out, size_t room, std::vector<uint8_t>& spare);
    // What room must be for read_on to give whole runs.
    size_t run_room() const { return by_runs_ ? static_cast<size_t>(stride_) : 1; }

  private:
    size_t read_run(uint8_t* out, size_t room, std::vector<uint8_t>& spare);
    size_t read_record(uint8_t* out, size_t room);
    void reachable(uint64_t chunk) const;
    uint64_t take(uint64_t available, const uint8_t* record) const;
    size_t used() const;

    const PackSource& pack_;
    const uint64_t pack_size_;
    const std::string& name_;
    const uint64_t chunk_size_;
    const uint64_t stored_size_;
    const uint64_t stride_;
    // Records larger than a run are read piece by piece, without a copy of
    // their own; their availability past what is used comes from the size.
    const bool by_runs_;
    uint64_t k_;             // the chunk read next
    uint64_t gathered_ = 0;  // chunk bytes of the records read
    uint32_t left_;          // records still to read
    // A record larger than a run, its link read, its data partly given.
    bool in_record_ = false;
    uint64_t record_next_ = 0;
    uint64_t record_used_ = 0;
    uint64_t record_given_ = 0;
};

// Gathers an entry's container whole by a ChainReader; the container bytes
// lie in stored.
std::span<const uint8_t> gather_entry(const PackSource& pack, uint64_t pack_size,
                                      const format::IndexHeader& header, const StoredEntry& entry,
                                      std::vector<uint8_t>& run, core::Buffer& stored);

// The whole of a lone input of size bytes, into stored.
std::span<const uint8_t> gather_lone(const PackSource& input, uint64_t size, core::Buffer& stored);

// An entry's stored bytes read a piece of about kPiece bytes at a time into
// one buffer, never held whole (but for whole()).
class StoredStream : public codec::StoredPieces {
  public:
    static constexpr size_t kPiece = 4 << 20;
    // The piece buffer and the memory of whole(), at most.
    static constexpr size_t kHeld = kPiece + ChainReader::kRunBytes + 8;

    // The first piece; next() gives it first.
    std::span<const uint8_t> head();
    std::span<const uint8_t> next() override;
    // Reads the rest for its errors.
    void drain();

  protected:
    // The next piece read; empty at the end.
    virtual std::span<const uint8_t> read_piece() = 0;

  private:
    bool started_ = false;
    bool head_kept_ = false;
    std::span<const uint8_t> head_;
};

// An entry's stored bytes from its chunk chain; whole() reads the rest for
// its errors, then the chain again into stored.
class ChainStream : public StoredStream {
  public:
    ChainStream(const PackSource& pack, uint64_t pack_size, const format::IndexHeader& header,
                const StoredEntry& entry, core::Buffer& piece, std::vector<uint8_t>& run,
                core::Buffer& stored);
    std::span<const uint8_t> whole() override;

  private:
    std::span<const uint8_t> read_piece() override;
    const PackSource& pack_;
    const uint64_t pack_size_;
    const format::IndexHeader& header_;
    const StoredEntry& entry_;
    ChainReader reader_;
    core::Buffer& piece_;
    std::vector<uint8_t>& run_;
    core::Buffer& stored_;
};

// The bytes of a lone input of size bytes, from its start.
class LoneStream : public StoredStream {
  public:
    LoneStream(const PackSource& input, uint64_t size, core::Buffer& piece, core::Buffer& stored)
        : input_(input), size_(size), piece_(piece), stored_(stored) {}
    std::span<const uint8_t> whole() override;

  private:
    std::span<const uint8_t> read_piece() override;
    const PackSource& input_;
    const uint64_t size_;
    uint64_t at_ = 0;
    core::Buffer& piece_;
    core::Buffer& stored_;
};

// The container view of size stored bytes seen from their head, when the
// head decides it; none when it takes more bytes (a header's fields longer
// than the head).
std::optional<format::ContainerView> view_of_head(std::span<const uint8_t> head, uint64_t size);

// An entry's stored bytes with their container header, parsed once when
// they are gathered and handed to every later step.
struct StoredBytes {
    std::span<const uint8_t> bytes;
    format::ContainerView view;
    static StoredBytes of(std::span<const uint8_t> bytes) {
        return {bytes, format::inspect_container(bytes)};
    }
};

// Raw sizes above this are decoded piece by piece, never held whole.
inline constexpr uint64_t kStreamAbove = 32 << 20;

// Decodes entries through the codec (libdeflate where the build has it, zlib's
// outcome and message standing), with the buffers of one thread.
class EntryDecoder {
  public:
    EntryDecoder() = default;
    EntryDecoder(const EntryDecoder&) = delete;
    EntryDecoder& operator=(const EntryDecoder&) = delete;

    // How the decoding ended; the raw bytes lie in raw (or, for bytes that
    // are no container, are the stored bytes themselves).
    codec::Outcome decode(const StoredBytes& stored);
    // The raw bytes, or the run stops with the codec's error.
    std::span<const uint8_t> decode_or_stop(const StoredBytes& stored);
    // Gives back buffers that grew past kKeep, after a large file.
    void trim();
    // How the trailer of the container last decoded (whole or in pieces, and
    // ok) disagrees with its raw bytes; none when it agrees or there is none.
    const std::optional<codec::TrailerMismatch>& mismatch() const { return mismatch_; }

    // Whether decode_pieces takes these stored bytes: a container whose raw
    // size is above limit, the bytes of which are never held whole.
    static bool streams(const StoredBytes& stored, uint64_t limit);
    // Decodes such a container kPiece bytes at a time handed to sink as they
    // fill (codec::Codec::decode_pieces), with the bytes, outcome and status
    // decode() gives.
    codec::Outcome decode_pieces(const StoredBytes& stored, codec::RawSink& sink);
    // The same with the stored bytes in pieces too: size of them, view that
    // of their head.
    codec::Outcome decode_pieces(codec::StoredPieces& stored, uint64_t size,
                                 const format::ContainerView& view, codec::RawSink& sink);

    static constexpr size_t kKeep = 16 << 20;
    static constexpr size_t kPiece = 1 << 20;

  private:
    codec::Codec codec_;
    std::optional<codec::TrailerMismatch> mismatch_;
    core::Buffer raw_;
    core::Buffer piece_;
};

}  // namespace engine
