// vrxpatch: imports the files staged under ICLO_TMP into ResBank.vrx /
// ResBank.zdx in place. The user usually has no other copy, so the pair stays
// whole whatever fails: scan and check the pair; disable the staged names'
// old entries in memory; have child vrx runs make the lone containers in the
// work folder; note the pack's length in ResBank.vrx.rollback, then append
// the new records; write the new index beside the old one and rename it over
// it (what undoes the run appended to ResBank.vrx.undo, synced, just
// before); remove the note. Before the append nothing on disk changes, and a kill
// later leaves the old or the new index whole; the next run that finds the
// note cuts the pack back to what the index reaches. All of it runs under the
// pack's exclusive lock, the one a rebuild takes; ICLO_TMP is only read.
//
// --dry-run scans and searches as a run does, without the lock, and changes
// nothing. --undo takes the last run back from the undo record under the
// same lock and with the same note: the old index is written beside and
// renamed over the index, and only then is the pack cut back.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fatal.h"
#include "format/format.h"
#include "format/undo_record.h"
#include "platform/platform.h"

namespace patch {

inline constexpr const char* kPackName = "ResBank.vrx";
inline constexpr const char* kIndexName = "ResBank.zdx";
inline constexpr const char* kIndexTempName = "ResBank.zdx.new";
inline constexpr const char* kNoteName = "ResBank.vrx.rollback";  // kPackName + kNoteSuffix
// What --undo needs, one step per run that changed the pair.
inline constexpr const char* kUndoName = "ResBank.vrx.undo";
inline constexpr const char* kStagingName = "ICLO_TMP";
// The children's containers and error texts, numbered by scan order.
inline constexpr const char* kWorkName = "ResBank.vrx.work";
inline constexpr const char* kChildName = "vrx";
// What earlier runs named a staged file's container, beside it.
inline constexpr const char* kContainerSuffix = ".dat";

// The fixed FILETIME of every new entry, three times; the header stamps
// follow from it by the rebuild's formula.
inline constexpr uint64_t kImportFiletime = 0x01D62A6128647C1FULL;

// Stops the run with the text on a line of its own.
[[noreturn]] inline void stop(const std::string& text,
                              core::Fatal::Stream stream = core::Fatal::Stream::err) {
    core::fail(text + "\n", stream);
}
// Stops the run, with no text, once an interrupt came while the run's
// platform::InterruptWatch lives: its failure path removes what the run made
// or takes it back, and the watch's end lets the interrupt end the process.
inline void stop_if_interrupted() {
    if (platform::InterruptWatch::interrupted()) core::fail("", core::Fatal::Stream::err);
}
// "<operation> <path>: <the system's reason for the last failed call>".
inline std::string failed(const char* operation, const std::string& path) {
    return std::string(operation) + " " + path + ": " + platform::last_error_text();
}

// One file found under the staging folder.
struct StagedFile {
    std::string name;        // stored name: relative to ICLO_TMP, backslash separators
    std::string disk;        // path from the game folder, platform separators
    format::Bytes masked;    // name under the UTF-16 mask, as the new entry stores it
    uint32_t container = 0;  // size of its lone container, once made
    std::string work;        // its files in the work folder, without extension
};

// Where the child writes the staged file's lone container.
inline std::string container_path(const StagedFile& file) {
    return file.work + ".dat";
}

// The pseudo-random source of disabled names: never seeded, so every run
// draws the same sequence. Each draw is one of the kDisabledByteValues
// offsets from kDisabledByteMin, all equally likely.
class DrawSource {
  public:
    uint32_t next() {
        // minstd is fixed to the bit by the C++ standard, so the sequence is the
        // same on every platform; rejection keeps the 60 values uniform.
        constexpr uint32_t kRange = std::minstd_rand::max() - std::minstd_rand::min() + 1;
        constexpr uint32_t kLimit = kRange - kRange % format::kDisabledByteValues;
        for (;;) {
            const uint32_t v = static_cast<uint32_t>(engine_() - std::minstd_rand::min());
            if (v < kLimit) return v % format::kDisabledByteValues;
        }
    }

  private:
    std::minstd_rand engine_;
};

// The counted entries of the index copy by masked name. Entries sharing a
// name are chained in ascending order so that each look-up takes the first
// one still carrying it.
class EntryNames {
  public:
    void build(const std::vector<format::EntryLocation>& entries, const format::Bytes& index);
    // The entry carrying the name, or npos.
    size_t first(const format::Bytes& masked) const;
    // Drops an entry returned by first(): its name is gone.
    void remove_first(const format::Bytes& masked);
    // The first entry whose name in the index is the masked one when ASCII
    // letter case is ignored, or npos. Asked only for names that match none
    // exactly, so its map is made at the first call.
    size_t first_ignoring_case(const format::Bytes& masked,
                               const std::vector<format::EntryLocation>& entries,
                               const format::Bytes& index);

    static constexpr size_t npos = std::numeric_limits<size_t>::max();

