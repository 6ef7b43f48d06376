// The schedule of a listing or extraction over core::OrderedWork, the one
// design of the parallel paths. The driver hands its entries over in runs
// (files that follow one another, or entries decoded for nothing) that
// become the work's jobs; workers gather, decode and write each entry's file
// (a new one at its place, or one beside the file it replaces). The schedule
// takes the jobs back in order, and only then is a file put in place for
// good. Two windows bound the jobs ahead of the one taken next: the folders
// they hold open and their entries. A failed entry ends the run there: the
// console is cut back to it, and the files of the entries behind it go with
// the work, then the folders made for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/ordered_work.h"
#include "engine/decode_pipeline.h"
#include "platform/platform.h"
#include "vrx/extract_ledger.h"
#include "vrx/extract_plan.h"

namespace vrx {

// A job: a run of entries that follow one another, all written (or all
// decoded for nothing), so that one thread creates the files of a folder,
// and the small folders beside it and theirs, while the others are in other
// folders; threads that create files or folders in one folder at once
// mostly wait for its lock.
struct ExtractJob {
    std::vector<ExtractItem> items;
    size_t folders = 0;           // folders it holds open, counted in the window
    size_t failed_at = SIZE_MAX;  // the item whose work failed
    uint64_t stored = 0;          // stored bytes of the items
};

using ExtractWork = core::OrderedWork<ExtractJob>;

class ExtractSchedule {
  public:
    ExtractSchedule(ExtractWork& work, ExtractLedger& ledger);

    // Puts the entry into the run of items, which becomes a job first when
    // the entry can't join it.
    void add(ExtractItem item);
    // Takes every job: what comes next follows them all.
    void settle();
    // Writes out the console up to the first entry not taken, which can't be
    // cut back any more; takes jobs while too much of it is held.
    void flush_safe();

    // Whether a job's entry failed, and then the folders made for the
    // entries behind it.
    bool failed() const { return failed_; }
    std::vector<platform::OutputTree::Made> folders_behind();

  private:
    void take_next();
    void take_ready();
    void add_pending();

    ExtractWork& work_;
    ExtractLedger& ledger_;
    ConsoleText& text_;
    // Of the jobs added and not taken: the folders they hold and their
    // entries, at most, and so far.
    size_t folder_window_;
    size_t entry_window_;
    size_t folders_ahead_ = 0;
    size_t entries_ahead_ = 0;
    std::shared_ptr<platform::OutputFolder> last_folder_;  // of the entry added last
    size_t taken_ = 0;
    ExtractJob pending_;
    bool failed_ = false;
    size_t failed_item_ = 0;  // in the job at taken_, once failed
};

// Runs body over the schedule of a new work with up to workers threads (0:
// every job runs on the calling thread as it is handed over), then takes
// every job. Whatever stops it comes after the entries before it, unless one
// of them failed first; the folders made for the entries behind a failed
// one are removed from tree.
void run_schedule(unsigned workers, engine::EntryWork& entry_work, ExtractLedger& ledger,
                  platform::OutputTree& tree, const std::function<void(ExtractSchedule&)>& body);

}  // namespace vrx
