// Index patching, over the index file read in pieces: old entries of the
// staged names are disabled, new entries written behind the last counted one,
// and the header set to the importer's values, each a change laid over the
// file.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "codec/crc32.h"
#include "core/hash_set.h"
#include "text/text.h"

#include "vrxpatch/game_folder.h"
#include "vrxpatch/index_patch.h"
#include "vrxpatch/tags.h"

namespace patch {

namespace {

std::string_view view_of(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Folds the ASCII letters of a masked name to lower case, unit by unit.
void fold(std::string& name) {
    for (size_t i = 0; i + 1 < name.size(); i += 2) {
        const uint16_t unit = format::load_le16(reinterpret_cast<const uint8_t*>(name.data() + i)) ^
                              format::kNameMask;
        if (unit >= 'A' && unit <= 'Z')
            name[i] = static_cast<char>((unit + ('a' - 'A')) ^ format::kNameMask);
    }
}

std::string folded(const format::Bytes& masked) {
    std::string name(view_of(masked.data(), masked.size()));
    fold(name);
    return name;
}

// The names a walk looks for, by length and by their first and last bytes:
// a name of another length is passed over without its bytes looked at, and
// most others without a map's lookup, which for a few names compares the
// name with each in turn. Names of one folder differ at their ends.
class NameFilter {
  public:
    void add(std::string_view name) {
        if (name.size() >= lengths_.size()) lengths_.resize(name.size() + 1, false);
        lengths_[name.size()] = true;
        ends_.insert(ends(name));
    }
    bool has_length(size_t size) const { return size < lengths_.size() && lengths_[size]; }
    // False only for a name not added.
    bool may_hold(std::string_view name) const {
        return has_length(name.size()) && ends_.contains(ends(name));
    }

  private:
    // The first eight bytes and the last eight (fewer of a shorter name),
    // with the length.
    static uint64_t ends(std::string_view name) {
        const bool whole = name.size() >= 8;
        const uint64_t first = whole ? text::word_at(name.data()) : text::tail_word(name, 0);
        const uint64_t last = whole ? text::word_at(name.data() + name.size() - 8) : first;
        return (first * 0x9FB21C651E98DF25) ^ (last * 0xC2B2AE3D27D4EB4F) ^ name.size();
    }

    std::vector<bool> lengths_;
    core::HashSet ends_;
};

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

// Lays bytes over the patched index at pos, growing it when they run past
// its end.
void put(IndexPatch& index, size_t pos, format::Bytes bytes) {
    index.patched_length = std::max(index.patched_length, pos + bytes.size());
    format::UndoRegion change;
    change.offset = pos;
    change.length = static_cast<uint32_t>(bytes.size());
    change.bytes = std::move(bytes);
    index.changes.push_back(std::move(change));
}

// Reads the index file through its handle, which the run keeps open.
class IndexFile final : public format::ByteSource {
  public:
    explicit IndexFile(platform::File& file) : file_(file) {}
    void read_at(uint64_t offset, uint8_t* data, size_t count) override {
        if (!file_.seek(static_cast<int64_t>(offset), platform::Whence::begin) ||
            file_.read(data, count) != count)
            stop(failed("read", kIndexName));
    }

  private:
    platform::File& file_;
};

// Takes the length and header of an index of length bytes read from file.
void take_index(IndexPatch& index, std::unique_ptr<format::ByteSource> file, size_t length) {
    index.file = std::move(file);
    index.length = length;
    index.patched_length = length;
    std::array<uint8_t, format::IndexHeader::kSize> head{};
    index.file->read_at(0, head.data(), head.size());
    index.header = format::IndexHeader::parse(head.data());
}

}  // namespace

void load_index(IndexPatch& index, platform::File& file) {
    const int64_t size = file.size();
    if (size < 0) stop(failed("stat", kIndexName));
    if (static_cast<uint64_t>(size) > format::Bytes().max_size())
        stop(std::string(kIndexName) + ": too large to hold in memory");
    const size_t length = static_cast<size_t>(size);
    // Read as zeros, the missing header bytes would count no entries, and
    // the run would write an index holding only the staged files.
    if (length < format::IndexHeader::kSize)
        stop(std::string(kIndexName) + ": " + std::to_string(length) + " bytes, shorter than the " +
             std::to_string(format::IndexHeader::kSize) +
             "-byte header of an index: it was cut or is no index; put it back from a backup; "
             "nothing was changed");
    take_index(index, std::make_unique<IndexFile>(file), length);
}

void load_index(IndexPatch& index, format::ByteView bytes) {
    take_index(index, std::make_unique<format::ViewSource>(bytes), bytes.size());
}

format::OverlaidSource patched(IndexPatch& index) {
    return format::OverlaidSource(*index.file, index.length, index.changes, index.patched_length);
}

void check_index(IndexPatch& index, const core::Output& output) {
    const format::IndexHeader& header = index.header;
    // The run rewrites both fields: another version or chunk size would be
    // lost, and the records behind would no longer be read as written.
    if (header.version != format::kIndexVersion || header.chunk_size != format::kChunkData)
        stop(std::string(kIndexName) + ": its header holds version " +
             std::to_string(header.version) + " and chunk size " +
             std::to_string(header.chunk_size) + ", vrxpatch patches only an index of version " +
             std::to_string(format::kIndexVersion) + " and chunk size " +
             std::to_string(format::kChunkData) + "; nothing was changed");
    tag_got(output, index.header.chunk_total, index.header.file_count);
    walk_index(index);
}

void walk_index(IndexPatch& index) {
    size_t end = format::IndexHeader::kSize;
    uint32_t crc = 0;
    format::OverlaidSource source = patched(index);
    format::PieceWindow window(source, index.patched_length, format::kIndexPiece,
                               [&](format::ByteView bytes) { crc = codec::crc32(crc, bytes); });
    const bool walked = format::visit_entries_in(
        window, index.header.file_count, [&](const format::EntryLocation& e, const uint8_t*) {
            end = e.body_offset + format::EntryBody::kSize;
        });
    if (!walked)
        core::fail(std::string(kIndexName) + ": its " + std::to_string(index.header.file_count) +
                       " entries do not fit in its " + std::to_string(index.patched_length) +
                       " bytes\n",
                   core::Fatal::Stream::err);
    window.read_rest();
    if (index.changes.empty() && index.patched_length == index.length) index.file_crc = crc;
    index.entries_end = end;
}

namespace {

// The entries that staged files disable, found in one walk of the patched
// index: for each form of their names (see disable_old_entry), the entries
// carrying it in file order, as many as the staged files could take. An
// entry disabled by this patch carries no name.
class OldEntries {
  public:
    OldEntries(IndexPatch& index, std::span<const StagedFile> staged) : staged_(staged) {
        bytewise_.reserve(staged.size());
        NameFilter wanted;
        for (const StagedFile& file : staged) {
            bytewise_.push_back(format::mask_name_bytewise(file.name));
            for (const format::Bytes* form : forms(bytewise_.size() - 1)) {
                ++by_name_[view_of(form->data(), form->size())].wanted;
                wanted.add(view_of(form->data(), form->size()));
            }
        }
        std::vector<uint64_t> gone;
        for (const format::UndoRegion& r : index.disabled) gone.push_back(r.offset);
        std::sort(gone.begin(), gone.end());
        format::OverlaidSource source = patched(index);
        format::visit_entries_in(
            source, index.patched_length, index.header.file_count,
            [&](const format::EntryLocation& e, const uint8_t* entry) {
                if (!wanted.may_hold(view_of(entry, e.name_size))) return;
                const auto it = by_name_.find(view_of(entry, e.name_size));
                if (it == by_name_.end() || it->second.found.size() == it->second.wanted) return;
                if (std::binary_search(gone.begin(), gone.end(), e.name_offset)) return;
                it->second.found.push_back(e);
            });
    }

