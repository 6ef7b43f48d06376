#include <algorithm>
#include <span>

#include "archive_tool/tool.h"
#include "format/format.h"

namespace vrx {

namespace {

// What open_output decided for one stored file.
struct OutputTarget {
    enum class Kind { skip, dry_run, file };
    Kind kind = Kind::skip;
    platform::File file;
};

// The stored name as a path on disk: on POSIX every backslash separates
// folders.
std::string disk_path(const std::string& stored) {
    std::string path = stored;
    if constexpr (!platform::kWindows) std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// writable is false for a name too long to be written: it is only listed.
OutputTarget open_output(ToolContext& ctx, const std::string& name, uint32_t offset, uint32_t size,
                         bool writable = true) {
    const RunOptions& opt = ctx.options;
    if (opt.filter && wildcard_match(name.c_str(), opt.filter->c_str()) != 0) return {};
    ctx.console.say("  %08x %-10u %s\n", offset, size, name.c_str());
    if (opt.list_only) return {};
    if (!writable) {
        ctx.console.say(
            "\nAlert: the name of this disabled entry is too long to be written, "
            "skipped\n");
        return {};
    }
    if (opt.dry_run) return {OutputTarget::Kind::dry_run, {}};
    if (format::is_unsafe_name(name)) {
        ctx.console.say("\nAlert: the file name %s points outside the output folder, skipped\n",
                        name.c_str());
        return {};
    }
    std::string path = disk_path(name);
    if (confirm_overwrite(ctx.console, ctx.overwrite_all, &path) != 0) return {};
    make_parent_dirs(path);
    auto file = platform::File::open(path, platform::File::Mode::create);
    if (!file) fatal_error();
    return {OutputTarget::Kind::file, std::move(*file)};
}

// Decodes the container bytes and writes the raw bytes unless dry run.
void finish_output(ToolContext& ctx, OutputTarget& target, std::span<const uint8_t> stored) {
    const int64_t raw = ctx.codec.decode_container(stored, ctx.raw_buffer);
    if (raw < 0) core::fail("\nError: invalid compression\n");
    if (target.kind != OutputTarget::Kind::file) return;
    write_exact(target.file, ctx.raw_buffer.data(), static_cast<size_t>(raw));
    if (!target.file.close()) fatal_error();
}

// Reads the chunk chain of one entry into stored_buffer, following the next
// links; the entry's container bytes. Touches no console and creates no file.
std::span<const uint8_t> gather_entry(ToolContext& ctx, platform::File& pack, int64_t pack_size,
                                      const format::IndexHeader& header,
                                      const format::EntryBody& body, const std::string& name) {
    const uint64_t chunk_size = header.chunk_size;
    const uint64_t stored_size = body.stored_size;
    // Without data in its chunks a chain could be walked 2^32 times for nothing.
    if (chunk_size == 0) core::fail("\nError: the ZDX archive gives a chunk size of 0\n");
    if (chunk_size + stored_size >= 0x80000000ULL)
        core::fail("\nError: the entry " + name + " is too large (chunk size " +
                   std::to_string(chunk_size) + ", stored size " + std::to_string(stored_size) +
                   ")\n");
    // Bytes that were never read from the pack must not reach the decoder.
    if (static_cast<uint64_t>(body.chunk_count) * chunk_size < stored_size)
        core::fail("\nError: the chunks of " + name + " hold fewer bytes (" +
                   std::to_string(static_cast<uint64_t>(body.chunk_count) * chunk_size) +
                   ") than its stored size (" + std::to_string(stored_size) + ")\n");
    // A chain that loops over a few records must not be read, and no buffer
    // sized, for more data than the whole pack holds.
    const uint64_t capacity =
        static_cast<uint64_t>(pack_size) / (chunk_size + format::kChunkLinkSize) * chunk_size;
    if (stored_size > capacity)
        core::fail("\nError: the entry " + name + " claims " + std::to_string(stored_size) +
                   " bytes, more than the whole pack holds (" + std::to_string(capacity) + ")\n");
    core::grow_buffer(ctx.stored_buffer, static_cast<size_t>(chunk_size + stored_size));

    const uint64_t stride = chunk_size + format::kChunkLinkSize;
    uint32_t k = body.first_chunk;
    uint64_t gathered = 0;
    int64_t position = -1;  // where the pack stands, to skip needless seeks
    for (uint32_t i = 0; i < body.chunk_count; ++i) {
        const uint64_t at = k * stride;
        if (at >= 0x100000000ULL)
            core::fail("\nError: the chunk " + std::to_string(k) + " of " + name +
                       " would begin beyond 4 GiB in the pack\n");
        if (position != static_cast<int64_t>(at)) {
            if (!pack.seek(static_cast<int64_t>(at), platform::Whence::begin)) fatal_error();
        }
        k = read_le(pack, 4);
        read_le(pack, 4);  // previous: not used
        if (gathered > stored_size)
            core::fail("\nError: the data to read (" +
                       std::to_string(static_cast<int32_t>(gathered + chunk_size)) +
                       ") is bigger than how much expected (" +
                       std::to_string(static_cast<int32_t>(stored_size)) + ")\n");
        read_exact(pack, ctx.stored_buffer.data() + gathered, static_cast<size_t>(chunk_size));
        gathered += chunk_size;
        position = static_cast<int64_t>(at + stride);
    }
    return {ctx.stored_buffer.data(), static_cast<size_t>(stored_size)};
}

int32_t extract_lone(ToolContext& ctx, platform::File& input) {
    const int64_t file_size = input.size();
    if (file_size < 0) fatal_error();
    const uint32_t size = static_cast<uint32_t>(file_size);
    OutputTarget target = open_output(ctx, "unpacked.dat", 0, size);
    if (target.kind == OutputTarget::Kind::skip) return 1;
    if (static_cast<uint64_t>(file_size) > core::Buffer::kLimit)
        core::fail("\nError: the input file is too big (" + std::to_string(file_size) +
                   " bytes)\n");
    core::grow_buffer(ctx.stored_buffer, size);
    read_exact(input, ctx.stored_buffer.data(), size);
    finish_output(ctx, target, {ctx.stored_buffer.data(), size});
    return 1;
}

int32_t extract_pair(ToolContext& ctx, platform::File& pack, platform::File& index) {
    uint8_t raw_header[format::IndexHeader::kSize];
    read_exact(index, raw_header, sizeof raw_header);
    const format::IndexHeader header = format::IndexHeader::parse(raw_header);
    if (header.version != format::kIndexVersion)
        ctx.console.say("\nAlert: the ZDX archive has an unknown version (%d)\n",
                        static_cast<int32_t>(header.version));
    ctx.console.say("- chunk size: 0x%08x\n", header.chunk_size);
    ctx.console.say("\n  offset   filesize   filename\n==============================\n");

    const int64_t pack_size = pack.size();
    if (pack_size < 0) fatal_error();
    format::NameUnmasker unmasker;
    for (uint32_t e = 0; e < header.file_count; ++e) {
        unmasker.reset();
        for (;;) {
            const auto step = unmasker.feed(static_cast<uint16_t>(read_le(index, 2)));
            if (step == format::NameUnmasker::Step::done) break;
            if (step == format::NameUnmasker::Step::too_long)
                core::fail("\nError: the input filename is longer than how much supported\n");
        }
        std::optional<std::string> name = format::name_to_utf8(unmasker.units());
        // vrxpatch leaves 3 bytes of UTF-8 per unit in the name of an entry it
        // disabled: such a name is listed and passed over, not taken for damage.
        const bool writable = name.has_value();
        if (!writable) {
            if (!unmasker.looks_disabled())
                core::fail("\nError: the input filename is longer than 255 bytes in UTF-8\n");
            name = platform::utf16_to_utf8(unmasker.units());
        }
        uint8_t raw_body[format::EntryBody::kSize];
        read_exact(index, raw_body, sizeof raw_body);
        const format::EntryBody body = format::EntryBody::parse(raw_body);

        const uint32_t offset =
            static_cast<uint32_t>(static_cast<uint64_t>(body.first_chunk) *
                                  (static_cast<uint64_t>(header.chunk_size) + 8));
        OutputTarget target = open_output(ctx, *name, offset, body.stored_size, writable);
        if (target.kind == OutputTarget::Kind::skip) continue;
        finish_output(ctx, target, gather_entry(ctx, pack, pack_size, header, body, *name));
    }
    return static_cast<int32_t>(header.file_count);
}

}  // namespace

int32_t extract_archive(ToolContext& ctx, platform::File& first, platform::File* index) {
    uint8_t probe[format::kMagicSize];
    read_exact(first, probe, sizeof probe);
    if (!first.seek(-static_cast<int64_t>(sizeof probe), platform::Whence::current)) fatal_error();
    if (index) return extract_pair(ctx, first, *index);
    if (!format::has_magic(probe))
        core::fail("\nError: the input file is neither a ZDX/VRX pair nor a DAT container\n");
    return extract_lone(ctx, first);
}

}  // namespace vrx
