// vrxpatch's tag lines: a protocol that the scripts driving it parse, so
// their form stays byte for byte. All go to standard output; what a run does
// file by file, its alerts and its closing line go to standard error. A run
// prints, in this order:
//   [<folder>]           each sub-folder of ICLO_TMP as the scan enters it,
//                        its path from the game folder ("[ICLO_TMP\anrs]")
//   [got]<C> <F>         the index's chunk total and file count as found,
//                        each number followed by a space
//   [found] <offset>     per old entry disabled: where its name starts in
//                        the index, in decimal
//   [out]<C> <F>         the chunk total and file count it leaves
//   [done]~              the pair is patched
//   [time]<n> ms         the run's time, with no line break behind it
// --undo prints [got], then "[enabled] <offset> <name>" for each entry it
// makes live again and "[removed] <name>" for each it takes away, then
// [out], [done]~ and [time]. The dry run prints the folder lines, [got] and
// [found] of a run, with each staged path on a plain line of its own.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <string>

#include "core/output.h"

namespace patch {

inline void tag_folder(const core::Output& output, const std::string& folder) {
    output.print(core::Stream::out, "[%s]\n", folder.c_str());
}

inline void tag_got(const core::Output& output, uint32_t chunk_total, uint32_t file_count) {
    output.print(core::Stream::out, "[got]%u %u \n", chunk_total, file_count);
}

inline void tag_found(const core::Output& output, uint64_t name_offset) {
    output.print(core::Stream::out, "[found] %lld\n", static_cast<long long>(name_offset));
}

// Prints [out], [done]~ and [time], the time taken from start.
inline void tag_end(const core::Output& output, uint32_t chunk_total, uint32_t file_count,
                    int64_t start) {
    output.print(core::Stream::out, "[out]%u %d \n", chunk_total, static_cast<int32_t>(file_count));
    output.print(core::Stream::out, "[done]~\n");
    output.print(core::Stream::out, "[time]%" PRId64 " ms", platform::monotonic_ms() - start);
}

}  // namespace patch
