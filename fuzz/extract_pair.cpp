// The whole extraction path of a pack/index pair held in memory: the index
// read entry by entry, the gate of each entry, its chunk chain gathered by
// the run reader and decoded, as extraction does it, with no file created.
// Input: one byte of options (bit 0 -l, bit 1 -0, bit 2 a filter), the
// index's length as u32, the index, then the pack.
//
// The run reader is checked against a plain chunk-by-chunk walk (one seek
// and three reads per chunk, as the chain was first read): the same bytes,
// or the same message at the same chunk. The decoder is checked against
// zlib alone (decoder_check.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "decoder_check.h"
#include "engine/entry_reader.h"
#include "format/format.h"
#include "fuzz_check.h"
#include "support/in_memory.h"
#include "vrx/gate.h"
#include "words/words.h"

namespace {

constexpr uint32_t kLargestOutput = 16u << 20;

// Reads like a file: what is there from the position on.
struct Cursor {
    std::span<const uint8_t> bytes;
    uint64_t at = 0;
    void read(uint8_t* out, size_t count) {
        const uint64_t have = at < bytes.size() ? bytes.size() - at : 0;
        if (have < count)
            core::raise({.kind = core::ErrorKind::input_incomplete, .first = count - have});
        std::memcpy(out, bytes.data() + at, count);
        at += count;
    }
};

// The chain read one chunk at a time.
std::vector<uint8_t> walk_chain(std::span<const uint8_t> pack, const format::IndexHeader& header,
                                const engine::StoredEntry& entry) {
    engine::check_entry(pack.size(), header, entry);
    const uint64_t chunk_size = header.chunk_size;
    const uint64_t stored_size = entry.body.stored_size;
    std::vector<uint8_t> gathered;
    uint32_t k = entry.body.first_chunk;
    Cursor pack_file{pack};
    for (uint32_t i = 0; i < entry.body.chunk_count; ++i) {
        if (!format::chunk_reachable(k, chunk_size))
            core::raise(
                {.kind = core::ErrorKind::chunk_unreachable, .path = entry.name, .first = k});
        pack_file.at = k * (chunk_size + format::kChunkLinkSize);
        uint8_t link[4];
        pack_file.read(link, 4);
        k = format::load_le32(link);
        pack_file.read(link, 4);
        if (gathered.size() > stored_size)
            core::raise({.kind = core::ErrorKind::chain_overrun,
                         .first = gathered.size() + chunk_size,
                         .second = stored_size});
        const size_t at = gathered.size();
        gathered.resize(at + chunk_size);
        pack_file.read(gathered.data() + at, static_cast<size_t>(chunk_size));
    }
    gathered.resize(static_cast<size_t>(stored_size));
    return gathered;
}

template <class F>
std::optional<std::string> stop_of(F&& f) {
    try {
        f();
    } catch (const core::Error& error) {
        return words::word(error).text;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    vrx::RunOptions options;
    options.list_only = data[0] & 1;
    options.dry_run = data[0] & 2;
    if (data[0] & 4) options.filter = "*a*";
    const size_t index_size = std::min<size_t>(format::load_le32(data + 1), size - 5);
    const std::span<const uint8_t> index_bytes(data + 5, index_size);
    const std::span<const uint8_t> pack(data + 5 + index_size, size - 5 - index_size);

    static engine::EntryDecoder decoder;
    static codec::Codec zlib_only;
    static core::Buffer zlib_out;
    std::vector<uint8_t> run;
    core::Buffer stored;
    test::MemorySequence index_source(index_bytes);
    engine::IndexReader index(index_source);
    const test::MemoryPack pack_source(pack);
    try {
        const format::IndexHeader header = index.read_header();
        for (uint32_t e = 0; e < header.file_count; ++e) {
            const engine::StoredEntry entry = index.read_entry(header);
            FUZZ_CHECK(!entry.disabled || entry.name == engine::kDisabledName);
            FUZZ_CHECK(entry.name.size() <= format::kMaxNameBytes);
            const vrx::Gate gate = vrx::decide(options, entry);
            if (entry.disabled) FUZZ_CHECK(gate != vrx::Gate::write);
            if (options.filter && entry.disabled) FUZZ_CHECK(gate == vrx::Gate::filtered);
            if (gate == vrx::Gate::write)
                FUZZ_CHECK(format::name_fault(entry.name) == format::NameFault::none);
            if (!vrx::gate_decodes(gate)) continue;

            std::span<const uint8_t> gathered;
            const auto run_stop = stop_of([&] {
                gathered =
                    engine::gather_entry(pack_source, pack.size(), header, entry, run, stored);
            });
            std::vector<uint8_t> walked;
            const auto walk_stop = stop_of([&] { walked = walk_chain(pack, header, entry); });
            FUZZ_CHECK(run_stop == walk_stop);
            if (run_stop) return 0;
            FUZZ_CHECK(gathered.size() == walked.size());
            FUZZ_CHECK(walked.empty() ||
                       std::memcmp(gathered.data(), walked.data(), walked.size()) == 0);

            const format::ContainerView view = format::inspect_container(gathered);
            if (view.kind == format::ContainerView::Kind::container &&
                view.raw_size > kLargestOutput)
                continue;
            const codec::Outcome fast = decoder.decode(engine::StoredBytes::of(gathered));
            const codec::Outcome reference = zlib_only.decode_container(gathered, zlib_out);
            check_same_outcome(fast, reference, gathered);
            if (!fast.ok()) return 0;
        }
    } catch (const core::Error&) {
        // An orderly stop of the run, as on a damaged index.
    }
    return 0;
}
