#include "engine/encode_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "engine/test_hooks.h"
#include "format/format.h"
#include "support/in_memory.h"
#include "test_support.h"
#include "vrx/tool.h"

// The pipeline's workers and pieces are reached through the engine's test
// hooks, which only a test build has.
#ifdef VRX_TEST_SEAMS

namespace {

using test::Bytes;
using test::read_file;
using test::write_file;

// Files of many sizes, with a missing one at missing_at (when given).
std::vector<engine::CollectedFile> make_files(const test::TempDir& dir, size_t count,
                                              size_t missing_at = SIZE_MAX) {
    std::vector<engine::CollectedFile> files;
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

// Records as the writer must get them: the one-call container laid from
// chunk first on.
Bytes laid(const Bytes& raw, uint32_t first) {
    Bytes out;
    test::lay_container(test::container_of(raw), first, out);
    return out;
}

Bytes encoded_by_caller(engine::Encoder& encoder, const std::string& path, uint32_t first) {
    Bytes block;
    engine::RecordSink sink(block, first);
    engine::encode_file(encoder, path, sink);
    sink.end();
    return block;
}

// Which files a worker has begun, through the pipeline's hook: a file a
// worker began is never the caller's for want of a worker.
class WorkerStarts {
  public:
    WorkerStarts() {
        engine::test_hooks::hooks().on_worker_file = [this](size_t i) { started_[i] = true; };
    }
    void forget() {
        for (std::atomic<bool>& flag : started_) flag = false;
    }
    // Waits until workers have begun files first to last.
    bool wait(size_t first, size_t last) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (size_t i = first; i <= last; ++i)
            while (!started_[i])
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }

  private:
    engine::test_hooks::Scope hooks_;
    std::array<std::atomic<bool>, 64> started_{};
};

TEST(EncodePipeline, StreamedPiecesGiveTheOneCallContainerLaidIntoRecords) {
    test::TempDir dir;
    engine::Encoder encoder;
    const engine::test_hooks::Scope hooks;
    for (size_t size : {0u, 1u, 490u, 491u, 1000u, 70000u, 300001u, 1200000u}) {
        for (int kind = 0; kind < 3; ++kind) {
            const Bytes raw = kind == 0   ? test::mixed_data(size, static_cast<uint32_t>(size))
                              : kind == 1 ? test::random_data(size, 7)
                                          : Bytes(size, 0);
            const std::string path = dir.str("in");
            write_file(path, raw);
            for (size_t piece : {size_t{1}, size_t{4093}, engine::kReadPiece}) {
                if (piece == 1 && size > 70000) continue;  // a byte a read: slow, nothing new
                SCOPED_TRACE(testing::Message()
                             << size << " bytes, kind " << kind << ", pieces of " << piece);
                engine::test_hooks::hooks().read_piece = piece;
                EXPECT_EQ(encoded_by_caller(encoder, path, 5), laid(raw, 5));
                // The lone container: the same bytes without records.
                std::filesystem::remove(dir.str("lone"));
                auto out = platform::File::open(dir.str("lone"), platform::File::Mode::create_new);
                engine::ContainerFileSink lone(*out);
                const uint32_t stored = engine::encode_file(encoder, path, lone);
                out->close();
                const Bytes container = read_file(dir.str("lone"));
                EXPECT_EQ(stored, container.size());
                Bytes relaid;
                test::lay_container(container, 5, relaid);
                EXPECT_EQ(relaid, laid(raw, 5));
            }
        }
    }
}

TEST(EncodePipeline, GivesEachFilesRecordsInOrderWithinItsBytesInFlight) {
    test::TempDir dir;
    const auto files = make_files(dir, 40);
    engine::Encoder alone;
    std::vector<Bytes> expected;
    for (const auto& f : files) expected.push_back(encoded_by_caller(alone, f.disk_path, 0));
    engine::EncodePipeline::Limits limits;
    // Every third file or so is left to the caller, and a few blocks fill
    // the pool, so that workers wait for bytes.
    limits.own_size = 15000;
    limits.bytes_in_flight = 40000;
    uint64_t largest = 0;
    for (const auto& f : files) {
        const auto size = static_cast<int64_t>(std::filesystem::file_size(f.disk_path));
        if (size < limits.own_size)
            largest = std::max(largest, engine::worst_records_size(static_cast<uint64_t>(size)));
    }
    WorkerStarts starts;
    for (unsigned workers : {0u, 1u, 3u, 8u, 32u}) {
        SCOPED_TRACE(workers);
        starts.forget();
        engine::EncodePipeline pipeline(files, workers, limits);
        // File 1, a small one, is a worker's at least.
        if (workers > 0) {
            ASSERT_TRUE(starts.wait(1, 1));
        }
        engine::Encoder caller;
        size_t from_workers = 0;
        for (size_t i = 0; i < files.size(); ++i) {
            const auto ready = pipeline.take(i);
            // Large files are the caller's, and with no workers every file;
            // a small one is too when no worker had begun it.
            if (workers == 0 || static_cast<int64_t>(std::filesystem::file_size(
                                    files[i].disk_path)) >= limits.own_size) {
                EXPECT_FALSE(ready) << i;
            }
            const Bytes block =
                ready ? *ready->records : encoded_by_caller(caller, files[i].disk_path, 0);
            EXPECT_EQ(block, expected[i]) << i;
            if (ready) {
                EXPECT_EQ(ready->chunk_count * format::kChunkRecord, block.size());
                EXPECT_EQ(format::chunk_count_for(ready->stored_size), ready->chunk_count);
            }
            from_workers += ready.has_value();
            pipeline.release(i);
        }
        EXPECT_LE(pipeline.peak_bytes_in_flight(), limits.bytes_in_flight + largest);
        if (workers > 0) {
            EXPECT_GT(from_workers, 0u);
        }
    }
}

TEST(EncodePipeline, AWorkerOutOfMemoryHandsItsFileToTheCaller) {
    test::TempDir dir;
    const auto files = make_files(dir, 24);
    const engine::test_hooks::Scope hooks;
    std::atomic<bool> first_begun{false};
    engine::test_hooks::hooks().on_worker_file = [&](size_t i) {
        if (i % 3 == 1) throw std::bad_alloc();
        if (i == 0) first_begun = true;
    };
    engine::EncodePipeline pipeline(files, 4);
    // A worker has begun file 0, so the caller takes its block there, however
    // slowly the workers start on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!first_begun && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(first_begun);
    engine::Encoder caller, alone;
    size_t from_workers = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(i);
        const auto ready = pipeline.take(i);
        if (i % 3 == 1) {
            EXPECT_FALSE(ready);
        }
        from_workers += ready.has_value();
        const Bytes block =
            ready ? *ready->records : encoded_by_caller(caller, files[i].disk_path, 0);
        EXPECT_EQ(block, encoded_by_caller(alone, files[i].disk_path, 0));
        pipeline.release(i);
    }
    EXPECT_GT(from_workers, 0u);
    EXPECT_GT(pipeline.peak_bytes_in_flight(), 0u);
}

