// A reusable heap block, grown geometrically and never shrunk, so one block
// per purpose serves every stored file of a run with few allocations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace core {

class Buffer {
  public:
    // The largest size: below 2^31, like the signed capacity it is kept in.
    static constexpr size_t kLimit = std::numeric_limits<int32_t>::max();

    uint8_t* data() { return block_.get(); }
    const uint8_t* data() const { return block_.get(); }
    int32_t capacity() const { return capacity_; }

    friend void grow_buffer(Buffer& buffer, size_t size);

  private:
    std::unique_ptr<uint8_t[]> block_;
    int32_t capacity_ = 0;
};

// Nothing for size 0 or a size within the capacity; otherwise a new block of
// at least size bytes (half as much again as before, at most kLimit, or
// exactly size where memory is short), its contents undefined: no caller
// keeps bytes across a grow, so none are copied or cleared. Fails on memory
// exhaustion and on sizes of 2^31 or more.
void grow_buffer(Buffer& buffer, size_t size);

}  // namespace core
