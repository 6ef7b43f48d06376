// Compaction: the live entries of a pair laid into a new pair, as a rebuild
// would lay them, without decoding or encoding anything.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "platform/platform.h"

namespace engine {

// What a compaction kept and dropped.
struct Compaction {
    uint32_t kept = 0;      // live entries, written in index order
    uint32_t dropped = 0;   // disabled entries, left out with their chunks
    uint64_t old_pack = 0;  // bytes of the pack read
    uint64_t new_pack = 0;  // bytes of the pack written
};

// Where a compaction tells what it found before it writes.
class CompactionSay {
  public:
    virtual ~CompactionSay() = default;
    // The index's header is read; its version is not 1.
    virtual void unknown_version(uint32_t version) = 0;
    // Every entry is read: how many are disabled.
    virtual void found(uint32_t live, uint32_t disabled) = 0;
};

// Why a compaction stopped while it copied the entries: the pair failed to
// give an entry whole (damaged, or a failed read). The program words it.
struct CompactionFailure {
    std::string entry;  // the entry's stored name
    core::Error cause;  // the reader's own error, as extraction raises it
};

// Writes the live entries of the pair open at pack and index into pack_out
// and index_out (empty, at their start): disabled entries and their chunks
// dropped; each container copied byte for byte into records renumbered from
// 0 in entry order and linked as a rebuild links them; the index as a
// rebuild writes it (version 1, chunk size 512, stamps of filetime, the
// reserve tail), each entry keeping its stored name, stored size and file
// times. Throws a CompactionFailure when an entry can't be read, raises a
// write_failed when an output can't be written, and stops the run on an
// index it can't read with the errors extraction raises; the outputs are
// then incomplete and not to be kept.
// Without sync (VRX_SYNC=0) the outputs are not synced as they grow.
Compaction compact_pair(platform::File& pack, platform::File& index, platform::File& pack_out,
                        platform::File& index_out, uint64_t filetime, bool sync,
                        CompactionSay& say);

}  // namespace engine
