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
#include "core/output.h"
#include "format/format.h"
#include "fuzz_check.h"
#include "vrxpatch/index_patch.h"
#include "vrxpatch/staging.h"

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

    const core::Output output{sink, sink};
    patch::IndexPatch index;
    // As the run reads it: header bytes missing from a short index are 0.
    index.bytes.assign(data + pos, data + size);
    if (index.bytes.size() < format::IndexHeader::kSize)
        index.bytes.resize(format::IndexHeader::kSize, 0);
    index.file_count = format::IndexHeader::parse(index.bytes.data()).file_count;
    try {
        patch::walk_index(index);
    } catch (const core::Fatal&) {
        FUZZ_CHECK(!format::walk_entries(index.bytes, index.file_count));
        return 0;
    }
    const auto found = format::walk_entries(index.bytes, index.file_count);
    FUZZ_CHECK(found && found->size() == index.file_count);
    const std::vector<format::EntryLocation>& entries = *found;

    const format::Bytes original = index.bytes;
    std::vector<bool> disabled(entries.size(), false);
    for (const std::string& name : names) {
        // The run refuses such names before it searches.
        if (format::stored_name_fault(name)) continue;
        patch::StagedFile file{name, "", *format::mask_name_utf16(name), 0, {}};
        const format::Bytes bytewise = format::mask_name_bytewise(name);
        size_t expected = entries.size();
        for (size_t i = 0; i < entries.size() && expected == entries.size(); ++i)
            if (!disabled[i] && (same_bytes(original, entries[i], file.masked) ||
                                 same_bytes(original, entries[i], bytewise)))
                expected = i;

        const format::Bytes before = index.bytes;
        patch::disable_old_entry(index, output, file);
        FUZZ_CHECK(index.bytes.size() == before.size());
        if (expected == entries.size()) {
            FUZZ_CHECK(index.bytes == before);
            continue;
        }
        disabled[expected] = true;
        const format::EntryLocation& hit = entries[expected];
        const size_t cut = hit.name_offset + hit.name_size - 2;  // the terminator stays
        for (size_t at = 0; at < before.size(); ++at) {
            if (at >= hit.name_offset && at < cut) {
                FUZZ_CHECK(index.bytes[at] >= format::kDisabledByteMin &&
                           index.bytes[at] <= format::kDisabledByteMax);
            } else {
                FUZZ_CHECK(index.bytes[at] == before[at]);
            }
        }
        const auto walked = format::walk_entries(index.bytes, index.file_count);
        FUZZ_CHECK(walked && walked->size() == entries.size());
        for (size_t i = 0; i < walked->size(); ++i)
            FUZZ_CHECK((*walked)[i].name_offset == entries[i].name_offset &&
                       (*walked)[i].body_offset == entries[i].body_offset);
    }
    return 0;
}
