// The machine's own limit for the work of vrx's rebuild, extraction and dry
// run. Every file of a tree is held in RAM and each step is timed alone, on 1
// and on N threads, with nothing else in the way: no scan, no index, no
// console, no ordering. It measures the machine, not vrx, so it calls the
// system, zlib and libdeflate directly (Linux only, like bench/compare.py).
//
// Usage: vrx_limit [--threads N] TREE PACK OUT
//   TREE  the folder whose files are loaded (it needs about twice its size in RAM)
//   PACK  a file read in 1 MiB preads, as the dry run reads a pack
//   OUT   a folder that must not exist: each extraction step makes it and removes it
// N is the number of cores the process may use unless --threads says.
//
// Prints one line per step, "<step> <seconds on 1 thread> <seconds on N>
// <CPU seconds on 1 thread> <CPU seconds on N>", then the limit of each job,
// the sum of its steps:
//   rebuild    = read + deflate + crc32
//   extraction = create + inflate
//   dry-run    = pread + inflate + crc32
// A step's CPU time is the user + system time of the whole process
// (getrusage RUSAGE_SELF) from just before its threads start to just after
// they are joined: the timed part only, not the setup or removal around it
// (the extraction's output folder, its removal and the sync after it). It
// leaves out the kernel's own threads, such as the write-back of created
// files, as the wait4 figure of a vrx process does.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#ifdef VRX_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kPread = 1 << 20;
constexpr int kRun = 256;  // files in a run at most

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vrx_limit: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) {
    die(what + ": " + std::strerror(errno));
}

struct File {
    std::string rel;  // below the tree, '/' between names
    std::vector<uint8_t> raw;
    std::vector<uint8_t> stream;  // room for its raw deflate stream
    size_t stream_size = 0;
    uint32_t crc = 0;
};

struct Folder {
    std::string rel;
    int parent;  // -1 for a folder at the top
};

// The work of one extraction, in order: each file's folders (those not made
// yet, outermost first) in front of it. Files that follow one another in one
// folder go in runs: threads that all create in one folder mostly wait for
// its lock, so a thread takes a run at a time.
struct Item {
    bool is_folder;
    int index;   // into the folders, or the first file of the run
    int count;   // files in the run
    int parent;  // the folder that must exist first, -1 for the top
};

struct Tree {
    std::vector<File> files;
    std::vector<Folder> folders;
    std::vector<Item> items;
    size_t bytes = 0;
    size_t largest = 0;
};

int folder_index(Tree& tree, std::map<std::string, int>& known, const std::string& rel) {
    if (rel.empty()) return -1;
    if (const auto it = known.find(rel); it != known.end()) return it->second;
    const size_t slash = rel.rfind('/');
    const int parent = folder_index(
        tree, known, slash == std::string::npos ? std::string() : rel.substr(0, slash));
    const int index = static_cast<int>(tree.folders.size());
    tree.folders.push_back({rel, parent});
    tree.items.push_back({true, index, 1, parent});
    known.emplace(rel, index);
    return index;
}

// The regular files below top in byte order of their paths, each with room
// for its bytes (zeroed, so that the read step pays for no page faults).
Tree load_tree(const fs::path& top) {
    Tree tree;
    std::vector<std::pair<std::string, size_t>> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(top, error), end; it != end; it.increment(error)) {
        if (error) die("cannot walk " + top.string() + ": " + error.message());
        if (!fs::is_regular_file(it->symlink_status(error))) continue;
        const uintmax_t size = it->file_size(error);
        if (error) die("cannot stat " + it->path().string() + ": " + error.message());
        found.emplace_back(fs::relative(it->path(), top).generic_string(), size);
    }
    if (error) die("cannot walk " + top.string() + ": " + error.message());
    std::sort(found.begin(), found.end());
    std::map<std::string, int> known;
    for (auto& [rel, size] : found) {
        if (size > UINT_MAX / 2) die(rel + ": too large for one deflate call");
        const size_t slash = rel.rfind('/');
        const int folder = folder_index(
            tree, known, slash == std::string::npos ? std::string() : rel.substr(0, slash));
        const int at = static_cast<int>(tree.files.size());
        Item* last = tree.items.empty() ? nullptr : &tree.items.back();
        if (last && !last->is_folder && last->parent == folder && last->count < kRun)
            ++last->count;
        else
            tree.items.push_back({false, at, 1, folder});
        tree.files.push_back({std::move(rel), std::vector<uint8_t>(size), {}, 0, 0});
        tree.bytes += size;
        tree.largest = std::max(tree.largest, size);
    }
    return tree;
}

// A step's wall time and the process's CPU time over it, in seconds.
struct Timing {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) die_errno("getrusage failed");
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs work(i, t) for every i below count on threads threads (t is the
// thread's number, 0 the calling one), each thread taking the next i as it
// finishes one; thread starts and joins are included in both times. A joined
// thread's time stays in RUSAGE_SELF.
Timing timed_parallel(unsigned threads, size_t count,
                      const std::function<void(size_t, unsigned)>& work) {
    std::atomic<size_t> next{0};
    const auto loop = [&](unsigned t) {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i, t);
    };
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(loop, t);
        loop(0);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {wall, cpu_seconds() - cpu_start};
}

