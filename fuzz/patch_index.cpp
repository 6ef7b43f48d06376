// vrxpatch's entry search on an index laid in memory: walk_index, then
// disable_old_entry for a few staged names. The input is a count byte, that
// many names (a length byte and the name's bytes), then the index file.
// The walk in small pieces finds what the walk of the whole index finds.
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

format::Bytes patched_bytes(patch::IndexPatch& index) {
    format::Bytes bytes(index.patched_length);
    patch::patched(index).read_at(0, bytes.data(), bytes.size());
    return bytes;
}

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
    // As the run reads it: header bytes missing from a short index are 0.
    format::Bytes file(data + pos, data + size);
    if (file.size() < format::IndexHeader::kSize) file.resize(format::IndexHeader::kSize, 0);
    patch::IndexPatch index;
    patch::load_index(index, file);
    const auto found = format::walk_entries(file, index.header.file_count);
    // In pieces of a size the names gave, an entry may straddle any of them.
    std::vector<format::EntryLocation> in_pieces;
    format::ViewSource source(file);
    const bool walked = format::visit_entries_in(
        source, file.size(), index.header.file_count,
        [&](const format::EntryLocation& e, const uint8_t* entry) {
            FUZZ_CHECK(std::equal(entry, entry + e.name_size,
                                  file.begin() + static_cast<std::ptrdiff_t>(e.name_offset)));
            in_pieces.push_back(e);
        },
        1 + pos % 61);
    FUZZ_CHECK(walked == found.has_value());
    try {
        patch::walk_index(index);
    } catch (const core::Fatal&) {
        FUZZ_CHECK(!found);
        return 0;
    }
    FUZZ_CHECK(found && found->size() == index.header.file_count);
    const std::vector<format::EntryLocation>& entries = *found;
    FUZZ_CHECK(in_pieces.size() == entries.size());
    for (size_t i = 0; i < entries.size(); ++i)
        FUZZ_CHECK(in_pieces[i].name_offset == entries[i].name_offset &&
                   in_pieces[i].body_offset == entries[i].body_offset);

    const format::Bytes& original = file;
    std::vector<bool> disabled(entries.size(), false);
    for (const std::string& name : names) {
        // The run refuses such names before it searches.
        if (format::stored_name_fault(name)) continue;
        patch::StagedFile staged{name, "", *format::mask_name_utf16(name), 0, {}};
        const format::Bytes bytewise = format::mask_name_bytewise(name);
        size_t expected = entries.size();
        for (size_t i = 0; i < entries.size() && expected == entries.size(); ++i)
            if (!disabled[i] && (same_bytes(original, entries[i], staged.masked) ||
                                 same_bytes(original, entries[i], bytewise)))
                expected = i;

        const format::Bytes before = patched_bytes(index);
        patch::disable_old_entry(index, output, staged);
        const format::Bytes after = patched_bytes(index);
        FUZZ_CHECK(after.size() == before.size());
        if (expected == entries.size()) {
            FUZZ_CHECK(after == before);
            continue;
        }
        disabled[expected] = true;
        const format::EntryLocation& hit = entries[expected];
        const size_t cut = hit.name_offset + hit.name_size - 2;  // the terminator stays
        for (size_t at = 0; at < before.size(); ++at) {
            if (at >= hit.name_offset && at < cut) {
                FUZZ_CHECK(after[at] >= format::kDisabledByteMin &&
                           after[at] <= format::kDisabledByteMax);
            } else {
                FUZZ_CHECK(after[at] == before[at]);
            }
        }
        const auto again = format::walk_entries(after, index.header.file_count);
        FUZZ_CHECK(again && again->size() == entries.size());
        for (size_t i = 0; i < again->size(); ++i)
            FUZZ_CHECK((*again)[i].name_offset == entries[i].name_offset &&
                       (*again)[i].body_offset == entries[i].body_offset);
    }
    return 0;
}
