// Listing and extraction: the plan (extract_plan.h) decides what becomes of
// each entry, the ledger (extract_ledger.h) says its lines, and the schedule
// (extract_schedule.h) runs the per-entry work of engine/decode_pipeline.h
// and puts the files in place in index order.
//
// The calling thread reads the index, gates each entry, says its lines and
// alerts, asks its question and decides where its file goes, all in index
// order. The console goes out only up to the first entry not taken, every
// entry is taken before a question, and one naming the file of an earlier
// one waits until that one is taken; so the console, questions, files and
// status are those of one thread (VRX_THREADS=1: no workers, each run of
// entries goes on the calling thread as it is handed over).
//
// Memory: the entries under way hold at most engine::kExtractBudget bytes of
// stored and raw bytes, beyond the run taken next; an entry above
// stream_above is decoded one piece at a time into its file.
#include <array>
#include <string>
#include <utility>

#include "engine/codec_errors.h"
#include "engine/decode_pipeline.h"
#include "engine/entry_reader.h"
#include "engine/exact_io.h"
#include "format/format.h"
#include "vrx/extract_ledger.h"
#include "vrx/extract_plan.h"
#include "vrx/extract_schedule.h"
#include "vrx/tool.h"

namespace vrx {

namespace {

// The parts of one listing or extraction.
class Extraction {
  public:
    explicit Extraction(const ExtractRun& run)
        : options_(run.options),
          ledger_(run.console, run.options.run, run.tally),
          plan_(run.options.run, run.console, ledger_.text(), run.overwrite, tree_) {}

    // The console goes out whole, whatever stops the run.
    int32_t run_pair(platform::File& pack_file, platform::File& index_file,
                     const std::string& pack_absolute) {
        try {
            const int32_t count = pair(pack_file, index_file, pack_absolute);
            ledger_.text().flush();
            return count;
        } catch (...) {
            ledger_.text().flush();
            throw;
        }
    }

    int32_t run_lone(platform::File& input) {
        try {
            lone(input);
            ledger_.text().flush();
            return 1;
        } catch (...) {
            ledger_.text().flush();
            throw;
        }
    }

  private:
    // A write entry whose place is decided, or any other entry that decodes,
    // goes to the schedule.
    void hand_over(ExtractSchedule& schedule, ExtractItem&& item) {
        if (item.gate == Gate::write && !plan_.place(item, [&] { schedule.settle(); })) return;
        schedule.add(std::move(item));
    }

    void lone(platform::File& input) {
        const int64_t file_size = input.size();
        if (file_size < 0) core::fatal_error(input.path());
        ExtractItem item;
        item.entry.name = "unpacked.dat";
        item.entry.body.stored_size = static_cast<uint32_t>(file_size);
        item.gate = plan_.gate(item.entry);
        // -v reads the input for its line.
        const bool columns = options_.run.verbose && gate_lists(item.gate);
        if (!columns) ledger_.list(item.entry, item.gate);
        if (!gate_decodes(item.gate) && !columns) return;
        // What refuses the input without decoding it comes before the file
        // is looked at.
        if (static_cast<uint64_t>(file_size) >= format::kSizeLimit)
            core::fail("\nError: the input file is too big (" + std::to_string(file_size) +
                       " bytes)\n");
        const engine::FilePack pack = engine::open_pack(input);
        engine::EntryWork entry_work(pack, static_cast<uint64_t>(file_size), {},
                                     options_.stream_above);
        // A large input is read piece by piece in its job, never held whole.
        if (!columns && static_cast<uint64_t>(file_size) > options_.stream_above) {
            core::Buffer head;
            engine::LoneStream pieces(pack, static_cast<uint64_t>(file_size), head, head);
            item.lone_view = engine::view_of_head(pieces.head(), static_cast<uint64_t>(file_size));
        }
        if (item.lone_view) {
            if (item.lone_view->kind == format::ContainerView::Kind::invalid)
                engine::decoded_or_stop({codec::Outcome::Kind::not_a_container, 0, {}});
            run_schedule(0, entry_work, ledger_, tree_,
                         [&](ExtractSchedule& schedule) { hand_over(schedule, std::move(item)); });
            return;
        }
        core::Buffer bytes;
        const engine::StoredBytes stored =
            engine::StoredBytes::of(gather_lone(pack, static_cast<uint64_t>(file_size), bytes));
        if (columns) {
            ledger_.say_table_head();
            ledger_.list(item.entry, item.gate, &stored);
            ledger_.say_totals();
        }
        if (!gate_decodes(item.gate)) return;
        if (stored.view.kind == format::ContainerView::Kind::invalid)
            engine::decoded_or_stop({codec::Outcome::Kind::not_a_container, 0, {}});
        item.gathered = &stored;
        run_schedule(0, entry_work, ledger_, tree_,
                     [&](ExtractSchedule& schedule) { hand_over(schedule, std::move(item)); });
    }

    int32_t pair(platform::File& pack_file, platform::File& index_file,
                 const std::string& pack_absolute) {
        engine::FileSequence index_source(index_file);
        engine::IndexReader index(index_source);
        const format::IndexHeader header = index.read_header();
        ledger_.say_header(pack_file, index_file, header, pack_absolute);
        ledger_.text().progress("- chunk size: 0x%08x\n", header.chunk_size);
        ledger_.say_table_head();

        const engine::FilePack pack = engine::open_pack(pack_file);
        const int64_t pack_size = pack.file().size();
        if (pack_size < 0) core::fatal_error(pack_file.path());
        const unsigned threads = options_.threads;
        // A listing decodes nothing: no workers for it.
        const unsigned workers = threads > 1 && !options_.run.list_only ? threads : 0;
        engine::EntryWork entry_work(pack, static_cast<uint64_t>(pack_size), header,
                                     options_.stream_above);
        run_schedule(workers, entry_work, ledger_, tree_, [&](ExtractSchedule& schedule) {
            for (uint64_t e = 0; e < header.file_count; ++e) {
                ExtractItem item;
                item.entry = index.read_entry(header);
                item.gate = plan_.gate(item.entry);
                if (options_.run.verbose && gate_lists(item.gate)) {
                    // Gathered here for its columns, and again by the dry run.
                    const engine::StoredBytes stored = engine::StoredBytes::of(engine::gather_entry(
                        pack, static_cast<uint64_t>(pack_size), header, item.entry,
                        columns_tools_.run, columns_tools_.stored));
                    ledger_.list(item.entry, item.gate, &stored);
                    columns_tools_.trim();
                } else {
                    ledger_.list(item.entry, item.gate);
                }
                if (gate_decodes(item.gate)) hand_over(schedule, std::move(item));
                if (ledger_.text().full()) schedule.flush_safe();
            }
        });
        if (options_.run.verbose) ledger_.say_totals();
        return static_cast<int32_t>(header.file_count);
    }

    const ExtractOptions& options_;
    ExtractLedger ledger_;
    platform::OutputTree tree_;
    ExtractPlan plan_;
    // -v: the buffers its entries are gathered into.
    engine::EntryTools columns_tools_;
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

int32_t extract_pair(const ExtractRun& run, platform::File& pack, platform::File& index,
                     const std::string& pack_absolute) {
    probe(pack);
    return Extraction(run).run_pair(pack, index, pack_absolute);
}

int32_t extract_lone(const ExtractRun& run, platform::File& input) {
    if (!format::has_magic(probe(input)))
        core::fail("\nError: the input file is neither a ZDX/VRX pair nor a DAT container\n");
    return Extraction(run).run_lone(input);
}

}  // namespace vrx
