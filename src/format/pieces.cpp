/*
 * Reads files in bounded pieces through ByteSource, so that checksums and entry walks need not
 * hold them whole. OverlaidSource answers a read from its base first and then lays the undo
 * regions over the result, without building the whole index. PieceWindow keeps state between
 * reads: start_ and held_ tell which file bytes its buffer holds, and more() moves them forward.
 */
#include "format/pieces.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/crc32.h"

namespace format {

void ViewSource::read_at(uint64_t offset, uint8_t* data, size_t count) {
    // Callers read inside the bytes; anything beyond reads as zeros.
    const size_t from = static_cast<size_t>(std::min<uint64_t>(offset, bytes_.size()));
    const size_t n = std::min(count, bytes_.size() - from);
    if (n > 0) std::memcpy(data, bytes_.data() + from, n);
    std::memset(data + n, 0, count - n);
}

void OverlaidSource::read_at(uint64_t offset, uint8_t* data, size_t count) {
    const uint64_t end = offset + count;
    // The base is asked only for bytes it has: with a base of 100 bytes, a read of 20 at 90 takes
    // 10 from it and zeroes the other 10.
    const uint64_t base_end = std::min(end, base_size_);
    size_t from_base = 0;
    if (offset < base_end) {
        from_base = static_cast<size_t>(base_end - offset);
        base_.read_at(offset, data, from_base);
    }
    std::memset(data + from_base, 0, count - from_base);
    for (const UndoRegion& r : regions_) {
        const uint64_t lo = std::max(offset, r.offset);
        const uint64_t hi = std::min(end, r.offset + r.length);
        if (lo >= hi) continue;
        uint8_t* at = data + (lo - offset);
        const size_t n = static_cast<size_t>(hi - lo);
        if (r.fill) {
            std::memset(at, *r.fill, n);
            continue;
        }
        // A read may begin inside a region: for one at offset 10, a read from 12 on skips its
        // first 2 old bytes.
        const size_t skip = static_cast<size_t>(lo - r.offset);
        const size_t have = skip < r.bytes.size() ? std::min(n, r.bytes.size() - skip) : 0;
        if (have > 0) std::memcpy(at, r.bytes.data() + skip, have);
        std::memset(at + have, 0, n - have);
    }
}

void for_each_piece(ByteSource& source, size_t size, size_t piece,
                    const std::function<void(ByteView)>& use) {
    // At least one byte, so that a piece of 0 still moves the loop on.
    Bytes bytes(std::max<size_t>(1, std::min(piece, size)));
    for (size_t at = 0; at < size;) {
        const size_t n = std::min(bytes.size(), size - at);
        source.read_at(at, bytes.data(), n);
        use(ByteView(bytes.data(), n));
        at += n;
    }
}

uint32_t crc32_of(ByteSource& source, size_t size, size_t piece) {
    uint32_t crc = 0;
    for_each_piece(source, size, piece, [&](ByteView bytes) { crc = codec::crc32(crc, bytes); });
    return crc;
}

PieceWindow::PieceWindow(ByteSource& source, size_t size, size_t piece,
                         std::function<void(ByteView)> seen)
    : source_(source), size_(size), piece_(std::max<size_t>(1, piece)), seen_(std::move(seen)) {}

ByteView PieceWindow::from(size_t at) const {
    const size_t end = start_ + held_;
    if (at >= end) return {};
    return ByteView(bytes_.data() + (at - start_), end - at);
}

bool PieceWindow::more(size_t keep) {
    const size_t end = start_ + held_;
    if (end == size_) return false;
    // Bytes in front of keep go; those not read yet are read behind the
    // ones kept, so that every byte is read once and in order.
    const size_t from = std::min(std::max(keep, start_), end);
    const size_t kept = end - from;
    if (kept > 0) std::memmove(bytes_.data(), bytes_.data() + (from - start_), kept);
    start_ = from;
    held_ = kept;
    if (bytes_.empty())
        bytes_.resize(std::min(piece_, size_));
    else if (held_ == bytes_.size())
        bytes_.resize(bytes_.size() * 2);  // one entry larger than the window
    // A buffer full of kept bytes has just doubled, so n is at least 1 and every call gets nearer
    // to the end.
    const size_t n = std::min(bytes_.size() - held_, size_ - end);
    source_.read_at(end, bytes_.data() + held_, n);
    if (seen_) seen_(ByteView(bytes_.data() + held_, n));
    held_ += n;
    return true;
}

void PieceWindow::read_rest() {
    // Keeping from size_ on keeps nothing, so the buffer doesn't grow here.
    while (more(size_)) {
    }
}

}  // namespace format
