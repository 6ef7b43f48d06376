#include "format/format.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "text/text.h"

namespace format {

// Needs 24 readable bytes at p. Any values are taken as they stand, a zero chunk_size included, so
// judging the fields is left to the caller.
IndexHeader IndexHeader::parse(const uint8_t* p) {
    IndexHeader h;
    h.version = load_le32(p + kVersionAt);
    h.chunk_size = load_le32(p + kChunkSizeAt);
    h.chunk_total = load_le32(p + kChunkTotalAt);
    h.stamp_low = load_le32(p + kStampLowAt);
    h.file_count = load_le32(p + kFileCountAt);
    h.stamp_high = load_le32(p + kStampHighAt);
    return h;
}

void IndexHeader::serialize(uint8_t* p) const {
    store_le32(p + kVersionAt, version);
    store_le32(p + kChunkSizeAt, chunk_size);
    store_le32(p + kChunkTotalAt, chunk_total);
    store_le32(p + kStampLowAt, stamp_low);
    store_le32(p + kFileCountAt, file_count);
    store_le32(p + kStampHighAt, stamp_high);
}

std::array<uint8_t, IndexHeader::kSize> IndexHeader::bytes() const {
    std::array<uint8_t, kSize> out{};
    serialize(out.data());
    return out;
}

// Each half of the FILETIME is multiplied in 32 bits and loses what overflows: a low word of
// 0xFFFFFFFF gives stamp_low 0xFFFFFF85, which is 2^32 - 123.
IndexHeader IndexHeader::for_build(uint64_t filetime, uint32_t chunk_total, uint32_t file_count) {
    IndexHeader h;
    h.version = kIndexVersion;
    h.chunk_size = kChunkData;
    h.chunk_total = chunk_total;
    // Unsigned arithmetic wraps: the stamps are taken mod 2^32.
    h.stamp_low = static_cast<uint32_t>(filetime) * kStampLowFactor;
    h.stamp_high = static_cast<uint32_t>(filetime >> 32) * kStampHighFactor;
    h.file_count = file_count;
    return h;
}

// The three times start at 12, 20 and 28, so the last one ends exactly at kSize, 36.
EntryBody EntryBody::parse(const uint8_t* p) {
    EntryBody b;
    b.stored_size = load_le32(p + kStoredSizeAt);
    b.first_chunk = load_le32(p + kFirstChunkAt);
    b.chunk_count = load_le32(p + kChunkCountAt);
    for (size_t i = 0; i < b.file_times.size(); ++i)
        b.file_times[i] = load_le64(p + kFileTimesAt + 8 * i);
    return b;
}

void EntryBody::serialize(uint8_t* p) const {
    store_le32(p + kStoredSizeAt, stored_size);
    store_le32(p + kFirstChunkAt, first_chunk);
    store_le32(p + kChunkCountAt, chunk_count);
    for (size_t i = 0; i < file_times.size(); ++i)
        store_le64(p + kFileTimesAt + 8 * i, file_times[i]);
}

std::array<uint8_t, EntryBody::kSize> EntryBody::bytes() const {
    std::array<uint8_t, kSize> out{};
    serialize(out.data());
    return out;
}

ChunkLink ChunkLink::parse(const uint8_t* p) {
    return {load_le32(p), load_le32(p + 4)};
}

void ChunkLink::serialize(uint8_t* p) const {
    store_le32(p, next);
    store_le32(p + 4, previous);
}

// The parts meet without a gap: magic in bytes 0 to 7, raw_size in 8 to 11, the gzip member header
// in 12 to 21.
void ContainerHeader::serialize(uint8_t* p) const {
    static constexpr uint8_t kGzipMember[kGzipHeaderSize] = {0x1F, 0x8B, 0x08, 0x00, 0x00,
                                                             0x00, 0x00, 0x00, 0x00, 0x0B};
    std::memcpy(p, kMagic.data(), kMagicSize);
    store_le32(p + kRawSizeAt, raw_size);
    std::memcpy(p + kId1At, kGzipMember, sizeof kGzipMember);
}

namespace {

// Appends the stored bytes of count units, unit(i) the i-th: each XORed
// with the mask, the masked terminator after them.
template <class Unit>
void append_masked(size_t count, Unit unit, Bytes& out) {
    const size_t at = out.size();
    out.resize(at + (count + 1) * 2);
    uint8_t* const p = out.data() + at;
    for (size_t i = 0; i < count; ++i)
        store_le16(p + 2 * i, static_cast<uint16_t>(unit(i) ^ kNameMask));
    store_le16(p + 2 * count, kNameMask);
}

}  // namespace

bool append_masked_name(std::string_view utf8, Bytes& out) {
    // An ASCII byte is its own UTF-16 unit.
    if (text::is_ascii(utf8)) {
        if (utf8.size() > kMaxNameUnits) return false;
        append_masked(
            utf8.size(), [utf8](size_t i) { return static_cast<uint8_t>(utf8[i]); }, out);
        return true;
    }
    const std::u16string units = text::utf8_to_utf16(utf8);
    if (units.size() > kMaxNameUnits) return false;
    append_masked(
        units.size(), [&units](size_t i) { return units[i]; }, out);
    return true;
}

std::optional<Bytes> mask_name_utf16(std::string_view utf8) {
    Bytes out;
    if (!append_masked_name(utf8, out)) return std::nullopt;
    return out;
}

Bytes mask_units(std::u16string_view units) {
    Bytes out;
    append_masked(
        units.size(), [units](size_t i) { return units[i]; }, out);
    return out;
}

const char* stored_name_fault(std::string_view utf8) {
    constexpr const char* kTooManyUnits = "longer than 255 UTF-16 units";
    // An ASCII name has as many units as bytes, in either form.
    if (text::is_ascii(utf8)) return utf8.size() > kMaxNameUnits ? kTooManyUnits : nullptr;
    const std::u16string units = text::utf8_to_utf16(utf8);
    if (units.size() > kMaxNameUnits) return kTooManyUnits;
    if (text::utf16_to_utf8(units).size() > kMaxNameBytes) return "longer than 255 bytes in UTF-8";
    return nullptr;
}

// The buffer starts zeroed, which supplies every high byte and the 00 of the terminator. A
// two-byte UTF-8 character becomes two units here but one in mask_name_utf16, so the two stored
// forms agree only for ASCII.
Bytes mask_name_bytewise(std::string_view bytes) {
    Bytes out(bytes.size() * 2 + 2, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        out[2 * i] = static_cast<uint8_t>(static_cast<uint8_t>(bytes[i]) ^ kNameMask);
    out[2 * bytes.size()] = static_cast<uint8_t>(kNameMask);
    return out;
}

NameUnmasker::Step NameUnmasker::feed(uint16_t stored_unit) {
    const uint16_t unit = stored_unit ^ kNameMask;
    // The terminator is tested before the length, so a name of exactly 255 units still ends with
    // done; a 256th unit is refused and not kept.
    if (unit == 0) return Step::done;
    if (units_.size() >= kMaxNameUnits) return Step::too_long;
    units_.push_back(static_cast<char16_t>(unit));
    return Step::more;
}

namespace {

// Four stored units at a time where a word holds them as they lie in the
// file: lane k of a word is the unit at 2k.
constexpr bool kWordsByLanes = std::endian::native == std::endian::little;
constexpr uint64_t kLaneOnes = 0x0001000100010001ULL;
constexpr uint64_t kLaneMasks = kLaneOnes * kNameMask;
constexpr uint64_t kLaneTops = kLaneOnes * 0x8000;
constexpr uint64_t kLaneNotAscii = kLaneOnes * 0xFF80;

// The four units at p, unmasked.
uint64_t unmasked_word(const uint8_t* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word ^ kLaneMasks;
}

}  // namespace

NameScan scan_name(ByteView stored) {
    const uint8_t* const p = stored.data();
    const size_t looked = std::min<size_t>(stored.size() / 2, kMaxNameUnits + 1);
    size_t i = 0;
    if constexpr (kWordsByLanes) {
        for (; i + 4 <= looked; i += 4) {
            // The lowest lane that is zero is the lowest one flagged here.
            const uint64_t v = unmasked_word(p + 2 * i);
            const uint64_t zero = (v - kLaneOnes) & ~v & kLaneTops;
            if (zero != 0)
                return {NameStep::done, i + static_cast<size_t>(std::countr_zero(zero)) / 16};
        }
    }
    for (; i < looked; ++i)
        if (load_le16(p + 2 * i) == kNameMask) return {NameStep::done, i};
    if (looked > kMaxNameUnits) return {NameStep::too_long, looked};
    return {NameStep::more, looked};
}

NameRead read_name(ByteView stored, std::string& text) {
    const size_t count = stored.size() / 2;
    const uint8_t* const p = stored.data();
    auto unit = [p](size_t i) { return static_cast<char16_t>(load_le16(p + 2 * i) ^ kNameMask); };
    text.resize(count);
    char* const out = text.data();
    // Most names are ASCII: such a unit is its own UTF-8 byte.
    size_t i = 0;
    if constexpr (kWordsByLanes) {
        for (; i + 4 <= count; i += 4) {
            const uint64_t v = unmasked_word(p + 2 * i);
            if ((v & kLaneNotAscii) != 0) break;
            // The low bytes of the four lanes, in order.
            uint64_t bytes = (v | (v >> 8)) & 0x0000FFFF0000FFFFULL;
            bytes = (bytes | (bytes >> 16)) & 0xFFFFFFFFULL;
            const auto four = static_cast<uint32_t>(bytes);
            std::memcpy(out + i, &four, sizeof four);
        }
    }
    for (; i < count; ++i) {
        const char16_t u = unit(i);
        if (u >= 0x80) break;
        out[i] = static_cast<char>(u);
    }
    if (i == count) return count > kMaxNameBytes ? NameRead::too_long_utf8 : NameRead::ok;
    // An ASCII unit has a stored high byte of 0, outside the disabled range.
    if (i == 0) {
        auto in_range = [](uint8_t b) { return b >= kDisabledByteMin && b <= kDisabledByteMax; };
        if (std::all_of(p, p + 2 * count, in_range)) return NameRead::disabled;
    }
    text.resize(i);
    text::append_utf8(
        count - i, [&unit, i](size_t k) { return unit(i + k); }, text);
    return text.size() > kMaxNameBytes ? NameRead::too_long_utf8 : NameRead::ok;
}

std::optional<std::string> name_to_utf8(std::u16string_view units) {
    std::string text = text::utf16_to_utf8(units);
    if (text.size() > kMaxNameBytes) return std::nullopt;
    return text;
}

ContainerView inspect_container(ByteView bytes) {
    ContainerView view;
    const size_t size = bytes.size();
    if (size < kContainerProbeSize) return view;
    if (!has_magic(bytes)) {
        view.kind = ContainerView::Kind::raw;
        return view;
    }
    if (bytes[ContainerHeader::kId1At] != 0x1F || bytes[ContainerHeader::kId2At] != 0x8B)
        return view;
    if (size < ContainerHeader::kSize) return view;
    // Every u32 is a size the format allows; a reader that holds the raw
    // bytes whole checks it against what it can hold.
    const uint32_t raw_size = load_le32(bytes.data() + ContainerHeader::kRawSizeAt);

    const uint8_t flags = bytes[ContainerHeader::kFlagsAt];
    size_t p = ContainerHeader::kSize;
    if (flags & kGzipFlagExtra) {  // XLEN, then XLEN bytes
        if (size < p + 2) return view;
        p = p + 2 + load_le16(bytes.data() + p);
        if (p > size) return view;
    }
    for (uint8_t flag : {kGzipFlagName, kGzipFlagComment}) {  // zero-terminated
        if (!(flags & flag)) continue;
        const auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(p), bytes.end(), 0);
        if (end == bytes.end()) return view;
        p = static_cast<size_t>(end - bytes.begin()) + 1;
    }
    if (flags & kGzipFlagHeaderCrc) p += 2;
    if (p > size) return view;

    view.kind = ContainerView::Kind::container;
    view.raw_size = raw_size;
    view.data_start = p;
    return view;
}

size_t name_end(ByteView index, size_t name_offset) {
    // The terminator is the masked unit AA 00 at an even offset from the
    // name's start; the bytes AA turn up elsewhere only in other units.
    const uint8_t* const data = index.data();
    size_t pos = name_offset;
    while (pos < index.size()) {
        const void* found = std::memchr(data + pos, kNameMask, index.size() - pos);
        if (found == nullptr) return 0;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(found) - data);
        if ((at - name_offset) % 2 == 0 && at + 1 < index.size() && data[at + 1] == 0)
            return at + 2;
        pos = at + 1;
    }
    return 0;
}

