// The three file layouts of the Ironclash resource archives, shared by vrx
// and vrxpatch. All numbers are little-endian; fields are read and written
// through named offsets, never by casting a struct over bytes.
//
// Index file (.zdx): IndexHeader (24 bytes), then file_count entries back to
//   back, each a masked UTF-16 name with its masked terminator AA 00, then a
//   36-byte body. The rebuild ends the file with 210000 bytes of 0xFF.
// Pack file (.vrx): no header; record k at k * (chunk_size + 8) is a ChunkLink
//   (next = k + 1, previous = k - 1 or 0) and chunk_size data bytes.
// Container: ContainerHeader (22 bytes: "ZOAGZIP1", raw_size, a bare gzip
//   member header), a raw deflate stream, CRC-32 and ISIZE.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace format {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Where laid bytes go (the pack's or the index's writes, a container file).
class ByteSink {
  public:
    virtual void put(ByteView bytes) = 0;

  protected:
    ~ByteSink() = default;
};

inline constexpr uint32_t kChunkData = 512;                            // every writer's chunk size
inline constexpr uint32_t kChunkLinkSize = 8;                          // next + previous
inline constexpr uint32_t kChunkRecord = kChunkData + kChunkLinkSize;  // 520
inline constexpr uint16_t kNameMask = 0x00AA;
inline constexpr uint32_t kMaxNameUnits = 255;  // terminator not counted
inline constexpr uint32_t kMaxNameBytes = 255;  // UTF-8 form, for reading
inline constexpr uint32_t kIndexVersion = 1;
inline constexpr uint32_t kStampLowFactor = 123;
inline constexpr uint32_t kStampHighFactor = 456;
inline constexpr uint32_t kReserveTail = 210000;  // bytes of 0xFF behind the last entry
inline constexpr uint8_t kReserveByte = 0xFF;
inline constexpr std::array<uint8_t, 8> kMagic = {'Z', 'O', 'A', 'G', 'Z', 'I', 'P', '1'};
inline constexpr size_t kMagicSize = kMagic.size();
inline constexpr size_t kGzipHeaderSize = 10;  // the bare gzip member header behind raw_size
// The magic, raw_size and the two gzip IDs: fewer bytes can't be judged.
inline constexpr size_t kContainerProbeSize = kMagicSize + 4 + 2;
inline constexpr uint32_t kContainerHeaderSize = kMagicSize + 4 + kGzipHeaderSize;  // 22
inline constexpr uint32_t kContainerTrailerSize = 8;                                // CRC-32, ISIZE
inline constexpr uint32_t kContainerOverhead = kContainerHeaderSize + kContainerTrailerSize;
// gzip member flags (RFC 1952) that put optional fields behind the header.
inline constexpr uint8_t kGzipFlagHeaderCrc = 2, kGzipFlagExtra = 4, kGzipFlagName = 8,
                         kGzipFlagComment = 16;

// Every size the programs take from a file or hold in one buffer stays below
// 2^31: readers keep sizes in signed 32-bit numbers.
inline constexpr uint64_t kSizeLimit = 0x80000000ULL;
// Readers place a record at a 32-bit byte offset: nothing at or beyond 4 GiB
// of pack can be reached.
inline constexpr uint64_t kPackReach = 0x100000000ULL;

// The importer disables an entry by overwriting every byte of its name but
// the terminator with a value in this range: no unit can become AA 00.
inline constexpr uint8_t kDisabledByteMin = 30;
inline constexpr uint8_t kDisabledByteMax = 89;
inline constexpr uint32_t kDisabledByteValues = kDisabledByteMax - kDisabledByteMin + 1;

inline uint16_t load_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t* p) {
    return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}
