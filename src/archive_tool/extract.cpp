#include <array>
#include <span>

#include "archive_tool/codec_errors.h"
#include "archive_tool/exact_io.h"
#include "archive_tool/tool.h"
#include "format/format.h"

namespace vrx {

namespace {

// What open_output decided for one stored file.
struct OutputTarget {
    enum class Kind { skip, dry_run, file };
    Kind kind = Kind::skip;
    platform::OutputFile file;
};

// Creates the output file of a stored name below the output folder, never
// through a link: a link as a folder on the way skips the entry; a link or
// file at the name itself is replaced, after the question.
OutputTarget create_output(ToolContext& ctx, platform::OutputTree& tree, const std::string& name) {
    const std::string path = platform::to_disk_path(name);
    platform::OutputTree::Created made = tree.create(path);
    switch (made.outcome) {
        case platform::OutputTree::Outcome::created:
            return {OutputTarget::Kind::file, std::move(made.file)};
        case platform::OutputTree::Outcome::link_on_path:
            ctx.console.say("\nAlert: can't extract %s through the link %s, skipped\n",
                            name.c_str(), made.link.c_str());
            return {};
        case platform::OutputTree::Outcome::failed:
            core::fatal_error(path);
        case platform::OutputTree::Outcome::exists:
            break;
    }
    // A folder there can't be replaced: no question, the creation fails.
    if (!made.folder && !ask_overwrite(ctx.console, ctx.overwrite_all, path)) return {};
    auto file = tree.replace(path);
    if (!file) core::fatal_error(path);
    return {OutputTarget::Kind::file, std::move(*file)};
}

// The name a disabled entry is listed under.
constexpr const char* kDisabledName = "(disabled)";

// An entry that vrxpatch disabled (disabled, listed under kDisabledName) is
// never matched by a filter and never written; a dry run decodes it.
OutputTarget open_output(ToolContext& ctx, platform::OutputTree& tree, const std::string& name,
                         uint32_t offset, uint32_t size, bool disabled = false) {
    const RunOptions& opt = ctx.options;
    if (opt.filter && (disabled || !wildcard_match(name.c_str(), opt.filter->c_str()))) return {};
    ctx.console.say("  %08x %-10u %s\n", offset, size, name.c_str());
    if (opt.list_only) return {};
    if (opt.dry_run) return {OutputTarget::Kind::dry_run, {}};
    if (disabled) return {};
    switch (format::name_fault(name)) {
        case format::NameFault::outside:
            ctx.console.say("\nAlert: the file name %s points outside the output folder, skipped\n",
                            name.c_str());
            return {};
        case format::NameFault::not_a_file:
            ctx.console.say("\nAlert: the name \"%s\" can't be a file name, skipped\n",
                            name.c_str());
            return {};
        case format::NameFault::none:
            break;
    }
    if (platform::name_reserved_by_system(name)) {
        ctx.console.say(
            "\nAlert: the file name %s holds a ':', which the system takes for a drive or a "
            "stream, skipped\n",
            name.c_str());
        return {};
    }
    return create_output(ctx, tree, name);
}

// Decodes the container bytes and writes the raw bytes unless dry run.
void finish_output(ToolContext& ctx, OutputTarget& target, std::span<const uint8_t> stored) {
    const auto raw = decoded_or_stop(ctx.codec.decode_container(stored, ctx.raw_buffer));
    if (target.kind != OutputTarget::Kind::file) return;
    write_exact(target.file, raw.data(), raw.size());
    if (!target.file.close()) core::fatal_error(target.file.path());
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
    if (chunk_size + stored_size >= format::kSizeLimit)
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
        if (!format::chunk_reachable(k, chunk_size))
            core::fail("\nError: the chunk " + std::to_string(k) + " of " + name +
                       " would begin beyond 4 GiB in the pack\n");
        if (position != static_cast<int64_t>(at)) {
            if (!pack.seek(static_cast<int64_t>(at), platform::Whence::begin))
                core::fatal_error(pack.path());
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

int32_t extract_lone_container(ToolContext& ctx, platform::File& input) {
    const int64_t file_size = input.size();
    if (file_size < 0) core::fatal_error(input.path());
    const uint32_t size = static_cast<uint32_t>(file_size);
    platform::OutputTree tree;
    OutputTarget target = open_output(ctx, tree, "unpacked.dat", 0, size);
    if (target.kind == OutputTarget::Kind::skip) return 1;
    if (static_cast<uint64_t>(file_size) >= format::kSizeLimit)
        core::fail("\nError: the input file is too big (" + std::to_string(file_size) +
                   " bytes)\n");
    core::grow_buffer(ctx.stored_buffer, size);
    read_exact(input, ctx.stored_buffer.data(), size);
    finish_output(ctx, target, {ctx.stored_buffer.data(), size});
    return 1;
}

int32_t extract_pair_entries(ToolContext& ctx, platform::File& pack, platform::File& index) {
    uint8_t raw_header[format::IndexHeader::kSize];
    read_exact(index, raw_header, sizeof raw_header);
    const format::IndexHeader header = format::IndexHeader::parse(raw_header);
    if (header.version != format::kIndexVersion)
        ctx.console.say("\nAlert: the ZDX archive has an unknown version (%d)\n",
                        static_cast<int32_t>(header.version));
    ctx.console.say("- chunk size: 0x%08x\n", header.chunk_size);
    ctx.console.say("\n  offset   filesize   filename\n==============================\n");

    const int64_t pack_size = pack.size();
    if (pack_size < 0) core::fatal_error(pack.path());
    platform::OutputTree tree;
    format::NameUnmasker unmasker;
    for (uint32_t e = 0; e < header.file_count; ++e) {
        unmasker.reset();
        for (;;) {
            const auto step = unmasker.feed(static_cast<uint16_t>(read_le(index, 2)));
            if (step == format::NameUnmasker::Step::done) break;
            if (step == format::NameUnmasker::Step::too_long)
                core::fail("\nError: the input filename is longer than how much supported\n");
        }
        // vrxpatch leaves a disabled name as bytes from 30 to 89, which say
        // nothing: it is neither matched nor written, and may be too long
        // for a name.
        const bool disabled = unmasker.looks_disabled();
        std::optional<std::string> name =
            disabled ? std::string(kDisabledName) : format::name_to_utf8(unmasker.units());
        if (!name) core::fail("\nError: the input filename is longer than 255 bytes in UTF-8\n");
        uint8_t raw_body[format::EntryBody::kSize];
        read_exact(index, raw_body, sizeof raw_body);
        const format::EntryBody body = format::EntryBody::parse(raw_body);

        const uint32_t offset = static_cast<uint32_t>(
            static_cast<uint64_t>(body.first_chunk) *
            (static_cast<uint64_t>(header.chunk_size) + format::kChunkLinkSize));
        OutputTarget target = open_output(ctx, tree, *name, offset, body.stored_size, disabled);
        if (target.kind == OutputTarget::Kind::skip) continue;
        finish_output(ctx, target, gather_entry(ctx, pack, pack_size, header, body, *name));
    }
    return static_cast<int32_t>(header.file_count);
}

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
    return extract_pair_entries(ctx, pack, index);
}

int32_t extract_lone(ToolContext& ctx, platform::File& input) {
    if (!format::has_magic(probe(input)))
        core::fail("\nError: the input file is neither a ZDX/VRX pair nor a DAT container\n");
    return extract_lone_container(ctx, input);
}

}  // namespace vrx
