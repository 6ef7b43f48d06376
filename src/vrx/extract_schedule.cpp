#include "vrx/extract_schedule.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/fatal.h"

namespace vrx {

namespace {

// Runs of entries, at most: their count and their stored bytes, so that
// large entries go one or a few to a job and no worker holds many of them
// while the others wait behind the front. Files go to one worker in longer
// runs, since threads that create files or folders in one folder at once
// mostly spin on its lock; entries decoded for nothing go in short ones,
// which share out the last of the work more evenly.
struct RunBound {
    size_t entries;
    uint64_t stored;
};
constexpr RunBound kFileRun{256, 1 << 20};
constexpr RunBound kDryRun{64, 256 << 10};
// Folders a run holds open, at most, so that one job stays well within the
// limit of open files.
constexpr size_t kRunFolders = 64;
constexpr size_t kConsoleHeld = 4 << 20;  // console bytes held behind entries under way

// The work of a job, on a worker or on the calling thread. A job holds one
// item's bytes at a time, so it reserves the most any item needs.
void run_job(engine::EntryWork& entry_work, ExtractJob& job, ExtractWork::Lease& lease) {
    uint64_t held = 0;
    uint64_t need = 0;
    const engine::EntryWork::Reserve reserve = [&](uint64_t bytes) {
        need += bytes;
        if (need <= held) return true;
        if (!lease.reserve(need - held)) return false;
        held = need;
        return true;
    };
    for (size_t k = 0; k < job.items.size(); ++k) {
        need = 0;
        try {
            entry_work.run(job.items[k], reserve, lease.worker());
        } catch (...) {
            job.failed_at = k;
            throw;
        }
    }
}

}  // namespace

// Jobs ahead of the one taken next, so that workers have work while a large
// entry or a long run holds the front: their folders at most 2048, and half
// of what the process may hold open, since each is held open; their entries
// at most 65536 (some tens of MiB), as many small ones as the other workers
// get through while one decodes an entry of tens of MiB. With no workers each
// runs at once.
ExtractSchedule::ExtractSchedule(ExtractWork& work, ExtractLedger& ledger)
    : work_(work),
      ledger_(ledger),
      text_(ledger.text()),
      folder_window_(std::min(
          {128 * size_t{work.workers()} + 8, size_t{2048}, platform::open_file_limit() / 2})),
      entry_window_(work.workers() > 0 ? 65536 : 1) {}

// Its files go in place, its bytes back to the budget. A failed item ends
// the run at its entry.
void ExtractSchedule::take_next() {
    const size_t i = taken_;
    std::exception_ptr error;
    try {
        work_.take(i);
    } catch (...) {
        error = std::current_exception();
    }
    ExtractJob& job = work_.job(i);
    const size_t done = error ? job.failed_at : job.items.size();
    size_t k = 0;
    try {
        for (; k < done; ++k) {
            ExtractItem& item = job.items[k];
            if (item.file && !item.file->put_in_place()) core::fatal_error(item.file->path());
            if (item.mismatch) ledger_.report(*item.mismatch, item.entry.name, item.mark);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        failed_ = true;
        failed_item_ = k;
        text_.cut_to(job.items[k].mark);
        std::rethrow_exception(error);
    }
    folders_ahead_ -= job.folders;
    entries_ahead_ -= job.items.size();
    job = ExtractJob();
    work_.release(i);
    ++taken_;
}

void ExtractSchedule::take_ready() {
    while (taken_ < work_.size() && work_.ready(taken_)) take_next();
}

// With no workers the job runs at once.
void ExtractSchedule::add_pending() {
    if (pending_.items.empty()) return;
    folders_ahead_ += pending_.folders;
    entries_ahead_ += pending_.items.size();
    work_.add(std::exchange(pending_, ExtractJob()));
    // A job taken may hold no folder of its own (the one before held it):
    // take until both are below their bounds.
    while (folders_ahead_ >= folder_window_ || entries_ahead_ >= entry_window_) take_next();
    take_ready();
}

void ExtractSchedule::add(ExtractItem item) {
    item.mark = text_.said();
    item.dry_run = item.gate == Gate::dry_run;
    const RunBound bound = item.dry_run ? kDryRun : kFileRun;
    // The folders it makes (a folder the run makes holds the one above it
    // open), else the folder it goes into, unless the entry before holds it.
    const size_t folders = !item.made.empty()                  ? item.made.size()
                           : item.place.folder != last_folder_ ? 1
                                                               : 0;
    if (!pending_.items.empty() &&
        (pending_.items.size() >= bound.entries || pending_.stored >= bound.stored ||
         pending_.folders + folders > kRunFolders || pending_.items.back().dry_run != item.dry_run))
        add_pending();
    pending_.folders += folders;
    last_folder_ = item.place.folder;
    pending_.stored += item.entry.body.stored_size;
    pending_.items.push_back(std::move(item));
}

void ExtractSchedule::settle() {
    add_pending();
    while (taken_ < work_.size()) take_next();
}

void ExtractSchedule::flush_safe() {
    for (;;) {
        const uint64_t safe = taken_ < work_.size()    ? work_.job(taken_).items.front().mark
                              : pending_.items.empty() ? text_.said()
                                                       : pending_.items.front().mark;
        text_.flush_to(safe);
        // Lines of entries under way wait, up to a bound.
        if (text_.held() < kConsoleHeld) return;
        if (taken_ == work_.size()) add_pending();
        if (taken_ == work_.size()) return;
        take_next();
    }
}

std::vector<platform::OutputTree::Made> ExtractSchedule::folders_behind() {
    std::vector<platform::OutputTree::Made> made;
    const auto behind = [&](ExtractJob& job, size_t from) {
        for (size_t k = from; k < job.items.size(); ++k)
            for (auto& folder : job.items[k].made) made.push_back(std::move(folder));
    };
    behind(work_.job(taken_), failed_item_ + 1);
    for (size_t i = taken_ + 1; i < work_.size(); ++i) behind(work_.job(i), 0);
    return made;
}

void run_schedule(unsigned workers, engine::EntryWork& entry_work, ExtractLedger& ledger,
                  platform::OutputTree& tree, const std::function<void(ExtractSchedule&)>& body) {
    std::vector<platform::OutputTree::Made> made_behind;
    try {
        // The work's files behind a failed entry go with it, before the
        // folders made for them.
        ExtractWork work(
            workers,
            [&](ExtractJob& job, ExtractWork::Lease& lease) { run_job(entry_work, job, lease); },
            {.budget = engine::kExtractBudget, .batch = 4, .stop_after_error = true});
        ExtractSchedule schedule(work, ledger);
        try {
            body(schedule);
            schedule.settle();
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            if (!schedule.failed()) {
                try {
                    schedule.settle();
                } catch (...) {
                    error = std::current_exception();  // an earlier entry's comes first
                }
            }
            if (schedule.failed()) made_behind = schedule.folders_behind();
            std::rethrow_exception(error);
        }
    } catch (...) {
        if (!made_behind.empty()) tree.remove_made(made_behind);
        throw;
    }
}

}  // namespace vrx
