// The dry run: it reads what a run reads, opens nothing for writing and
// takes no lock, so a run or rebuild under way is no error for it.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "vrxpatch/dry_run.h"
#include "vrxpatch/game_folder.h"
#include "vrxpatch/index_patch.h"
#include "vrxpatch/pair_guard.h"
#include "vrxpatch/staging.h"

namespace patch {

namespace {

// Reads the index and the pack's length as a run would find them, with no
// lock: a run that appends meanwhile leaves a longer pack and its note, and
// one that commits between the two looks is looked at again. What the run
// would say of the pack's length, if anything.
std::optional<std::string> read_pair_unlocked(IndexPatch& index, platform::File& index_file,
                                              platform::File& pack) {
    for (int attempt = 0;; ++attempt) {
        if (attempt > 0) index_file = open_index();
        load_index(index, index_file);
        const int64_t length = pack.size();
        if (length < 0) stop(failed("stat", kPackName));
        std::optional<std::string> fault = pack_fault(length, index.header.chunk_total);
        const bool appending = length > int64_t{index.header.chunk_total} * format::kChunkRecord &&
                               platform::entry_exists(kNoteName);
        if (!fault || appending) return std::nullopt;
        if (attempt == 2) return fault;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int dry_run(const core::Output& output) {
    refuse_links();
    auto opened = platform::File::open(kPackName, platform::File::Mode::read);
    if (!opened) stop(failed("open", kPackName));
    platform::File pack = std::move(*opened);
    platform::File index_file = open_index();
    StagingScan scan = scan_staging(output);
    std::vector<StagedFile>& staged = scan.files;
    size_t disabled = 0;
    if (staged.empty()) {
        say_nothing_to_import(output, scan.found);
    } else {
        IndexPatch index;
        const std::optional<std::string> fault = read_pair_unlocked(index, index_file, pack);
        check_index(index, output);
        if (fault) refuse_pack(pack.size(), index.header.chunk_total, *fault);
        mask_names(staged);
        disabled = disable_old_entries(index, output, staged, [&](const StagedFile& file) {
            output.print(core::Stream::out, "%s\n", file.disk.c_str());
        });
        // Open only while it is read: Windows renames over no open file, and
        // a run's commit waits for it meanwhile.
        index_file.close();
    }
    output.print(core::Stream::out,
                 "Dry run: %u file%s would be imported, %u old entr%s disabled; nothing was "
                 "changed\n",
                 static_cast<unsigned>(staged.size()), staged.size() == 1 ? "" : "s",
                 static_cast<unsigned>(disabled), disabled == 1 ? "y" : "ies");
    return 0;
}

}  // namespace patch
