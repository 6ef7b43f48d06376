// Outputs written beside their place and put there only at the end: the
// commit of a pair, or of any set of files that must change together.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "platform/platform.h"

namespace pair {

struct CommitSteps;

// Raises output_is_folder when a folder stands where the output goes.
void refuse_folder_output(const std::string& target);

// One output: a temporary file beside the output, put in the output's place
// by commit once everything is written. Destroyed uncommitted (a failure, a
// refused question), it removes its temporary file and the old output stays
// as it was.
class Output {
  public:
    // A temporary file of a unique name that an interrupt removes, made
    // after refuse_folder_output; its failures name target, the output the
    // user asked for. Both paths are made absolute, so a change of folder
    // doesn't move them. Raises.
    explicit Output(std::string target);
    // A temporary file of the caller's name, which users may see, made anew
    // over what a killed run left there and never written through a link.
    // No interrupt removes it: the caller's failure path does, through this
    // destructor. Its failures name it and the step that failed
    // (step_failed). Both paths are used as given. Raises.
    Output(std::string target, std::string temp);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    platform::File& file() { return file_; }
    const std::string& target() const { return target_; }
    const std::string& absolute_target() const { return place_; }
    const std::string& temp_path() const { return temp_; }

  private:
    friend void commit(std::initializer_list<Output*> outputs, const CommitSteps& steps);
    std::string target_;  // as given, for messages
    std::string place_;   // where the rename puts it, whatever folder the run is in by then
    std::string temp_;
    platform::File file_;
    bool named_ = false;  // a temp name of the caller's
    bool committed_ = false;
};

// How commit goes about it. The hooks run on the calling thread.
struct CommitSteps {
    // Each output synced before the renames, and the folders after them.
    bool sync = true;
    // Right before the first rename.
    std::function<void()> before_renames{};
    // When a rename failed after others, before the first is rolled back.
    std::function<void()> before_rollback{};
};

// Syncs and closes every output, then puts them in place in the order given
// (null entries are passed over), one rename right after the other; while
// any output's temporary file is one that an interrupt removes, interrupts
// are held off through the renames. The folders are synced once, after the
// last rename. When a rename fails, the outputs already in place get their
// old files back (where the volume has hard links) and it raises the
// rename's failure (system, or step_failed for a temp name of the
// caller's), whose follow-ups tell of each output left with its new file.
void commit(std::initializer_list<Output*> outputs, const CommitSteps& steps);

}  // namespace pair
