// The undo record and --undo. A run appends one step per change of the
// pair, synced before its commit; --undo takes the last step back when the
// pair is exactly as that step left it.
//
// --undo in the order that keeps a kill harmless, under the pair's lock:
//   1. cut back the pack of a killed run or undo (the rollback note), read
//      the record and find the step that left the pair as it is;
//   2. check the old index, the current one with the step's regions laid
//      over it, against the step, reading it in pieces;
//   3. append the marker "UNDO" to the record, synced: the undo has begun;
//   4. note the old pack length in ResBank.vrx.rollback;
//   5. write the old index beside the index, in pieces as it is read, and
//      rename it over it: the commit;
//   6. cut the pack back, remove the note, cut the step and its marker off
//      the record.
// Killed before 5, the pair is as the step left it and the marker says an
// undo began: a rerun takes it from the start, a run drops the marker.
// Killed after 5, the pair is as before the step, and the marker tells that
// from a run killed before its commit: a rerun only cuts the record (the
// note has the pack cut back first).
#include <algorithm>
#include <array>
#include <cinttypes>
#include <map>

#include "codec/crc32.h"
#include "format/pieces.h"
#include "vrxpatch/game_folder.h"
#include "vrxpatch/pair_guard.h"
#include "vrxpatch/tags.h"
#include "vrxpatch/undo.h"