TEST(EncodePipeline, AnErrorComesOutAtItsFilesPlace) {
    test::TempDir dir;
    const auto files = make_files(dir, 30, 12);
    engine::EncodePipeline::Limits limits;
    WorkerStarts starts;
    engine::EncodePipeline pipeline(files, 4, limits);
    ASSERT_TRUE(starts.wait(12, 12));
    engine::Encoder caller;
    for (size_t i = 0; i < 12; ++i) {
        if (!pipeline.take(i)) encoded_by_caller(caller, files[i].disk_path, 0);
        pipeline.release(i);
    }
    // File 12 is missing: its open failed on a worker.
    const auto error = test::error_of([&] { pipeline.take(12); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, core::ErrorKind::system);
    EXPECT_EQ(error->path, files[12].disk_path);
    // Leaving with files still in flight stops the workers cleanly.
}

// A rebuild gives the same pack, index and console lines with and without
// worker threads. Workers start while the folders are still being listed,
// and the pack is written behind them; the many small folders and the
// alerts at the end of the scan let that happen before the scan's last
// lines. A bad name found last still stops the run before any import line,
// and a pack that can't be written fails at the same line.
TEST(EncodePipeline, ARebuildWritesTheSameBytesWithAndWithoutWorkers) {
    struct Built {
        Bytes pack, index;
        std::string console;
        std::optional<core::Fatal> fatal;
        int32_t count = -1;
        size_t early = 0;
    };
    enum class Case { plain, bad_name, unwritable };
    auto build = [](const std::string& src, const std::string& out_base, unsigned workers,
                    Case kind) {
        auto pack = platform::File::open(out_base + ".vrx", platform::File::Mode::create_new);
        if (kind == Case::unwritable) {
            pack->close();
            pack = platform::File::open(out_base + ".vrx", platform::File::Mode::read);
        }
        auto index = platform::File::open(out_base + ".zdx", platform::File::Mode::create_new);
        std::FILE* out = test::temp_file();
        vrx::Console console;
        console.out = out;
        const std::vector<vrx::RebuildOutput> outputs;
        Built b;
        const engine::test_hooks::Scope hooks;
        engine::test_hooks::hooks().on_scan_end = [&](size_t written) { b.early = written; };
        const vrx::BuildRun run{console, workers, 133444736000000000ULL, true, outputs};
        {
            test::InFolder in(src);
            b.fatal = test::fatal_of([&] { b.count = vrx::build_pair(run, *pack, *index); });
        }
        pack->close();
        index->close();
        b.pack = read_file(out_base + ".vrx");
        b.index = read_file(out_base + ".zdx");
        b.console = test::text_of(out);
        std::fclose(out);
        return b;
    };

    for (const Case kind : {Case::plain, Case::bad_name, Case::unwritable}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const bool fails = kind != Case::plain;
        test::TempDir dir;
        const std::string src = dir.str("src");
        for (int i = 0; i < 300; ++i) {
            const std::string folder = src + "/d" + std::to_string(1000 + i / 2);
            std::filesystem::create_directories(folder);
            // Some MiB of pack, so that a write can fail while the scan goes on.
            write_file(folder + "/r" + std::to_string(i),
                       test::mixed_data(static_cast<size_t>(i % 40) * 1501, i));
        }
        std::filesystem::create_directories(src + "/zz");
        // Wine makes no links for a Windows program: the e2e suite's folder
        // links stand in there.
        std::error_code no_link;
        std::filesystem::create_directory_symlink(src + "/d1000", src + "/zz/link", no_link);
        ASSERT_TRUE(!no_link || platform::kWindows) << no_link.message();
        if (kind == Case::bad_name) {
            const std::string deep = src + "/zz/" + std::string(200, 'n');
            std::filesystem::create_directories(deep);
            write_file(deep + "/" + std::string(60, 'm'), test::mixed_data(10, 1));
        }

        const Built alone = build(src, dir.str("alone"), 0, kind);
        ASSERT_EQ(alone.fatal.has_value(), fails);
        EXPECT_EQ(alone.early, 0u);
        size_t most_early = 0;
        int run = 0;
        auto compare = [&](unsigned workers) {
            SCOPED_TRACE(workers);
            const std::string base = dir.str("pooled" + std::to_string(run++));
            const Built pooled = build(src, base, workers, kind);
            most_early = std::max(most_early, pooled.early);
            EXPECT_EQ(pooled.console, alone.console);
            ASSERT_EQ(pooled.fatal.has_value(), fails);
            if (fails) {
                // The same failure; an unwritable pack is named as its own run's.
                std::string text = pooled.fatal->text;
                if (const size_t at = text.find(base); at != std::string::npos)
                    text.replace(at, base.size(), dir.str("alone"));
                EXPECT_EQ(text, alone.fatal->text);
            } else {
                EXPECT_EQ(pooled.count, alone.count);
                EXPECT_EQ(pooled.pack, alone.pack);
                EXPECT_EQ(pooled.index, alone.index);
            }
        };
        for (unsigned workers : {2u, 6u, 16u}) compare(workers);
        // The point of the tree: files are written while the scan goes on.
        // That hangs on timing, so a slow machine gets a few more tries.
        for (int retry = 0; kind == Case::plain && most_early == 0 && retry < 10; ++retry)
            compare(16);
        if (kind == Case::plain) {
            EXPECT_GT(most_early, 0u);
        }

        const std::string& console = alone.console;
        if (!no_link) {
            EXPECT_NE(console.find("zz\\link is a link to a folder"), std::string::npos) << console;
        }
        if (kind == Case::bad_name) {
            EXPECT_EQ(console.find("- import"), std::string::npos) << console;
            EXPECT_NE(alone.fatal->text.find("longer than 255"), std::string::npos);
        } else if (kind == Case::unwritable) {
            EXPECT_NE(alone.fatal->text.find(dir.str("alone.vrx")), std::string::npos)
                << alone.fatal->text;
            EXPECT_LT(console.find("- collected 300 files"), console.find("- import"));
        } else {
            EXPECT_EQ(alone.count, 300);
            EXPECT_EQ(alone.pack.size() % format::kChunkRecord, 0u);
            EXPECT_LT(console.find("- collected 300 files"), console.find("- import"));
        }
    }
}

// Workers start on a file as soon as it is added, before the list is
// closed; try_take() never waits, and leaves failures and streamed files to
// take().
TEST(EncodePipeline, WorkersStartBeforeTheListIsClosed) {
    test::TempDir dir;
    auto files = make_files(dir, 4, 2);  // f2 is missing
    files.erase(files.begin());          // f0 is empty
    write_file(dir.str("big"), test::mixed_data(30000, 9));
    files.push_back({dir.str("big"), "big"});
    engine::EncodePipeline::Limits limits;
    limits.own_size = 18000;  // "big" is left to the caller, f0 and f2 are not
    WorkerStarts starts;
    engine::EncodePipeline pipeline(2, limits);
    pipeline.add(files[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<engine::EncodePipeline::Ready> first;
    while (!(first = pipeline.try_take(0)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(first) << "file 0 was not encoded before close()";
    engine::Encoder alone;
    EXPECT_EQ(*first->records, encoded_by_caller(alone, files[0].disk_path, 0));
    pipeline.release(0);
    for (size_t i = 1; i < files.size(); ++i) pipeline.add(files[i]);
    pipeline.close();
    ASSERT_EQ(pipeline.size(), 4u);
    ASSERT_TRUE(starts.wait(1, 3));
    EXPECT_TRUE(test::error_of([&] { pipeline.take(1); }));
    EXPECT_FALSE(pipeline.try_take(1));
    pipeline.release(1);
    ASSERT_TRUE(pipeline.take(2));
    pipeline.release(2);
    EXPECT_FALSE(pipeline.try_take(3));
    EXPECT_FALSE(pipeline.take(3));
    pipeline.release(3);
}

}  // namespace

#else

TEST(EncodePipeline, NeedsTheTestHooks) {
    GTEST_SKIP() << "a test build has them: -DVRX_TEST_SEAMS=ON";
}

#endif
