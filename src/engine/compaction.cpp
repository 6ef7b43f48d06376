#include "engine/compaction.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/ordered_work.h"
#include "engine/decode_pipeline.h"
#include "engine/entry_reader.h"
#include "engine/pack_writer.h"
#include "format/format.h"
#include "format/index_writer.h"
#include "format/records.h"

namespace engine {

namespace {

constexpr size_t kBlock = 4 << 20;
// Blocks read ahead of the one the writer copies.
constexpr uint64_t kBlocksAhead = 2;
constexpr size_t kNoBlock = SIZE_MAX;

// Serves the chains' reads from one large block of the pack, read in turn:
// the chains that are not laid in order are gathered through it, so that
// those laid near each other are read once in large reads; a chain that
// leads elsewhere moves the block there. One thread only; the block is
// taken at the first read.
class ReadAhead final : public PackSource {
  public:
    explicit ReadAhead(const PackSource& pack) : pack_(pack) {}
    size_t read_at(uint64_t offset, uint8_t* data, size_t count) const override {
        if (count > kBlock) return pack_.read_at(offset, data, count);
        if (!block_) block_ = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
        if (offset < start_ || offset + count > start_ + held_) {
            start_ = offset;
            held_ = pack_.read_at(offset, block_.get(), kBlock);
        }
        const uint64_t at = offset - start_;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, held_ - at));
        std::memcpy(data, block_.get() + at, n);
        return n;
    }

  private:
    const PackSource& pack_;
    mutable std::unique_ptr<uint8_t[]> block_;
    mutable uint64_t start_ = 0;
    mutable uint64_t held_ = 0;
};

// A stretch of the old pack that holds the records of live entries laid in
// order, read whole ahead of the writer.
struct PackBlock {
    uint64_t offset = 0;
    size_t count = 0;  // bytes to read, at most kBlock
    size_t got = 0;    // bytes read: fewer at the pack's end or on a failed read
    std::unique_ptr<uint8_t[]> bytes;
};

// The blocks' memory, handed from the writer back to the reader, so that
// the blocks in flight take the same few pieces of memory over and over.
class BlockPool {
  public:
    std::unique_ptr<uint8_t[]> get() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<uint8_t[]> bytes = std::move(free_.back());
                free_.pop_back();
                return bytes;
            }
        }
        return std::make_unique_for_overwrite<uint8_t[]>(kBlock);
    }
    void put(std::unique_ptr<uint8_t[]> bytes) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(bytes));
    }

  private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<uint8_t[]>> free_;
};

// Whether an entry's records may be laid as a rebuild or vrxpatch lays
// them, as far as the index tells: chunks of 512, as many as its size
// needs, within the pack and within reach, few enough for one block.
// Their links are looked at once they are read.
bool may_be_laid(uint64_t pack_size, const format::IndexHeader& header, const StoredEntry& entry) {
    const format::EntryBody& body = entry.body;
    const uint64_t count = body.chunk_count;
    if (header.chunk_size != format::kChunkData || count == 0 ||
        count != format::chunk_count_for(body.stored_size) || count * format::kChunkRecord > kBlock)
        return false;
    const uint64_t first = body.first_chunk;
    return (first + count) * format::kChunkRecord <= pack_size &&
           format::chunk_reachable(first + count - 1);
}

// The blocks to read, in the order the writer takes them, and the block of
// each live entry that may be laid (kNoBlock for the others). A block holds
// entries that follow each other in the index and in the pack, none over
// another, so that each one's records are relinked where they were read.
struct ReadPlan {
    std::vector<PackBlock> blocks;
    std::vector<size_t> block_of;
};

ReadPlan plan_reads(uint64_t pack_size, const format::IndexHeader& header,
                    const std::vector<StoredEntry>& live) {
    ReadPlan plan;
    plan.block_of.assign(live.size(), kNoBlock);
    uint64_t end = 0;  // of the last entry in the last block
    for (size_t i = 0; i < live.size(); ++i) {
        if (!may_be_laid(pack_size, header, live[i])) continue;
        const uint64_t start = uint64_t{live[i].body.first_chunk} * format::kChunkRecord;
        const uint64_t stop = start + uint64_t{live[i].body.chunk_count} * format::kChunkRecord;
        if (plan.blocks.empty() || start < end || stop - plan.blocks.back().offset > kBlock)
            plan.blocks.push_back({.offset = start, .count = 0, .got = 0, .bytes = nullptr});
        PackBlock& block = plan.blocks.back();
        block.count = static_cast<size_t>(stop - block.offset);
        end = stop;
        plan.block_of[i] = plan.blocks.size() - 1;
    }
    return plan;
}

// The records of an entry where its block holds them, when they are laid
// in order: each linked to the next. Otherwise the entry is gathered chain
// by chain, with the errors of extraction.
std::optional<std::span<uint8_t>> laid_records(PackBlock& block, const StoredEntry& entry) {
    const uint64_t count = entry.body.chunk_count;
    const uint64_t first = entry.body.first_chunk;
    const uint64_t at = first * format::kChunkRecord - block.offset;
    const uint64_t bytes = count * format::kChunkRecord;
    if (at + bytes > block.got) return std::nullopt;
    const std::span<uint8_t> records(block.bytes.get() + at, static_cast<size_t>(bytes));
    for (uint64_t j = 0; j + 1 < count; ++j)
        if (format::load_le32(records.data() + j * format::kChunkRecord) != first + j + 1)
            return std::nullopt;
    return records;
}