namespace patch {

namespace {

constexpr size_t kMagicEnd = format::kUndoMagic.size();

// At most this much of a region in one piece: a region's length is a u32.
constexpr size_t kRegionPiece = size_t{1} << 30;

}  // namespace

UndoPlace place_in_record(const format::UndoRecord& record, const format::PairState& pair) {
    using Kind = UndoPlace::Kind;
    if (!record.has_magic) return {Kind::none, 0, false, 0};
    const std::vector<format::UndoFrame>& f = record.frames;
    if (f.empty()) return {Kind::none, 0, false, kMagicEnd};
    const size_t last = f.size() - 1;
    if (f[last].marker) {
        // Only behind a step, the record's reader makes sure.
        const format::UndoFrame& s = f[last - 1];
        if (s.step.after == pair) return {Kind::top, last - 1, true, s.end};
        if (s.step.before == pair) return {Kind::undone, last - 1, false, s.begin};
        return {Kind::stale, last - 1, false, 0};
    }
    if (f[last].step.after == pair) return {Kind::top, last, false, f[last].end};
    if (f[last].step.before == pair) {
        // A run that was killed before its commit: it changed nothing.
        if (last == 0) return {Kind::none, 0, false, f[0].begin};
        if (f[last - 1].step.after == pair) return {Kind::top, last - 1, false, f[last - 1].end};
        return {Kind::stale, last - 1, false, 0};
    }
    return {Kind::stale, last, false, 0};
}

format::UndoRecord read_undo_record() {
    if (!platform::entry_exists(kUndoName)) return {};
    if (platform::is_folder(kUndoName))
        stop(std::string(kUndoName) + ": a folder, where vrxpatch keeps its undo record: move " +
             "it away and run again");
    auto file = platform::File::open(kUndoName, platform::File::Mode::read);
    if (!file) stop(failed("open", kUndoName));
    const int64_t size = file->size();
    if (size < 0) stop(failed("stat", kUndoName));
    if (static_cast<uint64_t>(size) >= format::kSizeLimit)
        stop(std::string(kUndoName) + ": too large for an undo record (" + std::to_string(size) +
             " bytes)");
    format::Bytes bytes(static_cast<size_t>(size));
    if (file->read(bytes.data(), bytes.size()) != bytes.size()) stop(failed("read", kUndoName));
    return format::parse_undo_record(bytes);
}

format::PairState pair_state(IndexPatch& index, int64_t pack_length) {
    if (!index.file_crc) index.file_crc = format::crc32_of(*index.file, index.length);
    return {index.length, static_cast<uint64_t>(pack_length), *index.file_crc};
}

void append_undo_frame(size_t keep, const format::Bytes& frame) {
    const bool fresh = keep < kMagicEnd || !platform::entry_exists(kUndoName);
    const bool made = !platform::entry_exists(kUndoName);
    auto file = platform::File::open(
        kUndoName, made ? platform::File::Mode::create_new : platform::File::Mode::read_write);
    if (!file) stop(failed(made ? "create" : "open", kUndoName));
    bool written = file->truncate(fresh ? 0 : static_cast<int64_t>(keep)) &&
                   file->seek(0, platform::Whence::end);
    if (written && fresh) written = file->write(format::kUndoMagic.data(), kMagicEnd) == kMagicEnd;
    written = written && file->write(frame.data(), frame.size()) == frame.size() && file->sync() &&
              file->close();
    if (!written) stop(failed("write", kUndoName));
    // It must outlive a power loss as surely as the index renamed after it.
    if (made && !platform::sync_folder_of(kUndoName)) stop(failed("sync the folder of", kUndoName));
}

bool cut_undo_record(size_t keep) {
    if (keep <= kMagicEnd)
        return !platform::entry_exists(kUndoName) || platform::remove_file(kUndoName);
    auto file = platform::File::open(kUndoName, platform::File::Mode::read_write);
    return file && file->truncate(static_cast<int64_t>(keep)) && file->sync() && file->close();
}

namespace {

// The region of the patched index at [at, at + length), as it is now.
format::UndoRegion region_of(format::ByteSource& index, size_t at, uint32_t length) {
    format::Bytes bytes(length);
    index.read_at(at, bytes.data(), bytes.size());
    format::UndoRegion region = format::UndoRegion::of(bytes, 0, length);
    region.offset = at;
    return region;
}

}  // namespace

std::vector<format::UndoRegion> regions_to_restore(IndexPatch& index,
                                                   const std::vector<StagedFile>& staged) {
    format::OverlaidSource now = patched(index);
    std::vector<format::UndoRegion> regions;
    regions.push_back(region_of(now, 0, format::IndexHeader::kSize));
    // The new entries go behind the last counted one, over what stood there
    // (a rebuild's reserve tail).
    size_t new_end = index.entries_end;
    for (const StagedFile& file : staged) new_end += file.masked.size() + format::EntryBody::kSize;
    const size_t tail_end = std::min(index.patched_length, new_end);
    for (size_t at = index.entries_end; at < tail_end; at += kRegionPiece) {
        const size_t piece = std::min(kRegionPiece, tail_end - at);
        regions.push_back(region_of(now, at, static_cast<uint32_t>(piece)));
    }
    regions.insert(regions.end(), index.disabled.begin(), index.disabled.end());
    return regions;
}

namespace {

const char* const kNothingChanged = "; nothing was changed";

[[noreturn]] void nothing_to_take_back(const format::UndoRecord& record) {
    const std::string name = kUndoName;
    if (!platform::entry_exists(kUndoName))
        stop("nothing to take back: there is no " + name + ", which each vrxpatch run that " +
             "changes the pair adds to" + kNothingChanged);
    if (!record.has_magic)
        stop(name + ": not an undo record of vrxpatch, so there is nothing to take back" +
             kNothingChanged);
    stop("nothing to take back: " + name + " holds no run that changed the pair as it is now" +
         kNothingChanged);
}

std::string crc_text(uint32_t crc) {
    char text[9];
    std::snprintf(text, sizeof text, "%08" PRIx32, crc);
    return text;
}

[[noreturn]] void pair_changed(const format::PairState& pair, const format::PairState& left) {
    stop(std::string(kUndoName) + ": the pair is not as the last vrxpatch run left it (" +
         kIndexName + " holds " + std::to_string(pair.index_length) + " bytes, checksum " +
         crc_text(pair.index_crc) + ", that run left " + std::to_string(left.index_length) +
         ", checksum " + crc_text(left.index_crc) + "; " + kPackName + " holds " +
         std::to_string(pair.pack_length) + " bytes, that run left " +
         std::to_string(left.pack_length) + "): it was rebuilt, compacted or changed by " +
         "another program since, so that run can't be taken back" + kNothingChanged);
}

[[noreturn]] void does_not_fit(const std::string& why) {
    stop(std::string(kUndoName) + ": its last step does not fit the pair (" + why + ")" +
         kNothingChanged);
}

// Walks the entries of an index under window by the count of its header,
// calling visit for each; false when they can't be walked.
template <class Visit>
bool walk_by_own_count(format::PieceWindow& window, const format::IndexHeader& header,
                       Visit&& visit) {
    if (window.size() < format::IndexHeader::kSize) return header.file_count == 0;
    return format::visit_entries_in(window, header.file_count, visit);
}

// The header of the index that the step gives back, from the current
// index's header and the regions written over it; when they fit, it is the
// old index's (read as zeros where the old index is shorter).
format::IndexHeader old_header_of(const format::IndexHeader& current,
                                  const format::UndoStep& step) {
    std::array<uint8_t, format::IndexHeader::kSize> head = current.bytes();
    const size_t have = head.size();
    for (const format::UndoRegion& r : step.regions) {
        if (r.offset >= have) continue;
        const size_t from = static_cast<size_t>(r.offset);
        const size_t end = from + std::min<size_t>(have - from, r.length);
        for (size_t at = from; at < end; ++at)
            head[at] = r.fill ? *r.fill : (at - from < r.bytes.size() ? r.bytes[at - from] : 0);
    }
    const size_t kept = static_cast<size_t>(std::min<uint64_t>(step.before.index_length, have));
    std::fill(head.begin() + static_cast<std::ptrdiff_t>(kept), head.end(), uint8_t{0});
    return format::IndexHeader::parse(head.data());
}

// The entries an undo removes: those of the current index behind the old
// count, named before the old index is written over it.
struct Removed {
    bool walked = false;  // the current index's entries can be walked
    uint32_t count = 0;   // its entries
    std::string lines;    // their tag lines (see tags.h)
};

Removed removed_entries(IndexPatch& current, uint32_t old_count) {
    Removed removed;
    format::PieceWindow window(*current.file, current.length, format::kIndexPiece);
    removed.walked = walk_by_own_count(
        window, current.header, [&](const format::EntryLocation& e, const uint8_t* entry) {
            if (removed.count++ >= old_count)
                removed.lines += "[removed] " + name_for_messages(entry, e.name_size) + "\n";
        });
    return removed;
}

// What one read of the old index finds: its checksum, and its entries by
// the count of its header, with the names of those whose offsets a region
// gives back.
struct OldIndex {
    uint32_t crc = 0;
    bool walked = false;
    uint32_t count = 0;
    std::map<uint64_t, std::string> names;  // by offset
};

OldIndex read_old_index(format::ByteSource& old, size_t length, const format::IndexHeader& header,
                        const format::UndoStep& step) {
    std::vector<uint64_t> offsets;
    for (const format::UndoRegion& r : step.regions) offsets.push_back(r.offset);
    std::sort(offsets.begin(), offsets.end());
    OldIndex found;
    format::PieceWindow window(old, length, format::kIndexPiece, [&](format::ByteView bytes) {
        found.crc = codec::crc32(found.crc, bytes);
    });
    found.walked = walk_by_own_count(
        window, header, [&](const format::EntryLocation& e, const uint8_t* entry) {
            ++found.count;
            if (std::binary_search(offsets.begin(), offsets.end(), e.name_offset))
                found.names[e.name_offset] = name_for_messages(entry, e.name_size);
        });
    window.read_rest();
    return found;
}

// Gives the tag lines (see tags.h) that say what the undo restores, of the
// old index against what the current one held: the entries it enables
// again (their offsets and names) and those it removes.
std::string restore_lines(const OldIndex& old, const format::UndoStep& step,
                          const Removed& removed) {
    if (!removed.walked) does_not_fit("the entries of the current index can't be walked");
    if (!old.walked) does_not_fit("the entries of the old index can't be walked");
    if (old.count > removed.count) does_not_fit("the old index counts more entries");
    std::string lines;
    for (const format::UndoRegion& r : step.regions) {
        const auto it = old.names.find(r.offset);
        if (it != old.names.end())
            lines += "[enabled] " + std::to_string(r.offset) + " " + it->second + "\n";
    }
    return lines + removed.lines;
}

// Prints the closing tag lines, with the counts of the index the undo leaves.
void print_end(const core::Output& output, const format::IndexHeader& header, int64_t start) {
    tag_end(output, header.chunk_total, header.file_count, start);
}

}  // namespace

int undo_last_run(const core::Output& output, int64_t start) {
    refuse_links();
    PairFiles files;
    lock_pair(files.lock);
    files.pack = open_pack();
    files.index = open_index();
    IndexPatch index;
    load_index(index, files.index);
    tag_got(output, index.header.chunk_total, index.header.file_count);
    // A killed run's or undo's records go first, as a run would cut them.
    recover_interrupted_run(files.pack, index.header.chunk_total);
    const int64_t pack_length = files.pack.size();
    if (pack_length < 0) stop(failed("stat", kPackName));
    const format::PairState pair = pair_state(index, pack_length);
    const format::UndoRecord record = read_undo_record();
    const UndoPlace place = place_in_record(record, pair);
    switch (place.kind) {
        case UndoPlace::Kind::none:
            nothing_to_take_back(record);
        case UndoPlace::Kind::stale:
            pair_changed(pair, record.frames[place.at].step.after);
        case UndoPlace::Kind::undone:
            remove_killed_leftovers(pack_length, index.header.chunk_total);
            // Committed before a kill: what is left is the record's end.
            if (!cut_undo_record(place.keep)) stop(failed("cut", kUndoName));
            output.print(core::Stream::out,
                         "The undo that was interrupted is complete: the pair is as before the "
                         "run it took back\n");
            print_end(output, index.header, start);
            return 0;
        case UndoPlace::Kind::top:
            break;
    }

    const format::UndoFrame& frame = record.frames[place.at];
    const format::UndoStep& step = frame.step;
    // The old index is made over the current one: the names of the entries
    // it drops go first.
    const format::IndexHeader old_header = old_header_of(index.header, step);
    const Removed removed = removed_entries(index, old_header.file_count);
    if (!format::step_fits(index.length, step)) does_not_fit("a region lies outside the index");
    const size_t old_length = static_cast<size_t>(step.before.index_length);
    format::OverlaidSource old_index(*index.file, index.length, step.regions, old_length);
    const OldIndex old = read_old_index(old_index, old_length, old_header, step);
    if (old.crc != step.before.index_crc)
        does_not_fit("the index it gives back has another checksum");
    if (step.before.pack_length != uint64_t{old_header.chunk_total} * format::kChunkRecord ||
        step.before.pack_length > pair.pack_length)
        does_not_fit("the old pack length is not the old index's");
    const std::string lines = restore_lines(old, step, removed);
    // The pair is as a run left it: whole.
    remove_killed_leftovers(pack_length, index.header.chunk_total);

    // A marker of a killed undo stays: the pair is still as that one found it.
    const bool marked = !place.pending;
    try {
        if (marked) append_undo_frame(frame.end, format::undo_marker_frame());
        write_note(static_cast<int64_t>(step.before.pack_length));
        commit_index(old_index, old_length, files.index);
    } catch (...) {
        // The pair is as it was, and so is the record.
        remove_note();
        if (marked) cut_undo_record(frame.end);
        throw;
    }
    // The old index is in place. Killed from here on, the note has the next
    // run or undo cut the pack back, and the marker tells the undo done.
    if (!files.pack.truncate(static_cast<int64_t>(step.before.pack_length)) || !files.pack.sync())
        stop(failed("truncate", kPackName) + " (it should be " +
             std::to_string(step.before.pack_length) + " bytes long; the next run cuts it back)");
    files.pack.close();
    remove_note();
    if (!cut_undo_record(frame.begin))
        output.print(core::Stream::err, "\nAlert: %s; the next run or undo cuts it\n",
                     failed("cut", kUndoName).c_str());
    output.write_text(core::Stream::out, lines);
    print_end(output, old_header, start);
    return 0;
}

}  // namespace patch
