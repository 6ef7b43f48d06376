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
    // parent's entries. A folder that cannot be listed adds nothing.
    void scan_folder(const std::string& disk, const std::string& stored) {
        const auto entries = platform::list_dir(disk);
        if (!entries) return;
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

    ToolContext& ctx_;
    std::vector<CollectedFile>& files_;
};

// Lays a container into chunk records from first_chunk on; the records.
uint32_t store_records(platform::File& pack, std::span<const uint8_t> container,
                       const std::string& path, uint32_t first_chunk) {
    const uint32_t count = format::chunk_count_for(static_cast<uint32_t>(container.size()));
    // A pack that grew past 4 GiB would hold chunks that no reader reaches.
    if (!format::chunk_reachable(uint64_t{first_chunk} + count - 1))
        core::fail("\nError: the pack can't hold " + path +
                   ": its chunks would lie beyond 4 GiB, where readers can't reach them\n");
    uint8_t record[format::kChunkRecord];
    for (uint32_t j = 0; j < count; ++j) {
        format::write_record(record, container, first_chunk, j);
        write_exact(pack, record, sizeof record);
    }
    return count;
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
    const auto header_bytes = header.bytes();
    write_exact(index, header_bytes.data(), header_bytes.size());

    EncodePipeline pipeline(files, files.size() > 1 ? ctx.encode_threads : 0);
    uint32_t next_chunk = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& path = files[i].disk_path;
        ctx.console.say("- import %s\n", path.c_str());
        const auto ready = pipeline.take(i);
        const auto container = ready ? *ready : encode_file(ctx.encoder, path);
        format::EntryBody body;
        body.first_chunk = next_chunk;
        body.stored_size = static_cast<uint32_t>(container.size());
        body.chunk_count = store_records(pack, container, path, next_chunk);
        pipeline.release(i);
        body.file_times = {build_time, build_time, build_time};
        write_exact(index, names[i].data(), names[i].size());
        const auto body_bytes = body.bytes();
        write_exact(index, body_bytes.data(), body_bytes.size());
        next_chunk += body.chunk_count;
    }
    write_fill(index, format::kReserveByte, format::kReserveTail);

    header.chunk_total = next_chunk;
    if (!index.sync()) core::fatal_error(index.path());
    if (!index.seek(0, platform::Whence::begin)) core::fatal_error(index.path());
    const auto final_bytes = header.bytes();
    write_exact(index, final_bytes.data(), final_bytes.size());
    return n;
}

int32_t build_lone(ToolContext& ctx, platform::File& out, const std::string& input) {
    ctx.console.say("- import %s\n", input.c_str());
    const auto container = encode_file(ctx.encoder, input);
    write_exact(out, container.data(), container.size());
    return 1;
}

void ToolContext::add_output(const std::string& path, const std::string& temp_path) {
    outputs.push_back({platform::base_name(path), platform::identity_of(path),
                       platform::base_name(temp_path), platform::identity_of(temp_path)});
}

}  // namespace vrx
