#include "engine/compaction.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "engine/decode_pipeline.h"
#include "engine/entry_reader.h"
#include "engine/pack_writer.h"
#include "format/format.h"
#include "format/index_writer.h"
#include "format/records.h"

namespace engine {

namespace {

constexpr size_t kBlock = 4 << 20;

// Serves the chains' reads from one large block of the pack, read in turn:
// the live entries of a pair lie in pack order, so the pack is read once in
// large reads; a chain that leads elsewhere moves the block there. One
// thread only.
class ReadAhead final : public PackSource {
  public:
    explicit ReadAhead(const PackSource& pack) : pack_(pack), block_(kBlock) {}
    size_t read_at(uint64_t offset, uint8_t* data, size_t count) const override {
        if (count > block_.size()) return pack_.read_at(offset, data, count);
        const std::span<const uint8_t> held = view(offset, count);
        std::memcpy(data, held.data(), held.size());
        return held.size();
    }
    // The bytes from offset on, at most count (at most a block), where the
    // pack holds them: fewer only at its end.
    std::span<const uint8_t> view(uint64_t offset, size_t count) const {
        if (offset < start_ || offset + count > start_ + held_) {
            start_ = offset;
            held_ = pack_.read_at(offset, block_.data(), block_.size());
        }
        const uint64_t at = offset - start_;
        return {block_.data() + at, static_cast<size_t>(std::min<uint64_t>(count, held_ - at))};
    }
    static constexpr size_t kViewMax = kBlock;

  private:
    const PackSource& pack_;
    mutable std::vector<uint8_t> block_;
    mutable uint64_t start_ = 0;
    mutable uint64_t held_ = 0;
};

// The new pack's records, laid in a large block and written when it fills.
class RecordBlock {
  public:
    explicit RecordBlock(WriteBatch& out) : out_(out), block_(kBlock), layer_(*this, 0) {}
    // Lays a container into records, behind the ones laid before.
    void lay(std::span<const uint8_t> container) {
        layer_.put(container);
        layer_.end();
    }
    // Lays the container of size bytes that these records of the old pack
    // hold (laid_records): their data is the container, in order.
    void lay_records(std::span<const uint8_t> from, uint32_t size) {
        for (size_t at = 0; size > 0; at += format::kChunkRecord) {
            const uint32_t piece = std::min(size, format::kChunkData);
            layer_.put(from.subspan(at + format::kChunkLinkSize, piece));
            size -= piece;
        }
        layer_.end();
    }
    void flush() {
        out_.put({block_.data(), used_});
        used_ = 0;
    }
    // The layer's room.
    uint8_t* next_record() {
        if (block_.size() - used_ < format::kChunkRecord) flush();
        uint8_t* record = block_.data() + used_;
        used_ += format::kChunkRecord;
        return record;
    }

  private:
    WriteBatch& out_;
    std::vector<uint8_t> block_;
    size_t used_ = 0;
    format::RecordLayer<RecordBlock> layer_;
};

// The records of an entry as they lie in the pack, when a rebuild or
// vrxpatch laid them: chunks of 512, as many as its size needs, one after
// the other, each linked to the next, all in the pack and within reach.
// Anything else is gathered chain by chain, with the errors of extraction.
std::optional<std::span<const uint8_t>> laid_records(const ReadAhead& pack, uint64_t pack_size,
                                                     const format::IndexHeader& header,
                                                     const StoredEntry& entry) {
    const format::EntryBody& body = entry.body;
    const uint64_t count = body.chunk_count;
    const uint64_t bytes = count * format::kChunkRecord;
    if (header.chunk_size != format::kChunkData || count == 0 ||
        count != format::chunk_count_for(body.stored_size) || bytes > ReadAhead::kViewMax)
        return std::nullopt;
    const uint64_t first = body.first_chunk;
    if ((first + count) * format::kChunkRecord > pack_size ||
        !format::chunk_reachable(first + count - 1))
        return std::nullopt;
    const std::span<const uint8_t> records =
        pack.view(first * format::kChunkRecord, static_cast<size_t>(bytes));
    if (records.size() != bytes) return std::nullopt;
    for (uint64_t j = 0; j + 1 < count; ++j)
        if (format::load_le32(records.data() + j * format::kChunkRecord) != first + j + 1)
            return std::nullopt;
    return records;
}

// The new pair from the live entries. Only the reads of an entry's chunks
// stand in the try, so that a failed write is never taken for a damaged pair.
void write_live(const PackSource& pack_in, const format::IndexHeader& header,
                const std::vector<StoredEntry>& live, const std::vector<format::Bytes>& names,
                uint64_t filetime, bool sync, platform::File& pack_out, platform::File& index_out,
                Compaction& result) {
    const ReadAhead ahead(pack_in);
    WriteBatch pack_batch(pack_out, sync);
    RecordBlock records(pack_batch);
    std::vector<uint8_t> run;
    core::Buffer stored;
    std::vector<format::EntryBody> bodies;
    bodies.reserve(live.size());
    uint32_t next = 0;
    for (const StoredEntry& entry : live) {
        const uint32_t count = format::chunk_count_for(entry.body.stored_size);
        if (count > 0 && !reachable(next, count))
            core::raise({.kind = core::ErrorKind::compacted_pack_full, .path = entry.name});
        std::optional<std::span<const uint8_t>> laid;
        std::span<const uint8_t> gathered;
        try {
            check_entry(result.old_pack, header, entry);
            laid = laid_records(ahead, result.old_pack, header, entry);
            if (!laid) gathered = gather_entry(ahead, result.old_pack, header, entry, run, stored);
        } catch (core::Error& cause) {
            throw CompactionFailure{entry.name, std::move(cause)};
        }
        if (laid)
            records.lay_records(*laid, entry.body.stored_size);
        else
            records.lay(gathered);
        format::EntryBody body = entry.body;
        body.first_chunk = next;
        body.chunk_count = count;
        bodies.push_back(body);
        next += count;
    }
    records.flush();
    pack_batch.finish();
    result.new_pack = uint64_t{next} * format::kChunkRecord;

    WriteBatch index_batch(index_out, sync);
    format::IndexWriter index(index_batch,
                              format::IndexHeader::for_build(filetime, next, result.kept));
    for (size_t i = 0; i < live.size(); ++i) index.add(names[i], bodies[i]);
    index.end();
    index_batch.finish();
}

}  // namespace

Compaction compact_pair(platform::File& pack, platform::File& index, platform::File& pack_out,
                        platform::File& index_out, uint64_t filetime, bool sync,
                        CompactionSay& say) {
    FileSequence index_source(index);
    IndexReader reader(index_source);
    const format::IndexHeader header = reader.read_header();
    if (header.version != format::kIndexVersion) say.unknown_version(header.version);

    // The whole index first: what is dropped is told before anything is written.
    std::vector<StoredEntry> live;
    std::vector<format::Bytes> names;
    Compaction result;
    for (uint32_t e = 0; e < header.file_count; ++e) {
        StoredEntry entry = reader.read_entry(header);
        if (entry.disabled) {
            ++result.dropped;
            continue;
        }
        names.push_back(format::mask_units(reader.units()));
        live.push_back(std::move(entry));
    }
    result.kept = static_cast<uint32_t>(live.size());
    say.found(result.kept, result.dropped);

    const FilePack pack_in = open_pack(pack);
    const int64_t pack_size = pack_in.file().size();
    if (pack_size < 0) core::raise_system(pack.path());
    result.old_pack = static_cast<uint64_t>(pack_size);
    write_live(pack_in, header, live, names, filetime, sync, pack_out, index_out, result);
    return result;
}

}  // namespace engine