uint32_t crc32_of(const uint8_t* data, size_t size) {
#ifdef VRX_HAVE_LIBDEFLATE
    return libdeflate_crc32(0, data, size);
#else
    return static_cast<uint32_t>(crc32_z(0, data, size));
#endif
}

// The rebuild's encoder: one raw deflate stream per file, reset in between.
class Deflater {
  public:
    Deflater() {
        if (deflateInit2(&z_, codec::kDeflateLevel, Z_DEFLATED, codec::kWindowBits,
                         codec::kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK)
            die("deflateInit2 failed");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    size_t bound(size_t size) { return deflateBound(&z_, static_cast<uLong>(size)); }

    void encode(File& file) {
        deflateReset(&z_);
        z_.next_in = file.raw.data();
        z_.avail_in = static_cast<uInt>(file.raw.size());
        z_.next_out = file.stream.data();
        z_.avail_out = static_cast<uInt>(file.stream.size());
        if (deflate(&z_, Z_FINISH) != Z_STREAM_END) die(file.rel + ": deflate failed");
        file.stream_size = file.stream.size() - z_.avail_out;
    }

  private:
    z_stream z_{};
};

// The extraction's decoder: libdeflate where vrx decodes with it, else zlib.
class Inflater {
  public:
    explicit Inflater(size_t largest) : out_(std::max<size_t>(largest, 1)) {
#ifdef VRX_HAVE_LIBDEFLATE
        decompressor_ = libdeflate_alloc_decompressor();
        if (!decompressor_) die("libdeflate_alloc_decompressor failed");
#else
        if (inflateInit2(&z_, codec::kWindowBits) != Z_OK) die("inflateInit2 failed");
#endif
    }
    ~Inflater() {
#ifdef VRX_HAVE_LIBDEFLATE
        libdeflate_free_decompressor(decompressor_);
#else
        inflateEnd(&z_);
#endif
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    void decode(const File& file) {
        const size_t size = file.raw.size();
#ifdef VRX_HAVE_LIBDEFLATE
        size_t produced = 0;
        if (libdeflate_deflate_decompress(decompressor_, file.stream.data(), file.stream_size,
                                          out_.data(), size, &produced) != LIBDEFLATE_SUCCESS ||
            produced != size)
            die(file.rel + ": inflate failed");
#else
        inflateReset(&z_);
        z_.next_in = const_cast<uint8_t*>(file.stream.data());
        z_.avail_in = static_cast<uInt>(file.stream_size);
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(size);
        if (inflate(&z_, Z_FINISH) != Z_STREAM_END || z_.avail_out != 0)
            die(file.rel + ": inflate failed");
#endif
    }

  private:
    std::vector<uint8_t> out_;
#ifdef VRX_HAVE_LIBDEFLATE
    libdeflate_decompressor* decompressor_ = nullptr;
#else
    z_stream z_{};
#endif
};

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

void read_file(int tree_fd, File& file) {
    const Fd fd(::openat(tree_fd, file.rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) die_errno("cannot open " + file.rel);
    size_t done = 0;
    while (done < file.raw.size()) {
        const ssize_t n = ::read(fd.get(), file.raw.data() + done, file.raw.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) die_errno("cannot read " + file.rel);
        if (n == 0) die(file.rel + ": shorter than when the tree was walked");
        done += static_cast<size_t>(n);
    }
}

void write_file(int out_fd, const File& file) {
    const int fd = ::openat(out_fd, file.rel.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) die_errno("cannot create " + file.rel);
    size_t done = 0;
    while (done < file.raw.size()) {
        const ssize_t n = ::write(fd, file.raw.data() + done, file.raw.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) die_errno("cannot write " + file.rel);
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) die_errno("cannot close " + file.rel);
}

// Creates the whole tree below out, which must not exist, from RAM; each
// item waits only for its own folder. The times of the creation alone.
Timing create_tree(const Tree& tree, const fs::path& out, unsigned threads) {
    if (::mkdir(out.c_str(), 0777) != 0) die_errno("cannot make " + out.string());
    Timing timing;
    {
        const Fd out_fd(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (out_fd.get() < 0) die_errno("cannot open " + out.string());
        std::vector<std::atomic<bool>> made(tree.folders.size());
        timing = timed_parallel(threads, tree.items.size(), [&](size_t i, unsigned) {
            const Item& item = tree.items[i];
            if (item.parent >= 0) made[static_cast<size_t>(item.parent)].wait(false);
            const auto at = static_cast<size_t>(item.index);
            if (!item.is_folder) {
                for (size_t f = at; f < at + static_cast<size_t>(item.count); ++f)
                    write_file(out_fd.get(), tree.files[f]);
                return;
            }
            if (::mkdirat(out_fd.get(), tree.folders[at].rel.c_str(), 0777) != 0)
                die_errno("cannot make " + tree.folders[at].rel);
            made[at].store(true);
            made[at].notify_all();
        });
    }
    fs::remove_all(out);
    ::sync();  // the next step does not share the disk with this one's write-back
    return timing;
}

Timing pread_pack(int pack_fd, size_t pack_size, unsigned threads) {
    std::vector<std::vector<uint8_t>> buffers(threads, std::vector<uint8_t>(kPread));
    const size_t blocks = (pack_size + kPread - 1) / kPread;
    return timed_parallel(threads, blocks, [&](size_t i, unsigned t) {
        const size_t offset = i * kPread;
        const size_t want = std::min(kPread, pack_size - offset);
        size_t done = 0;
        while (done < want) {
            const ssize_t n = ::pread(pack_fd, buffers[t].data() + done, want - done,
                                      static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) die_errno("cannot read the pack");
            if (n == 0) die("the pack got shorter");
            done += static_cast<size_t>(n);
        }
    });
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

[[noreturn]] void usage() {
    die("usage: vrx_limit [--threads N] TREE PACK OUT");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    unsigned threads = usable_cores();
    if (args.size() == 5 && args[0] == "--threads") {
        char* end = nullptr;
        const unsigned long n = std::strtoul(args[1].c_str(), &end, 10);
        if (*end != '\0' || n == 0 || n > 4096) usage();
        threads = static_cast<unsigned>(n);
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 3) usage();
    const fs::path top = args[0], out = args[2];
    if (fs::exists(fs::symlink_status(out))) die(out.string() + " exists; give a new name");

    Tree tree = load_tree(top);
    const Fd tree_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Fd pack_fd(::open(args[1].c_str(), O_RDONLY | O_CLOEXEC));
    if (tree_fd.get() < 0) die_errno("cannot open " + top.string());
    if (pack_fd.get() < 0) die_errno("cannot open " + args[1]);
    struct stat pack_stat {};
    if (::fstat(pack_fd.get(), &pack_stat) != 0) die_errno("cannot stat " + args[1]);
    const auto pack_size = static_cast<size_t>(pack_stat.st_size);

    std::vector<std::unique_ptr<Deflater>> deflaters;
    std::vector<std::unique_ptr<Inflater>> inflaters;
    for (unsigned t = 0; t < threads; ++t) {
        deflaters.push_back(std::make_unique<Deflater>());
        inflaters.push_back(std::make_unique<Inflater>(tree.largest));
    }
    for (File& file : tree.files) file.stream.resize(deflaters[0]->bound(file.raw.size()));

    std::printf("vrx_limit: %zu files, %.1f MiB in %zu folders; pack %.1f MiB; %u threads\n",
                tree.files.size(), static_cast<double>(tree.bytes) / 1048576.0, tree.folders.size(),
                static_cast<double>(pack_size) / 1048576.0, threads);
    const std::string n_threads = std::to_string(threads) + " threads";
    std::printf("%-12s %10s %10s %10s %10s\n", "step", "1 thread", n_threads.c_str(), "CPU 1",
                ("CPU " + std::to_string(threads)).c_str());
    std::fflush(stdout);

    const size_t count = tree.files.size();
    const auto each_file = [&](const std::function<void(File&, unsigned)>& work) {
        return [&, work](unsigned n) {
            return timed_parallel(n, count, [&](size_t i, unsigned t) { work(tree.files[i], t); });
        };
    };
    struct Step {
        const char* name;
        std::function<Timing(unsigned)> run;
        Timing timing[2] = {};
    };
    Step steps[] = {
        {"read", each_file([&](File& f, unsigned) { read_file(tree_fd.get(), f); })},
        {"deflate", each_file([&](File& f, unsigned t) { deflaters[t]->encode(f); })},
        {"crc32",
         each_file([](File& f, unsigned) { f.crc = crc32_of(f.raw.data(), f.raw.size()); })},
        {"inflate", each_file([&](File& f, unsigned t) { inflaters[t]->decode(f); })},
        {"create", [&](unsigned n) { return create_tree(tree, out, n); }},
        {"pread", [&](unsigned n) { return pread_pack(pack_fd.get(), pack_size, n); }},
    };
    ::sync();
    const auto print = [](const char* name, const Timing(&timing)[2]) {
        std::printf("%-12s %10.3f %10.3f %10.3f %10.3f\n", name, timing[0].wall, timing[1].wall,
                    timing[0].cpu, timing[1].cpu);
        std::fflush(stdout);
    };
    for (Step& step : steps) {
        step.timing[0] = step.run(1);
        step.timing[1] = step.run(threads);
        print(step.name, step.timing);
    }
    const auto sum = [&](const char* name, std::initializer_list<int> parts) {
        Timing total[2] = {};
        for (const int p : parts)
            for (int n = 0; n < 2; ++n) {
                total[n].wall += steps[p].timing[n].wall;
                total[n].cpu += steps[p].timing[n].cpu;
            }
        print(name, total);
    };
    sum("rebuild", {0, 1, 2});
    sum("extraction", {4, 3});
    sum("dry-run", {5, 3, 2});
    return 0;
}