    // An entry taken, with its name's bytes: those of the form it carries.
    struct Hit {
        format::EntryLocation entry;
        format::ByteView name;
    };

    // Takes the entry that staged file k disables, once the files before it
    // have taken theirs: the first one left of either form.
    std::optional<Hit> take(size_t k) {
        Carriers* best = nullptr;
        const format::Bytes* name = nullptr;
        for (const format::Bytes* form : forms(k)) {
            Carriers& c = by_name_.find(view_of(form->data(), form->size()))->second;
            // Entries are in file order: the one in front comes first.
            if (c.taken < c.found.size() &&
                (best == nullptr ||
                 c.found[c.taken].name_offset < best->found[best->taken].name_offset)) {
                best = &c;
                name = form;
            }
        }
        if (best == nullptr) return std::nullopt;
        return Hit{best->found[best->taken++], *name};
    }

  private:
    struct Carriers {
        size_t wanted = 0;  // the staged files that look for the name
        std::vector<format::EntryLocation> found;
        size_t taken = 0;
    };

    // The game's form, and the byte-per-unit form that earlier importers
    // wrote; for an ASCII name they are the same bytes, looked for once.
    std::vector<const format::Bytes*> forms(size_t k) const {
        const format::Bytes& wide = staged_[k].masked;
        if (bytewise_[k] == wide) return {&wide};
        return {&wide, &bytewise_[k]};
    }

