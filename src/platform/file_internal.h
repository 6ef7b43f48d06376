// What the files of src/platform share beyond platform.h: the per-system
// calls (os.h), the list of files that an interrupt removes, and the folders
// of an output tree. Internal to src/platform/.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os.h"
#include "platform/platform.h"

namespace platform {

namespace detail {

// The test seam, in test builds only (VRX_TEST_SEAMS): when the environment
// variable VRX_FAULT_AT holds k, the k-th call that changes a file on disk
// (a write, sync, truncate, rename or removal) ends the process at once with
// status kFaultExit, as a kill would: nothing is flushed (VRX_FAULT_SIGNAL=n
// meets it with signal n instead, VRX_FAULT_WAIT=ms has it wait and go on).
// Without the variable, and in a release build, it does nothing.
inline constexpr int kFaultExit = 99;
void fault_point();

// The parts of a path relative to an output folder, split at every '/' and
// '\\'; empty parts are kept, so that callers can refuse them.
std::vector<std::string_view> path_parts(std::string_view path);

// Sorts a folder's entries by the bytes of their names, list_dir's order.
void sort_by_name(std::vector<DirEntry>& entries);

// ---- what an interrupt reaches ----

// A static object that is never destroyed. An interrupt's clean-up may run
// after main has returned, while the static objects are destroyed, on any
// thread: what it walks must outlive them all. The process ends, and the
// system takes the memory back.
template <class T>
class Lasting {
  public:
    template <class... Args>
    explicit Lasting(Args&&... args) : value_(std::forward<Args>(args)...) {}
    ~Lasting() {}  // value_ is left as it stands
    Lasting(const Lasting&) = delete;
    Lasting& operator=(const Lasting&) = delete;
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

  private:
    union {
        T value_;
    };
};

// ---- the files that an interrupt removes (interrupt_files.cpp) ----

// A file on the list: an extraction's file under way, or a temp file or a
// second name made beside a target.
struct InterruptSlot {
    std::atomic<int> state{0};
    intptr_t folder = -1;        // the descriptor that name is relative to, -1 for none
    const char* name = nullptr;  // in folder, or from the current folder
};
// A slot for the next file the calling thread makes; taken before the file
// is made, since it may allocate. Once the clean-up has begun, waits for
// the end.
InterruptSlot& take_interrupt_slot();
// Around the call that makes a file to list and its listing: the clean-up
// waits until none is under way, so that every file made is on the list it
// walks. Once the clean-up has begun, none begins: the constructor waits for
// the end. No system call on the way (see interrupt_files.cpp).
class MakingListedFile {
  public:
    MakingListedFile();
    ~MakingListedFile();
    MakingListedFile(const MakingListedFile&) = delete;
    MakingListedFile& operator=(const MakingListedFile&) = delete;
};
// Puts a file just made, in a MakingListedFile, on the list in the slot
// taken for it, lock-free; folder and name stay valid until it is released.
void list_for_interrupt(InterruptSlot& slot, intptr_t folder, const char* name);
// Takes the file off the list: it is gone, or whole in place. Once the
// clean-up has begun, waits for the end, keeping folder and name valid.
void release_interrupt_slot(InterruptSlot& slot);
// The clean-up: removes every file on the list; from a signal handler too.
void remove_interrupt_files();
// From a signal handler: whether the calling thread is inside a
// MakingListedFile, which then takes the interrupt at its end (by
// take_deferred_interrupt); async-signal-safe.
bool defer_if_making_here(int interrupt);

// ---- temporary files ----

// The tag of a temp name (temp_files.cpp): this process's id, a count of its
// own and bits of a clock, '-' between them, as temp_target_name reads it.
std::string unique_tag();

// Whether name is one that temp_target_name takes, of a writer that runs no
// more: its tag begins with the writer's process id.
bool left_by_dead_writer(std::string_view name);
// Whether name ends in .vrx or .zdx, in any letter case.
bool pair_file_name(std::string_view name);

// Those of one folder, by the file_key of the name each was written for.
// The folder is looked through once, by the first file made in it; then
// each file made takes those left beside its name, on any thread.
class LeftTemps {
  public:
    // look(*this) calls add() for each one the folder holds.
    template <class Look>
    std::vector<std::string> take_beside(std::string_view leaf, Look look) {
        // Not std::call_once, whose end wakes waiters by a system call in
        // every folder.
        if (!looked_.load()) {
            std::lock_guard lock(mutex_);
            if (!looked_.load()) {
                look(*this);
                any_.store(!left_.empty());
                looked_.store(true);
            }
        }
        std::vector<std::string> taken;
        if (!any_.load()) return taken;  // mostly: no lock for a folder without them
        std::lock_guard lock(mutex_);
        const auto [from, to] = left_.equal_range(file_key(leaf));
        for (auto it = from; it != to; ++it) taken.push_back(std::move(it->second));
        left_.erase(from, to);
        return taken;
    }
    void add(std::string_view target, std::string entry) {
        // Beside a pack or an index it may be a killed rebuild's second name
        // of the old pack, the way back to the old pair: never removed here.
        if (pair_file_name(target)) return;
        left_.emplace(file_key(target), std::move(entry));
    }

