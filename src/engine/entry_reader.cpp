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

// Records read at once while a chain runs through adjacent records.
constexpr size_t kRunBytes = 1 << 20;

}  // namespace

// ---- the index ----

void IndexReader::read_exact(void* data, size_t count) {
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

format::IndexHeader IndexReader::read_header() {
    uint8_t raw[format::IndexHeader::kSize];
    read_exact(raw, sizeof raw);
    return format::IndexHeader::parse(raw);
}

StoredEntry IndexReader::read_entry(const format::IndexHeader& header) {
    unmasker_.reset();
    for (;;) {
        uint8_t unit[2];
        if (end_ - at_ >= sizeof unit) {
            std::memcpy(unit, block_.data() + at_, sizeof unit);  // most units: no call
            at_ += sizeof unit;
        } else {
            read_exact(unit, sizeof unit);
        }
        const auto step = unmasker_.feed(format::load_le16(unit));
        if (step == format::NameUnmasker::Step::done) break;
        if (step == format::NameUnmasker::Step::too_long)
            core::raise({.kind = core::ErrorKind::name_too_long});
    }
    StoredEntry entry;
    // vrxpatch leaves a disabled name as bytes from 30 to 89, which say
    // nothing; it may be too long for a name, and it is never used as one.
    entry.disabled = unmasker_.looks_disabled();
    if (entry.disabled) {
        entry.name = kDisabledName;
    } else {
        std::optional<std::string> name = format::name_to_utf8(unmasker_.units());
        if (!name) core::raise({.kind = core::ErrorKind::name_too_long_utf8});
        entry.name = std::move(*name);
    }
    uint8_t raw_body[format::EntryBody::kSize];
    read_exact(raw_body, sizeof raw_body);
    entry.body = format::EntryBody::parse(raw_body);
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
    if (chained < stored_size)
        core::raise({.kind = core::ErrorKind::entry_chunks_short,
                     .path = name,
                     .first = chained,
                     .second = stored_size});
    // A chain that loops over a few records must not be read, and no buffer
    // sized, for more data than the whole pack holds.
    const uint64_t capacity = pack_size / (chunk_size + format::kChunkLinkSize) * chunk_size;
    if (stored_size > capacity)
        core::raise({.kind = core::ErrorKind::entry_beyond_pack,
                     .path = name,
                     .first = stored_size,
                     .second = capacity});
}

std::span<const uint8_t> gather_entry(const PackSource& pack, uint64_t pack_size,
                                      const format::IndexHeader& header, const StoredEntry& entry,
                                      std::vector<uint8_t>& run, core::Buffer& stored) {
    check_entry(pack_size, header, entry);
    const uint64_t chunk_size = header.chunk_size;
    const uint64_t stored_size = entry.body.stored_size;
    const uint64_t stride = chunk_size + format::kChunkLinkSize;
    core::grow_buffer(stored, static_cast<size_t>(stored_size));
    // Records larger than a run are read piece by piece, without a copy of
    // their own; their availability past what is used comes from the size.
    const bool by_runs = stride <= kRunBytes;
    const uint64_t records_per_run = by_runs ? kRunBytes / stride : 1;

    uint64_t k = entry.body.first_chunk;
    uint64_t gathered = 0;
    uint32_t left = entry.body.chunk_count;
    // Each record, as chunk-by-chunk reading meets it: reachable, the link
    // words, the size check, then the data.
    auto take = [&](uint64_t available, const uint8_t* record) {
        if (available < 4) incomplete(4 - available);
        if (available < 8) incomplete(8 - available);
        const uint64_t next = format::load_le32(record);
        if (gathered > stored_size)
            core::raise({.kind = core::ErrorKind::chain_overrun,
                         .first = gathered + chunk_size,
                         .second = stored_size});
        const uint64_t data = available - 8;
        if (data < chunk_size) incomplete(chunk_size - data);
        return next;
    };
    auto reachable = [&](uint64_t chunk) {
        if (!format::chunk_reachable(chunk, chunk_size))
            core::raise(
                {.kind = core::ErrorKind::chunk_unreachable, .path = entry.name, .first = chunk});
    };
    while (left > 0) {
        reachable(k);
        const uint64_t start = k;
        if (by_runs) {
            const uint64_t records = std::min<uint64_t>(left, records_per_run);
            if (run.size() < records * stride) run.resize(static_cast<size_t>(records * stride));
            const uint64_t got =
                pack.read_at(start * stride, run.data(), static_cast<size_t>(records * stride));
            for (uint64_t r = 0; r < records && left > 0; ++r) {
                // The chain left the run: read on from where it went.
                if (r > 0 && k != start + r) break;
                if (r > 0) reachable(k);
                const uint64_t at = r * stride;
                const uint8_t* record = run.data() + at;
                const uint64_t next = take(got > at ? got - at : 0, record);
                if (gathered < stored_size)
                    std::memcpy(stored.data() + gathered, record + format::kChunkLinkSize,
                                static_cast<size_t>(std::min(chunk_size, stored_size - gathered)));
                gathered += chunk_size;
                --left;
                k = next;
            }
        } else {
            const uint64_t at = start * stride;
            uint8_t link[format::kChunkLinkSize];
            const uint64_t got_link = pack.read_at(at, link, sizeof link);
            const uint64_t used =
                gathered < stored_size ? std::min(chunk_size, stored_size - gathered) : 0;
            uint64_t available = got_link;
            if (got_link == sizeof link) {
                // What the pack holds of the data: read where it is used,
                // known from the pack's size for the rest.
                const uint64_t held = pack_size > at + 8 ? pack_size - at - 8 : 0;
                available += std::min(held, chunk_size);
                if (gathered <= stored_size && used > 0) {
                    const uint64_t got =
                        pack.read_at(at + 8, stored.data() + gathered, static_cast<size_t>(used));
                    if (got < used) available = 8 + got;
                }
            }
            k = take(available, link);
            gathered += chunk_size;
            --left;
        }
    }
    return {stored.data(), static_cast<size_t>(stored_size)};
}

std::span<const uint8_t> gather_lone(const PackSource& input, uint64_t size, core::Buffer& stored) {
    core::grow_buffer(stored, static_cast<size_t>(size));
    const uint64_t got = input.read_at(0, stored.data(), static_cast<size_t>(size));
    if (got < size) incomplete(size - got);
    return {stored.data(), static_cast<size_t>(size)};
}

// ---- decoding ----

codec::Outcome EntryDecoder::decode(const StoredBytes& stored) {
    codec::Outcome outcome = codec_.decode(stored.bytes, stored.view, raw_);
    mismatch_ = outcome.mismatch;
    return outcome;
}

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

std::span<const uint8_t> EntryDecoder::decode_or_stop(const StoredBytes& stored) {
    return decoded_or_stop(decode(stored));
}

void EntryDecoder::trim() {
    if (static_cast<size_t>(std::max(raw_.capacity(), 0)) > kKeep) raw_ = core::Buffer();
}

}  // namespace engine
