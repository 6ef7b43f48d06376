// The record layer of a pack: a container's bytes laid into chained chunk
// records (the link words of record k, 512 bytes of the container, the last
// record padded with zero bytes), the one way every writer lays them: the
// rebuild, compaction and vrxpatch. Records are laid in place, in the
// memory the caller's room gives, with no copy in between.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "format/format.h"

namespace format {

// Lays containers into records from chunk first on, one record after the
// other. Room is where the records go: room.next_record() gives the memory
// of the next record (kChunkRecord bytes), which stays the layer's until it
// asks for the one after; the room may write out the records it holds
// before then.
template <class Room>
class RecordLayer {
  public:
    RecordLayer(Room& room, uint32_t first) : room_(room), next_(first) {}

    // Lays the next bytes of the container behind the ones laid before.
    void put(ByteView bytes) {
        while (!bytes.empty()) {
            if (fill_ == kChunkData) begin_record();
            const size_t n = std::min<size_t>(bytes.size(), kChunkData - fill_);
            std::memcpy(record_ + kChunkLinkSize + fill_, bytes.data(), n);
            fill_ += n;
            bytes = bytes.subspan(n);
        }
    }
    // The container is whole: its last record is padded. The next put()
    // begins a new container in a record of its own.
    void end() {
        if (!record_) return;  // no bytes, no record
        std::memset(record_ + kChunkLinkSize + fill_, 0, kChunkData - fill_);
        fill_ = kChunkData;
        record_ = nullptr;
    }
    // Records laid so far, by this layer.
    uint32_t records() const { return laid_; }
    // The chunk of the next record.
    uint32_t next_chunk() const { return next_; }

  private:
    void begin_record() {
        record_ = room_.next_record();
        ChunkLink::for_record(next_).serialize(record_);
        ++next_;
        ++laid_;
        fill_ = 0;
    }

    Room& room_;
    uint8_t* record_ = nullptr;  // the record being filled
    uint32_t next_;
    uint32_t laid_ = 0;
    size_t fill_ = kChunkData;  // container bytes in the record being filled
};

// Records laid from chunk 0 on, moved to chunk first on: only their links
// change.
inline void relink_records(std::span<uint8_t> records, uint32_t first) {
    const size_t count = records.size() / kChunkRecord;
    for (size_t j = 0; j < count; ++j)
        ChunkLink::for_record(first + static_cast<uint32_t>(j))
            .serialize(records.data() + j * kChunkRecord);
}

}  // namespace format
