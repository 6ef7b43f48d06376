// Small fixtures shared by the unit tests: byte helpers, a private temporary
// folder, in-memory sources and sinks for the file helpers, and a way to catch
// the core::Fatal that stops a run or the error value raised below it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fatal.h"
#include "format/format.h"
#include "platform/platform.h"
#include "words/words.h"

namespace test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

inline void write_file(const std::string& path, std::span<const uint8_t> data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
}

// The whole file; empty when it can't be read.
inline Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Deterministic data: zeros, text-like runs and random bytes in turn, so that
// deflate meets both compressible and incompressible stretches.
inline Bytes mixed_data(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    static constexpr std::string_view kText = "anrs\\10359.ani shader\\a.fx ";
    while (out.size() < size) {
        const size_t run = std::min<size_t>(size - out.size(), 1 + rng() % 3000);
        switch (rng() % 3) {
            case 0:
                out.insert(out.end(), run, 0);
                break;
            case 1:
                for (size_t i = 0; i < run; ++i)
                    out.push_back(static_cast<uint8_t>(kText[i % kText.size()]));
                break;
            default:
                for (size_t i = 0; i < run; ++i) out.push_back(static_cast<uint8_t>(rng()));
        }
    }
    return out;
}

inline Bytes random_data(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// A temporary file for writing and reading back, gone once closed. On
// Windows not std::tmpfile: msvcrt makes that in the root of the drive, and
// wine by a name that tests running at once may both take.
inline std::FILE* temp_file() {
    if constexpr (!platform::kWindows) return std::tmpfile();
    static std::atomic<unsigned> counter{0};
    std::random_device seed;
    const auto path = std::filesystem::temp_directory_path() /
                      ("vrx-unit-" + std::to_string(seed()) + "-" + std::to_string(counter++));
    return std::fopen(path.string().c_str(), "w+bD");  // D: msvcrt removes it at the close
}

// The error value a call raises, or nullopt when it returns normally.
template <class F>
std::optional<core::Error> error_of(F&& call) {
    try {
        std::forward<F>(call)();
    } catch (const core::Error& error) {
        return error;
    }
    return std::nullopt;
}

// The stop a call ends with, as the program prints it: its own Fatal, or an
// error value in its words; nullopt when it returns normally.
template <class F>
std::optional<core::Fatal> fatal_of(F&& call) {
    try {
        std::forward<F>(call)();
    } catch (const core::Error& error) {
        return words::word(error);
    } catch (const core::Fatal& fatal) {
        return fatal;
    }
    return std::nullopt;
}

// One entry of a fixture index: its stored name bytes and its body.
struct FixtureEntry {
    Bytes name;  // masked, terminator included
    format::EntryBody body;
};

// Header and entries back to back, then tail bytes of 0xFF.
inline Bytes index_of(const std::vector<FixtureEntry>& entries, size_t tail = 0) {
    format::IndexHeader header;
    header.version = 1;
    header.chunk_size = 512;
    header.file_count = static_cast<uint32_t>(entries.size());
    const auto head = header.bytes();
    Bytes out(head.begin(), head.end());
    for (const FixtureEntry& e : entries) {
        out.insert(out.end(), e.name.begin(), e.name.end());
        const auto body = e.body.bytes();
        out.insert(out.end(), body.begin(), body.end());
    }
    out.insert(out.end(), tail, format::kReserveByte);
    return out;
}

// Everything written to a stream so far.
inline std::string text_of(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) text.append(buf, n);
    return text;
}

// A folder of its own under the system's temporary folder, removed with
// everything in it at the end of the test.
// Works in folder while it stands, and goes back to the folder it came from
// however the scope ends.
class InFolder {
  public:
    explicit InFolder(const std::string& folder) : back_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(back_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

  private:
    std::filesystem::path back_;
};

// Sets an environment variable while it stands, and puts back what it was
// however the scope ends.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value)
        : name_(std::move(name)), old_(platform::environment_value(name_)) {
        set(value.c_str());
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // null: unset.
    void set(const char* value) const {
#ifdef _WIN32
        _putenv_s(name_.c_str(), value ? value : "");
#else
        if (value)
            setenv(name_.c_str(), value, 1);
        else
            unsetenv(name_.c_str());
#endif
    }
    std::string name_;
    std::optional<std::string> old_;
};

class TempDir {
  public:
    TempDir() {
        const auto base = std::filesystem::temp_directory_path();
        std::random_device seed;
        for (;;) {
            path_ = base / ("vrx-unit-" + std::to_string(seed()));
            if (std::filesystem::create_directory(path_)) break;
        }
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str(const std::string& child = "") const {
        return child.empty() ? path_.string() : (path_ / child).string();
    }

  private:
    std::filesystem::path path_;
};

// A read source over bytes in memory.
struct MemorySource {
    Bytes data;
    size_t pos = 0;
    size_t read(void* out, size_t count) {
        const size_t n = std::min(count, data.size() - pos);
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, static_cast<uint8_t*>(out));
        pos += n;
        return n;
    }
};

// A sink that keeps every byte; it accepts
// at most limit bytes in all, to stand for a full disk.
struct RecordingSink {
    Bytes data;
    size_t limit = SIZE_MAX;
    size_t write(const void* in, size_t count) {
        const size_t n = std::min(count, limit - data.size());
        const auto* p = static_cast<const uint8_t*>(in);
        data.insert(data.end(), p, p + n);
        return n;
    }
};

}  // namespace test
