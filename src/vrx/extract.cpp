// Listing and extraction: the driver over the per-entry work of
// engine/decode_pipeline.h, with the console and the files it writes.
//
// The driver (the calling thread) reads the index, gates each entry, says
// its lines and alerts, asks its question and decides where its file goes,
// all in index order, and hands the entries to a core::OrderedWork in runs
// (one folder's files, or entries to decode for nothing). Workers gather,
// decode and write each entry's file (a new one at its place, or one beside
// the file it replaces); the driver takes the runs back in order, and only
// then is a file put in place for good. A failed entry ends the run there:
// the console is cut back to it, and the files of the entries behind it,
// whole or not, go with the work. The console goes out only up to the first
// entry not taken, every entry is taken before a question, and one naming
// the file of an earlier one waits until that one is taken; so the console,
// questions, files and status are those of one thread (VRX_THREADS=1: no
// workers, each run of entries goes on the driver as it is handed over).
//
// Memory: the entries under way hold at most kExtractBudget bytes of stored
// and raw bytes, beyond the run taken next; an entry above stream_above is
// decoded one piece at a time into its file.
#include <array>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/ordered_work.h"
#include "core/pair_leftovers.h"
#include "engine/codec_errors.h"
#include "engine/decode_pipeline.h"
#include "engine/entry_reader.h"
#include "engine/exact_io.h"
#include "format/format.h"
#include "text/text.h"
#include "vrx/gate.h"
#include "vrx/tool.h"

namespace vrx {

namespace {

// One entry as the driver sees it.
struct ExtractItem : engine::EntryJob {
    Gate gate = Gate::filtered;
    uint64_t mark = 0;  // console bytes said once the entry's own text was
    std::vector<platform::OutputTree::Made> made;  // folders made on its way
};

// A job: a run of entries that follow one another, all written into one
// folder (or all decoded for nothing), so that one thread creates the files
// of a folder while the others are in other folders; threads that create
// files in one folder at once mostly wait for its lock.
struct ExtractJob {
    std::vector<ExtractItem> items;
    size_t folders = 0;           // folders it holds open, counted in the window
    size_t failed_at = SIZE_MAX;  // the item whose work failed
    uint64_t stored = 0;          // stored bytes of the items
};
constexpr size_t kRunEntries = 64;
constexpr size_t kConsoleHeld = 4 << 20;  // console bytes held behind entries under way
// Stored bytes of a run, at most: large entries go one or a few to a job, so
// that no worker holds many of them while the others wait behind the front.
constexpr uint64_t kRunBytes = 256 << 10;

using Work = core::OrderedWork<ExtractJob>;

// The driver of one run: the console, the output tree, the order of things.
class Extraction {
  public:
    explicit Extraction(ToolContext& ctx) : ctx_(ctx), console_(ctx.console) {}

    int32_t run_pair(platform::File& pack_file, platform::File& index_file) {
        try {
            const int32_t count = pair(pack_file, index_file);
            console_.flush();
            return count;
        } catch (...) {
            console_.flush();
            throw;
        }
    }

    int32_t run_lone(platform::File& input) {
        try {
            lone(input);
            console_.flush();
            return 1;
        } catch (...) {
            console_.flush();
            throw;
        }
    }

  private:
    // The jobs of one run: those added, the next to take, the run of items
    // not added yet.
    struct Jobs {
        Jobs(Work& w, size_t folders, size_t entries)
            : work(w), folder_window(folders), entry_window(entries) {}
        Work& work;
        // Of the jobs added and not taken: the folders they hold and their
        // entries, at most.
        size_t folder_window;
        size_t entry_window;
        size_t folders_ahead = 0;
        size_t entries_ahead = 0;
        std::shared_ptr<platform::OutputFolder> last_folder;  // of the job added last
        size_t taken = 0;
        ExtractJob pending;
        bool failed = false;
        size_t failed_item = 0;  // in the job at taken, once failed
    };

