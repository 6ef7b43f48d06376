// Reading and encoding the files of a rebuild, on worker threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "core/buffer.h"

namespace vrx {

// One collected file: where it lies and the name it is stored under.
struct CollectedFile {
    std::string disk_path;  // relative to the scanned folder, platform separators
    std::string stored;     // backslash separators
};

// What encoding one file needs; one per thread.
struct Encoder {
    codec::Codec codec;
    core::Buffer input;  // a whole input file while it is encoded
};

// Worker threads of a rebuild: the machine's cores, at most kMaxWorkers; 0
// when there is one core, and the calling thread encodes alone.
inline constexpr unsigned kMaxWorkers = 8;
unsigned default_encode_threads();

// Reads one whole file and encodes it: the container, valid until the
// encoder's next use; nullopt, with nothing read, for a file of at least
// size_limit bytes. Touches no console and writes nothing.
std::optional<std::span<const uint8_t>> encode_file(Encoder& encoder, const std::string& path,
                                                    int64_t size_limit);
std::span<const uint8_t> encode_file(Encoder& encoder, const std::string& path);

// The rebuild's pipeline. Reading and encoding the collected files is the
// costly part of a rebuild and touches neither the console nor the archive,
// so worker threads do it, each with its own codec and buffers, claiming the
// files in list order. The caller takes the results strictly in that order,
// prints each file's line and writes its records and entry: the archive and
// the console are the same, byte for byte, whatever the thread count, and an
// error comes out at its file's place. A worker holds at most one finished
// container, which the caller writes straight from the worker's buffer and
// then releases; files of kOwnSize bytes or more are left to the caller's own
// encoder, so that the workers' buffers stay small.
class EncodePipeline {
  public:
    static constexpr int64_t kOwnSize = 64 << 20;

    // Starts the workers; with none, take() leaves every file to the caller,
    // as it does each file of own_size bytes or more.
    EncodePipeline(const std::vector<CollectedFile>& files, unsigned workers,
                   int64_t own_size = kOwnSize);
    // Stops the workers, once the file each one is on is done.
    ~EncodePipeline();
    EncodePipeline(const EncodePipeline&) = delete;
    EncodePipeline& operator=(const EncodePipeline&) = delete;

    // The container of file i once it is ready, or nullopt when the caller
    // encodes it. Rethrows the error that the file met. Files are taken in
    // list order.
    std::optional<std::span<const uint8_t>> take(size_t i);
    // File i is written: its worker may go on.
    void release(size_t i);

  private:
    struct Result {
        enum class State { pending, ready, own, released };
        State state = State::pending;
        std::exception_ptr error;
        std::span<const uint8_t> container;
        unsigned worker = 0;
    };

    void work(unsigned w);

    const std::vector<CollectedFile>& files_;
    const int64_t own_size_;
    std::vector<Result> results_;
    std::vector<std::condition_variable> wake_;  // one per worker, for its release
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable ready_;  // the caller waits here
    size_t next_ = 0;
    bool stop_ = false;
};

}  // namespace vrx
