// The run of vrxpatch, in the order laid out in importer.h.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <new>
#include <thread>

#include "core/pair_busy.h"
#include "core/pair_leftovers.h"
#include "vrxpatch/importer.h"
#include "words/words.h"

namespace patch {

// The pair is changed in place: a link would carry the change to its target,
// and the index's rename would cut the link off from the pack it names. The
// undo record is appended to in place too.
void refuse_links() {
    for (const char* name : {kPackName, kIndexName, kUndoName})
        if (platform::is_link(name))
            stop(std::string(name) + ": a link; vrxpatch changes the pair and its undo record " +
                 "in place and never writes through a link: put the file itself in the game " +
                 "folder");
}

// A run outside the game folder finds no pair: the message says where to
// run it, not what the system could not open.
void refuse_missing_pair() {
    for (const char* name : {kPackName, kIndexName})
        if (!platform::entry_exists(name))
            stop(std::string("no ") + name +
                 " here: run vrxpatch in the game folder, the one that holds " + kPackName +
                 " and " + kIndexName);
}

void open_pack(PatchContext& ctx) {
    auto pack = platform::File::open(kPackName, platform::File::Mode::read_write);
    if (!pack) stop(failed("open", kPackName));
    ctx.pack = std::move(*pack);
}

// Opened under the lock, so that it is the index the last run committed; it
// is only read, and replaced by a rename at the end.
void open_index(PatchContext& ctx) {
    auto index = platform::File::open(kIndexName, platform::File::Mode::read);
    if (!index) stop(failed("open", kIndexName));
    ctx.index = std::move(*index);
}

// One writer at a time: a second run would number its records from the same
// chunk_total, and a rebuild would put a pair of its own under the patch.
// Taken before the pack is opened, so that the pack opened is the one locked,
// and under the folder lock that a rebuild renames its pack under, so that
// it is never the old pack's lock, taken while the new one is put in place.
void lock_pair(PatchContext& ctx) {
    platform::FolderLock folder;
    folder.lock(".");  // should it fail, the lock is tried all the same
    switch (ctx.lock.lock(kPackName, platform::Writer::patch)) {
        case platform::FileLock::Result::locked:
            // Found now, not at the commit after all the work: the pack and
            // the undo record are written in place, the index renamed over.
            if (auto refused = core::unreplaceable_text(kPackName, true)) stop(*refused);
            if (auto refused = core::unreplaceable_text(kIndexName, false)) stop(*refused);
            if (auto refused = core::unreplaceable_text(kUndoName, true)) stop(*refused);
            return;
        case platform::FileLock::Result::busy:
            stop(std::string(kPackName) + ": " + core::pair_busy_text(ctx.lock.holder()));
        case platform::FileLock::Result::missing:
            stop(failed("open", kPackName));
        case platform::FileLock::Result::failed:
            stop(failed("lock", kPackName));
    }
}

void load_index(PatchContext& ctx) {
    const int64_t size = ctx.index.size();
    if (size < 0) stop(failed("stat", kIndexName));
    if (static_cast<uint64_t>(size) > ctx.index_copy.max_size())
        stop(std::string(kIndexName) + ": too large to hold in memory");
    const size_t length = static_cast<size_t>(size);
    // Read as zeros, the missing header bytes would count no entries, and
    // the run would write an index holding only the staged files.
    if (length < format::IndexHeader::kSize)
        stop(std::string(kIndexName) + ": " + std::to_string(length) + " bytes, shorter than the " +
             std::to_string(format::IndexHeader::kSize) +
             "-byte header of an index: it was cut or is no index; put it back from a backup; "
             "nothing was changed");
    ctx.index_copy.assign(length, 0);
    ctx.index_length = length;
    if (!ctx.index.seek(0, platform::Whence::begin) ||
        ctx.index.read(ctx.index_copy.data(), length) != length)
        stop(failed("read", kIndexName));
    const format::IndexHeader header = format::IndexHeader::parse(ctx.index_copy.data());
    ctx.chunk_total = header.chunk_total;
    ctx.file_count = header.file_count;
}

namespace {

// Refuses a header the run would not keep; prints "[got]" and walks the
// counted entries.
void check_index(PatchContext& ctx) {
    const format::IndexHeader header = format::IndexHeader::parse(ctx.index_copy.data());
    // The run rewrites both fields: another version or chunk size would be
    // lost, and the records behind would no longer be read as written.
    if (header.version != format::kIndexVersion || header.chunk_size != format::kChunkData)
        stop(std::string(kIndexName) + ": its header holds version " +
             std::to_string(header.version) + " and chunk size " +
             std::to_string(header.chunk_size) + ", vrxpatch patches only an index of version " +
             std::to_string(format::kIndexVersion) + " and chunk size " +
             std::to_string(format::kChunkData) + "; nothing was changed");
    platform::print(ctx.out, "[got]%u %u \n", ctx.chunk_total, ctx.file_count);
    walk_index(ctx);
}

}  // namespace

std::string pack_length_text(int64_t length, uint32_t chunk_total) {
    return core::pack_length_text(kPackName, length, chunk_total, format::kChunkRecord);
}

void refuse_if_rebuild_left(int64_t length, uint32_t chunk_total) {
    const auto leftovers = core::rebuild_leftovers(".", "", kPackName, kIndexName);
    if (leftovers.empty()) return;
    stop(pack_length_text(length, chunk_total) + core::leftovers_text(leftovers) +
         ", which may hold the pack that the index belongs with or the index of this pack: "
         "don't cut the pack, which would lose it for good; put the pair back together from "
         "them or from a backup, and run again");
}

void remove_killed_leftovers(int64_t pack_length, uint32_t chunk_total) {
    if (pack_length != int64_t{chunk_total} * format::kChunkRecord) return;
    const auto found =
        core::killed_writer_leftovers("", kPackName, kIndexName, platform::identity_of(kPackName));
    // Only room on the disk is lost when they stay.
    if (!found) return;
    // A rebuild of a pair that had no pack yet, which would rename its own
    // over this one.
    if (found->live_writer)
        stop(std::string(kPackName) + ": " + core::pair_busy_text(platform::Writer::rebuild));
    for (const std::string& path : found->paths) platform::remove_file(path);
}

namespace {

// Appending numbers the new records from chunk_total on: a pack of another
// length would give every new entry the wrong chunks. Why the pack's
// length does not fit the index, or nullopt when it does.
std::optional<std::string> pack_fault(int64_t length, uint32_t chunk_total) {
    const int64_t expected = static_cast<int64_t>(chunk_total) * format::kChunkRecord;
    if (length == expected) return std::nullopt;
    const std::string text = pack_length_text(length, chunk_total);
    // Without a note nothing says that the records behind are vrxpatch's own.
    if (length > expected)
        return text + ": no entry of " + kIndexName + " points at the records behind " +
               std::to_string(expected) + " bytes, and no " + kNoteName +
               " says they are vrxpatch's; if no other program wrote them, cut " + kPackName +
               " back to " + std::to_string(expected) + " bytes and run again";
    return text + ": records that the index points at are missing; restore both files from a " +
           "backup";
}

// Stops on a pack of another length than the index gives.
void refuse_pack(int64_t length, uint32_t chunk_total, const std::string& fault) {
    // The new pack of a rebuild stopped between its renames, beside the old
    // index: cutting it back to the index's length would make that lasting.
    refuse_if_rebuild_left(length, chunk_total);
    stop(fault);
}

int64_t check_pack(PatchContext& ctx) {
    const int64_t length = ctx.pack.size();
    if (length < 0) stop(failed("stat", kPackName));
    if (const auto fault = pack_fault(length, ctx.chunk_total))
        refuse_pack(length, ctx.chunk_total, *fault);
    return length;
}

void mask_names(PatchContext& ctx) {
    for (StagedFile& file : ctx.staged) {
        if (const char* fault = format::stored_name_fault(file.name))
            stop(file.disk + ": the name is " + fault);
        file.masked = *format::mask_name_utf16(file.name);
    }
}

// Where files are staged, for the alert of a run that finds none.
void say_nothing_to_import(const PatchContext& ctx, bool staging_found) {
    const std::string example =
        std::string(kStagingName) + platform::kPathSep + "anrs" + platform::kPathSep + "10359.ani";
    platform::print(
        ctx.err,
        "\nAlert: %s, so nothing was imported and the pair is as it was: put the files "
        "to import in the folder %s in the game folder, by their resource paths (%s "
        "replaces anrs\\10359.ani)\n",
        staging_found ? "ICLO_TMP holds no file to import" : "there is no folder ICLO_TMP",
        kStagingName, example.c_str());
}

void check_totals(const PatchContext& ctx) {
    uint64_t chunks = ctx.chunk_total;
    for (const StagedFile& file : ctx.staged) chunks += format::chunk_count_for(file.container);
    if (chunks > UINT32_MAX || ctx.file_count + uint64_t{ctx.staged.size()} > UINT32_MAX)
        stop(std::string(kIndexName) + ": the new chunk or file count exceeds 32 bits");
    // Readers reach a chunk only below 4 GiB of pack.
    if (chunks > 0 && !format::chunk_reachable(chunks - 1))
        stop(std::string(kPackName) + ": the new chunks would lie beyond 4 GiB, where readers " +
             "can't reach them; nothing was changed: compact the pair with \"vrx -c " + kPackName +
             " " + kPackName + "\", which drops the entries that earlier runs " +
             "replaced with their chunks, and run again");
}

// Appends every container and flushes the pack; the next free chunk.
uint32_t append_all(PatchContext& ctx, int64_t pack_length) {
    if (!ctx.pack.seek(pack_length, platform::Whence::begin)) stop(failed("seek", kPackName));
    uint32_t next = ctx.chunk_total;
    for (const StagedFile& file : ctx.staged) {
        stop_if_interrupted();  // the pack is cut back
        const ImportResult result = append_container(ctx, file, next);
        append_entry(ctx, file, result, next);
        next = result.next;
    }
    if (!ctx.pack.sync()) stop(failed("write", kPackName));
    return next;
}

}  // namespace

void commit_index(PatchContext& ctx) {
    // Left by a run that was killed; created anew, never written through.
    if (platform::entry_exists(kIndexTempName) && !platform::remove_file(kIndexTempName))
        stop(failed("remove", kIndexTempName));
    auto temp = platform::File::open(kIndexTempName, platform::File::Mode::create_new);
    if (!temp) stop(failed("create", kIndexTempName));
    const size_t size = ctx.index_copy.size();
    if (temp->write(ctx.index_copy.data(), size) != size || !temp->sync() || !temp->close()) {
        const std::string error = failed("write", kIndexTempName);
        platform::remove_file(kIndexTempName);
        stop(error);
    }
    // Windows can't rename over an open file.
    ctx.index.close();
    if (!platform::replace_file(kIndexTempName, kIndexName)) {
        const std::string error = failed("rename", kIndexTempName);
        platform::remove_file(kIndexTempName);
        stop(error);
    }
    // Durable before the note goes. Done by now, so a folder that can't be
    // synced doesn't turn it into a failure.
    platform::sync_folder_of(kIndexName);
}

namespace {

// Cuts the pack back to its length before the run. Reopened, because the
// stream may still hold bytes that the failed write could not place.
bool restore_pack(PatchContext& ctx, int64_t length) {
    ctx.pack.close();
    auto pack = platform::File::open(kPackName, platform::File::Mode::read_write);
    if (!pack || !pack->truncate(length) || !pack->sync()) return false;
    ctx.pack = std::move(*pack);
    return true;
}

// The work of a run that has files to import, in the work folder; the next
// free chunk.
// The next free chunk and the staged files that replace an entry.
struct Imported {
    uint32_t next = 0;
    size_t replaced = 0;
};
Imported import_staged(PatchContext& ctx, WorkFolder& work) {
    load_index(ctx);
    check_index(ctx);
    recover_interrupted_run(ctx);
    const int64_t pack_length = check_pack(ctx);
    // First, so that the room they take is free for the run.
    remove_killed_leftovers(pack_length, ctx.chunk_total);
    // Read before anything is made, so that a record that can't be read
    // stops the run while nothing has changed.
    format::UndoStep step;
    step.before = pair_state(ctx, pack_length);
    const size_t undo_keep = place_in_record(read_undo_record(), step.before).keep;
    mask_names(ctx);
    const size_t replaced = disable_old_entries(ctx);
    work.make(ctx.staged);
    make_containers(ctx, child_workers());
    check_totals(ctx);
    stop_if_interrupted();

    // From here on the pack changes: any failure cuts it back, and after a
    // kill the note lets the next run do it.
    write_note(pack_length);
    uint32_t next = 0;
    bool recorded = false;
    // What the run changes in the index, and how to change it back.
    const auto undo_back = [&] {
        if (restore_pack(ctx, pack_length)) {
            remove_note();
            // A step left behind is of no harm: its before-state is the
            // pair, so no undo takes it for a run that changed it.
            if (recorded) cut_undo_record(undo_keep);
            return true;
        }
        return false;
    };
    try {
        step.regions = regions_to_restore(ctx);
        next = append_all(ctx, pack_length);
        const uint32_t file_count = ctx.file_count + static_cast<uint32_t>(ctx.staged.size());
        rewrite_header(ctx, next, file_count);
        step.after = {ctx.index_copy.size(), uint64_t{next} * format::kChunkRecord,
                      format::crc32(ctx.index_copy)};
        recorded = true;
        append_undo_frame(undo_keep, format::undo_step_frame(step));
        commit_index(ctx);
    } catch (core::Fatal& error) {
        if (!undo_back())
            error.text += failed("truncate", kPackName) + " (it should be " +
                          std::to_string(pack_length) + " bytes long; the next run " +
                          "cuts it back)\n";
        throw;
    } catch (...) {
        undo_back();
        throw;
    }
    ctx.pack.close();
    // A note left behind is harmless: the next run finds the pack as the
    // index says and only removes it.
    remove_note();
    return {next, replaced};
}

std::string work_folder_alert(const std::string& reason) {
    return "\nAlert: " + reason + "; the next run clears " + kWorkName + "\n";
}

}  // namespace

namespace {

// Reads the index and the pack's length as a run would find them, with no
// lock: a run that appends meanwhile leaves a longer pack and its note, and
// one that commits between the two looks is looked at again. What the run
// would say of the pack's length, if anything.
std::optional<std::string> read_pair_unlocked(PatchContext& ctx) {
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) open_index(ctx);
        load_index(ctx);
        // Closed at once: Windows renames over no open file.
        ctx.index.close();
        const int64_t length = ctx.pack.size();
        if (length < 0) stop(failed("stat", kPackName));
        std::optional<std::string> fault = pack_fault(length, ctx.chunk_total);
        const bool appending = length > int64_t{ctx.chunk_total} * format::kChunkRecord &&
                               platform::entry_exists(kNoteName);
        if (!fault || appending) return std::nullopt;
        if (attempt == 2) return fault;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int dry_run(PatchContext& ctx) {
    refuse_links();
    auto pack = platform::File::open(kPackName, platform::File::Mode::read);
    if (!pack) stop(failed("open", kPackName));
    ctx.pack = std::move(*pack);
    open_index(ctx);
    const bool staging_found = scan_staging(ctx);
    size_t disabled = 0;
    if (ctx.staged.empty()) {
        say_nothing_to_import(ctx, staging_found);
    } else {
        const std::optional<std::string> pack_fault = read_pair_unlocked(ctx);
        check_index(ctx);
        if (pack_fault) refuse_pack(ctx.pack.size(), ctx.chunk_total, *pack_fault);
        mask_names(ctx);
        disabled = disable_old_entries(ctx, [&](const StagedFile& file) {
            platform::print(ctx.out, "%s\n", file.disk.c_str());
        });
    }
    platform::print(ctx.out,
                    "Dry run: %u file%s would be imported, %u old entr%s disabled; nothing was "
                    "changed\n",
                    static_cast<unsigned>(ctx.staged.size()), ctx.staged.size() == 1 ? "" : "s",
                    static_cast<unsigned>(disabled), disabled == 1 ? "y" : "ies");
    return 0;
}

}  // namespace

int run_vrxpatch(PatchContext& ctx, Mode mode) {
    const int64_t start = platform::monotonic_ms();
    const auto run = [&] {
        refuse_missing_pair();
        if (mode == Mode::dry_run) return dry_run(ctx);
        if (mode == Mode::undo) return undo_last_run(ctx, start);
        refuse_links();
        lock_pair(ctx);
        open_pack(ctx);
        open_index(ctx);
        // Under the lock: no other run is using one.
        clear_work_folder();
        const bool staging_found = scan_staging(ctx);
        if (ctx.staged.empty()) {
            say_nothing_to_import(ctx, staging_found);
            return 0;
        }
        // From before the work folder is made until it is removed, an
        // interrupt stops the run at the next point where it can stop: the
        // folder goes, and the pair is the old one or, once the commit has
        // begun, the new one. Then it ends the process.
        platform::InterruptWatch watch;
        // Removed whatever happens; a stop says when it can't be.
        WorkFolder work;
        Imported imported;
        try {
            imported = import_staged(ctx, work);
        } catch (core::Fatal& error) {
            // On the error stream: behind the error text when that goes there too.
            if (const auto reason = work.remove()) {
                if (error.stream == core::Fatal::Stream::err)
                    error.text += work_folder_alert(*reason);
                else
                    platform::write_text(ctx.err, work_folder_alert(*reason));
            }
            if (platform::InterruptWatch::interrupted()) {
                core::print_fatal(error, ctx.out, ctx.err);
                watch.end();
            }
            throw;
        }
        if (const auto reason = work.remove())
            platform::write_text(ctx.err, work_folder_alert(*reason));
        watch.end();

        const uint32_t file_count = ctx.file_count + static_cast<uint32_t>(ctx.staged.size());
        platform::print(ctx.out, "[out]%u %d \n", imported.next, static_cast<int32_t>(file_count));
        platform::print(ctx.out, "[done]~\n");
        platform::print(ctx.out, "[time]%" PRId64 " ms", platform::monotonic_ms() - start);
        // The tags are for scripts; this line says what happened. Its break
        // comes first: the time line ends without one.
        const size_t count = ctx.staged.size();
        platform::print(ctx.err,
                        "\nimported %zu file%s (%zu replaced, %zu new) into %s/%s; vrxpatch "
                        "--undo takes this back\n",
                        count, count == 1 ? "" : "s", imported.replaced, count - imported.replaced,
                        kPackName, kIndexName);
        return 0;
    };
    return core::run_guarded(run, ctx.out, ctx.err, "out of memory\n", words::word);
}

}  // namespace patch
