#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/encode_pipeline.h"
#include "engine/exact_io.h"
#include "engine/pack_writer.h"
#include "engine/test_hooks.h"
#include "format/format.h"
#include "format/index_writer.h"
#include "vrx/tool.h"

namespace vrx {

namespace {

class Scanner {
  public:
    // Found files go straight to the pipeline, whose workers start on them
    // while the scan goes on; before each folder is listed, between_folders
    // runs.
    Scanner(const BuildRun& run, engine::EncodePipeline& files,
            std::function<void()> between_folders)
        : run_(run), files_(files), between_folders_(std::move(between_folders)) {}

    // Depth first: a sub-folder's files come at its place among its
    // parent's entries. A folder that cannot be listed adds nothing but an
    // alert.
    void scan_folder(const std::string& disk, const std::string& stored) {
        disk_ = disk;
        stored_ = stored;
        scan(platform::WalkFolder{}, disk, 0);
    }

  private:
    // Held open for their sub-folders down to this depth, so that a deep
    // tree takes few descriptors.
    static constexpr size_t kHeldDepth = 64;

    // Scans the folder at disk_, stored as stored_, whose name in the folder
    // parent is name; both strings are as they were when it returns.
    void scan(const platform::WalkFolder& parent, const std::string& name, size_t depth) {
        // Before the listing: what it fails with is the reason its alert gives.
        between_folders_();
        platform::WalkFolder folder;
        const auto entries =
            platform::list_dir(disk_, parent, name, depth < kHeldDepth ? &folder : nullptr);
        if (!entries) {
            // Its files would be missing from the archive without a word.
            run_.console.say("\nAlert: the folder %s can't be listed (%s), it is skipped\n",
                             stored_.empty() ? "." : stored_.c_str(),
                             platform::last_error_text().c_str());
            return;
        }
        // Each entry's paths are its folder's with its name added, in the
        // same two strings.
        const size_t disk_end = disk_.size();
        const size_t stored_end = stored_.size();
        disk_ += platform::kPathSep;
        if (stored_end != 0) stored_ += '\\';
        const size_t name_at = stored_.size();
        for (const platform::DirEntry& entry : *entries) {
            disk_.resize(disk_end + 1);
            disk_ += entry.name;
            stored_.resize(name_at);
            stored_ += entry.name;
            take(entry, name_at, folder, depth);
        }
        disk_.resize(disk_end);
        stored_.resize(stored_end);
    }

    // One entry of the folder scanned, held in folder at depth, the entry's
    // paths in disk_ and stored_, its name at name_at in stored_.
    void take(const platform::DirEntry& entry, size_t name_at, const platform::WalkFolder& folder,
              size_t depth) {
        switch (entry.kind) {
            case platform::EntryKind::folder:
                scan(folder, entry.name, depth + 1);
                break;
            case platform::EntryKind::file:
            case platform::EntryKind::file_link:  // the file it names is collected
                if (const RebuildOutput* out = output_at(entry.name, disk_)) {
                    // One line per output, where the old one lies or, when
                    // there is none, where its temporary file does.
                    if (out->old_identity.valid && !platform::same_file_name(entry.name, out->name))
                        break;
                    const std::string shown = stored_.substr(0, name_at) + out->name;
                    run_.console.say(
                        "\nAlert: %s is the archive being written, it is not collected\n",
                        shown.c_str());
                    break;
                }
                if (is_left_temp(entry.name)) {
                    run_.console.say(
                        "\nAlert: %s is left from an interrupted rebuild, it is not "
                        "collected\n",
                        stored_.c_str());
                    break;
                }
                // Without the leading "./" of the scan path.
                files_.add({disk_.substr(2), stored_});
                break;
            case platform::EntryKind::folder_link:
                run_.console.say("\nAlert: %s is a link to a folder, it is not followed\n",
                                 stored_.c_str());
                break;
            case platform::EntryKind::other:
                run_.console.say("\nAlert: %s is not a regular file, it is skipped\n",
                                 stored_.c_str());
                break;
        }
    }

    // The output that the entry is, as its old file or its temporary one.
    const RebuildOutput* output_at(const std::string& name, const std::string& disk_path) {
        for (const RebuildOutput& out : run_.outputs) {
            const bool old_name = platform::same_file_name(name, out.name);
            if (!old_name && !platform::same_file_name(name, out.temp_name)) continue;
            const platform::FileIdentity id = platform::identity_of(disk_path);
            if (id == (old_name ? out.old_identity : out.temp_identity)) return &out;
        }
        return nullptr;
    }

    // A temporary file of an output of this name that a killed run left; no
    // live one can lie here, since the run holds the pair's lock. Removed
    // at the commit (pair::Lock), not here.
    bool is_left_temp(const std::string& name) const {
        const auto target = platform::temp_target_name(name);
        if (!target) return false;
        for (const RebuildOutput& out : run_.outputs)
            if (platform::same_file_name(*target, out.name)) return true;
        return false;
    }

