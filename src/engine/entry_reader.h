// The reader side of extraction, one stored file at a time: read an index
// entry, gather its container from the pack's chunk chain, decode it. Each
// step gives its result or stops the run with a core::Error of its kind and
// facts, which the program words at the entry's place.
#pragma once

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
    StoredEntry read_entry(const format::IndexHeader& header);
    // The unmasked units of the name last read, as stored.
    const std::u16string& units() const { return unmasker_.units(); }

  private:
    void read_exact(void* data, size_t count);
    SequentialSource& source_;
    std::vector<uint8_t> block_;
    size_t at_ = 0;
    size_t end_ = 0;
    format::NameUnmasker unmasker_;
};

// The run's limits for one entry, checked before any chunk is read: a chunk
// size of 0, an entry too large for a buffer, a chain too short for the
// stored size, more data than the whole pack holds.
void check_entry(uint64_t pack_size, const format::IndexHeader& header, const StoredEntry& entry);

// Gathers an entry's container by following the chunk chain through the next
// links, reading runs of adjacent records at once; the container bytes lie
// in stored. Errors are those of reading chunk by chunk, at the same chunk.
std::span<const uint8_t> gather_entry(const PackSource& pack, uint64_t pack_size,
                                      const format::IndexHeader& header, const StoredEntry& entry,
                                      std::vector<uint8_t>& run, core::Buffer& stored);

// The whole of a lone input of size bytes, into stored.
std::span<const uint8_t> gather_lone(const PackSource& input, uint64_t size, core::Buffer& stored);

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

    static constexpr size_t kKeep = 16 << 20;
    static constexpr size_t kPiece = 1 << 20;

  private:
    codec::Codec codec_;
    std::optional<codec::TrailerMismatch> mismatch_;
    core::Buffer raw_;
    core::Buffer piece_;
};

}  // namespace engine
