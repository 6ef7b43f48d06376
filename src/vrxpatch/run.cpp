// The run of vrxpatch, step by step, in the order laid out in run.h.
//
// Each staged file's lone container is made by a child vrx of its own, the
// same "vrx -b" a user would run on that file. The child is the interface
// between the two programs: vrxpatch never encodes anything itself, so the
// two can't disagree on the container format, and a child that fails names
// its file. vrxpatch only copies each finished container into the pack as
// chunk records and patches the index.
#include <cstdint>
#include <string>
#include <vector>

#include "format/format.h"
#include "format/pieces.h"
#include "format/undo_record.h"
#include "vrxpatch/children.h"
#include "vrxpatch/dry_run.h"
#include "vrxpatch/game_folder.h"
#include "vrxpatch/index_patch.h"
#include "vrxpatch/pack.h"
#include "vrxpatch/pair_guard.h"
#include "vrxpatch/run.h"
#include "vrxpatch/staging.h"
#include "vrxpatch/tags.h"
#include "vrxpatch/undo.h"
#include "words/words.h"

namespace patch {

namespace {

void check_totals(const IndexPatch& index, const std::vector<StagedFile>& staged) {
    uint64_t chunks = index.header.chunk_total;
    for (const StagedFile& file : staged) chunks += format::chunk_count_for(file.container);
    if (chunks > UINT32_MAX || index.header.file_count + uint64_t{staged.size()} > UINT32_MAX)
        stop(std::string(kIndexName) + ": the new chunk or file count exceeds 32 bits");
    // Readers reach a chunk only below 4 GiB of pack.
    if (chunks > 0 && !format::chunk_reachable(chunks - 1))
        stop(std::string(kPackName) + ": the new chunks would lie beyond 4 GiB, where readers " +
             "can't reach them; nothing was changed: compact the pair with \"vrx -c " + kPackName +
             " " + kPackName + "\", which drops the entries that earlier runs " +
             "replaced with their chunks, and run again");
}

// Appends every container, syncs the pack and returns the next free chunk.
uint32_t append_all(platform::File& pack, IndexPatch& index, const std::vector<StagedFile>& staged,
                    int64_t pack_length) {
    if (!pack.seek(pack_length, platform::Whence::begin)) stop(failed("seek", kPackName));
    RecordBuffers buffers;
    uint32_t next = index.header.chunk_total;
    for (const StagedFile& file : staged) {
        stop_if_interrupted();  // the pack is cut back
        const ImportResult result = append_container(pack, buffers, file, next);
        append_entry(index, file, result, next);
        next = result.next;
    }
    if (!pack.sync()) stop(failed("write", kPackName));
    return next;
}

// prepare_import gives what the run found and made before the pair changes.
struct Prepared {
    int64_t pack_length = 0;
    format::UndoStep step;  // its before-state
    size_t undo_keep = 0;   // the bytes of the undo record that still hold
    size_t replaced = 0;    // staged files that disabled an entry
};

// Does everything up to the pair's first change: reads and checks the index,
// cuts back a killed run's records, disables the old entries in the changes
// laid over the index and has the children make the containers in the work
// folder.
Prepared prepare_import(PairFiles& pair, IndexPatch& index, std::vector<StagedFile>& staged,
                        WorkFolder& work, const core::Output& output, unsigned children) {
    load_index(index, pair.index);
    check_index(index, output);
    recover_interrupted_run(pair.pack, index.header.chunk_total);
    Prepared prepared;
    prepared.pack_length = check_pack(pair.pack, index.header.chunk_total);
    // First, so that the room they take is free for the run.
    remove_killed_leftovers(prepared.pack_length, index.header.chunk_total);
    // Read before anything is made, so that a record that can't be read
    // stops the run while nothing has changed.
    prepared.step.before = pair_state(index, prepared.pack_length);
    prepared.undo_keep = place_in_record(read_undo_record(), prepared.step.before).keep;
    mask_names(staged);
    prepared.replaced = disable_old_entries(index, output, staged);
    work.make(staged);
    make_containers(staged, output, children);
    check_totals(index, staged);
    stop_if_interrupted();
    return prepared;
}

// From here on the pack changes: any failure cuts it back, and after a kill
// the note lets the next run do it. Returns the next free chunk.
uint32_t append_and_commit(PairFiles& pair, IndexPatch& index,
                           const std::vector<StagedFile>& staged, Prepared& prepared) {
    const int64_t pack_length = prepared.pack_length;
    format::UndoStep& step = prepared.step;
    const size_t undo_keep = prepared.undo_keep;
    write_note(pack_length);
    uint32_t next = 0;
    bool recorded = false;
    // Takes the run back: cuts the pack back, removes the note and cuts off
    // the step once it is recorded. False when the pack can't be cut back.
    const auto undo_back = [&] {
        if (restore_pack(pair.pack, pack_length)) {
            remove_note();
            // A step left behind is of no harm: its before-state is the
            // pair, so no undo takes it for a run that changed it.
            if (recorded) cut_undo_record(undo_keep);
            return true;
        }
        return false;
    };
    try {
        step.regions = regions_to_restore(index, staged);
        next = append_all(pair.pack, index, staged, pack_length);
        const uint32_t file_count = index.header.file_count + static_cast<uint32_t>(staged.size());
        rewrite_header(index, next, file_count);
        // The patched index is read twice, for its checksum and for its
        // commit: the step is recorded before anything of it is written.
        format::OverlaidSource patched_index = patched(index);
        step.after = {index.patched_length, uint64_t{next} * format::kChunkRecord,
                      format::crc32_of(patched_index, index.patched_length)};
        recorded = true;
        append_undo_frame(undo_keep, format::undo_step_frame(step));
        commit_index(patched_index, index.patched_length, pair.index);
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
    pair.pack.close();
    // A note left behind is harmless: the next run finds the pack as the
    // index says and only removes it.
    remove_note();
    return next;
}

// import_staged gives the next free chunk and the number of staged files
// that replace an entry.
struct Imported {
    uint32_t next = 0;
    size_t replaced = 0;
};

std::string work_folder_alert(const std::string& reason) {
    return "\nAlert: " + reason + "; the next run clears " + kWorkName + "\n";
}

// Does the work of a run that has files to import, with the work folder
// made for it and removed after it.
Imported import_staged(PairFiles& pair, IndexPatch& index, std::vector<StagedFile>& staged,
                       const core::Output& output, unsigned children) {
    // From before the work folder is made until it is removed, an interrupt
    // stops the run at the next point where it can stop: the folder goes,
    // and the pair is the old one or, once the commit has begun, the new
    // one. Then it ends the process.
    platform::InterruptWatch watch;
    // Removed whatever happens; a stop says when it can't be.
    WorkFolder work;
    Imported imported;
    try {
        Prepared prepared = prepare_import(pair, index, staged, work, output, children);
        imported.replaced = prepared.replaced;
        imported.next = append_and_commit(pair, index, staged, prepared);
    } catch (core::Fatal& error) {
        // On the error stream: behind the error text when that goes there too.
        if (const auto reason = work.remove()) {
            if (error.stream == core::Fatal::Stream::err)
                error.text += work_folder_alert(*reason);
            else
                output.write_text(core::Stream::err, work_folder_alert(*reason));
        }
        if (platform::InterruptWatch::interrupted()) {
            output.fatal(error);
            watch.end();
        }
        throw;
    }
    if (const auto reason = work.remove())
        output.write_text(core::Stream::err, work_folder_alert(*reason));
    watch.end();
    return imported;
}

int patch_pair(const core::Output& output, unsigned children, int64_t start) {
    refuse_links();
    PairFiles pair;
    lock_pair(pair.lock);
    pair.pack = open_pack();
    pair.index = open_index();
    // Under the lock: no other run is using one.
    clear_work_folder();
    StagingScan scan = scan_staging(output);
    std::vector<StagedFile>& staged = scan.files;
    if (staged.empty()) {
        say_nothing_to_import(output, scan.found);
        return 0;
    }
    IndexPatch index;
    const Imported imported = import_staged(pair, index, staged, output, children);

    const uint32_t file_count = index.header.file_count + static_cast<uint32_t>(staged.size());
    tag_end(output, imported.next, file_count, start);
    // The tags are for scripts; this line says what happened. Its break
    // comes first: the time line ends without one.
    const size_t count = staged.size();
    output.print(core::Stream::err,
                 "\nimported %zu file%s (%zu replaced, %zu new) into %s/%s; vrxpatch "
                 "--undo takes this back\n",
                 count, count == 1 ? "" : "s", imported.replaced, count - imported.replaced,
                 kPackName, kIndexName);
    return 0;
}

}  // namespace

int run_vrxpatch(const core::Output& output, const Settings& settings) {
    const int64_t start = platform::monotonic_ms();
    const auto run = [&] {
        refuse_missing_pair();
        switch (settings.mode) {
            case Mode::dry_run:
                return dry_run(output);
            case Mode::undo:
                return undo_last_run(output, start);
            case Mode::patch:
                break;
        }
        return patch_pair(output, settings.children, start);
    };
    return core::run_guarded(run, output, "out of memory\n", words::word);
}

}  // namespace patch
