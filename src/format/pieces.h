// An index file read in pieces, never held whole: the sources it is read
// from, the same bytes with regions laid over them (the index a run writes,
// or the one an undo step gives back), and the walk of its entries over a
// window that keeps the entry straddling two pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "format/format.h"
#include "format/undo_record.h"

namespace format {

// The programs read an index in pieces of this size.
inline constexpr size_t kIndexPiece = size_t{1} << 20;

// Bytes of a file read at offsets of the caller's choice.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Exactly count bytes from offset on, all of them inside the file; a
    // source that can't read them throws.
    virtual void read_at(uint64_t offset, uint8_t* data, size_t count) = 0;
};

// Bytes held in memory, which outlive the source.
class ViewSource final : public ByteSource {
  public:
    explicit ViewSource(ByteView bytes) : bytes_(bytes) {}
    void read_at(uint64_t offset, uint8_t* data, size_t count) override;

  private:
    ByteView bytes_;
};

// The bytes of a base file of base_size bytes with regions laid over them
// in order (a later one over an earlier one where they meet), cut or
// extended to length; a byte beyond the base that no region covers is 0.
class OverlaidSource final : public ByteSource {
  public:
    OverlaidSource(ByteSource& base, uint64_t base_size, std::span<const UndoRegion> regions,
                   uint64_t length)
        : base_(base), base_size_(base_size), regions_(regions), length_(length) {}
    void read_at(uint64_t offset, uint8_t* data, size_t count) override;
    uint64_t length() const { return length_; }

  private:
    ByteSource& base_;
    uint64_t base_size_;
    std::span<const UndoRegion> regions_;
    uint64_t length_;
};

// Hands every byte of a source of size bytes to use, front to back, in
// pieces of at most piece bytes.
void for_each_piece(ByteSource& source, size_t size, size_t piece,
                    const std::function<void(ByteView)>& use);
// The CRC-32 of a source of size bytes, read in pieces.
uint32_t crc32_of(ByteSource& source, size_t size, size_t piece = kIndexPiece);

// The bytes of a file read front to back, piece by piece, of which it holds
// those from a point that its reader keeps on: an entry that straddles two
// pieces is held whole, in a window that grows when one entry is larger than
// a piece. Every byte read passes through seen, when given, in file order.
class PieceWindow {
  public:
    PieceWindow(ByteSource& source, size_t size, size_t piece,
                std::function<void(ByteView)> seen = nullptr);
    size_t size() const { return size_; }
    // The bytes held from offset at on (at is at or behind the window's
    // start) up to the last byte read.
    ByteView from(size_t at) const;
    // Whether the last byte of the file has been read.
    bool at_end() const { return start_ + held_ == size_; }
    // Reads the next piece, dropping the bytes in front of keep; false at
    // the end of the file.
    bool more(size_t keep);
    // Reads the rest of the file, so that seen sees it all.
    void read_rest();

  private:
    ByteSource& source_;
    size_t size_;
    size_t piece_;
    std::function<void(ByteView)> seen_;
    Bytes bytes_;
    size_t start_ = 0;  // the file offset of bytes_[0]
    size_t held_ = 0;   // bytes of bytes_ that hold file bytes
};

// Walks file_count entries of the file under window as visit_entries walks
// one held whole, calling visit(const EntryLocation&, const uint8_t* entry)
// for each in file order, entry pointing at its name's bytes and then its
// body, valid during the call; false when an entry runs past the end of the
// file (those before it have been visited).
template <class Visit>
bool visit_entries_in(PieceWindow& window, uint32_t file_count, Visit&& visit) {
    const size_t size = window.size();
    if (size < IndexHeader::kSize ||
        file_count > (size - IndexHeader::kSize) / (2 + EntryBody::kSize))
        return false;
    size_t pos = IndexHeader::kSize;
    for (uint32_t i = 0; i < file_count; ++i) {
        size_t end = 0;
        for (;;) {
            const ByteView held = window.from(pos);
            // A terminator found in the bytes held is the first in the file.
            end = name_end(held, 0);
            if (end != 0 && held.size() - end >= EntryBody::kSize) break;
            if (window.at_end() || !window.more(pos)) return false;
        }
        visit(EntryLocation{pos, end, pos + end}, window.from(pos).data());
        pos += end + EntryBody::kSize;
    }
    return true;
}

// The same over a source of size bytes read in pieces of piece bytes.
template <class Visit>
bool visit_entries_in(ByteSource& source, size_t size, uint32_t file_count, Visit&& visit,
                      size_t piece = kIndexPiece) {
    PieceWindow window(source, size, piece);
    return visit_entries_in(window, file_count, visit);
}

}  // namespace format
