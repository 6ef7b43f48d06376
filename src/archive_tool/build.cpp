#include "archive_tool/encode_pipeline.h"
#include "archive_tool/exact_io.h"
#include "archive_tool/tool.h"
#include "format/format.h"

namespace vrx {

namespace {

class Scanner {
  public:
    Scanner(ToolContext& ctx, std::vector<CollectedFile>& files) : ctx_(ctx), files_(files) {}

    // Depth first: a sub-folder's files come at its place among its
    // parent's entries. A folder that cannot be listed adds nothing but an
    // alert.
    void scan_folder(const std::string& disk, const std::string& stored) {
        const auto entries = platform::list_dir(disk);
        if (!entries) {
            // Its files would be missing from the archive without a word.
            ctx_.console.say("\nAlert: the folder %s can't be listed (%s), it is skipped\n",
                             stored.empty() ? "." : stored.c_str(),
                             platform::last_error_text().c_str());
            return;
        }
        for (const platform::DirEntry& entry : *entries) {
            const std::string disk_path = disk + platform::kPathSep + entry.name;
            const std::string stored_name =
                stored.empty() ? entry.name : stored + "\\" + entry.name;
            switch (entry.kind) {
                case platform::EntryKind::folder:
                    scan_folder(disk_path, stored_name);
                    break;
                case platform::EntryKind::file:
                    if (const ToolContext::OutputFile* out = output_at(entry.name, disk_path)) {
                        // One line per output, where the old one lies or, when
                        // there is none, where its temporary file does.
                        if (out->old_identity.valid &&
                            !platform::same_file_name(entry.name, out->name))
                            break;
                        const std::string shown =
                            stored.empty() ? out->name : stored + "\\" + out->name;
                        ctx_.console.say(
                            "\nAlert: %s is the archive being written, it is not collected\n",
                            shown.c_str());
                        break;
                    }
                    if (is_left_temp(entry.name)) {
                        ctx_.console.say(
                            "\nAlert: %s is left from an interrupted rebuild, it is not "
                            "collected\n",
                            stored_name.c_str());
                        break;
                    }
                    add_file(disk_path, stored_name);
                    break;
                case platform::EntryKind::folder_link:
                    ctx_.console.say("\nAlert: %s is a link to a folder, it is not followed\n",
                                     stored_name.c_str());
                    break;
                case platform::EntryKind::other:
                    ctx_.console.say("\nAlert: %s is not a regular file, it is skipped\n",
                                     stored_name.c_str());
                    break;
            }
        }
    }

  private:
    void add_file(const std::string& disk_path, const std::string& stored) {
        // Strip the leading "./" of the scan path.
        files_.push_back({disk_path.substr(2), stored});
    }

    // The output that the entry is, as its old file or its temporary one.
    const ToolContext::OutputFile* output_at(const std::string& name,
                                             const std::string& disk_path) {
        for (const ToolContext::OutputFile& out : ctx_.outputs) {
            const bool old_name = platform::same_file_name(name, out.name);
            if (!old_name && !platform::same_file_name(name, out.temp_name)) continue;
            const platform::FileIdentity id = platform::identity_of(disk_path);
            if (id == (old_name ? out.old_identity : out.temp_identity)) return &out;
        }
        return nullptr;
    }

    // A temporary file of an output of this name that a killed run left (or
    // one that a run beside this one is writing). Never removed here.
    bool is_left_temp(const std::string& name) const {
        const auto target = platform::temp_target_name(name);
        if (!target) return false;
        for (const ToolContext::OutputFile& out : ctx_.outputs)
            if (platform::same_file_name(*target, out.name)) return true;
        return false;
    }