    std::span<const StagedFile> staged_;
    std::vector<format::Bytes> bytewise_;  // per staged file
    std::unordered_map<std::string_view, Carriers> by_name_;
};

// Disables the entry hit found, whose name's bytes it gives.
void disable_entry(IndexPatch& index, const core::Output& output, const OldEntries::Hit& hit) {
    const format::EntryLocation& entry = hit.entry;
    tag_found(output, entry.name_offset);
    // Every byte but the terminator AA 00 goes into the disabled range: no
    // unit can turn into the terminator, so the name keeps its length and
    // the walk holds.
    const uint32_t overwritten = static_cast<uint32_t>(entry.name_size - 2);
    format::UndoRegion old = format::UndoRegion::of(hit.name, 0, overwritten);
    old.offset = entry.name_offset;
    index.disabled.push_back(std::move(old));
    format::Bytes drawn(overwritten);
    for (uint8_t& b : drawn)
        b = static_cast<uint8_t>(format::kDisabledByteMin + index.draws.next());
    put(index, entry.name_offset, std::move(drawn));
}

// Warns of each staged name that only another letter case of an entry
// matches: Windows would take the two for one file, the game does not. The
// entry named is the first whose name as it is now matches either form of
// the staged name, ASCII letters folded.
void warn_of_other_case(IndexPatch& index, const core::Output& output,
                        const std::vector<const StagedFile*>& unmatched) {
    struct Keys {
        std::string wide;
        std::string narrow;
    };
    // The first entry of a folded name, with its name's bytes.
    struct First {
        format::EntryLocation entry;
        format::Bytes name;
    };
    std::vector<Keys> keys;
    std::unordered_map<std::string, std::optional<First>> first;
    NameFilter wanted;
    for (const StagedFile* file : unmatched) {
        keys.push_back({folded(file->masked), folded(format::mask_name_bytewise(file->name))});
        for (const std::string* key : {&keys.back().wide, &keys.back().narrow}) {
            first.try_emplace(*key);
            wanted.add(*key);
        }
    }
    std::string name;
    format::OverlaidSource source = patched(index);
    format::visit_entries_in(
        source, index.patched_length, index.header.file_count,
        [&](const format::EntryLocation& e, const uint8_t* entry) {
            if (!wanted.has_length(e.name_size)) return;
            name.assign(view_of(entry, e.name_size));
            fold(name);
            if (!wanted.may_hold(name)) return;
            const auto it = first.find(name);
            if (it != first.end() && !it->second)
                it->second = First{e, format::Bytes(entry, entry + e.name_size)};
        });
    for (size_t k = 0; k < unmatched.size(); ++k) {
        const std::optional<First>& wide = first.at(keys[k].wide);
        const std::optional<First>& narrow = first.at(keys[k].narrow);
        const bool bytewise =
            narrow && (!wide || narrow->entry.name_offset < wide->entry.name_offset);
        const std::optional<First>& other = bytewise ? narrow : wide;
        if (!other) continue;
        const std::string old = name_of(other->name.data(), other->name.size(), bytewise);
        const std::string& staged = unmatched[k]->name;
        output.print(core::Stream::err,
                     "\nAlert: %s differs from the entry %s only in letter case: it is added as "
                     "a new entry, and %s stays live\n",
                     staged.c_str(), old.c_str(), old.c_str());
    }
}

}  // namespace

std::string name_for_messages(const uint8_t* data, size_t size) {
    return name_of(data, size, false);
}

bool disable_old_entry(IndexPatch& index, const core::Output& output, const StagedFile& file) {
    OldEntries old(index, std::span<const StagedFile>(&file, 1));
    const std::optional<OldEntries::Hit> hit = old.take(0);
    if (!hit) return false;
    disable_entry(index, output, *hit);
    return true;
}

size_t disable_old_entries(IndexPatch& index, const core::Output& output,
                           const std::vector<StagedFile>& staged,
                           const std::function<void(const StagedFile&)>& before_each) {
    OldEntries old(index, staged);
    std::vector<const StagedFile*> unmatched;
    for (size_t k = 0; k < staged.size(); ++k) {
        if (before_each) before_each(staged[k]);
        const std::optional<OldEntries::Hit> hit = old.take(k);
        if (hit)
            disable_entry(index, output, *hit);
        else
            unmatched.push_back(&staged[k]);
    }
    // Only now: an entry that a later staged file disables does not stay live.
    if (!unmatched.empty()) warn_of_other_case(index, output, unmatched);
    return staged.size() - unmatched.size();
}

void append_entry(IndexPatch& index, const StagedFile& file, const ImportResult& result,
                  uint32_t first) {
    format::EntryBody body;
    body.stored_size = result.size;
    body.first_chunk = first;
    body.chunk_count = result.count;
    body.file_times = {kImportFiletime, kImportFiletime, kImportFiletime};
    format::Bytes entry = file.masked;
    const auto laid = body.bytes();
    entry.insert(entry.end(), laid.begin(), laid.end());
    const size_t at = index.entries_end;
    index.entries_end += entry.size();
    put(index, at, std::move(entry));
}

void rewrite_header(IndexPatch& index, uint32_t chunk_total, uint32_t file_count) {
    const auto header = format::IndexHeader::for_build(kImportFiletime, chunk_total, file_count);
    const auto laid = header.bytes();
    put(index, 0, format::Bytes(laid.begin(), laid.end()));
}

}  // namespace patch
