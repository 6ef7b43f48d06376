// Rebuild outputs written beside their place and put there only at the end.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "platform/platform.h"

namespace engine {

// Stops the run when a folder stands where the output goes.
void refuse_folder_output(const std::string& target);

// One output of a rebuild: a temporary file in the output's folder, put in
// the output's place by commit_outputs once everything is written and on
// disk. Destroyed uncommitted (a failure, a refused question), it removes
// its temporary file and the old output stays as it was.
class PendingOutput {
  public:
    // Creates the temporary file; stops the run naming target if it can't.
    explicit PendingOutput(std::string target);
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    platform::File& file() { return file_; }
    const std::string& target() const { return target_; }
    const std::string& absolute_target() const { return absolute_target_; }
    const std::string& temp_path() const { return temp_; }

  private:
    friend void commit_outputs(std::initializer_list<PendingOutput*> outputs, bool sync,
                               const std::function<void()>& before_renames,
                               const std::function<void()>& before_rollback);
    std::string target_;           // as given, for messages
    std::string absolute_target_;  // the place, whatever folder the run is in by then
    std::string temp_;
    platform::File file_;
    bool committed_ = false;
};

// Syncs and closes every output, then puts them in place in the order given
// (null entries are passed over), one rename right after the other, with
// interrupts held off; the folders are synced once, after the last rename.
// before_renames runs right before the first. When a rename fails,
// before_rollback runs, the outputs already in place get their old files
// back (where the volume has hard links) and the run stops. Without sync
// (VRX_SYNC=0) neither the outputs nor their folders are synced.
void commit_outputs(std::initializer_list<PendingOutput*> outputs, bool sync,
                    const std::function<void()>& before_renames = {},
                    const std::function<void()>& before_rollback = {});

}  // namespace engine
