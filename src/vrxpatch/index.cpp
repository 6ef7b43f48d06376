// Index patching, on the copy of the index held in memory: old entries of the
// staged names are disabled, new entries written behind the last counted one,
// and the header set to the importer's values.
#include <algorithm>
#include <cstring>
#include <span>

#include "vrxpatch/game_folder.h"
#include "vrxpatch/index_patch.h"
#include "vrxpatch/tags.h"

namespace patch {

namespace {

std::string key_of(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

std::string key_of(const format::Bytes& masked) {
    return key_of(masked.data(), masked.size());
}

// Folds the ASCII letters of a masked name to lower case, unit by unit.
std::string folded_key(const uint8_t* data, size_t size) {
    std::string key(reinterpret_cast<const char*>(data), size);
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint16_t unit = format::load_le16(data + i) ^ format::kNameMask;
        if (unit >= 'A' && unit <= 'Z')
            key[i] = static_cast<char>((unit + ('a' - 'A')) ^ format::kNameMask);
    }
    return key;
}

// Gives the UTF-8 form of a masked name in the index, for messages: of its
// units, or, in the byte-per-unit form, of its bytes.
std::string name_of(const uint8_t* data, size_t size, bool bytewise) {
    format::NameUnmasker unmasker;
    for (size_t i = 0; i + 1 < size; i += 2)
        if (unmasker.feed(format::load_le16(data + i)) != format::NameUnmasker::Step::more) break;
    if (!bytewise) return format::name_to_utf8(unmasker.units()).value_or("?");
    const std::u16string& units = unmasker.units();
    return std::string(units.begin(), units.end());
}

// Writes bytes at pos, growing the copy when they run past its end.
void put(format::Bytes& copy, size_t pos, std::span<const uint8_t> bytes) {
    if (copy.size() < pos + bytes.size()) copy.resize(pos + bytes.size());
    std::memcpy(copy.data() + pos, bytes.data(), bytes.size());
}

}  // namespace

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

size_t EntryNames::first_ignoring_case(const format::Bytes& masked,
                                       const std::vector<format::EntryLocation>& entries,
                                       const format::Bytes& index) {
    if (!folded_made_) {
        folded_made_ = true;
        for (size_t i = 0; i < entries.size(); ++i)
            folded_[folded_key(index.data() + entries[i].name_offset, entries[i].name_size)]
                .push_back(i);
    }
    const std::string key = folded_key(masked.data(), masked.size());
    const auto it = folded_.find(key);
    if (it == folded_.end()) return npos;
    // An entry disabled since the map was made no longer has the name.
    for (const size_t i : it->second)
        if (folded_key(index.data() + entries[i].name_offset, entries[i].name_size) == key)
            return i;
    return npos;
}

void load_index(IndexPatch& index, platform::File& file) {
    const int64_t size = file.size();
    if (size < 0) stop(failed("stat", kIndexName));
    if (static_cast<uint64_t>(size) > index.bytes.max_size())
        stop(std::string(kIndexName) + ": too large to hold in memory");
    const size_t length = static_cast<size_t>(size);
    // Read as zeros, the missing header bytes would count no entries, and
    // the run would write an index holding only the staged files.
    if (length < format::IndexHeader::kSize)
        stop(std::string(kIndexName) + ": " + std::to_string(length) + " bytes, shorter than the " +
             std::to_string(format::IndexHeader::kSize) +
             "-byte header of an index: it was cut or is no index; put it back from a backup; "
             "nothing was changed");
    index.bytes.assign(length, 0);
    index.length = length;
    if (!file.seek(0, platform::Whence::begin) || file.read(index.bytes.data(), length) != length)
        stop(failed("read", kIndexName));
    const format::IndexHeader header = format::IndexHeader::parse(index.bytes.data());
    index.chunk_total = header.chunk_total;
    index.file_count = header.file_count;
}

void check_index(IndexPatch& index, const core::Output& output) {
    const format::IndexHeader header = format::IndexHeader::parse(index.bytes.data());
    // The run rewrites both fields: another version or chunk size would be
    // lost, and the records behind would no longer be read as written.
    if (header.version != format::kIndexVersion || header.chunk_size != format::kChunkData)
        stop(std::string(kIndexName) + ": its header holds version " +
             std::to_string(header.version) + " and chunk size " +
             std::to_string(header.chunk_size) + ", vrxpatch patches only an index of version " +
             std::to_string(format::kIndexVersion) + " and chunk size " +
             std::to_string(format::kChunkData) + "; nothing was changed");
    tag_got(output, index.chunk_total, index.file_count);
    walk_index(index);
}

void walk_index(IndexPatch& index) {
    auto entries = format::walk_entries(index.bytes, index.file_count);
    if (!entries)
        core::fail(std::string(kIndexName) + ": its " + std::to_string(index.file_count) +
                       " entries do not fit in its " + std::to_string(index.bytes.size()) +
                       " bytes\n",
                   core::Fatal::Stream::err);
    index.entries = std::move(*entries);
    index.entries_end = index.entries.empty()
                            ? format::IndexHeader::kSize
                            : index.entries.back().body_offset + format::EntryBody::kSize;
    index.names.build(index.entries, index.bytes);
}

namespace {

// Warns of a staged name that only another letter case of an entry matches:
// Windows would take the two for one file, the game does not.
void warn_of_other_case(IndexPatch& index, const core::Output& output, const StagedFile& file) {
    const format::Bytes bytewise = format::mask_name_bytewise(file.name);
    const size_t wide = index.names.first_ignoring_case(file.masked, index.entries, index.bytes);
    const size_t narrow = index.names.first_ignoring_case(bytewise, index.entries, index.bytes);
    const size_t other = std::min(wide, narrow);
    if (other == EntryNames::npos) return;
    const format::EntryLocation& entry = index.entries[other];
    const std::string old =
        name_of(index.bytes.data() + entry.name_offset, entry.name_size, other != wide);
    output.print(core::Stream::err,
                 "\nAlert: %s differs from the entry %s only in letter case: it is added as a "
                 "new entry, and %s stays live\n",
                 file.name.c_str(), old.c_str(), old.c_str());
}

}  // namespace

std::string name_for_messages(const uint8_t* data, size_t size) {
    return name_of(data, size, false);
}

bool disable_old_entry(IndexPatch& index, const core::Output& output, const StagedFile& file) {
    // The game's form, and the byte-per-unit form that earlier importers
    // wrote; for an ASCII name they are the same bytes.
    const format::Bytes& wide = file.masked;
    const format::Bytes bytewise = format::mask_name_bytewise(file.name);
    size_t hit = index.names.first(wide);
    const format::Bytes* hit_name = &wide;
    if (bytewise != wide) {
        const size_t other = index.names.first(bytewise);
        // Entries are numbered in file order: the lower one comes first.
        if (other != EntryNames::npos && (hit == EntryNames::npos || other < hit)) {
            hit = other;
            hit_name = &bytewise;
        }
    }
    if (hit == EntryNames::npos) return false;
    index.names.remove_first(*hit_name);

    const format::EntryLocation& entry = index.entries[hit];
    tag_found(output, entry.name_offset);
    // Every byte but the terminator AA 00 goes into the disabled range: no
    // unit can turn into the terminator, so the name keeps its length and
    // the walk holds.
    const uint32_t overwritten = static_cast<uint32_t>(entry.name_size - 2);
    index.disabled.push_back(format::UndoRegion::of(index.bytes, entry.name_offset, overwritten));
    uint8_t* name = index.bytes.data() + entry.name_offset;
    for (size_t k = 0; k < overwritten; ++k)
        name[k] = static_cast<uint8_t>(format::kDisabledByteMin + index.draws.next());
    return true;
}

size_t disable_old_entries(IndexPatch& index, const core::Output& output,
                           const std::vector<StagedFile>& staged,
                           const std::function<void(const StagedFile&)>& before_each) {
    std::vector<const StagedFile*> unmatched;
    for (const StagedFile& file : staged) {
        if (before_each) before_each(file);
        if (!disable_old_entry(index, output, file)) unmatched.push_back(&file);
    }
    // Only now: an entry that a later staged file disables does not stay live.
    for (const StagedFile* file : unmatched) warn_of_other_case(index, output, *file);
    return staged.size() - unmatched.size();
}

void append_entry(IndexPatch& index, const StagedFile& file, const ImportResult& result,
                  uint32_t first) {
    format::EntryBody body;
    body.stored_size = result.size;
    body.first_chunk = first;
    body.chunk_count = result.count;
    body.file_times = {kImportFiletime, kImportFiletime, kImportFiletime};
    put(index.bytes, index.entries_end, file.masked);
    put(index.bytes, index.entries_end + file.masked.size(), body.bytes());
    index.entries_end += file.masked.size() + format::EntryBody::kSize;
}

void rewrite_header(IndexPatch& index, uint32_t chunk_total, uint32_t file_count) {
    put(index.bytes, 0,
        format::IndexHeader::for_build(kImportFiletime, chunk_total, file_count).bytes());
}

}  // namespace patch
