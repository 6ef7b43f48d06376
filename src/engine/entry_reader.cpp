/*
 * Reads the entries of an index in order, follows an entry's chain of records through the pack,
 * and decodes the stored bytes it yields. The index side hands out a StoredEntry with its first
 * chunk and chunk count. ChainReader checks that entry, then walks the links from there, either
 * for gather_entry, which fills one buffer, or for ChainStream, which gives a piece at a time. An
 * input without a chain goes through gather_lone or LoneStream instead. The spans returned mostly
 * view buffers that the caller lends and reuses, so they hold only until the next read into the
 * same buffer.
 */
#include "engine/entry_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/error.h"
#include "engine/codec_errors.h"
#include "platform/platform.h"

namespace engine {

namespace {

[[noreturn]] void incomplete(uint64_t missing) {
    core::raise({.kind = core::ErrorKind::input_incomplete, .first = missing});
}

}  // namespace

// ---- the index ----

void IndexReader::read_exact(void* data, size_t count) {
    // Serves the request from the block and refills that only once it is used up. With 4 bytes
    // left in the block and 10 asked for, 4 are copied, the block is refilled and 6 more follow;
    // if the source has ended there, the error says 6 are missing.
    auto* out = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < count) {
        if (at_ == end_) {
            if (block_.empty()) block_.resize(kBlock);
            at_ = 0;
            end_ = source_.read(block_.data(), block_.size());
            if (end_ == 0) incomplete(count - got);
        }
        const size_t n = std::min(count - got, end_ - at_);
        std::memcpy(out + got, block_.data() + at_, n);
        at_ += n;
        got += n;
    }
}

// Must come before the first entry is read, since both take their bytes from the same position,
// and read_entry needs the header's chunk size.
format::IndexHeader IndexReader::read_header() {
    uint8_t raw[format::IndexHeader::kSize];
    read_exact(raw, sizeof raw);
    return format::IndexHeader::parse(raw);
}

// The view returned includes the two-byte terminator and points into block_ or spill_, so it holds
// only until the next read from the index.
format::ByteView IndexReader::take_name() {
    // Most names lie whole in the block and are read there.
    const format::NameScan in_block = format::scan_name({block_.data() + at_, end_ - at_});
    // A name of 5 units takes 2 * 5 + 2 = 12 bytes, and at_ moves past all of them to the entry's
    // body.
    if (in_block.step == format::NameStep::done) {
        const format::ByteView stored{block_.data() + at_, 2 * in_block.units + 2};
        at_ += stored.size();
        return stored;
    }
    if (in_block.step == format::NameStep::too_long)
        core::raise({.kind = core::ErrorKind::name_too_long});
    // One that runs past the block is read a unit at a time, for the bytes
    // missing when the file ends in it.
    size_t size = 0;
    // Nothing was consumed by the scan above, so the name is read again from its first unit. A
    // file that ends here is reported as 1 or 2 bytes short, whatever the name's length would have
    // been.
    for (;;) {
        read_exact(spill_.data() + size, 2);
        size += 2;
        const format::NameScan scan = format::scan_name({spill_.data(), size});
        if (scan.step == format::NameStep::done) return {spill_.data(), size};
        if (scan.step == format::NameStep::too_long)
            core::raise({.kind = core::ErrorKind::name_too_long});
    }
}

StoredEntry IndexReader::read_entry(const format::IndexHeader& header, format::Bytes* stored_name) {
    // The name must be copied out and converted before the body is read: that read may refill the
    // block the view points into.
    const format::ByteView stored = take_name();
    if (stored_name != nullptr) stored_name->assign(stored.begin(), stored.end());
    StoredEntry entry;
    // vrxpatch leaves a disabled name as bytes from 30 to 89, which say
    // nothing; it may be too long for a name, and it is never used as one.
    switch (format::read_name(stored.first(stored.size() - 2), entry.name)) {
        case format::NameRead::ok:
            break;
        case format::NameRead::disabled:
            entry.disabled = true;
            entry.name = kDisabledName;
            break;
        case format::NameRead::too_long_utf8:
            core::raise({.kind = core::ErrorKind::name_too_long_utf8});
    }
    uint8_t raw_body[format::EntryBody::kSize];
    read_exact(raw_body, sizeof raw_body);
    entry.body = format::EntryBody::parse(raw_body);
    // The product is formed in 64 bits and its low 32 bits are kept. With 512-byte chunks a stride
    // is 520 bytes, so chunk 3 gives 1560, while chunk 8388608 gives 4362076160, which is kept as
    // 67108864. ChainReader doesn't use this field; it starts from first_chunk.
    entry.offset =
        static_cast<uint32_t>(static_cast<uint64_t>(entry.body.first_chunk) *
                              (static_cast<uint64_t>(header.chunk_size) + format::kChunkLinkSize));
    return entry;
}

