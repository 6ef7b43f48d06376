#include "archive_tool/encode_pipeline.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "archive_tool/tool.h"
#include "format/format.h"
#include "test_support.h"

namespace {

using test::Bytes;

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Files of many sizes, with a missing one at missing_at (when given).
std::vector<vrx::CollectedFile> make_files(const test::TempDir& dir, size_t count,
                                           size_t missing_at = SIZE_MAX) {
    std::vector<vrx::CollectedFile> files;
    for (size_t i = 0; i < count; ++i) {
        std::string name = "f";  // appended: GCC 12 warns falsely on "f" + ... at -O3
        name += std::to_string(i);
        if (i != missing_at)
            write_file(dir.str(name),
                       test::mixed_data((i * 7919) % 20000, static_cast<uint32_t>(i)));
        files.push_back({dir.str(name), name});
    }
    return files;
}

TEST(EncodePipeline, GivesEachFilesContainerInOrderWhateverTheWorkerCount) {
    test::TempDir dir;
    const auto files = make_files(dir, 40);
    vrx::Encoder alone;
    std::vector<Bytes> expected;
    for (const auto& f : files) {
        const auto c = vrx::encode_file(alone, f.disk_path);
        expected.emplace_back(c.begin(), c.end());
    }
    for (unsigned workers : {0u, 1u, 3u, 8u}) {
        SCOPED_TRACE(workers);
        // A small own_size leaves every third file or so to the caller.
        vrx::EncodePipeline pipeline(files, workers, 15000);
        vrx::Encoder caller;
        for (size_t i = 0; i < files.size(); ++i) {
            const auto ready = pipeline.take(i);
            if (workers == 0) {
                EXPECT_FALSE(ready);
            }
            const auto c = ready ? *ready : vrx::encode_file(caller, files[i].disk_path);
            EXPECT_EQ(Bytes(c.begin(), c.end()), expected[i]) << i;
            pipeline.release(i);
        }
    }
}

TEST(EncodePipeline, AnErrorComesOutAtItsFilesPlace) {
    test::TempDir dir;
    const auto files = make_files(dir, 30, 12);
    vrx::EncodePipeline pipeline(files, 4);
    for (size_t i = 0; i < 12; ++i) {
        ASSERT_TRUE(pipeline.take(i));
        pipeline.release(i);
    }
    const auto fatal = test::fatal_of([&] { pipeline.take(12); });
    ASSERT_TRUE(fatal);
    EXPECT_EQ(fatal->stream, core::Fatal::Stream::err);
    EXPECT_EQ(fatal->text.rfind("\nError: ", 0), 0u);
    // Leaving with files still in flight stops the workers cleanly.
}

// A rebuild gives the same pack, index and console lines with and without
// worker threads.
TEST(EncodePipeline, ARebuildWritesTheSameBytesWithAndWithoutWorkers) {
    test::TempDir dir;
    const std::string src = dir.str("src");
    std::filesystem::create_directories(src + "/sub");
    for (int i = 0; i < 25; ++i) {
        std::string path = src;
        path.append(i % 2 ? "/sub/r" : "/r").append(std::to_string(i));
        write_file(path, test::mixed_data(static_cast<size_t>(i) * 3001, i));
    }
    const auto cwd = std::filesystem::current_path();

    struct Built {
        Bytes pack, index, console;
    };
    auto build = [&](unsigned workers, const std::string& tag) {
        auto pack = platform::File::open(dir.str(tag + ".vrx"), platform::File::Mode::create);
        auto index = platform::File::open(dir.str(tag + ".zdx"), platform::File::Mode::create);
        std::FILE* out = std::tmpfile();
        vrx::ToolContext ctx;
        ctx.console.out = out;
        ctx.encode_threads = workers;
        ctx.build_time = 133444736000000000ULL;
        std::filesystem::current_path(src);
        EXPECT_EQ(vrx::build_pair(ctx, *pack, *index), 25);
        std::filesystem::current_path(cwd);
        pack->close();
        index->close();
        Built b{read_file(dir.str(tag + ".vrx")), read_file(dir.str(tag + ".zdx")), {}};
        std::rewind(out);
        for (int c; (c = std::fgetc(out)) != EOF;) b.console.push_back(static_cast<uint8_t>(c));
        std::fclose(out);
        return b;
    };
    const Built alone = build(0, "alone");
    const Built pooled = build(6, "pooled");
    EXPECT_EQ(pooled.pack, alone.pack);
    EXPECT_EQ(pooled.index, alone.index);
    EXPECT_EQ(pooled.console, alone.console);
    EXPECT_EQ(alone.pack.size() % format::kChunkRecord, 0u);
}

}  // namespace
