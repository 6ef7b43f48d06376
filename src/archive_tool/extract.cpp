// Listing and extraction: the driver over the per-entry work of
// entry_work.h, with the console and the files it writes.
#include <array>
#include <optional>
#include <span>

#include "archive_tool/entry_work.h"
#include "archive_tool/exact_io.h"
#include "archive_tool/tool.h"
#include "format/format.h"

namespace vrx {

namespace {

// Adapts an open index file to the reader.
class FileSequence : public SequentialSource {
  public:
    explicit FileSequence(platform::File& file) : file_(file) {}
    size_t read(void* data, size_t count) override { return file_.read(data, count); }

  private:
    platform::File& file_;
};

// The pack or lone input, read at offsets.
class FilePack : public PackSource {
  public:
    explicit FilePack(platform::ReadAtFile file) : file_(std::move(file)) {}
    size_t read_at(uint64_t offset, uint8_t* data, size_t count) const override {
        return file_.read_at(offset, data, count);
    }
    const platform::ReadAtFile& file() const { return file_; }

  private:
    platform::ReadAtFile file_;
};

FilePack open_pack(const platform::File& opened) {
    auto file = platform::ReadAtFile::of(opened);
    if (!file) core::fatal_error(opened.path());
    return FilePack(std::move(*file));
}

// What one entry needs to be gathered and decoded.
struct EntryTools {
    EntryDecoder decoder;
    std::vector<uint8_t> run;
    core::Buffer stored;
};

// The driver of one run: the console, the output tree, the order of things.
class Extraction {
  public:
    explicit Extraction(ToolContext& ctx) : ctx_(ctx) {}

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
        std::optional<platform::OutputFile> file;
        if (gate == Gate::write) {
            file = create(entry.name);
            if (!file) return 1;
        }
        if (static_cast<uint64_t>(file_size) >= format::kSizeLimit)
            core::fail("\nError: the input file is too big (" + std::to_string(file_size) +
                       " bytes)\n");
        const FilePack pack = open_pack(input);
        write_out(file, tools_.decoder.decode_or_stop(gather_lone(pack, size, tools_.stored)));
        return 1;
    }

    int32_t pair(platform::File& pack_file, platform::File& index_file) {
        FileSequence index_source(index_file);
        IndexReader index(index_source);
        const format::IndexHeader header = index.read_header();
        if (header.version != format::kIndexVersion)
            ctx_.console.say("\nAlert: the ZDX archive has an unknown version (%d)\n",
                             static_cast<int32_t>(header.version));
        ctx_.console.say("- chunk size: 0x%08x\n", header.chunk_size);
        ctx_.console.say("\n  offset   filesize   filename\n==============================\n");

        const FilePack pack = open_pack(pack_file);
        const int64_t pack_size = pack.file().size();
        if (pack_size < 0) core::fatal_error(pack_file.path());
        for (uint32_t e = 0; e < header.file_count; ++e) {
            const StoredEntry entry = index.read_entry(header);
            const Gate gate = decide(ctx_.options, entry);
            list(entry, gate);
            if (!gate_decodes(gate)) continue;
            std::optional<platform::OutputFile> file;
            if (gate == Gate::write) {
                file = create(entry.name);
                if (!file) continue;
            }
            // The file is made: should the decoding fail, it stays empty.
            const std::span<const uint8_t> stored = gather_entry(
                pack, static_cast<uint64_t>(pack_size), header, entry, tools_.run, tools_.stored);
            write_out(file, tools_.decoder.decode_or_stop(stored));
        }
        return static_cast<int32_t>(header.file_count);
    }

  private:
    // The lines of an entry that the gate lets through.
    void list(const StoredEntry& entry, Gate gate) {
        if (!gate_lists(gate)) return;
        ctx_.console.say("  %08x %-10u %s\n", entry.offset, entry.body.stored_size,
                         entry.name.c_str());
        if (const char* alert = gate_alert(gate)) ctx_.console.say(alert, entry.name.c_str());
    }

    // Creates the file of a stored name below the output folder, never
    // through a link; nullopt when the entry is skipped (a link on the way,
    // or the question answered no). A link or file at the name itself is
    // replaced, after the question.
    std::optional<platform::OutputFile> create(const std::string& name) {
        const std::string path = platform::to_disk_path(name);
        platform::OutputTree::Created made = tree_.create(path);
        switch (made.outcome) {
            case platform::OutputTree::Outcome::created:
                return std::move(made.file);
            case platform::OutputTree::Outcome::link_on_path:
                ctx_.console.say("\nAlert: can't extract %s through the link %s, skipped\n",
                                 name.c_str(), made.link.c_str());
                return std::nullopt;
            case platform::OutputTree::Outcome::failed:
                core::fatal_error(path);
            case platform::OutputTree::Outcome::exists:
                break;
        }
        // A folder there can't be replaced: no question, the creation fails.
        if (!made.folder && !ask_overwrite(ctx_.console, ctx_.overwrite_all, path))
            return std::nullopt;
        auto file = tree_.replace(path);
        if (!file) core::fatal_error(path);
        return file;
    }

    // Writes the raw bytes unless dry run.
    static void write_out(std::optional<platform::OutputFile>& file, std::span<const uint8_t> raw) {
        if (!file) return;
        write_exact(*file, raw.data(), raw.size());
        if (!file->close()) core::fatal_error(file->path());
    }

    ToolContext& ctx_;
    platform::OutputTree tree_;
    EntryTools tools_;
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
    return Extraction(ctx).pair(pack, index);
}

int32_t extract_lone(ToolContext& ctx, platform::File& input) {
    if (!format::has_magic(probe(input)))
        core::fail("\nError: the input file is neither a ZDX/VRX pair nor a DAT container\n");
    return Extraction(ctx).lone(input);
}

}  // namespace vrx