// ---- the chunk chain ----

void check_entry(uint64_t pack_size, const format::IndexHeader& header, const StoredEntry& entry) {
    const uint64_t chunk_size = header.chunk_size;
    const uint64_t stored_size = entry.body.stored_size;
    const std::string& name = entry.name;
    // Without data in its chunks a chain could be walked 2^32 times for nothing.
    if (chunk_size == 0) core::raise({.kind = core::ErrorKind::chunk_size_zero});
    if (chunk_size + stored_size >= format::kSizeLimit)
        core::raise({.kind = core::ErrorKind::entry_too_large,
                     .path = name,
                     .first = chunk_size,
                     .second = stored_size});
    // Bytes that were never read from the pack must not reach the decoder.
    const uint64_t chained = static_cast<uint64_t>(entry.body.chunk_count) * chunk_size;
    // Only too few chunks are refused here. With 512-byte chunks, 1000 stored bytes need a count
    // of at least 2; a count that is too high is met in take(), as the chain is walked.
    if (chained < stored_size)
        core::raise({.kind = core::ErrorKind::entry_chunks_short,
                     .path = name,
                     .first = chained,
                     .second = stored_size});
    // A chain that loops over a few records must not be read, and no buffer
    // sized, for more data than the whole pack holds.
    const uint64_t capacity = pack_size / (chunk_size + format::kChunkLinkSize) * chunk_size;
    // The division comes first, so a partial record at the pack's end adds nothing: 5300 bytes at
    // a stride of 520 make 10 records, hence 5120 bytes of data.
    if (stored_size > capacity)
        core::raise({.kind = core::ErrorKind::entry_beyond_pack,
                     .path = name,
                     .first = stored_size,
                     .second = capacity});
}

// stride_ is computed from chunk_size_ and by_runs_ from stride_, so the class must declare them
// in that order. The entry is checked before anything is read from the pack.
ChainReader::ChainReader(const PackSource& pack, uint64_t pack_size,
                         const format::IndexHeader& header, const StoredEntry& entry)
    : pack_(pack),
      pack_size_(pack_size),
      name_(entry.name),
      chunk_size_(header.chunk_size),
      stored_size_(entry.body.stored_size),
      stride_(chunk_size_ + format::kChunkLinkSize),
      by_runs_(stride_ <= kRunBytes),
      k_(entry.body.first_chunk),
      left_(entry.body.chunk_count) {
    check_entry(pack_size, header, entry);
}

// Takes the first chunk's number from the index and later ones from the links, before a read
// starts at that chunk.
void ChainReader::reachable(uint64_t chunk) const {
    if (!format::chunk_reachable(chunk, chunk_size_))
        core::raise({.kind = core::ErrorKind::chunk_unreachable, .path = name_, .first = chunk});
}

// Each record, as chunk-by-chunk reading meets it: reachable (checked before),
// the link words, the size check, then the data.
uint64_t ChainReader::take(uint64_t available, const uint8_t* record) const {
    // available is how much of the record the pack gave. The order of the checks decides which
    // error a damaged chain raises: missing link words, then an overrun, then missing data.
    if (available < 4) incomplete(4 - available);
    if (available < 8) incomplete(8 - available);
    const uint64_t next = format::load_le32(record);
    // gathered_ counts whole chunks. With 512-byte chunks and 600 stored bytes it is 1024 after
    // two records, so a third raises the overrun. With exactly 1024 stored bytes a third record
    // still passes, holding none of them, and a fourth raises it.
    if (gathered_ > stored_size_)
        core::raise({.kind = core::ErrorKind::chain_overrun,
                     .first = gathered_ + chunk_size_,
                     .second = stored_size_});
    const uint64_t data = available - 8;
    if (data < chunk_size_) incomplete(chunk_size_ - data);
    return next;
}

// What the record read next holds of the stored bytes.
size_t ChainReader::used() const {
    // For 600 stored bytes in 512-byte chunks this gives 512, then 88, then 0.
    return gathered_ < stored_size_
               ? static_cast<size_t>(std::min(chunk_size_, stored_size_ - gathered_))
               : 0;
}

// A return of 0 doesn't mean the chain has ended, as a record past the stored bytes yields none;
// callers go by done().
size_t ChainReader::read_on(uint8_t* out, size_t room, std::vector<uint8_t>& spare) {
    return by_runs_ ? read_run(out, room, spare) : read_record(out, room);
}