  private:
    struct Chain {
        size_t head;
        size_t tail;
    };
    std::unordered_map<std::string, Chain> chains_;
    std::vector<size_t> next_same_;  // per entry: next entry of the same name, or npos
    // Entries by their name with ASCII letters folded, in file order.
    std::unordered_map<std::string, std::vector<size_t>> folded_;
    bool folded_made_ = false;
};

// Everything one run shares between its operations.
struct PatchContext {
    std::FILE* out = stdout;  // tagged lines
    std::FILE* err = stderr;  // progress lines and error texts
    bool quiet = false;       // -q: no per-file lines on err

    platform::FileLock lock;  // on the pack, for the whole run: the pair's
    platform::File pack;
    platform::File index;
    std::vector<StagedFile> staged;  // in scan order

    uint32_t chunk_total = 0;  // as read from the header
    uint32_t file_count = 0;

    format::Bytes index_copy;  // the whole index file, patched in memory
    size_t index_length = 0;   // bytes of the index file (the copy has at least a header)
    std::vector<format::EntryLocation> entries;       // its counted entries
    size_t entries_end = format::IndexHeader::kSize;  // behind the last counted entry
    EntryNames names;
    DrawSource draws;
    std::vector<format::UndoRegion> disabled;  // each disabled name's old bytes

    std::array<uint8_t, format::kChunkData> read_buffer{};
    std::array<uint8_t, format::kChunkRecord> record{};
};

// What append_container gives back for the new entry.
struct ImportResult {
    uint32_t size = 0;   // container bytes
    uint32_t next = 0;   // next free chunk
    uint32_t count = 0;  // chunk records written
};

// ---- staging scan ----

// Collects the files under ICLO_TMP (depth first, names sorted byte-wise)
// and prints "[%s]\n" for each sub-folder; changes nothing there. A link to a
// folder, anything that is neither file nor folder, and a container an
// earlier run left beside its file are left out, each with an "\nAlert: ..."
// line on the error stream. false when there is no ICLO_TMP; throws when it
// is a link or can't be listed.
bool scan_staging(PatchContext& ctx);

// Whether name is where earlier runs wrote the container of a file staged
// beside it: that file's name and ".dat". siblings are sorted by name.
bool is_container_path(const std::string& name, const std::vector<platform::DirEntry>& siblings);

// Why a staged file is taken for a container left by an earlier run (it is
// a container path, and it is empty or opens with the magic), or nullptr:
// then it is a resource like any other.
const char* leftover_reason(const std::string& name, const std::string& disk_path,
                            const std::vector<platform::DirEntry>& siblings);

// ---- the work folder ----

// vrxpatch's own folder beside the pair, kWorkName: the only place where it
// creates files other than the pair's. Made under the lock.
class WorkFolder {
  public:
    WorkFolder() = default;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    // Removes it, if this run made it, with what is in it.
    ~WorkFolder() { remove(); }

    // Makes it anew, exclusively (clear_work_folder() first), and gives
    // each staged file its place in it: by number in scan order, so that no
    // two names of the staging folder, in whatever case, meet there. Throws.
    void make(std::vector<StagedFile>& staged);
    // Empties and removes it, if this run made it; what stays, and why,
    // when something does (the next run clears it).
    std::optional<std::string> remove();

