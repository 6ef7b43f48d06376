// A set of 64-bit hashes in one array, probed linearly: an insert allocates
// nothing until the set grows, where a node-based set allocates a node for
// every value. Values are taken as given, already spread (a hash of a
// string); the array is at most half full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace core {

class HashSet {
  public:
    // Spreads a value over the slots: the top bits of value * kSpread pick
    // the first slot looked at.
    static constexpr uint64_t kSpread = 0x9E3779B97F4A7C15;

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }

    bool contains(uint64_t value) const {
        if (value == 0) return has_zero_;
        if (slots_.empty()) return false;
        for (size_t at = home(value);; at = (at + 1) & mask()) {
            if (slots_[at] == value) return true;
            if (slots_[at] == 0) return false;
        }
    }

    // False when value was in the set already.
    bool insert(uint64_t value) {
        if (value == 0) {  // 0 marks a free slot: kept aside
            if (has_zero_) return false;
            has_zero_ = true;
            ++size_;
            return true;
        }
        if (2 * (stored_ + 1) > slots_.size()) grow();
        if (!place(slots_, bits_, value)) return false;
        ++stored_;
        ++size_;
        return true;
    }

  private:
    size_t mask() const { return slots_.size() - 1; }
    // The slot a value's probe starts at, in slots of 2^bits: values alike
    // in their low bits still spread.
    static size_t home(uint64_t value, int bits) {
        return static_cast<size_t>((value * kSpread) >> (64 - bits));
    }
    size_t home(uint64_t value) const { return home(value, bits_); }

    // False when value is there already.
    static bool place(std::vector<uint64_t>& slots, int bits, uint64_t value) {
        const size_t mask = slots.size() - 1;
        for (size_t at = home(value, bits);; at = (at + 1) & mask) {
            if (slots[at] == value) return false;
            if (slots[at] == 0) {
                slots[at] = value;
                return true;
            }
        }
    }

    void grow() {
        const int bits = slots_.empty() ? 6 : bits_ + 1;
        std::vector<uint64_t> bigger(size_t{1} << bits, 0);
        for (const uint64_t value : slots_)
            if (value != 0) place(bigger, bits, value);
        slots_.swap(bigger);
        bits_ = bits;
    }

    std::vector<uint64_t> slots_;  // a power of two of them, 0 where free
    size_t stored_ = 0;            // values in slots_
    size_t size_ = 0;              // with 0, when kept
    int bits_ = 0;                 // slots_ holds 2^bits_
    bool has_zero_ = false;
};

}  // namespace core
