// Pack appending: the child vrx makes each staged file's lone container, and
// the container is copied to the end of the pack as 520-byte chunk records.
#include <algorithm>

#include "vrxpatch/importer.h"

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

// What the child wrote on its error stream, ending with a line break; "" when
// it wrote nothing.
std::string child_text(platform::ErrorCapture& errors) {
    auto [text, total] = errors.take();
    if (total > text.size()) text += "\n[" + std::to_string(total - text.size()) + " more bytes]";
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

}  // namespace

void run_child_vrx(std::string& log, const std::string& f, const std::string& out,
                   platform::ErrorCapture& errors) {
    const std::optional<std::string> program =
        platform::find_program(kChildName, platform::self_dir());
    platform::ChildResult child;
    if (program) child = platform::run_program(*program, {"-b", out, f}, &errors);
    log += f + "\n";
    std::string error;
    if (!program)
        error = std::string(kChildName) + platform::kProgramSuffix +
                " was not found beside vrxpatch nor on PATH: put both programs in one folder";
    else if (!child.started)
        error = "fork/exec " + *program + ": " + child.error;
    else if (child.exit_status != 0)
        error = "exit status " + std::to_string(child.exit_status);
    if (!error.empty()) {
        // The child's own reason comes first: "exit status 1" alone says nothing.
        if (child.started) log += child_text(errors);
        stop(error);
    }
    // Emptied for the next child.
    errors.take();
    log += "building " + f + "\n";
}

ContainerResult make_container(const StagedFile& file, platform::ErrorCapture& errors) {
    ContainerResult result;
    result.progress = file.disk + "\n";
    try {
        const std::string path = container_path(file);
        run_child_vrx(result.progress, file.disk, path, errors);
        auto container = platform::File::open(path, platform::File::Mode::read);
        if (!container)
            stop("open " + path + ": " + platform::last_error_text(), core::Fatal::Stream::out);
        const int64_t size = container->size();
        std::array<uint8_t, format::kMagicSize> head{};
        const size_t got = container->read(head.data(), head.size());
        if (size < static_cast<int64_t>(format::kContainerOverhead) || got != head.size() ||
            !format::has_magic(head))
            stop(path + ": not a container made by vrx (" + std::to_string(size) + " bytes)");
        // Chunk counts and the reader's 32-bit offsets need sizes below 2 GiB.
        if (static_cast<uint64_t>(size) >= format::kSizeLimit)
            stop(path + ": container too large (" + std::to_string(size) + " bytes)");
        result.size = static_cast<uint32_t>(size);
    } catch (core::Fatal& failure) {
        result.failure = std::move(failure);
    }
    return result;
}

ImportResult append_container(PatchContext& ctx, const StagedFile& file, uint32_t first) {
    const std::string path = container_path(file);
    auto container = platform::File::open(path, platform::File::Mode::read);
    if (!container)
        stop("open " + path + ": " + platform::last_error_text(), core::Fatal::Stream::out);

    // Record k carries next = k + 1 and previous = k - 1 (0 for record 0),
    // also across the boundary to the records before and after the file.
    const uint32_t count = format::chunk_count_for(file.container);
    uint32_t remaining = file.container;
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t piece = std::min(remaining, format::kChunkData);
        read_or_stop(*container, path, ctx.read_buffer.data(), piece);
        format::fill_record(ctx.record.data(), first + j, {ctx.read_buffer.data(), piece});
        write_or_stop(ctx.pack, ctx.record.data(), ctx.record.size());
        remaining -= piece;
    }
    return {file.container, first + count, count};
}

}  // namespace patch
