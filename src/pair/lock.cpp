#include "pair/lock.h"

#include "core/error.h"
#include "pair/leftovers.h"
#include "pair/output.h"
#include "pair/rollback_note.h"

namespace pair {

namespace {

using Result = platform::FileLock::Result;

[[noreturn]] void refuse(const std::string& pack, std::optional<platform::Writer> holder) {
    core::raise({.kind = core::ErrorKind::pair_busy,
                 .path = pack,
                 .first = holder ? 1 + static_cast<uint64_t>(*holder) : 0});
}

}  // namespace

void Lock::acquire(const std::string& pack, const std::string& index) {
    // Said as it would be without the lock: a folder is no pack to lock.
    refuse_folder_output(pack);
    const std::string full = platform::absolute_path(pack);
    const std::string name = platform::base_name(full);
    const std::string index_name = platform::base_name(index);
    folder_path_ = platform::folder_part(full);
    note_ = note_path(full);
    const std::string& folder = folder_path_;
    // A failure here names the output, as its creation would.
    if (!folder_.lock(folder)) core::raise_system(pack);
    for (int attempt = 0;; ++attempt) {
        const Result got = pack_.lock(full, platform::Writer::rebuild);
        if (got == Result::busy) refuse(pack, pack_.holder());
        if (got == Result::failed) core::raise_system(pack);
        // A second name that a killed commit gave the pack is locked, by us.
        const platform::FileIdentity locked_pack =
            got == Result::locked ? platform::identity_of(full) : platform::FileIdentity{};
        auto found = killed_writer_leftovers(folder, name, index_name, locked_pack);
        if (!found) core::raise_system(pack);
        if (found->live_writer) refuse(pack, platform::Writer::rebuild);
        leftovers_ = std::move(found->paths);
        if (got == Result::locked) {
            folder_.release();
            return;
        }
        // Listed after the look for the pack: a rebuild that renamed its
        // temporary file in between has put its pack in place.
        if (!platform::path_exists(full)) return;
        if (attempt == 100)
            core::raise({.kind = core::ErrorKind::pair_keeps_changing, .path = pack});
    }
}

void Lock::hold_temp(const std::string& temp) {
    if (temp_.lock(temp, platform::Writer::rebuild) != Result::locked) core::raise_system(temp);
    folder_.release();
}

void Lock::before_renames() {
    // Taken at acquire: should it fail now, the renames go on without it.
    folder_.lock(folder_path_);
    pack_.allow_replace();
}

void Lock::before_rollback() {
    temp_.allow_replace();
}

void Lock::committed() {
    folder_.release();
    for (const std::string& path : leftovers_) platform::remove_file(path);
    leftovers_.clear();
    // Left by a killed vrxpatch, it would have the next run cut the new
    // pack back, or refuse it, by the old pack's length.
    if (platform::entry_exists(note_)) platform::remove_file(note_);
}

Result Lock::lock_in_place(const std::string& pack) {
    const std::string folder = platform::folder_part(pack);
    platform::FolderLock around;
    around.lock(folder.empty() ? "." : folder);  // should it fail, the lock is tried all the same
    return pack_.lock(pack, platform::Writer::patch);
}

}  // namespace pair