// Reads several records at once on the guess that the chain runs on through neighbouring chunks.
// The caller must leave room at out for at least the stored bytes of one record, since a record
// read through spare is copied without looking at room.
size_t ChainReader::read_run(uint8_t* out, size_t room, std::vector<uint8_t>& spare) {
    reachable(k_);
    const uint64_t start = k_;
    uint64_t records = std::min<uint64_t>({left_, kRunBytes / stride_, room / stride_});
    // The run is read where its data go, which they reach by moving down.
    uint8_t* area = out;
    if (records == 0) {
        records = 1;
        if (spare.size() < stride_) spare.resize(static_cast<size_t>(stride_));
        area = spare.data();
    }
    const uint64_t got =
        pack_.read_at(start * stride_, area, static_cast<size_t>(records * stride_));
    size_t placed = 0;
    // For a chain 5, 6, 9, chunks 5, 6 and 7 are read together; the third turn finds k_ at 9
    // instead of 7 and stops, and the next call starts at 9. After a short read the whole records
    // are still taken, and the first one cut off raises the error.
    for (uint64_t r = 0; r < records; ++r) {
        // The chain left the run: read on from where it went.
        if (r > 0 && k_ != start + r) break;
        if (r > 0) reachable(k_);
        const uint64_t at = r * stride_;
        const uint8_t* record = area + at;
        const uint64_t next = take(got > at ? got - at : 0, record);
        // The data land below the links of the records after them.
        const size_t n = used();
        if (n > 0) std::memmove(out + placed, record + format::kChunkLinkSize, n);
        placed += n;
        gathered_ += chunk_size_;
        --left_;
        k_ = next;
    }
    return placed;
}

// Serves records too long for a run, over as many calls as room requires: 250000 bytes with room
// for 100000 go out as 100000, 100000 and 50000. The link is read and checked once, on the first
// call, and the chain moves on when the last part is given.
size_t ChainReader::read_record(uint8_t* out, size_t room) {
    if (!in_record_) {
        reachable(k_);
        const uint64_t at = k_ * stride_;
        uint8_t link[format::kChunkLinkSize];
        const uint64_t got_link = pack_.read_at(at, link, sizeof link);
        // What the pack holds of the data, known from its size.
        const uint64_t held = pack_size_ > at + 8 ? pack_size_ - at - 8 : 0;
        record_next_ =
            take(got_link == sizeof link ? got_link + std::min(held, chunk_size_) : got_link, link);
        record_used_ = used();
        record_given_ = 0;
        in_record_ = true;
    }
    const auto n = static_cast<size_t>(std::min<uint64_t>(record_used_ - record_given_, room));
    if (n > 0) {
        const uint64_t at = k_ * stride_ + format::kChunkLinkSize + record_given_;
        const uint64_t got = pack_.read_at(at, out, n);
        // Counted to the end of the chunk, including any bytes past the stored size.
        if (got < n) incomplete(chunk_size_ - record_given_ - got);
        record_given_ += n;
    }
    if (record_given_ == record_used_) {
        in_record_ = false;
        gathered_ += chunk_size_;
        --left_;
        k_ = record_next_;
    }
    return n;
}

std::span<const uint8_t> gather_entry(const PackSource& pack, uint64_t pack_size,
                                      const format::IndexHeader& header, const StoredEntry& entry,
                                      std::vector<uint8_t>& run, core::Buffer& stored) {
    // Made before the buffer is sized, so that a stored size the pack can't hold is refused before
    // memory is taken for it.
    ChainReader reader(pack, pack_size, header, entry);
    const auto stored_size = static_cast<size_t>(entry.body.stored_size);
    // Room past the bytes for the last run's links, where the buffer allows.
    core::grow_buffer(stored,
                      std::min<size_t>(stored_size + reader.run_room(), core::Buffer::kLimit));
    const auto room = static_cast<size_t>(std::max(stored.capacity(), 0));
    size_t at = 0;
    while (!reader.done()) at += reader.read_on(stored.data() + at, room - at, run);
    return {stored.data(), stored_size};
}

std::span<const uint8_t> gather_lone(const PackSource& input, uint64_t size, core::Buffer& stored) {
    core::grow_buffer(stored, static_cast<size_t>(size));
    const uint64_t got = input.read_at(0, stored.data(), static_cast<size_t>(size));
    if (got < size) incomplete(size - got);
    return {stored.data(), static_cast<size_t>(size)};
}

// ---- stored bytes in pieces ----

std::span<const uint8_t> StoredStream::head() {
    // Looks at the first piece without consuming it: the first next() afterwards returns the same
    // span, and reading goes on from there. It has to be called before next() to read anything.
    if (!started_) {
        started_ = true;
        head_ = read_piece();
        head_kept_ = true;
    }
    return head_;
}

std::span<const uint8_t> StoredStream::next() {
    if (!started_) {
        started_ = true;
        return read_piece();
    }
    if (head_kept_) {
        head_kept_ = false;
        return head_;
    }
    return read_piece();
}

