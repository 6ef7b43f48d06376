// The undo record's reader on any bytes: the frames it keeps lie back to
// back from the magic on, each reads back to its own bytes when written
// again, a step's regions never reach outside the index they are given,
// and the step at the end is the one the pair it left finds.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "format/undo_record.h"
#include "fuzz_check.h"
#include "vrxpatch/undo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const format::ByteView file(data, size);
    const format::UndoRecord record = format::parse_undo_record(file);
    if (!record.has_magic) {
        FUZZ_CHECK(record.frames.empty() && record.valid_end == 0);
        return 0;
    }
    size_t at = format::kUndoMagic.size();
    for (const format::UndoFrame& f : record.frames) {
        FUZZ_CHECK(f.begin == at && f.end > f.begin && f.end <= size);
        const format::Bytes again =
            f.marker ? format::undo_marker_frame() : format::undo_step_frame(f.step);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), data + f.begin, data + f.end));
        if (!f.marker && f.step.after.index_length <= (uint64_t{1} << 16)) {
            const format::Bytes index(static_cast<size_t>(f.step.after.index_length), 0xA5);
            const auto back = format::restore_index(index, f.step);
            FUZZ_CHECK(!back || back->size() == f.step.before.index_length);
        }
        at = f.end;
    }
    FUZZ_CHECK(record.valid_end == at);
    for (size_t i = 0; i + 1 < record.frames.size(); ++i) FUZZ_CHECK(!record.frames[i].marker);
    if (!record.frames.empty() && !record.frames.back().marker) {
        const format::UndoFrame& last = record.frames.back();
        const patch::UndoPlace place = patch::place_in_record(record, last.step.after);
        FUZZ_CHECK(place.kind == patch::UndoPlace::Kind::top);
        FUZZ_CHECK(place.at == record.frames.size() - 1 && place.keep == last.end);
    }
    return 0;
}
