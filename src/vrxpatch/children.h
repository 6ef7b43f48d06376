// The children: one child vrx per staged file makes its lone container in
// vrxpatch's work folder, several at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/output.h"
#include "platform/platform.h"
#include "vrxpatch/staging.h"

namespace patch {

// vrxpatch's own folder beside the pair, kWorkName, is the only place where
// it creates files other than the pair's. It is made under the lock.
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
    // Empties and removes it, if this run made it. Returns what stays, and
    // why, when something does (the next run clears it).
    std::optional<std::string> remove();

  private:
    bool made_ = false;
};

// Removes what a killed run left in the work folder, and the folder. Throws;
// refuses a link or anything but a folder in its place, and a folder inside
// where vrxpatch makes none.
void clear_work_folder();

// The most of a child's error text that is kept and shown: vrx says why in a
// line or two, and a runaway child must not flood the console.
inline constexpr size_t kChildTextLimit = size_t{16} * 1024;

// Has the child vrx turn the staged file f into the lone container at out,
// its error stream going to errors; adds f, and then "building " + f, each on
// a line, to log. Throws on failure, with the error text, after the child's
// own text in log. Safe on any thread, each with errors of its own.
void run_child_vrx(std::string& log, const std::string& f, const std::string& out,
                   platform::ErrorCapture& errors);

// make_container gives this back; the caller prints it in scan order.
struct ContainerResult {
    std::string progress;                // the file's lines for the error stream
    std::optional<core::Fatal> failure;  // the stop that follows them
    uint32_t size = 0;                   // container bytes, on success
};

// Makes the staged file's container and checks it. Touches no stream: safe
// on any thread, each with errors of its own.
ContainerResult make_container(const StagedFile& file, platform::ErrorCapture& errors);

// Gives the number of children that run at once: the VRX_THREADS setting
// when it holds a positive number (1 runs them one after the other),
// otherwise one per usable core; 64 at most.
unsigned child_workers(std::optional<unsigned> threads_setting, unsigned cores);

// Makes the container of every staged file (sizes recorded in them) with up
// to workers children at once, and prints each file's lines strictly in scan
// order, so that the output is the same whatever the number; under -q only
// those of a file that fails. Stops at the first file in that order that
// fails: once a failure is known no child starts for a file behind it (those
// already running finish first). An interrupt is such a failure, at the
// first file whose child had not ended by then.
void make_containers(std::vector<StagedFile>& staged, const core::Output& output, unsigned workers);

}  // namespace patch