// Reading on to the end brings out errors in the rest of the chain even when the decoder stopped
// early.
void StoredStream::drain() {
    while (!next().empty()) {
    }
}

ChainStream::ChainStream(const PackSource& pack, uint64_t pack_size,
                         const format::IndexHeader& header, const StoredEntry& entry,
                         core::Buffer& piece, std::vector<uint8_t>& run, core::Buffer& stored)
    : pack_(pack),
      pack_size_(pack_size),
      header_(header),
      entry_(entry),
      reader_(pack, pack_size, header, entry),
      piece_(piece),
      run_(run),
      stored_(stored) {}

std::span<const uint8_t> ChainStream::read_piece() {
    core::grow_buffer(piece_, kHeld);
    const auto room = static_cast<size_t>(piece_.capacity());
    size_t filled = 0;
    // Records without stored bytes are walked through here too, so an empty piece comes only at
    // the chain's end. Some may be left after the last full piece; they are checked by the call
    // that returns empty.
    while (!reader_.done() && filled < kPiece)
        filled += reader_.read_on(piece_.data() + filled, room - filled, run_);
    return {piece_.data(), filled};
}

std::span<const uint8_t> ChainStream::whole() {
    // Leaves this stream at its end, so a later drain() finds nothing more; the gathering then
    // walks the chain again with a reader of its own.
    drain();
    return gather_entry(pack_, pack_size_, header_, entry_, run_, stored_);
}

std::span<const uint8_t> LoneStream::read_piece() {
    const auto n = static_cast<size_t>(std::min<uint64_t>(kPiece, size_ - at_));
    if (n == 0) return {};
    core::grow_buffer(piece_, n);
    const uint64_t got = input_.read_at(at_, piece_.data(), n);
    // Counts what is missing from the whole input, not just from this piece.
    if (got < n) incomplete(size_ - at_ - got);
    at_ += n;
    return {piece_.data(), n};
}

std::span<const uint8_t> LoneStream::whole() {
    drain();
    return gather_lone(input_, size_, stored_);
}

std::optional<format::ContainerView> view_of_head(std::span<const uint8_t> head, uint64_t size) {
    format::ContainerView view = format::inspect_container(head);
    // A head cut short can't prove the bytes invalid, so the caller gets nullopt and must gather
    // them all. Once the head covers all size bytes, the verdict stands.
    if (view.kind == format::ContainerView::Kind::invalid && head.size() < size)
        return std::nullopt;
    return view;
}

// ---- decoding ----

codec::Outcome EntryDecoder::decode(const StoredBytes& stored) {
    codec::Outcome outcome = codec_.decode(stored.bytes, stored.view, raw_);
    // Set on every decode, so a mismatch of the previous entry isn't reported for this one.
    mismatch_ = outcome.mismatch;
    return outcome;
}

// The limit itself is still held whole: with a limit of 1000, a raw size of 1000 is not streamed
// and 1001 is.
bool EntryDecoder::streams(const StoredBytes& stored, uint64_t limit) {
    // Raw bytes no buffer holds are streamed whatever the limit.
    return stored.view.kind == format::ContainerView::Kind::container &&
           stored.view.raw_size > std::min<uint64_t>(limit, core::Buffer::kLimit);
}

codec::Outcome EntryDecoder::decode_pieces(const StoredBytes& stored, codec::RawSink& sink) {
    core::grow_buffer(piece_, kPiece);
    codec::Outcome outcome =
        codec_.decode_pieces(stored.bytes, stored.view, {piece_.data(), kPiece}, sink, raw_);
    mismatch_ = outcome.mismatch;
    return outcome;
}

codec::Outcome EntryDecoder::decode_pieces(codec::StoredPieces& stored, uint64_t size,
                                           const format::ContainerView& view,
                                           codec::RawSink& sink) {
    // This buffer is the decoder's own, apart from the one the stream reads its stored pieces
    // into.
    core::grow_buffer(piece_, kPiece);
    codec::Outcome outcome =
        codec_.decode_pieces(stored, size, view, {piece_.data(), kPiece}, sink, raw_);
    mismatch_ = outcome.mismatch;
    return outcome;
}

std::span<const uint8_t> EntryDecoder::decode_or_stop(const StoredBytes& stored) {
    return decoded_or_stop(decode(stored));
}

// Drops raw_ only when one large entry has grown it past kKeep. piece_ is left alone, being asked
// for at kPiece bytes whatever the entry.
void EntryDecoder::trim() {
    if (static_cast<size_t>(std::max(raw_.capacity(), 0)) > kKeep) raw_ = core::Buffer();
}

}  // namespace engine
