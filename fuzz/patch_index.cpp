// vrxpatch's entry search on an index held in memory: walk_index, then
// disable_old_entry for a few staged names. The input is a count byte, that
// many names (a length byte and the name's bytes), then the index file.
// Checked against a plain search: each call disables exactly the first
// not yet disabled entry whose original name is the staged one under either
// mask, changes nothing but that name's bytes before its terminator, and
// keeps the walk the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "format/format.h"
#include "fuzz_check.h"
#include "vrxpatch/importer.h"

namespace {

bool same_bytes(const format::Bytes& copy, const format::EntryLocation& e,
                const format::Bytes& name) {
    return e.name_size == name.size() &&
           std::equal(name.begin(), name.end(),
                      copy.begin() + static_cast<std::ptrdiff_t>(e.name_offset));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    size_t pos = 0;
    const size_t count = size > 0 ? data[pos++] % 5 : 0;
    std::vector<std::string> names;
    for (size_t i = 0; i < count && pos < size; ++i) {
        const size_t wanted = data[pos++];
        const size_t length = std::min(wanted, size - pos);
        names.emplace_back(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
    }

    patch::PatchContext ctx;
    ctx.out = sink;
    ctx.err = sink;
    // As the run reads it: header bytes missing from a short index are 0.
    ctx.index_copy.assign(data + pos, data + size);
    if (ctx.index_copy.size() < format::IndexHeader::kSize)
        ctx.index_copy.resize(format::IndexHeader::kSize, 0);
    ctx.file_count = format::IndexHeader::parse(ctx.index_copy.data()).file_count;
    try {
        patch::walk_index(ctx);
    } catch (const core::Fatal&) {
        FUZZ_CHECK(!format::walk_entries(ctx.index_copy, ctx.file_count));
        return 0;
    }
    FUZZ_CHECK(ctx.entries.size() == ctx.file_count);

    const format::Bytes original = ctx.index_copy;
    std::vector<bool> disabled(ctx.entries.size(), false);
    for (const std::string& name : names) {
        // The run refuses such names before it searches.
        if (format::stored_name_fault(name)) continue;
        patch::StagedFile file{name, "", *format::mask_name_utf16(name), 0, {}};
        const format::Bytes bytewise = format::mask_name_bytewise(name);
        size_t expected = ctx.entries.size();
        for (size_t i = 0; i < ctx.entries.size() && expected == ctx.entries.size(); ++i)
            if (!disabled[i] && (same_bytes(original, ctx.entries[i], file.masked) ||
                                 same_bytes(original, ctx.entries[i], bytewise)))
                expected = i;

        const format::Bytes before = ctx.index_copy;
        patch::disable_old_entry(ctx, file);
        FUZZ_CHECK(ctx.index_copy.size() == before.size());
        if (expected == ctx.entries.size()) {
            FUZZ_CHECK(ctx.index_copy == before);
            continue;
        }
        disabled[expected] = true;
        const format::EntryLocation& hit = ctx.entries[expected];
        const size_t cut = hit.name_offset + hit.name_size - 2;  // the terminator stays
        for (size_t at = 0; at < before.size(); ++at) {
            if (at >= hit.name_offset && at < cut) {
                FUZZ_CHECK(ctx.index_copy[at] >= format::kDisabledByteMin &&
                           ctx.index_copy[at] <= format::kDisabledByteMax);
            } else {
                FUZZ_CHECK(ctx.index_copy[at] == before[at]);
            }
        }
        const auto walked = format::walk_entries(ctx.index_copy, ctx.file_count);
        FUZZ_CHECK(walked && walked->size() == ctx.entries.size());
        for (size_t i = 0; i < walked->size(); ++i)
            FUZZ_CHECK((*walked)[i].name_offset == ctx.entries[i].name_offset &&
                       (*walked)[i].body_offset == ctx.entries[i].body_offset);
    }
    return 0;
}
