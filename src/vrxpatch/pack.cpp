// Pack appending: each staged file's lone container, made by its child vrx,
// is copied to the end of the pack as 520-byte chunk records.
#include <algorithm>

#include "format/records.h"
#include "vrxpatch/game_folder.h"
#include "vrxpatch/pack.h"

namespace patch {

namespace {

void write_or_stop(platform::File& pack, const void* data, size_t size) {
    if (pack.write(data, size) != size)
        stop(std::string("write ") + kPackName + ": " + platform::last_error_text());
}

void read_or_stop(platform::File& file, const std::string& path, uint8_t* data, size_t size) {
    if (file.read(data, size) != size)
        stop("read " + path + ": the file ended before its recorded size");
}

}  // namespace

ImportResult append_container(platform::File& pack, RecordBuffers& buffers, const StagedFile& file,
                              uint32_t first) {
    const std::string path = container_path(file);
    auto container = platform::File::open(path, platform::File::Mode::read);
    if (!container)
        stop("open " + path + ": " + platform::last_error_text(), core::Fatal::Stream::out);

    // Record k carries next = k + 1 and previous = k - 1 (0 for record 0),
    // also across the boundary to the records before and after the file.
    // Each record is written as soon as it is laid.
    struct OneRecord {
        uint8_t* record;
        uint8_t* next_record() { return record; }
    } room{buffers.record.data()};
    format::RecordLayer<OneRecord> layer(room, first);
    const uint32_t count = format::chunk_count_for(file.container);
    uint32_t remaining = file.container;
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t piece = std::min(remaining, format::kChunkData);
        read_or_stop(*container, path, buffers.read_buffer.data(), piece);
        layer.put({buffers.read_buffer.data(), piece});
        if (j + 1 == count) layer.end();
        write_or_stop(pack, buffers.record.data(), buffers.record.size());
        remaining -= piece;
    }
    return {file.container, first + count, count};
}

}  // namespace patch
