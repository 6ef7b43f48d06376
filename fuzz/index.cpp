// An index file held in memory: the header's file_count entries walked from
// offset 24, then each entry's name unmasked and its body read, as extraction
// does before it touches the pack.
#include <cstddef>
#include <cstdint>
#include <span>

#include "format/format.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> index(data, size);
    if (size < format::IndexHeader::kSize) {
        FUZZ_CHECK(!format::walk_entries(index, 0));
        return 0;
    }
    const auto header = format::IndexHeader::parse(data);
    const auto entries = format::walk_entries(index, header.file_count);
    if (!entries) return 0;
    FUZZ_CHECK(entries->size() == header.file_count);

    size_t expected_at = format::IndexHeader::kSize;
    for (const format::EntryLocation& e : *entries) {
        // Back to back, each name ending in the masked terminator.
        FUZZ_CHECK(e.name_offset == expected_at);
        FUZZ_CHECK(e.name_size >= 2 && e.name_size % 2 == 0);
        FUZZ_CHECK(e.body_offset == e.name_offset + e.name_size);
        FUZZ_CHECK(e.body_offset + format::EntryBody::kSize <= size);
        FUZZ_CHECK(format::load_le16(data + e.body_offset - 2) == format::kNameMask);
        expected_at = e.body_offset + format::EntryBody::kSize;

        format::NameUnmasker name;
        format::NameUnmasker::Step step = format::NameUnmasker::Step::more;
        for (size_t at = e.name_offset; step == format::NameUnmasker::Step::more; at += 2) {
            FUZZ_CHECK(at + 2 <= e.body_offset);
            step = name.feed(format::load_le16(data + at));
        }
        if (step == format::NameUnmasker::Step::done) {
            FUZZ_CHECK(name.units().size() * 2 + 2 == e.name_size);
            if (const auto text = format::name_to_utf8(name.units())) {
                FUZZ_CHECK(text->size() <= format::kMaxNameBytes);
                format::is_unsafe_name(*text);
            }
        } else {
            FUZZ_CHECK(e.name_size > 2 * (format::kMaxNameUnits + 1));
        }
        const auto body = format::EntryBody::parse(data + e.body_offset);
        FUZZ_CHECK(body.bytes().size() == format::EntryBody::kSize);
    }
    return 0;
}
