// Index patching, on the copy of the index held in memory: old entries of the
// staged names are disabled, new entries written behind the last counted one,
// and the header set to the importer's values.
#include <algorithm>
#include <cstring>

#include "common/hex.h"
#include "patch_importer/importer.h"

namespace patch {

namespace {

std::string key_of(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

std::string key_of(const format::Bytes& masked) {
    return key_of(masked.data(), masked.size());
}

// Writes bytes at pos, growing the copy when they run past its end.
void put(format::Bytes& copy, size_t pos, const uint8_t* data, size_t size) {
    if (copy.size() < pos + size) copy.resize(pos + size);
    std::memcpy(copy.data() + pos, data, size);
}

void put(format::Bytes& copy, size_t pos, const std::vector<uint8_t>& bytes) {
    put(copy, pos, bytes.data(), bytes.size());
}

void put_hexint(format::Bytes& copy, size_t pos, uint32_t v) {
    const std::array<uint8_t, 4> bytes = hexint(v);
    put(copy, pos, bytes.data(), bytes.size());
}

}  // namespace

format::Bytes fileNameBytes(std::string_view path) {
    return format::mask_name_bytewise(path);
}

void EntryNames::build(const std::vector<format::EntryLocation>& entries,
                       const format::Bytes& index) {
    chains_.clear();
    chains_.reserve(entries.size());
    next_same_.assign(entries.size(), npos);
    for (size_t i = 0; i < entries.size(); ++i) {
        const format::EntryLocation& e = entries[i];
        auto [it, fresh] =
            chains_.try_emplace(key_of(index.data() + e.name_offset, e.name_size), Chain{i, i});
        if (!fresh) {
            next_same_[it->second.tail] = i;
            it->second.tail = i;
        }
    }
}

size_t EntryNames::first(const format::Bytes& masked) const {
    const auto it = chains_.find(key_of(masked));
    return it == chains_.end() ? npos : it->second.head;
}

void EntryNames::remove_first(const format::Bytes& masked) {
    const auto it = chains_.find(key_of(masked));
    if (it == chains_.end()) return;
    const size_t after = next_same_[it->second.head];
    if (after == npos)
        chains_.erase(it);
    else
        it->second.head = after;
}

void walk_index(PatchContext& ctx) {
    auto entries = format::walk_entries(ctx.index_copy, ctx.file_count);
    if (!entries)
        throw PatchError{std::string(kIndexName) + ": its " + std::to_string(ctx.file_count) +
                         " entries do not fit in its " + std::to_string(ctx.index_copy.size()) +
                         " bytes"};
    ctx.entries = std::move(*entries);
    ctx.entries_end = ctx.entries.empty()
                          ? format::IndexHeader::kSize
                          : ctx.entries.back().body_offset + format::EntryBody::kSize;
    ctx.names.build(ctx.entries, ctx.index_copy);
}

void searchAndReset(PatchContext& ctx, const StagedFile& file) {
    // The game's form, and the byte-per-unit form that earlier importers
    // wrote; for an ASCII name they are the same bytes.
    const format::Bytes& wide = file.masked;
    const format::Bytes bytewise = fileNameBytes(file.name);
    size_t hit = ctx.names.first(wide);
    const format::Bytes* hit_name = &wide;
    if (bytewise != wide) {
        const size_t other = ctx.names.first(bytewise);
        // Entries are numbered in file order: the lower one comes first.
        if (other != EntryNames::npos && (hit == EntryNames::npos || other < hit)) {
            hit = other;
            hit_name = &bytewise;
        }
    }
    if (hit == EntryNames::npos) return;
    ctx.names.remove_first(*hit_name);

    const format::EntryLocation& entry = ctx.entries[hit];
    std::fprintf(ctx.out, "[found] %lld\n", static_cast<long long>(entry.name_offset));
    // Every byte but the terminator AA 00 becomes 30..89: no unit can turn
    // into the terminator, so the name keeps its length and the walk holds.
    uint8_t* name = ctx.index_copy.data() + entry.name_offset;
    for (size_t k = 0; k + 2 < entry.name_size; ++k)
        name[k] = static_cast<uint8_t>(30 + ctx.draws.next());
}

void append_entry(PatchContext& ctx, const StagedFile& file, const ImportResult& result,
                  uint32_t first) {
    format::Bytes& copy = ctx.index_copy;
    size_t pos = ctx.entries_end;
    put(copy, pos, file.masked);
    pos += file.masked.size();
    put_hexint(copy, pos + format::EntryBody::kStoredSizeAt, result.size);
    put_hexint(copy, pos + format::EntryBody::kFirstChunkAt, first);
    put_hexint(copy, pos + format::EntryBody::kChunkCountAt, result.count);
    put(copy, pos + format::EntryBody::kFileTimesAt, common::Raw2Byte(kFileTimesHex));
    ctx.entries_end = pos + format::EntryBody::kSize;
}

void rewrite_header(PatchContext& ctx, uint32_t chunk_total, uint32_t file_count) {
    using H = format::IndexHeader;
    format::Bytes& copy = ctx.index_copy;
    put_hexint(copy, H::kVersionAt, format::kIndexVersion);
    put_hexint(copy, H::kChunkSizeAt, format::kChunkData);
    put_hexint(copy, H::kChunkTotalAt, chunk_total);
    put(copy, H::kStampLowAt, common::Raw2Byte(kStampLowHex));
    put_hexint(copy, H::kFileCountAt, file_count);
    put(copy, H::kStampHighAt, common::Raw2Byte(kStampHighHex));
}

}  // namespace patch
