// The pack and index side of a rebuild: records written in list order among
// large writes, each file's place kept for the index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/encode_pipeline.h"
#include "format/format.h"
#include "platform/platform.h"

namespace engine {

// Bytes gathered into large writes. The outputs are synced before they are
// put in place; syncing them as they grow keeps that last sync from waiting
// for the whole archive. A write or sync that fails stops the run with a
// write_failed, which a caller tells from a failed read.
// Without sync (VRX_SYNC=0) nothing is synced.
class WriteBatch final : public ContainerSink {
  public:
    WriteBatch(platform::File& file, bool sync) : file_(file), syncs_(file), sync_(sync) {
        bytes_.reserve(kBlock);
    }
    void put(std::span<const uint8_t> bytes) override {
        if (bytes_.size() + bytes.size() > kBlock) flush();
        if (bytes.size() >= kBlock) return write(bytes);
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    void flush() {
        if (!bytes_.empty()) write(bytes_);
        bytes_.clear();
    }
    // Flushes, and has everything synced in the background; finish() waits.
    void push() {
        flush();
        if (sync_) syncs_.request();
        since_sync_ = 0;
    }
    // Flushes, and waits for the syncs under way: a failed one stops the run.
    void finish();

  private:
    void write(std::span<const uint8_t> bytes);
    [[noreturn]] void failed(std::string reason) const;

    static constexpr size_t kBlock = 1 << 20;
    static constexpr size_t kSyncEvery = 8 << 20;
    platform::File& file_;
    platform::BackgroundSync syncs_;
    const bool sync_;
    format::Bytes bytes_;
    size_t since_sync_ = 0;
};

// Whether count chunks from first_chunk on all lie where readers reach them.
bool reachable(uint32_t first_chunk, uint32_t count);

// Writes the files of a pipeline to the pack, in list order.
class PackWriter {
  public:
    // encoder and spill serve the files this thread streams itself; sync as
    // WriteBatch's.
    PackWriter(Encoder& encoder, format::Bytes& spill, platform::File& pack,
               EncodePipeline& pipeline, bool sync)
        : encoder_(encoder), spill_(spill), pack_out_(pack, sync), pipeline_(pipeline) {}

    // The next file to write.
    size_t next() const { return bodies_.size(); }
    const format::EntryBody& body(size_t i) const { return bodies_[i]; }

    // Writes file next() from the records a worker laid from chunk 0.
    void put_ready(const EncodePipeline::Ready& ready);
    // Encodes file next() on this thread, streamed to the pack's writes.
    void put_streamed();
    // Writes file next(), waiting for its worker if it has one.
    void put();

    uint32_t chunk_total() const { return next_chunk_; }
    void push() { pack_out_.push(); }
    void finish() { pack_out_.finish(); }

  private:
    void add_body(uint32_t stored_size, uint32_t chunk_count);

    Encoder& encoder_;
    format::Bytes& spill_;
    WriteBatch pack_out_;
    EncodePipeline& pipeline_;
    std::vector<format::EntryBody> bodies_;
    uint32_t next_chunk_ = 0;
};

}  // namespace engine