    const BuildRun& run_;
    engine::EncodePipeline& files_;
    std::function<void()> between_folders_;
    std::string disk_;    // the path of the folder or entry at hand
    std::string stored_;  // its stored name, "" for the top folder
};

void say_import(ConsoleText& lines, const engine::CollectedFile& file) {
    lines.progress_line("- import ", file.disk_path);
}

// While the scan goes on, the files that workers have ready are written to
// the pack already, so the disk is busy from the start. Their lines, and an
// error met, wait until the scan's own lines and the name checks are out:
// the console is that of a run which writes only after the scan.
class EarlyWrites {
  public:
    EarlyWrites(engine::PackWriter& writer, engine::EncodePipeline& pipeline, ConsoleText& lines)
        : writer_(writer), pipeline_(pipeline), lines_(lines) {}

    void write_ready() {
        if (error_) return;
        while (writer_.next() < pipeline_.size()) {
            const auto ready = pipeline_.try_take(writer_.next());
            // Anything but plain records (a failure, a file this thread
            // streams, a pack that is full) waits for the run after the scan.
            if (!ready || !engine::reachable(writer_.chunk_total(), ready->chunk_count)) return;
            say_import(lines_, pipeline_.file(writer_.next()));
            try {
                writer_.put_ready(*ready);
            } catch (...) {
                error_ = std::current_exception();
                return;
            }
        }
    }

    // The held lines, then the held error.
    void settle() {
        lines_.flush();
        if (error_) std::rethrow_exception(error_);
    }

  private:
    engine::PackWriter& writer_;
    engine::EncodePipeline& pipeline_;
    ConsoleText& lines_;  // not flushed before settle()
    std::exception_ptr error_;
};

}  // namespace

int32_t build_pair(const BuildRun& run, platform::File& pack, platform::File& index) {
    run.console.progress("- start recursive scanning\n");
    // The files this thread streams to the pack itself: their encoder, and
    // their records on the way.
    engine::Encoder encoder;
    format::Bytes spill;
    // Freed before the run's last waits for the disk; nothing takes from it then.
    std::optional<engine::EncodePipeline> pipeline(std::in_place, run.workers,
                                                   engine::EncodePipeline::Limits{});
    engine::PackWriter writer(encoder, spill, pack, *pipeline, run.sync);
    // The import lines go out in large blocks, from the end of the scan on.
    ConsoleText lines(run.console);
    EarlyWrites early(writer, *pipeline, lines);
    Scanner(run, *pipeline, [&] { early.write_ready(); }).scan_folder(".", "");
    pipeline->close();
#ifdef VRX_TEST_SEAMS
    if (engine::test_hooks::hooks().on_scan_end)
        engine::test_hooks::hooks().on_scan_end(writer.next());
#endif
    const size_t count = pipeline->size();
    const auto n = static_cast<int32_t>(count);
    run.console.progress("- collected %d files\n", n);

    // Every name is checked before the first line of an imported file.
    // The stored names one after another, name i ending at name_ends[i].
    format::Bytes names;
    std::vector<size_t> name_ends;
    name_ends.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string& stored = pipeline->file(i).stored;
        if (const char* fault = format::stored_name_fault(stored))
            core::fail("\nError: the file name " + stored + " is " + fault + "\n");
        format::append_masked_name(stored, names);
        name_ends.push_back(names.size());
    }
    early.settle();

    const uint64_t build_time = run.build_time.value_or(platform::system_filetime());
    // The pack's chunk total goes into the header once the pack is written.
    format::IndexHeader header =
        format::IndexHeader::for_build(build_time, 0, static_cast<uint32_t>(count));
    engine::WriteBatch index_out(index, run.sync);
    format::IndexWriter index_writer(index_out, header);
    size_t indexed = 0;
    auto index_written = [&] {
        for (; indexed < writer.next(); ++indexed) {
            format::EntryBody body = writer.body(indexed);
            body.file_times = {build_time, build_time, build_time};
            const size_t start = indexed == 0 ? 0 : name_ends[indexed - 1];
            index_writer.add(format::ByteView(names).subspan(start, name_ends[indexed] - start),
                             body);
        }
    };
    // Whatever stops the run comes after the lines said.
    try {
        while (writer.next() < count) {
            say_import(lines, pipeline->file(writer.next()));
            if (lines.full()) lines.flush();
            writer.put();
            index_written();
        }
    } catch (...) {
        lines.flush();
        throw;
    }
    lines.flush();
    index_written();
    // The pack's last bytes and then the index go to the disk in the
    // background, while the list of files and the names are freed.
    writer.push();
    index_writer.end();
    index_out.flush();
    header.chunk_total = writer.chunk_total();
    if (!index.seek(0, platform::Whence::begin)) core::fatal_error(index.path());
    const auto final_bytes = header.bytes();
    engine::write_exact(index, final_bytes.data(), final_bytes.size());
    index_out.push();
    pipeline.reset();
    names = {};
    name_ends = {};
    writer.finish();
    index_out.finish();
    return n;
}

int32_t build_lone(const Console& console, platform::File& out, const std::string& input) {
    console.progress("- import %s\n", input.c_str());
    engine::ContainerFileSink sink(out);
    engine::Encoder encoder;
    engine::encode_file(encoder, input, sink);
    return 1;
}

RebuildOutput rebuild_output(const std::string& path, const std::string& temp_path) {
    return {platform::base_name(path), platform::identity_of(path), platform::base_name(temp_path),
            platform::identity_of(temp_path)};
}

}  // namespace vrx
