// Names both ways: the input as stored units fed to the unmasker, and the
// input as UTF-8 text masked by both writers' rules and read back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "format/format.h"
#include "fuzz_check.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Stored units up to the terminator, as extraction reads them.
    format::NameUnmasker unmasker;
    format::NameUnmasker::Step step = format::NameUnmasker::Step::more;
    size_t fed = 0;
    for (size_t at = 0; at + 2 <= size && step == format::NameUnmasker::Step::more; at += 2) {
        step = unmasker.feed(format::load_le16(data + at));
        ++fed;
    }
    FUZZ_CHECK(unmasker.units().size() <= format::kMaxNameUnits);
    if (step == format::NameUnmasker::Step::too_long) FUZZ_CHECK(fed == format::kMaxNameUnits + 1);
    const auto utf8 = format::name_to_utf8(unmasker.units());
    if (utf8) FUZZ_CHECK(utf8->size() <= format::kMaxNameBytes);

    // The same bytes scanned and read in place, as the index reader does.
    const format::NameScan scan = format::scan_name({data, size});
    FUZZ_CHECK(scan.step == step);
    if (step == format::NameStep::done) {
        FUZZ_CHECK(scan.units == unmasker.units().size());
        std::string read;
        const format::NameRead got = format::read_name({data, 2 * scan.units}, read);
        const bool in_range =
            !unmasker.units().empty() && std::all_of(data, data + 2 * scan.units, [](uint8_t b) {
                return b >= format::kDisabledByteMin && b <= format::kDisabledByteMax;
            });
        if (in_range) {
            FUZZ_CHECK(got == format::NameRead::disabled);
        } else if (utf8) {
            FUZZ_CHECK(got == format::NameRead::ok && read == *utf8);
        } else {
            FUZZ_CHECK(got == format::NameRead::too_long_utf8);
        }
    }

    // The same bytes as a name to store.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const format::Bytes bytewise = format::mask_name_bytewise(text);
    FUZZ_CHECK(bytewise.size() == 2 * size + 2);
    for (size_t i = 0; i < size; ++i) {
        FUZZ_CHECK((bytewise[2 * i] ^ 0xAA) == data[i]);
        FUZZ_CHECK(bytewise[2 * i + 1] == 0);
    }

    const std::u16string units = text::utf8_to_utf16(text);
    const auto masked = format::mask_name_utf16(text);
    FUZZ_CHECK(masked.has_value() == (units.size() <= format::kMaxNameUnits));
    // A zero byte would end the stored name early; file names hold none.
    if (!masked || std::memchr(data, 0, size) != nullptr) return 0;
    FUZZ_CHECK(masked->size() == 2 * units.size() + 2);
    format::NameUnmasker back;
    size_t at = 0;
    while (back.feed(format::load_le16(masked->data() + at)) == format::NameUnmasker::Step::more)
        at += 2;
    FUZZ_CHECK(at + 2 == masked->size());
    FUZZ_CHECK(back.units() == units);
    return 0;
}
