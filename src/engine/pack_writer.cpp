/*
 * Appends files to the pack in list order and keeps each one's first chunk, stored size and chunk
 * count. put() uses a worker's records when the pipeline gives them, else encodes on this thread;
 * both ways end in add_body, which moves next() and next_chunk_ on to the following file.
 */
#include "engine/pack_writer.h"

#include "core/error.h"
#include "engine/exact_io.h"
#include "format/records.h"

namespace engine {

namespace {

// A pack that grew past 4 GiB would hold chunks that no reader reaches.
void check_reachable(uint32_t first_chunk, uint32_t count, const std::string& path) {
    if (!reachable(first_chunk, count))
        core::raise({.kind = core::ErrorKind::pack_full, .path = path});
}

}  // namespace

void WriteBatch::finish() {
    flush();
    if (const auto why = syncs_.finish()) failed(*why);
}

void WriteBatch::write(std::span<const uint8_t> bytes) {
    write_exact(file_, bytes.data(), bytes.size());
    since_sync_ += bytes.size();
    // Counts bytes since the last request, so one large write can pass kSyncEvery by itself.
    if (since_sync_ >= kSyncEvery && sync_) {
        syncs_.request();
        since_sync_ = 0;
    }
}

void WriteBatch::failed(std::string reason) const {
    core::raise(
        {.kind = core::ErrorKind::write_failed, .path = file_.path(), .reason = std::move(reason)});
}

bool reachable(uint32_t first_chunk, uint32_t count) {
    // Widened to 64 bits so the sum can't wrap: first_chunk 5 and count 3 test chunk 7, the last
    // one.
    return format::chunk_reachable(uint64_t{first_chunk} + count - 1);
}

void PackWriter::put_ready(const EncodePipeline::Ready& ready) {
    const std::string& path = pipeline_.file(next()).disk_path;
    check_reachable(next_chunk_, ready.chunk_count, path);
    // The links take the file's place in the pack.
    format::relink_records(*ready.records, next_chunk_);
    pack_out_.put(*ready.records);
    add_body(ready.stored_size, ready.chunk_count);
    // add_body has already moved next() on, so the file just written is next() - 1.
    pipeline_.release(next() - 1);
}

void PackWriter::put_streamed() {
    const std::string& path = pipeline_.file(next()).disk_path;
    RecordSink sink(spill_, next_chunk_, &pack_out_);
    const uint32_t stored_size = encode_file(encoder_, path, sink);
    sink.end();
    // The record count is read after end(), so this check follows the encoding, unlike in
    // put_ready.
    check_reachable(next_chunk_, sink.records(), path);
    add_body(stored_size, sink.records());
}

void PackWriter::put() {
    if (const auto ready = pipeline_.take(next()))
        put_ready(*ready);
    else
        put_streamed();
}

void PackWriter::add_body(uint32_t stored_size, uint32_t chunk_count) {
    format::EntryBody body;
    body.first_chunk = next_chunk_;
    body.stored_size = stored_size;
    body.chunk_count = chunk_count;
    bodies_.push_back(body);
    next_chunk_ += chunk_count;
}

}  // namespace engine