// The new pack's records, in order: runs of records of the old pack written
// from where they were read, and containers laid again in a block of their
// own, written when it fills.
class RecordOutput {
  public:
    explicit RecordOutput(WriteBatch& out) : out_(out) {}
    // Lays a container into records from chunk first on.
    void lay(std::span<const uint8_t> container, uint32_t first) {
        write_run();
        format::RecordLayer<RecordOutput> layer(*this, first);
        layer.put(container);
        layer.end();
    }
    // Takes the records of an old container of size bytes, from chunk first
    // on: their links and the fill behind the container are laid as the
    // record layer lays them, in place. They are written before the memory
    // they lie in goes (write_run).
    void take_records(std::span<uint8_t> records, uint32_t size, uint32_t first) {
        write_laid();
        format::relink_records(records, first);
        const size_t tail = size - (records.size() / format::kChunkRecord - 1) * format::kChunkData;
        std::memset(records.data() + records.size() - format::kChunkData + tail, 0,
                    format::kChunkData - tail);
        if (run_.data() + run_.size() != records.data()) {
            write_run();
            run_ = records;
        } else {
            run_ = {run_.data(), run_.size() + records.size()};
        }
    }
    void write_run() {
        if (!run_.empty()) out_.put(run_);
        run_ = {};
    }
    void flush() {
        write_laid();
        write_run();
    }
    // The layer's room.
    uint8_t* next_record() {
        if (!block_) block_ = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
        if (kBlock - used_ < format::kChunkRecord) write_laid();
        uint8_t* record = block_.get() + used_;
        used_ += format::kChunkRecord;
        return record;
    }

  private:
    void write_laid() {
        if (used_ > 0) out_.put({block_.get(), used_});
        used_ = 0;
    }

    WriteBatch& out_;
    std::span<const uint8_t> run_;
    std::unique_ptr<uint8_t[]> block_;
    size_t used_ = 0;
};

// The new pair from the live entries. Only the reads of an entry's chunks
// stand in the try, so that a failed write is never taken for a damaged pair.
// The blocks of entries laid in order are read on a thread of their own,
// kBlocksAhead ahead of the one copied; a block read short leaves its
// entries to be gathered here, where their reads fail as extraction's do.
void write_live(const PackSource& pack_in, const format::IndexHeader& header,
                const std::vector<StoredEntry>& live, const std::vector<format::Bytes>& names,
                uint64_t filetime, bool sync, platform::File& pack_out, platform::File& index_out,
                Compaction& result) {
    ReadPlan plan = plan_reads(result.old_pack, header, live);
    BlockPool pool;
    using Reads = core::OrderedWork<PackBlock>;
    Reads reads(1,
                [&](PackBlock& block, Reads::Lease& lease) {
                    if (!lease.reserve(kBlock)) return;
                    block.bytes = pool.get();
                    block.got = pack_in.read_at(block.offset, block.bytes.get(), block.count);
                },
                {.budget = (kBlocksAhead + 1) * kBlock, .batch = 1});
    for (PackBlock& block : plan.blocks) reads.add(std::move(block));
    reads.close();

    const ReadAhead ahead(pack_in);
    WriteBatch pack_batch(pack_out, sync);
    RecordOutput records(pack_batch);
    size_t held = kNoBlock;  // the block the records copied lie in
    const auto let_go = [&] {
        if (held == kNoBlock) return;
        records.write_run();
        pool.put(std::move(reads.job(held).bytes));
        reads.release(held);
        held = kNoBlock;
    };
    std::vector<uint8_t> run;
    core::Buffer stored;
    std::vector<format::EntryBody> bodies;
    bodies.reserve(live.size());
    uint32_t next = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        const StoredEntry& entry = live[i];
        const uint32_t count = format::chunk_count_for(entry.body.stored_size);
        if (count > 0 && !reachable(next, count))
            core::raise({.kind = core::ErrorKind::compacted_pack_full, .path = entry.name});
        const size_t in = plan.block_of[i];
        if (in != kNoBlock && in != held) {
            let_go();
            reads.take(in);
            held = in;
        }
        std::optional<std::span<uint8_t>> laid;
        std::span<const uint8_t> gathered;
        try {
            check_entry(result.old_pack, header, entry);
            if (in != kNoBlock) laid = laid_records(reads.job(in), entry);
            if (!laid) gathered = gather_entry(ahead, result.old_pack, header, entry, run, stored);
        } catch (core::Error& cause) {
            throw CompactionFailure{entry.name, std::move(cause)};
        }
        if (laid)
            records.take_records(*laid, entry.body.stored_size, next);
        else
            records.lay(gathered, next);
        format::EntryBody body = entry.body;
        body.first_chunk = next;
        body.chunk_count = count;
        bodies.push_back(body);
        next += count;
    }
    let_go();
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
        // A kept name is written back as it is stored.
        format::Bytes stored_name;
        StoredEntry entry = reader.read_entry(header, &stored_name);
        if (entry.disabled) {
            ++result.dropped;
            continue;
        }
        names.push_back(std::move(stored_name));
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
