// The extraction path of a lone container file held in memory: the probe of
// its first 8 bytes, the gate of "unpacked.dat", the whole input gathered
// and decoded, as extraction does it, with no file created. The decoder is
// checked against zlib alone (decoder_check.h).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/error.h"
#include "decoder_check.h"
#include "engine/entry_reader.h"
#include "format/format.h"
#include "fuzz_check.h"
#include "support/in_memory.h"
#include "vrx/gate.h"

namespace {
constexpr uint32_t kLargestOutput = 16u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    // Too short for the probe, or no container: the run stops before the gate.
    if (size < format::kMagicSize || !format::has_magic(input)) return 0;
    engine::StoredEntry entry;
    entry.name = "unpacked.dat";
    entry.body.stored_size = static_cast<uint32_t>(size);
    FUZZ_CHECK(vrx::decide(vrx::RunOptions{}, entry) == vrx::Gate::write);

    static engine::EntryDecoder decoder;
    static codec::Codec zlib_only;
    static core::Buffer zlib_out;
    core::Buffer stored;
    const test::MemoryPack source(input);
    try {
        const std::span<const uint8_t> gathered = engine::gather_lone(source, size, stored);
        FUZZ_CHECK(gathered.size() == size && std::memcmp(gathered.data(), data, size) == 0);
        const format::ContainerView view = format::inspect_container(gathered);
        if (view.kind == format::ContainerView::Kind::container && view.raw_size > kLargestOutput)
            return 0;
        const codec::Outcome fast = decoder.decode(engine::StoredBytes::of(gathered));
        const codec::Outcome reference = zlib_only.decode_container(gathered, zlib_out);
        check_same_outcome(fast, reference, gathered);
        if (fast.ok() && view.kind == format::ContainerView::Kind::container)
            FUZZ_CHECK(fast.bytes.size() <= view.raw_size);
        decoder.trim();
    } catch (const core::Error&) {
        // An orderly stop of the run.
    }
    return 0;
}