    // Whether the entries' lines are shown: -q keeps a listing's table only.
    bool lines_shown() const { return !console_.quiet() || ctx_.options.list_only; }

    void say_table_head() {
        if (!lines_shown()) return;
        if (ctx_.options.verbose)
            console_.say(
                "\n  offset   stored     raw        ratio  crc32    filename\n"
                "==========================================================\n");
        else
            console_.say("\n  offset   filesize   filename\n==============================\n");
    }

    // The lines of an entry that the gate lets through; with -v its columns
    // from the stored bytes.
    void list(const engine::StoredEntry& entry, Gate gate,
              const engine::StoredBytes* stored = nullptr) {
        if (!gate_lists(gate)) return;
        ++ctx_.state.matched_entries;
        if (stored)
            say_columns(entry, *stored);
        else if (lines_shown())
            console_.entry_line(entry.offset, entry.body.stored_size, entry.name.c_str());
        const std::string alert = gate_alert(gate, entry.name);
        if (!alert.empty()) console_.say("%s", alert.c_str());
    }

    // Stored as a share of raw, or "-" when the raw size is unknown or 0.
    static std::string ratio_text(uint64_t stored, uint64_t raw) {
        if (raw == 0) return "-";
        char text[32];
        std::snprintf(text, sizeof text, "%.1f%%",
                      static_cast<double>(stored) * 100.0 / static_cast<double>(raw));
        return text;
    }

    // -v: the raw size from the container's header, the CRC-32 from its
    // trailer (its last 8 bytes); bytes stored as they are have no CRC-32,
    // and bytes that are no container neither.
    void say_columns(const engine::StoredEntry& entry, const engine::StoredBytes& stored) {
        const uint32_t size = entry.body.stored_size;
        std::string raw = "-";
        std::string crc = "-";
        ++totals_.entries;
        totals_.stored += size;
        if (stored.view.kind != format::ContainerView::Kind::invalid) {
            const uint64_t raw_size = stored.view.kind == format::ContainerView::Kind::container
                                          ? stored.view.raw_size
                                          : size;
            raw = std::to_string(raw_size);
            totals_.raw += raw_size;
            totals_.stored_of_raw += size;
            if (stored.view.kind == format::ContainerView::Kind::container &&
                stored.bytes.size() >= format::kContainerOverhead) {
                char text[9];
                std::snprintf(text, sizeof text, "%08x",
                              format::load_le32(stored.bytes.data() + stored.bytes.size() -
                                                format::kContainerTrailerSize));
                crc = text;
            }
            if (lines_shown())
                console_.say("  %08x %-10u %-10s %-6s %-8s %s\n", entry.offset, size, raw.c_str(),
                             ratio_text(size, raw_size).c_str(), crc.c_str(), entry.name.c_str());
            return;
        }
        if (lines_shown())
            console_.say("  %08x %-10u %-10s %-6s %-8s %s\n", entry.offset, size, raw.c_str(), "-",
                         crc.c_str(), entry.name.c_str());
    }

    // -v: the totals row behind the table.
    void say_totals() {
        console_.say("  %-8s %-10" PRIu64 " %-10" PRIu64 " %-6s %-8s %" PRIu64 " entr%s\n", "total",
                     totals_.stored, totals_.raw,
                     ratio_text(totals_.stored_of_raw, totals_.raw).c_str(), "", totals_.entries,
                     totals_.entries == 1 ? "y" : "ies");
    }

