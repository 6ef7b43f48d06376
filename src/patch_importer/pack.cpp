// Pack appending: the child vrx makes each staged file's lone container, and
// the container is copied to the end of the pack as 520-byte chunk records.
#include <cstring>

#include "patch_importer/importer.h"

namespace patch {

namespace {

void say_line(std::FILE* stream, const std::string& text) {
    std::fprintf(stream, "%s\n", text.c_str());
}

// Ends the work on the current file by throwing; the stream travels with the text, so whoever
// catches it knows where to print.
[[noreturn]] void stop(std::string text, PatchError::Stream stream = PatchError::Stream::err) {
    throw PatchError{std::move(text), stream};
}

// A short write counts as a failure too, so no caller goes on behind a partly written record.
void write_or_stop(platform::File& pack, const void* data, size_t size) {
    if (pack.write(data, size) != size)
        stop(std::string("write ") + kPackName + ": " + platform::last_error_text());
}

void write_hexint(platform::File& pack, uint32_t v) {
    const std::array<uint8_t, 4> bytes = hexint(v);
    write_or_stop(pack, bytes.data(), bytes.size());
}

// Asks for an exact number of bytes: a container that has shrunk since its size was taken stops
// the run here.
void read_or_stop(platform::File& file, const std::string& path, uint8_t* data, size_t size) {
    if (file.read(data, size) != size)
        stop("read " + path + ": the file ended before its recorded size");
}

}  // namespace

// Lowest byte first whatever the host's byte order: 521 (0x209) gives 09 02 00 00.
std::array<uint8_t, 4> hexint(uint32_t v) {
    std::array<uint8_t, 4> out{};
    format::store_le32(out.data(), v);
    return out;
}

// Gives -1 when the size can't be read, which make_container's lower bound then refuses.
int64_t getFileSize(const std::string& path) {
    const std::optional<int64_t> size = platform::file_size(path);
    return size ? *size : -1;
}

void fillZero(PatchContext& ctx) {
    ctx.tail_buffer.fill(0);
}

void buildFile(PatchContext& ctx, const std::string& f) {
    const std::optional<std::string> program =
        platform::find_program(kChildName, platform::self_dir());
    platform::ChildResult child;
    if (program) child = platform::run_program(*program, {"-b", f + ".dat", f});
    // Printed before the outcome is looked at, so a failing file is still named; the "building"
    // line follows only on success.
    say_line(ctx.err, f);
    std::string error;
    if (!program)
        error = std::string("exec: \"") + kChildName + "\": executable file not found in %PATH%";
    else if (!child.started)
        error = "fork/exec " + *program + ": " + child.error;
    else if (child.exit_status != 0)
        error = "exit status " + std::to_string(child.exit_status);
    if (!error.empty()) stop(error);
    say_line(ctx.err, "building " + f);
}

void make_container(PatchContext& ctx, StagedFile& file) {
    say_line(ctx.err, file.disk);
    buildFile(ctx, file.disk);
    const std::string path = file.disk + ".dat";
    auto container = platform::File::open(path, platform::File::Mode::read);
    if (!container)
        stop("open " + path + ": " + platform::last_error_text(), PatchError::Stream::out);
    const int64_t size = getFileSize(path);
    std::array<uint8_t, format::kMagicSize> head{};
    const size_t got = container->read(head.data(), head.size());
    // The overhead is cast to signed so that a size of -1 compares as too small; as an unsigned
    // value it would pass.
    if (size < static_cast<int64_t>(format::kContainerOverhead) || got != head.size() ||
        !format::has_magic(head))
        stop(path + ": not a container made by vrx (" + std::to_string(size) + " bytes)");
    // Chunk counts and the reader's 32-bit offsets need sizes below 2 GiB.
    if (size >= 0x80000000LL)
        stop(path + ": container too large (" + std::to_string(size) + " bytes)");
    file.container = static_cast<uint32_t>(size);
}

// Writes in sequence without seeking, so the pack must already stand where record first belongs.
// With first = 10 and 1300 bytes, the records carry (next, previous) = (11, 9), (12, 10) and (13,
// 11); the last holds 276 bytes and 236 zeros, and the result is next 13, count 3.
ImportResult ironclash_import(PatchContext& ctx, const StagedFile& file, uint32_t first) {
    const std::string path = file.disk + ".dat";
    auto container = platform::File::open(path, platform::File::Mode::read);
    if (!container)
        stop("open " + path + ": " + platform::last_error_text(), PatchError::Stream::out);

    // Record k carries next = k + 1 and previous = k - 1 (0 for record 0),
    // also across the boundary to the records before and after the file.
    uint32_t next = first + 1;
    // Record 0 has nothing before it, and 0 - 1 would wrap to 0xFFFFFFFF.
    uint32_t previous = first == 0 ? 0 : first - 1;
    uint32_t remaining = file.container;
    // Starts at 1 for the last record, which the loop leaves to the block behind it.
    uint32_t count = 1;
    // Strictly greater, so a multiple of 512 keeps its last full chunk for that block: 1024 bytes
    // give two records, not a third of zeros.
    while (remaining > format::kChunkData) {
        read_or_stop(*container, path, ctx.read_buffer.data(), ctx.read_buffer.size());
        write_hexint(ctx.pack, next);
        write_hexint(ctx.pack, previous);
        write_or_stop(ctx.pack, ctx.read_buffer.data(), ctx.read_buffer.size());
        remaining -= format::kChunkData;
        // Taken before next moves on: it is the number of the record just written.
        previous = next - 1;
        ++next;
        ++count;
    }
    if (remaining != 0) {  // 1..512 bytes: the last record, zero-filled
        // The buffer is shared by all files, so it is cleared before the copy; otherwise bytes of
        // an earlier tail would follow a shorter one.
        fillZero(ctx);
        write_hexint(ctx.pack, next);
        write_hexint(ctx.pack, previous);
        read_or_stop(*container, path, ctx.read_buffer.data(), remaining);
        std::memcpy(ctx.tail_buffer.data(), ctx.read_buffer.data(), remaining);
        write_or_stop(ctx.pack, ctx.tail_buffer.data(), ctx.tail_buffer.size());
    }
    return {file.container, next, count};
}

}  // namespace patch
