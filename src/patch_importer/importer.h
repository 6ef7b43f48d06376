// vrxpatch: imports the files staged under ICLO_TMP into the game's
// ResBank.vrx / ResBank.zdx pair in place.
//
// The user usually has no other copy of the pair, so a run is arranged to
// leave it whole whatever fails:
//   1. scan the staging folder, read the index whole, check that its counted
//      entries can be walked and that the pack holds exactly chunk_total
//      records;
//   2. disable the old entries of the staged names in the in-memory copy;
//   3. have the child vrx make every lone container (several children at
//      once, their output taken in scan order), and check each one;
//   4. note the pack's length in ResBank.vrx.rollback, synced; append all
//      new chunk records to the pack and flush it (cut back to its old
//      length when anything fails from here on);
//   5. write the new index beside the old one, created exclusively, rename
//      it over it, and remove the note.
// The run holds an exclusive lock on the pack, the one a rebuild of the pair
// takes too, and opens the pack and the index and scans the staging folder
// only under it: a second writer stops at once and changes nothing. A pack
// or index that is a link is refused.
// The pair on disk does not change before step 4, and the index only by the
// rename. A kill at any moment leaves the old or the new index, with every
// record it points at untouched; the next run that finds the note cuts the
// pack back to what the index reaches.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/fatal.h"
#include "format/format.h"
#include "platform/platform.h"

namespace patch {

inline constexpr const char* kPackName = "ResBank.vrx";
inline constexpr const char* kIndexName = "ResBank.zdx";
inline constexpr const char* kIndexTempName = "ResBank.zdx.new";
inline constexpr const char* kNoteName = "ResBank.vrx.rollback";
inline constexpr const char* kStagingName = "ICLO_TMP";
inline constexpr const char* kChildName = "vrx";
// A staged file's lone container is the file's path and ".dat"; where that
// is a staged resource itself, the path and ".vrxpatch.dat" instead.
inline constexpr const char* kContainerSuffix = ".dat";
inline constexpr const char* kAsideSuffix = ".vrxpatch.dat";

// The fixed FILETIME of every new entry, three times; the header stamps
// follow from it by the rebuild's formula.
inline constexpr uint64_t kImportFiletime = 0x01D62A6128647C1FULL;

// Stops the run with the text on a line of its own.
[[noreturn]] inline void stop(const std::string& text,
                              core::Fatal::Stream stream = core::Fatal::Stream::err) {
    core::fail(text + "\n", stream);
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
    bool aside = false;      // the container goes to kAsideSuffix
};

// Where the child writes the staged file's lone container.
inline std::string container_path(const StagedFile& file) {
    return file.disk + (file.aside ? kAsideSuffix : kContainerSuffix);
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

    static constexpr size_t npos = std::numeric_limits<size_t>::max();

  private:
    struct Chain {
        size_t head;
        size_t tail;
    };
    std::unordered_map<std::string, Chain> chains_;
    std::vector<size_t> next_same_;  // per entry: next entry of the same name, or npos
};

// Everything one run shares between its operations.
struct PatchContext {
    std::FILE* out = stdout;  // tagged lines
    std::FILE* err = stderr;  // progress lines and error texts

    platform::FileLock lock;  // on the pack, for the whole run: the pair's
    platform::File pack;
    platform::File index;
    std::vector<StagedFile> staged;  // in scan order

    uint32_t chunk_total = 0;  // as read from the header
    uint32_t file_count = 0;

    format::Bytes index_copy;                         // the whole index file, patched in memory
    std::vector<format::EntryLocation> entries;       // its counted entries
    size_t entries_end = format::IndexHeader::kSize;  // behind the last counted entry
    EntryNames names;
    DrawSource draws;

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

// Collects the files under dir (depth first, names sorted byte-wise), prints
// "[%s]\n" for each sub-folder, and deletes the lone containers left there by
// an earlier run. A link to a folder and anything that is neither file nor
// folder is left out with an "\nAlert: ..." line on the error stream. false
// when dir can't be listed.
bool scan_staging(PatchContext& ctx, const std::string& dir);

// Sends the container of each staged file whose ".dat" path is a staged
// resource aside (StagedFile::aside); refuses the run when that path is
// staged too, since the child would write over one of them.
void place_containers(PatchContext& ctx);

// Whether name is where the child may write the container of a file staged
// beside it: that file's name and ".dat" or ".vrxpatch.dat". siblings are
// sorted by name.
bool is_container_path(const std::string& name, const std::vector<platform::DirEntry>& siblings);

// Whether a staged ".dat" file is a container left by an earlier run: it is
// a container path of a file beside it (is_container_path), and it is empty
// or opens with the magic. Any other ".dat" file is a resource.
bool is_leftover_container(const std::string& name, const std::string& disk_path,
                           const std::vector<platform::DirEntry>& siblings);

// Whether a staged file is the temporary file of a child vrx that was killed
// while it wrote a container: removed like a leftover container (the run
// holds the pair's lock, so no child of a live run writes it).
bool is_child_temp(const std::string& name, const std::vector<platform::DirEntry>& siblings);

// ---- pack appending ----

// Has the child vrx turn the staged file f into the lone container at out;
// adds f, and then "building " + f, each on a line, to log. Throws on
// failure, with the error text. Safe on any thread.
void run_child_vrx(std::string& log, const std::string& f, const std::string& out);

// What making one staged file's container gave; the caller prints it in
// scan order.
struct ContainerResult {
    std::string progress;                // the file's lines for the error stream
    std::optional<core::Fatal> failure;  // the stop that follows them
    uint32_t size = 0;                   // container bytes, on success
};

// Makes the staged file's container and checks it. Touches no stream: safe
// on any thread.
ContainerResult make_container(const StagedFile& file);

// Children at a time: VRX_THREADS when it holds a positive number (1: one
// after the other), otherwise one per core.
unsigned child_workers();

// Makes the container of every staged file (sizes recorded in them) with up
// to workers children at once, and prints each file's lines strictly in scan
// order, so that the output is the same whatever the number. Stops at the
// first file in that order that fails: once a failure is known no child
// starts for a file behind it (those already running finish first).
void make_containers(PatchContext& ctx, unsigned workers);

// Appends the staged file's container to the pack as chunk records numbered
// from first. Throws when a read or write falls short.
ImportResult append_container(PatchContext& ctx, const StagedFile& file, uint32_t first);

// ---- index patching ----

// Walks the file_count entries of the index copy and maps their names;
// throws when they run past its end.
void walk_index(PatchContext& ctx);

// Disables, in the index copy, the first counted entry whose whole name is
// the staged path under either mask; prints "[found] %d\n" with its offset.
void disable_old_entry(PatchContext& ctx, const StagedFile& file);

// Writes the new entry into the index copy behind the last counted entry.
void append_entry(PatchContext& ctx, const StagedFile& file, const ImportResult& result,
                  uint32_t first);

// Sets the header of the index copy to the importer's values.
void rewrite_header(PatchContext& ctx, uint32_t chunk_total, uint32_t file_count);

// ---- crash safety ----

// Finds the note of a run that was killed, cuts the pack back to what the
// index reaches and removes the note; throws when the note and the pair
// don't fit together. Needs the header read.
void recover_interrupted_run(PatchContext& ctx);

// Creates the note (exclusively) with the pack's length, synced. Throws.
void write_note(int64_t pack_length);

// Removes the note once the pack is as the index says.
bool remove_note();

// ---- the run ----

// The whole program; the exit status.
int run_vrxpatch(PatchContext& ctx);

}  // namespace patch
