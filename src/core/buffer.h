// A reusable heap block: grown to exactly the size asked for, never shrunk,
// so one block per purpose serves every stored file of a run.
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

// Nothing for size 0; otherwise reallocates to exactly size bytes, keeping
// the old contents, when size exceeds the capacity. Fails on memory
// exhaustion and on sizes of 2^31 or more.
void grow_buffer(Buffer& buffer, size_t size);

}  // namespace core