    ToolContext& ctx_;
    std::vector<CollectedFile>& files_;
};

// Bytes gathered into large writes.
class WriteBatch {
  public:
    explicit WriteBatch(platform::File& file) : file_(file) { bytes_.reserve(kBlock); }
    void put(std::span<const uint8_t> bytes) {
        if (bytes_.size() + bytes.size() > kBlock) flush();
        if (bytes.size() >= kBlock) return write(bytes);
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    void flush() {
        if (!bytes_.empty()) write(bytes_);
        bytes_.clear();
    }

  private:
    // The outputs are synced before they are put in place; writing them out
    // as they grow keeps that sync from waiting for the whole archive.
    void write(std::span<const uint8_t> bytes) {
        write_exact(file_, bytes.data(), bytes.size());
        since_writeback_ += bytes.size();
        if (since_writeback_ >= kWritebackEvery) {
            file_.start_writeback();
            since_writeback_ = 0;
        }
    }

    static constexpr size_t kBlock = 1 << 20;
    static constexpr size_t kWritebackEvery = 16 << 20;
    platform::File& file_;
    format::Bytes bytes_;
    size_t since_writeback_ = 0;
};

// A pack that grew past 4 GiB would hold chunks that no reader reaches.
void check_reachable(uint32_t first_chunk, uint32_t count, const std::string& path) {
    if (!format::chunk_reachable(uint64_t{first_chunk} + count - 1))
        core::fail("\nError: the pack can't hold " + path +
                   ": its chunks would lie beyond 4 GiB, where readers can't reach them\n");
}

}  // namespace

int32_t build_pair(ToolContext& ctx, platform::File& pack, platform::File& index) {
    ctx.console.say("- start recursive scanning\n");
    std::vector<CollectedFile> files;
    Scanner(ctx, files).scan_folder(".", "");
    const auto n = static_cast<int32_t>(files.size());
    ctx.console.say("- collected %d files\n", n);

    // Every name is checked before the first byte of the index is written.
    std::vector<format::Bytes> names;
    names.reserve(files.size());
    for (const CollectedFile& file : files) {
        if (const char* fault = format::stored_name_fault(file.stored))
            core::fail("\nError: the file name " + file.stored + " is " + fault + "\n");
        names.push_back(*format::mask_name_utf16(file.stored));
    }

    const uint64_t build_time = ctx.build_time.value_or(platform::system_filetime());
    format::IndexHeader header =
        format::IndexHeader::for_build(build_time, 0, static_cast<uint32_t>(files.size()));
    WriteBatch pack_out(pack);
    WriteBatch index_out(index);
    index_out.put(header.bytes());

    EncodePipeline pipeline(files, files.size() > 1 ? ctx.encode_threads : 0);
    uint32_t next_chunk = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i].disk_path;
        ctx.console.say("- import %s\n", path.c_str());
        format::EntryBody body;
        body.first_chunk = next_chunk;
        if (const auto ready = pipeline.take(i)) {
            check_reachable(next_chunk, ready->chunk_count, path);
            // Laid from chunk 0: the links take the file's place in the pack.
            uint8_t* record = ready->records->data();
            for (uint32_t j = 0; j < ready->chunk_count; ++j, record += format::kChunkRecord)
                format::ChunkLink::for_record(next_chunk + j).serialize(record);
            pack_out.put(*ready->records);
            body.stored_size = ready->stored_size;
            body.chunk_count = ready->chunk_count;
            pipeline.release(i);
        } else {
            // Streamed straight to the pack, behind what is gathered so far.
            pack_out.flush();
            RecordSink sink(ctx.spill_buffer, next_chunk, &pack);
            body.stored_size = encode_file(ctx.encoder, path, sink);
            sink.end();
            body.chunk_count = sink.records();
            check_reachable(next_chunk, body.chunk_count, path);
        }
        body.file_times = {build_time, build_time, build_time};
        index_out.put(names[i]);
        index_out.put(body.bytes());
        next_chunk += body.chunk_count;
    }
    pack_out.flush();
    index_out.put(format::Bytes(format::kReserveTail, format::kReserveByte));
    index_out.flush();

    header.chunk_total = next_chunk;
    if (!index.seek(0, platform::Whence::begin)) core::fatal_error(index.path());
    const auto final_bytes = header.bytes();
    write_exact(index, final_bytes.data(), final_bytes.size());
    return n;
}

int32_t build_lone(ToolContext& ctx, platform::File& out, const std::string& input) {
    ctx.console.say("- import %s\n", input.c_str());
    FileSink sink(out);
    encode_file(ctx.encoder, input, sink);
    return 1;
}

void ToolContext::add_output(const std::string& path, const std::string& temp_path) {
    outputs.push_back({platform::base_name(path), platform::identity_of(path),
                       platform::base_name(temp_path), platform::identity_of(temp_path)});
}

}  // namespace vrx