std::optional<std::vector<EntryLocation>> walk_entries(ByteView index, uint32_t file_count) {
    std::vector<EntryLocation> entries;
    // Every entry takes at least 38 bytes, so a huge count fails fast here
    // instead of reserving memory for it.
    if (index.size() < IndexHeader::kSize ||
        file_count > (index.size() - IndexHeader::kSize) / (2 + EntryBody::kSize))
        return std::nullopt;
    entries.reserve(file_count);
    if (!visit_entries(index, file_count, [&](const EntryLocation& e) { entries.push_back(e); }))
        return std::nullopt;
    return entries;
}

bool is_unsafe_name(std::string_view name) {
    // An empty name isn't outside the folder; name_fault reports it as not_a_file.
    if (name.empty()) return false;
    if (name.front() == '\\' || name.front() == '/') return true;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = text::find_separator(name, start);
        if (end == std::string_view::npos) end = name.size();
        // Only a whole component counts: "a/../b" is refused, "a..b" is not.
        if (name.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// One pass over the parts: a ".." anywhere puts the name outside, whatever
// comes before it. Each component, the last one included, must name
// something: an empty one comes from a doubled or trailing separator.
NameFault name_fault(std::string_view name) {
    if (!name.empty() && (name.front() == '\\' || name.front() == '/')) return NameFault::outside;
    bool outside = false;
    bool not_a_file = false;
    size_t start = 0;
    const auto part_ends = [&](size_t end) {
        const std::string_view part = name.substr(start, end - start);
        outside = outside || part == "..";
        not_a_file = not_a_file || part.empty() || part == ".";
        start = end + 1;
    };
    text::for_each_marked(name, text::separator_bytes, part_ends);
    part_ends(name.size());
    return outside ? NameFault::outside : not_a_file ? NameFault::not_a_file : NameFault::none;
}

}  // namespace format