  private:
    bool made_ = false;
};

// Removes what a killed run left in the work folder, and the folder. Throws;
// refuses a link or anything but a folder in its place, and a folder inside
// where vrxpatch makes none.
void clear_work_folder();

// ---- pack appending ----

// The most of a child's error text that is kept and shown: vrx says why in a
// line or two, and a runaway child must not flood the console.
inline constexpr size_t kChildTextLimit = size_t{16} * 1024;

// Has the child vrx turn the staged file f into the lone container at out,
// its error stream going to errors; adds f, and then "building " + f, each on
// a line, to log. Throws on failure, with the error text, after the child's
// own text in log. Safe on any thread, each with errors of its own.
void run_child_vrx(std::string& log, const std::string& f, const std::string& out,
                   platform::ErrorCapture& errors);

// What making one staged file's container gave; the caller prints it in
// scan order.
struct ContainerResult {
    std::string progress;                // the file's lines for the error stream
    std::optional<core::Fatal> failure;  // the stop that follows them
    uint32_t size = 0;                   // container bytes, on success
};

// Makes the staged file's container and checks it. Touches no stream: safe
// on any thread, each with errors of its own.
ContainerResult make_container(const StagedFile& file, platform::ErrorCapture& errors);

// Children at a time: VRX_THREADS when it holds a positive number (1: one
// after the other), otherwise one per core.
unsigned child_workers();

// Makes the container of every staged file (sizes recorded in them) with up
// to workers children at once, and prints each file's lines strictly in scan
// order, so that the output is the same whatever the number. Stops at the
// first file in that order that fails: once a failure is known no child
// starts for a file behind it (those already running finish first). An
// interrupt is such a failure, at the first file whose child had not ended
// by then.
void make_containers(PatchContext& ctx, unsigned workers);

// Appends the staged file's container to the pack as chunk records numbered
// from first. Throws when a read or write falls short.
ImportResult append_container(PatchContext& ctx, const StagedFile& file, uint32_t first);

// ---- index patching ----

// Walks the file_count entries of the index copy and maps their names;
// throws when they run past its end.
void walk_index(PatchContext& ctx);

// Disables, in the index copy, the first counted entry whose whole name is
// the staged path under either mask; prints "[found] %d\n" with its offset
// and keeps the name's old bytes in ctx.disabled. Whether an entry was
// disabled.
bool disable_old_entry(PatchContext& ctx, const StagedFile& file);

// disable_old_entry for every staged file in scan order, before_each (when
// given) called just before each; then, in scan order, for each one that
// disabled none but matches an entry still live in another letter case, an
// "\nAlert: ..." line on the error stream that names both: that entry stays
// live (the match is exact, as the game's own tools make it). The number of
// entries disabled.
size_t disable_old_entries(PatchContext& ctx,
                           const std::function<void(const StagedFile&)>& before_each = nullptr);

// The UTF-8 form of a masked name (its terminator may be left out), for
// messages.
std::string name_for_messages(const uint8_t* data, size_t size);

// Writes the new entry into the index copy behind the last counted entry.
void append_entry(PatchContext& ctx, const StagedFile& file, const ImportResult& result,
                  uint32_t first);

// Sets the header of the index copy to the importer's values.
void rewrite_header(PatchContext& ctx, uint32_t chunk_total, uint32_t file_count);

// ---- crash safety ----

// "ResBank.vrx: its length L is not the index's chunk_total ...", the start
// of every refusal of a pack of another length than the index gives.
std::string pack_length_text(int64_t length, uint32_t chunk_total);
// Stops the run, naming them, when a rebuild that was stopped left
// temporary files of the pair beside it: the pack may be that rebuild's,
// and cutting it back would lose it.
void refuse_if_rebuild_left(int64_t length, uint32_t chunk_total);
// Under the pair's lock, once the pair is found whole (the pack as long as
// the index's chunk_total records): removes the temporary files of the pair
// that killed writers left, such as the old pack's second name that a
// rebuild killed after its renames keeps, as large as that pack. Beside a
// pair that does not fit it removes nothing: they may hold its other half.
// Stops the run, with nothing changed, when a live rebuild holds one.
void remove_killed_leftovers(int64_t pack_length, uint32_t chunk_total);

// Finds the note of a run that was killed, cuts the pack back to what the
// index reaches and removes the note; throws when the note and the pair
// don't fit together. Needs the header read.
void recover_interrupted_run(PatchContext& ctx);

// Creates the note (exclusively) with the pack's length, synced. Throws.
void write_note(int64_t pack_length);

// Removes the note once the pack is as the index says.
bool remove_note();

// ---- the undo record ----

// Where the record stands against the pair as it is now.
struct UndoPlace {
    enum class Kind {
        none,    // no step to take back
        stale,   // the pair is not as the last step left it
        top,     // frames[at] left the pair as it is; pending: its undo has begun
        undone,  // the undo of frames[at] is committed, its record not yet cut
    };
    Kind kind = Kind::none;
    size_t at = 0;
    bool pending = false;
    // The bytes of the file that still hold for the pair: a run appends
    // behind them; 0 when it starts the record afresh.
    size_t keep = 0;
};

// A step whose before-state is the pair, at the end, is one that never got
// to its commit (a run killed, or an undo that reached its commit): it
// counts only when a marker says which.
UndoPlace place_in_record(const format::UndoRecord& record, const format::PairState& pair);

// The record file's frames; an empty record when there is none. Throws when
// it can't be read.
format::UndoRecord read_undo_record();

// The pair as the index copy (before any change) and the pack length say.
format::PairState pair_state(const PatchContext& ctx, int64_t pack_length);

// Appends the frame behind the first keep bytes of the record (made anew,
// with its magic, when keep is 0 or it is missing), synced. Throws.
void append_undo_frame(size_t keep, const format::Bytes& frame);

// Cuts the record back to keep bytes; removes it when no frame is left.
bool cut_undo_record(size_t keep);

// The regions of the index copy that the new entries and the header will
// overwrite, then the disabled names: what a step needs to take them back.
// Before the entries are appended.
std::vector<format::UndoRegion> regions_to_restore(const PatchContext& ctx);

// ---- the run ----

enum class Mode { patch, dry_run, undo };

// The whole program; the exit status.
int run_vrxpatch(PatchContext& ctx, Mode mode = Mode::patch);

// The pieces of a run that --dry-run and --undo share with it. Each throws.
void refuse_links();
void lock_pair(PatchContext& ctx);
void open_pack(PatchContext& ctx);
void open_index(PatchContext& ctx);
// Reads the whole index into the copy and takes the header's counts;
// checks nothing.
void load_index(PatchContext& ctx);
// Writes the index copy beside the index and renames it over it.
void commit_index(PatchContext& ctx);

// --undo, its time taken from start; the exit status. Throws.
int undo_last_run(PatchContext& ctx, int64_t start);

}  // namespace patch
