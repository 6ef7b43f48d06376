// Listing and extraction: the driver over the decode pipeline. It takes the
// entries strictly in index order and does all that the user sees or answers
// (lines, alerts, the overwrite question, the file's creation, the errors), so
// that the console, the exit status and the files are those of a sequential
// run whatever the thread count. The console is written in large blocks,
// each after the writes handed out before it: a failed write still ends the
// console at its entry.
#include <array>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <span>

#include "core/pair_leftovers.h"
#include "engine/codec_errors.h"
#include "engine/decode_pipeline.h"
#include "engine/entry_reader.h"
#include "engine/exact_io.h"
#include "format/format.h"
#include "vrx/gate.h"
#include "vrx/tool.h"

namespace vrx {

namespace {

// One entry as the driver sees it.
struct ExtractJob : EntryJob {
    Gate gate = Gate::filtered;
    std::exception_ptr index_error;  // the index could not be read here
    uint64_t mark = 0;               // console bytes said once the entry was done
};

// The driver of one run: the console, the output tree, the order of things.
class Extraction {
  public:
    explicit Extraction(ToolContext& ctx) : ctx_(ctx), console_(ctx.console) {}

    // Creates the file of a stored name; nullopt when the entry is skipped
    // (a link on the way, or the question answered no).
    std::optional<platform::OutputFile> create(const std::string& name, DecodePipeline* pipeline) {
        const std::string path = platform::to_disk_path(name);
        platform::OutputTree::Created made = tree_.create(path);
        switch (made.outcome) {
            case platform::OutputTree::Outcome::created:
                return std::move(made.file);
            case platform::OutputTree::Outcome::link_on_path:
                console_.say("\nAlert: can't extract %s through the link %s, skipped\n",
                             name.c_str(), made.link.c_str());
                return std::nullopt;
            case platform::OutputTree::Outcome::failed:
                core::fatal_error(path);
            case platform::OutputTree::Outcome::exists:
                break;
        }
        // A folder there can't be replaced: no question, the creation fails.
        if (!made.folder && !ctx_.state.overwrite_all) {
            // The question follows everything before it on the console.
            settle(pipeline);
            if (!ask_overwrite(ctx_.console, ctx_.state.overwrite_all, path)) return std::nullopt;
        }
        auto file = tree_.replace(path);
        if (!file) core::fatal_error(path);
        return file;
    }

    // The lines of an entry that the gate lets through.
    void list(const StoredEntry& entry, Gate gate) {
        if (!gate_lists(gate)) return;
        console_.entry_line(entry.offset, entry.body.stored_size, entry.name.c_str());
        const std::string alert = gate_alert(gate, entry.name);
        if (!alert.empty()) console_.say("%s", alert.c_str());
    }

    int32_t run_pair(platform::File& pack_file, platform::File& index_file) {
        try {
            return pair(pack_file, index_file);
        } catch (...) {
            stop(nullptr, std::current_exception());
        }
    }

    int32_t run_lone(platform::File& input) {
        try {
            const int32_t count = lone(input);
            console_.flush();
            return count;
        } catch (...) {
            stop(nullptr, std::current_exception());
        }
    }

  private:
    // Waits for every write handed out; a failed one ends the run at its
    // place. Then the console text goes out.
    void settle(DecodePipeline* pipeline) {
        if (pipeline && !writing_.empty()) {
            for (const auto& job : writing_) {
                if (pipeline->wait_written(*job)) continue;
                console_.cut_to(job->mark);
                console_.flush();
                std::rethrow_exception(job->error);
            }
            writing_.clear();
        }
        console_.flush();
    }

    [[noreturn]] void stop(DecodePipeline* pipeline, const std::exception_ptr& error) {
        settle(pipeline);
        std::rethrow_exception(error);
    }

    int32_t lone(platform::File& input) {
        const int64_t file_size = input.size();
        if (file_size < 0) core::fatal_error(input.path());
        const auto size = static_cast<uint32_t>(file_size);
        StoredEntry entry;
        entry.name = "unpacked.dat";
        entry.body.stored_size = size;
        const Gate gate = decide(ctx_.options, entry);
        list(entry, gate);
        if (!gate_decodes(gate)) return 1;
        // What refuses the input without decoding it comes before the file
        // is made or replaced.
        if (static_cast<uint64_t>(file_size) >= format::kSizeLimit)
            core::fail("\nError: the input file is too big (" + std::to_string(file_size) +
                       " bytes)\n");
        const FilePack pack = open_pack(input);
        EntryTools tools;
        const StoredBytes stored = StoredBytes::of(gather_lone(pack, size, tools.stored));
        if (stored.view.kind == format::ContainerView::Kind::invalid)
            decoded_or_stop({codec::Outcome::Kind::not_a_container, 0, {}});
        std::optional<platform::OutputFile> file;
        if (gate == Gate::write) {
            file = create(entry.name, nullptr);
            if (!file) return 1;
        }
        if (EntryDecoder::streams(stored, ctx_.options.stream_above)) {
            stream_or_stop(tools.decoder, stored, file ? &*file : nullptr);
        } else {
            const auto raw = tools.decoder.decode_or_stop(stored);
            if (file) {
                write_exact(*file, raw.data(), raw.size());
                if (!file->close()) core::fatal_error(file->path());
            }
        }
        report(tools.decoder.mismatch(), entry.name, nullptr);
        return 1;
    }