    // Takes the next job: its files go in place, its bytes back to the
    // budget. A failed item ends the run at its entry.
    void take_next(Jobs& jobs) {
        const size_t i = jobs.taken;
        std::exception_ptr error;
        try {
            jobs.work.take(i);
        } catch (...) {
            error = std::current_exception();
        }
        ExtractJob& job = jobs.work.job(i);
        const size_t done = error ? job.failed_at : job.items.size();
        size_t k = 0;
        try {
            for (; k < done; ++k) {
                ExtractItem& item = job.items[k];
                if (item.file && !item.file->put_in_place()) core::fatal_error(item.file->path());
                if (item.mismatch) report(*item.mismatch, item);
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            jobs.failed = true;
            jobs.failed_item = k;
            console_.cut_to(job.items[k].mark);
            std::rethrow_exception(error);
        }
        jobs.folders_ahead -= job.folders;
        jobs.entries_ahead -= job.items.size();
        job = ExtractJob();
        jobs.work.release(i);
        ++jobs.taken;
    }
    void take_ready(Jobs& jobs) {
        while (jobs.taken < jobs.work.size() && jobs.work.ready(jobs.taken)) take_next(jobs);
    }
    // Adds the run of items gathered so far as a job; with no workers it
    // runs at once.
    void add_pending(Jobs& jobs) {
        if (jobs.pending.items.empty()) return;
        ExtractJob& run = jobs.pending;
        // The folders its entries make (a folder the run makes holds the one
        // above it open; the last made by the first entry is the job's
        // own), else its folder, unless the job before holds it.
        run.folders = 0;
        for (const ExtractItem& item : run.items) run.folders += item.made.size();
        if (run.items.front().made.empty() && run.items.front().place.folder != jobs.last_folder)
            ++run.folders;
        jobs.last_folder = run.items.front().place.folder;
        jobs.folders_ahead += run.folders;
        jobs.entries_ahead += run.items.size();
        jobs.work.add(std::exchange(jobs.pending, ExtractJob()));
        // A job taken may hold no folder of its own (the one before held
        // it): take until both are below their bounds.
        while (jobs.folders_ahead >= jobs.folder_window || jobs.entries_ahead >= jobs.entry_window)
            take_next(jobs);
        take_ready(jobs);
    }
    // Takes every job: what comes next follows them all.
    void settle(Jobs& jobs) {
        add_pending(jobs);
        while (jobs.taken < jobs.work.size()) take_next(jobs);
    }
    // The console up to the first entry not taken can't be cut back any more.
    void flush_safe(Jobs& jobs) {
        for (;;) {
            const uint64_t safe = jobs.taken < jobs.work.size()
                                      ? jobs.work.job(jobs.taken).items.front().mark
                                  : jobs.pending.items.empty() ? console_.said()
                                                               : jobs.pending.items.front().mark;
            console_.flush_to(safe);
            // Lines of entries under way wait, up to a bound.
            if (console_.held() < kConsoleHeld) return;
            if (jobs.taken == jobs.work.size()) add_pending(jobs);
            if (jobs.taken == jobs.work.size()) return;
            take_next(jobs);
        }
    }

    // The alert of an entry whose trailer disagrees, on the error stream
    // behind the entry's own text.
    void report(const engine::TrailerMismatch& mismatch, const ExtractItem& item) {
        console_.flush_to(item.mark);
        platform::write_text(ctx_.console.err, mismatch.alert(item.entry.name));
        ++ctx_.state.damaged_entries;
    }

    // Whether path, or a folder on its way, is the file of an earlier entry,
    // or path a folder on the way of one (which a thread may not have made
    // yet). The folders of the entry before were looked at already: since
    // then only files in that folder were added, none of them on its way.
    bool written_before(const std::string& key) {
        if (names_.empty()) return false;
        const std::string_view folder = folder_of(key);
        if (folder != clean_folder_) {
            for (size_t at = text::find_separator(key); at != std::string::npos;
                 at = text::find_separator(key, at + 1))
                if (names_.count(name_hash(std::string_view(key).substr(0, at))) > 0) {
                    clean_folder_.clear();
                    return true;
                }
            clean_folder_ = folder;
        }
        const uint64_t hash = name_hash(key);
        return names_.count(hash) > 0 || folders_.count(hash) > 0;
    }

    // Keeps key as the file of an entry, and the folders on its way.
    void keep_name(const std::string& key) {
        names_.insert(name_hash(key));
        const std::string_view folder = folder_of(key);
        if (folder == kept_folder_) return;  // its folders are kept already
        for (size_t at = text::find_separator(key); at != std::string::npos;
             at = text::find_separator(key, at + 1))
            folders_.insert(name_hash(std::string_view(key).substr(0, at)));
        kept_folder_ = folder;
    }

    // The key's folder: up to its last separator, empty without one.
    static std::string_view folder_of(std::string_view key) {
        size_t end = 0;
        for (size_t at = text::find_separator(key); at != std::string::npos;
             at = text::find_separator(key, at + 1))
            end = at;
        return key.substr(0, end);
    }

    // Decides where the file of a write entry goes; false when it is
    // skipped (a link on the way, or the question answered no).
    bool decide(Jobs& jobs, ExtractItem& item) {
        const std::string path = platform::to_disk_path(item.entry.name);
        std::string key = platform::file_key(path);
        const bool again = written_before(key);
        // The earlier file is whole and in place before this one is looked at.
        if (again) settle(jobs);
        platform::OutputTree::Placed placed = tree_.place(path, again);
        switch (placed.outcome) {
            case platform::OutputTree::Outcome::free:
                break;
            case platform::OutputTree::Outcome::link_on_path:
                console_.say("\nAlert: can't extract %s through the link %s, skipped\n",
                             item.entry.name.c_str(), placed.link.c_str());
                return false;
            case platform::OutputTree::Outcome::other_name:
                // Written through that name, the entry would replace another file.
                console_.say("\nAlert: can't extract %s: %s is the short name of %s, skipped\n",
                             item.entry.name.c_str(), placed.link.c_str(), placed.own_name.c_str());
                return false;
            case platform::OutputTree::Outcome::failed:
                core::fatal_error(path);
            case platform::OutputTree::Outcome::exists:
                if (!ctx_.state.overwrite.all) {
                    // The question follows everything before it on the console.
                    settle(jobs);
                    console_.flush();
                    if (!ask_overwrite(ctx_.console, ctx_.state.overwrite, path)) return false;
                }
                // Its rename would fail: kept, as a no would keep it.
                if (platform::has_read_only_attribute(placed.place.path)) {
                    console_.say(
                        "\nAlert: %s is read-only and is kept: clear its read-only attribute "
                        "(attrib -r) to have it replaced\n",
                        path.c_str());
                    return false;
                }
                item.beside = true;
                break;
        }
        item.place = std::move(placed.place);
        item.made = std::move(placed.made);
        keep_name(key);
        return true;
    }

    // Puts the entry at hand into the run of items, which becomes a job
    // first when the entry can't join it.
    void add(Jobs& jobs, ExtractItem item) {
        item.mark = console_.said();
        item.dry_run = item.gate == Gate::dry_run;
        ExtractJob& run = jobs.pending;
        if (!run.items.empty() && (run.items.size() >= kRunEntries || run.stored >= kRunBytes ||
                                   run.items.back().place.folder != item.place.folder))
            add_pending(jobs);
        jobs.pending.stored += item.entry.body.stored_size;
        jobs.pending.items.push_back(std::move(item));
    }

    // The work of a job, on a worker or on the driver. A job holds one
    // item's bytes at a time, so it reserves the most any item needs.
    static void run_job(engine::EntryWork& entry_work, ExtractJob& job, Work::Lease& lease) {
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

    // Runs the body over the jobs of a new work; whatever stops it comes
    // after the entries before it, unless one of them failed first. The
    // files of the entries behind a failed one go with the work, then the
    // folders made for them.
    template <class Body>
    void with_jobs(unsigned workers, engine::EntryWork& entry_work, Body body) {
        std::vector<platform::OutputTree::Made> made_behind;
        try {
            Work work(workers,
                      [&](ExtractJob& job, Work::Lease& lease) { run_job(entry_work, job, lease); },
                      {.budget = engine::kExtractBudget, .batch = 4, .stop_after_error = true});
            // Jobs ahead of the one taken next, so that workers have work
            // while a large entry holds the front: their folders at most
            // 512, since each is held open, and their entries at most 16384
            // (a few MiB). With no workers each runs at once.
            Jobs jobs(work, std::min<size_t>(32 * size_t{work.workers()} + 8, 512),
                      work.workers() > 0 ? 16384 : 1);
            try {
                body(jobs);
                settle(jobs);
            } catch (...) {
                std::exception_ptr error = std::current_exception();
                if (!jobs.failed) {
                    try {
                        settle(jobs);
                    } catch (...) {
                        error = std::current_exception();  // an earlier entry's comes first
                    }
                }
                if (jobs.failed) {
                    const auto behind = [&](ExtractJob& job, size_t from) {
                        for (size_t k = from; k < job.items.size(); ++k)
                            for (auto& folder : job.items[k].made)
                                made_behind.push_back(std::move(folder));
                    };
                    behind(work.job(jobs.taken), jobs.failed_item + 1);
                    for (size_t i = jobs.taken + 1; i < work.size(); ++i) behind(work.job(i), 0);
                }
                std::rethrow_exception(error);
            }
        } catch (...) {
            if (!made_behind.empty()) tree_.remove_made(made_behind);
            throw;
        }
    }

    void lone(platform::File& input) {
        const int64_t file_size = input.size();
        if (file_size < 0) core::fatal_error(input.path());
        ExtractItem item;
        item.entry.name = "unpacked.dat";
        item.entry.body.stored_size = static_cast<uint32_t>(file_size);
        item.gate = vrx::decide(ctx_.options, item.entry);
        // -v reads the input for its line.
        const bool columns = ctx_.options.verbose && gate_lists(item.gate);
        if (!columns) list(item.entry, item.gate);
        if (!gate_decodes(item.gate) && !columns) return;
        // What refuses the input without decoding it comes before the file
        // is looked at.
        if (static_cast<uint64_t>(file_size) >= format::kSizeLimit)
            core::fail("\nError: the input file is too big (" + std::to_string(file_size) +
                       " bytes)\n");
        const engine::FilePack pack = engine::open_pack(input);
        core::Buffer bytes;
        const engine::StoredBytes stored =
            engine::StoredBytes::of(gather_lone(pack, static_cast<uint64_t>(file_size), bytes));
        if (columns) {
            say_table_head();
            list(item.entry, item.gate, &stored);
            say_totals();
        }
        if (!gate_decodes(item.gate)) return;
        if (stored.view.kind == format::ContainerView::Kind::invalid)
            engine::decoded_or_stop({codec::Outcome::Kind::not_a_container, 0, {}});
        item.gathered = &stored;
        engine::EntryWork entry_work(pack, static_cast<uint64_t>(file_size), {},
                                     ctx_.options.stream_above);
        with_jobs(0, entry_work, [&](Jobs& jobs) {
            if (item.gate == Gate::write && !decide(jobs, item)) return;
            add(jobs, std::move(item));
        });
    }

    int32_t pair(platform::File& pack_file, platform::File& index_file) {
        engine::FileSequence index_source(index_file);
        engine::IndexReader index(index_source);
        const format::IndexHeader header = index.read_header();
        if (header.version != format::kIndexVersion)
            console_.say("\nAlert: the ZDX archive has an unknown version (%d)\n",
                         static_cast<int32_t>(header.version));
        alert_length(pack_file, index_file, header);
        console_.progress("- chunk size: 0x%08x\n", header.chunk_size);
        say_table_head();

        const engine::FilePack pack = engine::open_pack(pack_file);
        const int64_t pack_size = pack.file().size();
        if (pack_size < 0) core::fatal_error(pack_file.path());
        const unsigned threads = ctx_.options.extract_threads;
        // A listing decodes nothing: no workers for it.
        const unsigned workers = threads > 1 && !ctx_.options.list_only ? threads : 0;
        engine::EntryWork entry_work(pack, static_cast<uint64_t>(pack_size), header,
                                     ctx_.options.stream_above);
        with_jobs(workers, entry_work, [&](Jobs& jobs) {
            for (uint64_t e = 0; e < header.file_count; ++e) {
                ExtractItem item;
                item.entry = index.read_entry(header);
                item.gate = vrx::decide(ctx_.options, item.entry);
                if (ctx_.options.verbose && gate_lists(item.gate)) {
                    // Gathered here for its columns, and again by the dry run.
                    const engine::StoredBytes stored = engine::StoredBytes::of(engine::gather_entry(
                        pack, static_cast<uint64_t>(pack_size), header, item.entry,
                        columns_tools_.run, columns_tools_.stored));
                    list(item.entry, item.gate, &stored);
                    columns_tools_.trim();
                } else {
                    list(item.entry, item.gate);
                }
                if (gate_decodes(item.gate) && (item.gate != Gate::write || decide(jobs, item)))
                    add(jobs, std::move(item));
                if (console_.full()) flush_safe(jobs);
            }
        });
        if (ctx_.options.verbose) say_totals();
        return static_cast<int32_t>(header.file_count);
    }

    // A pack of another length than the index gives may be another pair's:
    // a rebuild stopped between its two renames leaves the new pack beside
    // the old index. The run goes on, as readers of such pairs always have.
    void alert_length(platform::File& pack, const platform::File& index,
                      const format::IndexHeader& header) {
        // Records of the header's chunk size: 520 bytes in every pair written.
        const uint64_t record = uint64_t{header.chunk_size} + format::kChunkLinkSize;
        const int64_t length = pack.size();
        if (length < 0 || static_cast<uint64_t>(length) == header.chunk_total * record) return;
        const std::string& shown = pack.path();
        const std::string& full = ctx_.state.pack_absolute;
        const std::string name = platform::base_name(full);
        const auto leftovers = core::rebuild_leftovers(
            full.substr(0, full.size() - name.size()),
            shown.substr(0, shown.size() - platform::base_name(shown).size()), name,
            platform::base_name(index.path()));
        console_.say("\nAlert: %s%s\n",
                     core::pack_length_text(shown, length, header.chunk_total, record).c_str(),
                     core::leftovers_text(leftovers).c_str());
    }

    ToolContext& ctx_;
    ConsoleText console_;
    platform::OutputTree tree_;
    // -v: the buffers its entries are gathered into, and the sums of the
    // entries it listed (raw bytes and their stored bytes where known).
    engine::EntryTools columns_tools_;
    struct Totals {
        uint64_t entries = 0;
        uint64_t stored = 0;
        uint64_t raw = 0;
        uint64_t stored_of_raw = 0;
    } totals_;
    // A 64-bit hash of the file_key of every file the run writes. Two keys
    // that share one cost the later entry a wait for the earlier ones and a
    // look on disk, nothing more: a file made by no earlier entry is not
    // found there.
    static uint64_t name_hash(std::string_view key) {
        uint64_t hash = 0xcbf29ce484222325;  // FNV-1a
        for (const char c : key) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3;
        return hash;
    }
    std::unordered_set<uint64_t> names_;
    std::unordered_set<uint64_t> folders_;  // of the folders on the way of those files
    std::string clean_folder_;              // of an entry before: no folder on its way is a file
    std::string kept_folder_;               // of the file kept last: its folders are in folders_
};

// The first bytes of an archive file, read and then stepped back over.
std::array<uint8_t, format::kMagicSize> probe(platform::File& first) {
    std::array<uint8_t, format::kMagicSize> head{};
    engine::read_exact(first, head.data(), head.size());
    if (!first.seek(-static_cast<int64_t>(head.size()), platform::Whence::current))
        core::fatal_error(first.path());
    return head;
}

}  // namespace

int32_t extract_pair(ToolContext& ctx, platform::File& pack, platform::File& index) {
    probe(pack);
    return Extraction(ctx).run_pair(pack, index);
}

int32_t extract_lone(ToolContext& ctx, platform::File& input) {
    if (!format::has_magic(probe(input)))
        core::fail("\nError: the input file is neither a ZDX/VRX pair nor a DAT container\n");
    return Extraction(ctx).run_lone(input);
}

}  // namespace vrx
