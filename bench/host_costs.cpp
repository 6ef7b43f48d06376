// What tells one host from another for vrx's speed: what a thread's wake-up,
// a thread's mapping of fresh memory and a process start cost there, and
// whether process starts run side by side. Hosts of one kind can differ by
// several times in these, and a job's ratio to its limit follows them, so
// bench/compare.py prints them beside its tables.
//
// Usage: host_costs [--threads N]    (N: the cores this process may use)
// Prints one "<name> <value>" line per figure:
//   futex-wake-us       one wake of a waiting thread (half a ping-pong)
//   mmap-1mib-us-1      mmap 1 MiB, touch each page, munmap: one thread alone
//   mmap-1mib-us-N      the same on each of N threads at once
//   spawn-ms-1          posix_spawn of /bin/true and its wait, one at a time
//   spawn-ms-N          the same, N at a time: wall time per start
//   spawn-parallel-x    spawn-ms-1 / spawn-ms-N (1: starts don't overlap; N: they scale)
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double futex_wake_us() {
    constexpr int kRounds = 20000;
    std::mutex mutex;
    std::condition_variable turn;
    int ball = 0;  // even: the main thread's turn, odd: the other's
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            std::unique_lock lock(mutex);
            turn.wait(lock, [&] { return ball % 2 == 1; });
            ++ball;
            turn.notify_one();
        }
    });
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        std::unique_lock lock(mutex);
        ++ball;
        turn.notify_one();
        turn.wait(lock, [&] { return ball % 2 == 0; });
    }
    const double elapsed = seconds_since(start);
    other.join();
    return elapsed / (2.0 * kRounds) * 1e6;
}

// Each of threads maps, touches and unmaps 1 MiB rounds times; the time of
// one cycle on one thread.
double mmap_cycle_us(unsigned threads) {
    constexpr size_t kSize = 1 << 20;
    constexpr int kRounds = 300;
    const long page = sysconf(_SC_PAGESIZE);
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    std::vector<double> each(threads);
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < kRounds; ++i) {
                void* block = mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (block == MAP_FAILED) {
                    failed = true;
                    return;
                }
                for (size_t at = 0; at < kSize; at += static_cast<size_t>(page))
                    static_cast<volatile char*>(block)[at] = 1;
                munmap(block, kSize);
            }
            each[t] = seconds_since(start) / kRounds * 1e6;
        });
    go = true;
    for (std::thread& worker : workers) worker.join();
    if (failed) {
        std::fprintf(stderr, "host_costs: mmap failed: %s\n", std::strerror(errno));
        std::exit(1);
    }
    double sum = 0;
    for (const double us : each) sum += us;
    return sum / threads;
}

void spawn_true() {
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "host_costs: can't start /bin/true\n");
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

// Wall time per start of count starts, run by spawners threads at once.
double spawn_ms(unsigned spawners, int count) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (unsigned t = 0; t < spawners; ++t)
        threads.emplace_back([&] {
            while (next.fetch_add(1) < count) spawn_true();
        });
    for (std::thread& thread : threads) thread.join();
    return seconds_since(start) / count * 1e3;
}

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

}  // namespace

int main(int argc, char** argv) {
    unsigned threads = usable_cores();
    if (argc == 3 && std::string(argv[1]) == "--threads") {
        threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: host_costs [--threads N]\n");
        return 2;
    }
    if (threads == 0) threads = 1;
    constexpr int kStarts = 400;
    std::printf("futex-wake-us %.2f\n", futex_wake_us());
    std::printf("mmap-1mib-us-1 %.1f\n", mmap_cycle_us(1));
    std::printf("mmap-1mib-us-N %.1f\n", mmap_cycle_us(threads));
    const double one = spawn_ms(1, kStarts);
    const double many = spawn_ms(threads, kStarts);
    std::printf("spawn-ms-1 %.3f\n", one);
    std::printf("spawn-ms-N %.3f\n", many);
    std::printf("spawn-parallel-x %.2f\n", one / many);
    return 0;
}
