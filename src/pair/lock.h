// The lock a writer holds on the pair it writes, from before its first
// write through its commit, kept on the pack. A rebuild takes it on the
// pack, or, with no pack yet, on the pack's temporary file, which the commit
// renames into place (a rebuild of the same name finds it and is kept out).
// A writer in place (vrxpatch) takes it on the existing pack. A short
// folder lock orders the looking, the locking and a commit's renames, so
// that two writers can't both miss each other, and a writer never takes the
// old pack's lock while a new one is put in place.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace pair {

class Lock {
  public:
    // A rebuild's: takes the lock of the pair at pack and index (one folder)
    // or raises pair_busy, naming what holds it, with nothing changed.
    // Without a pack the folder stays locked until hold_temp.
    void acquire(const std::string& pack, const std::string& index);
    // Locks the pack's temporary file: once renamed it is the pack.
    void hold_temp(const std::string& temp);
    // Right before the commit's renames: the folder is locked again, so that
    // no writer tries the pack's lock while it is renamed over (on Windows
    // the old pack's lock ends here; the temporary pack's carries on).
    void before_renames();
    // When a rename of the commit failed, before the old pack is renamed
    // back over the new one: on Windows the new pack's lock ends here, as no
    // file can be renamed over an open one. The folder lock, taken again by
    // before_renames, keeps other writers out until the run ends.
    void before_rollback();
    // Once the new pair is in place: lets the folder go, and removes the
    // temporary files of the outputs that killed writers left, found by
    // acquire. Only now: a second name that a killed commit kept of the old
    // pack may be its only copy. A rollback note beside the pack goes too:
    // it tells of the old pack, and the new one is whole.
    void committed();

    // A writer in place's: locks the existing pack as platform::Writer::patch
    // under its folder's lock (tried all the same should that fail), held
    // until the lock is destroyed. busy names its holder in holder().
    platform::FileLock::Result lock_in_place(const std::string& pack);
    std::optional<platform::Writer> holder() const { return pack_.holder(); }

  private:
    std::string folder_path_;
    platform::FolderLock folder_;
    platform::FileLock pack_;
    platform::FileLock temp_;
    std::vector<std::string> leftovers_;
    std::string note_;  // where the rollback note of the pack would lie
};

}  // namespace pair