  private:
    std::atomic<bool> looked_{false};
    std::atomic<bool> any_{false};
    std::mutex mutex_;
    std::unordered_multimap<std::string, std::string> left_;
};

// ---- the folders of an output tree (output_tree.cpp) ----

// Folders an output tree keeps open at most, beside those on the path at
// hand and those that files under way hold.
inline constexpr size_t kOpenFolders = 256;

// What posix.cpp or win32.cpp does with a folder of the tree. POSIX reaches
// every name through the descriptor of its folder; Windows by its path from
// the root (the current folder), each folder on the way held open so that
// nothing renames it.

// Whether a folder held keeps its parent held too (Windows: a held folder
// is what keeps its path naming it).
bool folders_hold_parents();
// The root, held: the current folder; -1 with error set on failure.
intptr_t hold_tree_root(SystemError& error);
// The folder name of parent (path from the root), opened without following
// a link.
struct FolderProbe {
    enum class Kind { folder, missing, link, other_name, failed } kind = Kind::failed;
    intptr_t handle = -1;   // of a folder
    SystemError error = 0;  // of a failure
    std::string own_name;   // of other_name: the path with the part as the system names it
};
FolderProbe open_folder_in(const OutputFolder& parent, const std::string& name,
                           const std::string& path);
// Makes a folder the tree found missing, in its parent, which stands, and
// holds it; 0 or the reason.
SystemError make_folder_in(OutputFolder& folder);
// Looks at what stands at result.place, in a folder that may not stand yet,
// setting result's outcome (and link and own_name); a failure is recorded.
void look_at_place(OutputTree::Placed& result);
// The record of a folder to make, and its removal where it is empty.
OutputTree::Made made_record(const std::shared_ptr<OutputFolder>& parent, std::string name,
                             const std::string& path);
void remove_made_folder(const OutputTree::Made& made);
// The name of a file in the folder as the calls below take it: the leaf
// itself (POSIX), or its path from the root (Windows).
std::string name_in(const OutputFolder& folder, std::string_view leaf);
// The folder descriptor that an interrupt's removal of such a name needs.
intptr_t listing_folder(const OutputFolder& folder);
// A new file for writing, where nothing stands (never through a link), that
// an interrupt's clean-up may remove while it is open; -1 with error set.
intptr_t create_new_in(const OutputFolder& folder, const std::string& name, SystemError& error);
void remove_in(const OutputFolder& folder, const std::string& name);
// Renames from over to, a link at to going itself; false, recorded, on failure.
bool replace_in(const OutputFolder& folder, const std::string& from, const std::string& to);
// Calls take(name) for each name in the folder, "." and ".." too, in the
// system's order; for none when the folder cannot be listed.
void list_names_in(const OutputFolder& folder, const std::function<void(std::string_view)>& take);
// Whether the name, as name_in gives it, is a plain file of the folder: no
// folder and no link (on Windows no reparse point at all).
bool is_plain_file_in(const OutputFolder& folder, const std::string& name);

}  // namespace detail

// A folder of an output tree: one the tree opened, or one it found missing,
// which the first file under way in it makes (with the missing ones above
// it), so that the thread deciding the places makes no folder itself.
struct OutputFolder {
    detail::SystemHandle handle;           // held while it stands
    std::shared_ptr<OutputFolder> parent;  // of a folder to make, and see folders_hold_parents
    bool made = false;       // made by this run: nothing stood in it but what the run put there
    std::string name;        // its name in parent
    std::string path;        // from the root, "" for the root
    detail::LeftTemps left;  // of a folder that stood

    OutputFolder() = default;
    OutputFolder(const OutputFolder&) = delete;
    OutputFolder& operator=(const OutputFolder&) = delete;

    // 0 once the folder stands and is held, else the reason it doesn't; a
    // folder to make is tried once, on whichever thread asks first.
    detail::SystemError stand() {
        if (!made) return 0;
        std::lock_guard lock(mutex_);
        if (tried_) return error_;
        tried_ = true;
        error_ = parent->stand();
        if (error_ != 0) return error_;
        detail::fault_point();
        error_ = detail::make_folder_in(*this);
        return error_;
    }

  private:
    std::mutex mutex_;
    bool tried_ = false;
    detail::SystemError error_ = 0;
};

}  // namespace platform