inline void store_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_le64(uint8_t* p, uint64_t v) {
    store_le32(p, static_cast<uint32_t>(v));
    store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline bool has_magic(ByteView bytes) {
    if (bytes.size() < kMagicSize) return false;
    for (size_t i = 0; i < kMagicSize; ++i)
        if (bytes[i] != kMagic[i]) return false;
    return true;
}

// Head of an index file.
struct IndexHeader {
    static constexpr size_t kSize = 24;
    static constexpr size_t kVersionAt = 0, kChunkSizeAt = 4, kChunkTotalAt = 8, kStampLowAt = 12,
                            kFileCountAt = 16, kStampHighAt = 20;
    uint32_t version = 0;
    uint32_t chunk_size = 0;   // data bytes per chunk; the record stride is chunk_size + 8
    uint32_t chunk_total = 0;  // records in the pack
    uint32_t stamp_low = 0;    // low word of the build FILETIME * 123
    uint32_t file_count = 0;   // entries that follow the header
    uint32_t stamp_high = 0;   // high word of the build FILETIME * 456

    static IndexHeader parse(const uint8_t* p);
    void serialize(uint8_t* p) const;
    std::array<uint8_t, kSize> bytes() const;
    // A header as the rebuild writes it, stamped from one FILETIME.
    static IndexHeader for_build(uint64_t filetime, uint32_t chunk_total, uint32_t file_count);
};

// The 36 bytes that follow an entry's masked name.
struct EntryBody {
    static constexpr size_t kSize = 36;
    static constexpr size_t kStoredSizeAt = 0, kFirstChunkAt = 4, kChunkCountAt = 8,
                            kFileTimesAt = 12;
    uint32_t stored_size = 0;  // container bytes
    uint32_t first_chunk = 0;
    uint32_t chunk_count = 0;
    std::array<uint64_t, 3> file_times{};  // FILETIMEs; nobody reads them

    static EntryBody parse(const uint8_t* p);
    void serialize(uint8_t* p) const;
    std::array<uint8_t, kSize> bytes() const;
};

// The 8 bytes in front of each chunk's data.
struct ChunkLink {
    static constexpr size_t kSize = kChunkLinkSize;
    uint32_t next = 0;
    uint32_t previous = 0;

    static ChunkLink parse(const uint8_t* p);
    void serialize(uint8_t* p) const;
    // What every writer stores in record k: the whole pack is one chain.
    static ChunkLink for_record(uint32_t k) { return {k + 1, k == 0 ? 0 : k - 1}; }
};

// The 22-byte head of a container.
struct ContainerHeader {
    static constexpr size_t kSize = kContainerHeaderSize;
    static constexpr size_t kRawSizeAt = 8, kId1At = 12, kId2At = 13, kFlagsAt = 15;
    uint32_t raw_size = 0;
    // Magic, raw size, then 1F 8B 08 00 00000000 00 0B (deflate, no flags,
    // no time, OS NTFS).
    void serialize(uint8_t* p) const;
};

// Chunk records a container of size bytes occupies: ceil(size / 512).
inline uint32_t chunk_count_for(uint32_t size) {
    return (size + (kChunkData - 1)) / kChunkData;
}

// Readers place record k at the 32-bit product k * (chunk_size + 8): a chunk
// at or beyond 4 GiB can't be reached.
inline bool chunk_reachable(uint64_t k, uint64_t chunk_size = kChunkData) {
    return k * (chunk_size + kChunkLinkSize) < kPackReach;
}

// The stored form of a name under the rebuild's rule: UTF-16 code units of
// the UTF-8 text (invalid sequences become U+FFFD), the terminator added,
// each unit XORed with 0x00AA. nullopt when the name exceeds 255 units.
std::optional<Bytes> mask_name_utf16(std::string_view utf8);
// mask_name_utf16's bytes appended to out; false, with out as it was, when
// the name exceeds 255 units.
bool append_masked_name(std::string_view utf8, Bytes& out);
// Masked units with the masked terminator, each unit XORed with 0x00AA:
// the stored bytes of a name whose units are known.
Bytes mask_units(std::u16string_view units);
// Why a name can't be stored, or nullptr when it can: readers take at most
// 255 UTF-16 units and 255 bytes of UTF-8.
const char* stored_name_fault(std::string_view utf8);

// The importer's byte-per-unit rule: each byte b becomes b^0xAA, 0; then AA 00.
Bytes mask_name_bytewise(std::string_view bytes);

enum class NameStep { more, done, too_long };

// Collects the units of a stored name one at a time.
class NameUnmasker {
  public:
    using Step = NameStep;
    // Feeds the next masked unit as stored.
    Step feed(uint16_t stored_unit);
    const std::u16string& units() const { return units_; }
    void reset() { units_.clear(); }

  private:
    std::u16string units_;
};

// How far the stored name at the start of stored reaches, the units looked at
// in place: done with the units before its terminator, too_long when a unit
// past kMaxNameUnits is no terminator, more when the bytes end first.
struct NameScan {
    NameStep step;
    size_t units;
};
NameScan scan_name(ByteView stored);

// What reading a stored name gave.
enum class NameRead {
    ok,
    disabled,       // every stored byte lies in the disabled range, as the importer leaves it
    too_long_utf8,  // its UTF-8 form needs more than kMaxNameBytes
};
// Unmasks the stored units of a name (terminator left out) straight into
// their UTF-8 form in text, as name_to_utf8 gives it; text holds the name
// only when the result is ok.
NameRead read_name(ByteView stored, std::string& text);

std::optional<std::string> name_to_utf8(std::u16string_view units);

// How container bytes are to be decoded.
struct ContainerView {
    enum class Kind {
        invalid,    // breaks the acceptance rules
        raw,        // no magic: the bytes stand for themselves
        container,  // deflate data from data_start to the end
    };
    Kind kind = Kind::invalid;
    uint32_t raw_size = 0;
    size_t data_start = 0;
};
// The acceptance rules: under 14 bytes invalid; without the magic raw; with
// it, the gzip IDs must be 1F 8B and the optional gzip fields must lie inside
// the bytes.
ContainerView inspect_container(ByteView bytes);

// One entry found by walking an index held in memory.
struct EntryLocation {
    size_t name_offset;  // first byte of the masked name
    size_t name_size;    // masked name bytes, terminator included
    size_t body_offset;  // the 36-byte body
};
// Walks file_count entries from offset 24: each name to its masked
// terminator (units at even offsets from the name's start), then the body.
// nullopt when an entry runs past the end of the bytes.
std::optional<std::vector<EntryLocation>> walk_entries(ByteView index, uint32_t file_count);

// Finds the end of the masked name at name_offset: behind its terminator,
// or 0 when the name runs past the end of the bytes.
size_t name_end(ByteView index, size_t name_offset);

// Walks the entries as walk_entries does, calling visit(const EntryLocation&)
// for each in file order and keeping none; false when an entry runs past the
// end of the bytes (those before it have been visited).
template <class Visit>
bool visit_entries(ByteView index, uint32_t file_count, Visit&& visit) {
    if (index.size() < IndexHeader::kSize ||
        file_count > (index.size() - IndexHeader::kSize) / (2 + EntryBody::kSize))
        return false;
    size_t pos = IndexHeader::kSize;
    for (uint32_t i = 0; i < file_count; ++i) {
        const size_t end = name_end(index, pos);
        if (end == 0 || index.size() - end < EntryBody::kSize) return false;
        visit(EntryLocation{pos, end - pos, end});
        pos = end + EntryBody::kSize;
    }
    return true;
}

// A stored name that would land outside the output folder: a leading
// separator or a ".." component under either separator. (A ':' is a matter
// of the system: platform::name_reserved_by_system.)
bool is_unsafe_name(std::string_view name);

// Why extraction can't write a stored name below its output folder on any
// system, or none.
enum class NameFault {
    none,
    outside,     // is_unsafe_name: absolute, or a ".." component
    not_a_file,  // empty, ".", a trailing separator, an empty or "." component
};
NameFault name_fault(std::string_view name);

}  // namespace format