    int32_t pair(platform::File& pack_file, platform::File& index_file) {
        FileSequence index_source(index_file);
        IndexReader index(index_source);
        const format::IndexHeader header = index.read_header();
        if (header.version != format::kIndexVersion)
            console_.say("\nAlert: the ZDX archive has an unknown version (%d)\n",
                         static_cast<int32_t>(header.version));
        alert_length(pack_file, index_file, header);
        console_.say("- chunk size: 0x%08x\n", header.chunk_size);
        console_.say("\n  offset   filesize   filename\n==============================\n");

        const FilePack pack = open_pack(pack_file);
        const int64_t pack_size = pack.file().size();
        if (pack_size < 0) core::fatal_error(pack_file.path());
        const unsigned threads = ctx_.options.extract_threads;
        // A listing decodes nothing: no workers for it.
        const unsigned workers = threads > 1 && !ctx_.options.list_only ? threads : 0;
        DecodePipeline pipeline(pack, static_cast<uint64_t>(pack_size), header, workers,
                                ctx_.options.stream_above);
        try {
            entries(pipeline, index, header, workers);
        } catch (...) {
            // The workers' writes are waited for while the pipeline stands.
            stop(&pipeline, std::current_exception());
        }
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

    void entries(DecodePipeline& pipeline, IndexReader& index, const format::IndexHeader& header,
                 unsigned workers) {
        const size_t window = pipeline.threaded() ? 4 * size_t{workers} + 16 : 1;

        std::deque<std::shared_ptr<ExtractJob>> ahead;
        uint64_t read = 0;
        bool index_failed = false;
        for (uint64_t e = 0; e < header.file_count; ++e) {
            // Read ahead of the entry at hand, so that workers have work.
            while (!index_failed && read < header.file_count && ahead.size() < window) {
                auto job = std::make_shared<ExtractJob>();
                job->number = read++;
                try {
                    job->entry = index.read_entry(header);
                    job->gate = decide(ctx_.options, job->entry);
                    job->dry_run = job->gate == Gate::dry_run;
                    if (gate_decodes(job->gate)) pipeline.submit(job);
                } catch (...) {
                    job->index_error = std::current_exception();
                    index_failed = true;
                }
                ahead.push_back(std::move(job));
            }
            std::shared_ptr<ExtractJob> job = std::move(ahead.front());
            ahead.pop_front();
            pipeline.set_front(job->number);
            if (job->index_error) std::rethrow_exception(job->index_error);
            const bool writing = handle(pipeline, *job);
            job->mark = console_.said();
            if (writing && pipeline.threaded()) writing_.push_back(std::move(job));
            // Done writes are forgotten; a failed one ends the run at once.
            while (!writing_.empty() && pipeline.written(*writing_.front())) writing_.pop_front();
            if (console_.full() || pipeline.write_failed()) settle(&pipeline);
        }
        settle(&pipeline);
    }

    // Takes one entry through; true when its file was handed out to be written.
    bool handle(DecodePipeline& pipeline, ExtractJob& job) {
        list(job.entry, job.gate);
        if (!gate_decodes(job.gate)) return false;
        if (job.gate == Gate::dry_run) {
            pipeline.decoded(job);
            report(job.mismatch, job.entry.name, &pipeline);
            return false;
        }
        std::optional<platform::OutputFile> file = create(job.entry.name, &pipeline);
        if (!file) {
            pipeline.order(job, EntryJob::Order::drop);
            return false;
        }
        // The file is made: should the decoding fail, it stays empty.
        const std::span<const uint8_t> raw = pipeline.decoded(job);
        pipeline.order(job, EntryJob::Order::write, raw, std::move(*file));
        // A streamed entry's decoding ends with its write: its error is still its own.
        if (job.streamed) pipeline.streamed(job);
        report(job.mismatch, job.entry.name, &pipeline);
        return true;
    }

    // The alert of an entry whose trailer disagrees, behind its lines.
    void report(const std::optional<TrailerMismatch>& mismatch, const std::string& name,
                DecodePipeline* pipeline) {
        if (!mismatch) return;
        settle(pipeline);
        std::fputs(mismatch->alert(name).c_str(), ctx_.console.err);
        std::fflush(ctx_.console.err);
        ++ctx_.state.damaged_entries;
    }

    ToolContext& ctx_;
    ConsoleText console_;
    platform::OutputTree tree_;
    std::deque<std::shared_ptr<ExtractJob>> writing_;  // handed to workers, not yet known written
};

// The first bytes of an archive file, read and then stepped back over.
std::array<uint8_t, format::kMagicSize> probe(platform::File& first) {
    std::array<uint8_t, format::kMagicSize> head{};
    read_exact(first, head.data(), head.size());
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
