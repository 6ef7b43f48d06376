#include "core/ordered_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Job {
    uint64_t input = 0;
    uint64_t bytes = 0;  // what the work reserves
    uint64_t kept = 0;   // what it keeps of them, where the work keeps some
    uint64_t output = 0;
};

uint64_t slow_square(uint64_t x) {
    // Uneven work, so that workers finish out of order.
    if (x % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return x * x;
}

using Work = core::OrderedWork<Job>;

TEST(OrderedWork, GivesEveryJobOnceAndInOrderAtAnyWorkerCount) {
    for (const unsigned workers : {0u, 1u, 4u, 15u}) {
        for (const auto& [batch, hand_over] :
             {std::pair<size_t, size_t>{1, 1}, {16, 1}, {16, 16}, {4, 7}}) {
            std::atomic<uint64_t> runs{0};
            Work work(workers,
                      [&](Job& job, Work::Lease&) {
                          ++runs;
                          job.output = slow_square(job.input);
                      },
                      {.batch = batch, .hand_over = hand_over});
            std::vector<uint64_t> got;
            // Jobs are added while earlier ones are taken, as a scan feeds a rebuild.
            size_t taken = 0;
            for (uint64_t i = 0; i < 500; ++i) {
                work.add({.input = i});
                while (taken < work.size() && work.ready(taken)) {
                    got.push_back(work.take(taken).output);
                    work.release(taken++);
                }
            }
            work.close();
            for (; taken < work.size(); ++taken) got.push_back(work.take(taken).output);
            ASSERT_EQ(got.size(), 500u);
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], i * i) << workers << " workers, job " << i;
            EXPECT_EQ(runs.load(), 500u) << workers << " workers";
        }
    }
}

TEST(OrderedWork, HoldsTheBudgetButForTheJobTakenNext) {
    constexpr uint64_t kBudget = 1000;
    for (const unsigned workers : {1u, 4u, 8u}) {
        std::atomic<uint64_t> held{0};
        std::atomic<uint64_t> most{0};
        Work work(workers,
                  [&](Job& job, Work::Lease& lease) {
                      ASSERT_TRUE(lease.reserve(job.bytes));
                      const uint64_t now = held += job.bytes;
                      uint64_t seen = most.load();
                      while (now > seen && !most.compare_exchange_weak(seen, now)) {
                      }
                      job.output = slow_square(job.input);
                  },
                  {.budget = kBudget, .batch = 4, .hand_over = 8});
        // Jobs of up to 400 bytes, one larger than the whole budget.
        for (uint64_t i = 0; i < 300; ++i)
            work.add({.input = i, .bytes = i == 150 ? 3 * kBudget : (i * 37) % 400});
        work.close();
        for (size_t i = 0; i < work.size(); ++i) {
            EXPECT_EQ(work.take(i).output, i * i);
            held -= work.job(i).bytes;
            work.release(i);
        }
        // The job taken next may go over the budget, by its own bytes at most.
        EXPECT_LE(work.peak_bytes(), kBudget + 3 * kBudget) << workers << " workers";
        EXPECT_LE(most.load(), kBudget + 3 * kBudget);
        EXPECT_GT(work.peak_bytes(), 0u);
        // Apart from the oversized one, the held bytes stay within budget + one job.
        EXPECT_GE(work.peak_bytes(), 3 * kBudget);
    }
}

// Each worker number, the consumer's included, runs one job at a time: a
// worker's own file or buffer is never shared.
TEST(OrderedWork, NumbersItsWorkersAndTheConsumer) {
    for (const unsigned workers : {0u, 1u, 6u}) {
        std::vector<std::atomic<int>> busy(workers + 1);
        std::atomic<bool> overlap{false};
        std::vector<unsigned> ran_on(200, UINT32_MAX);
        Work work(workers,
                  [&](Job& job, Work::Lease& lease) {
                      const unsigned w = lease.worker();
                      ASSERT_LE(w, workers);
                      if (busy[w]++ != 0) overlap = true;
                      job.output = slow_square(job.input);
                      ran_on[lease.index()] = w;
                      --busy[w];
                  },
                  {.batch = 1});
        ASSERT_EQ(work.workers(), workers);
        for (uint64_t i = 0; i < ran_on.size(); ++i) work.add({.input = i});
        work.close();
        for (size_t i = 0; i < work.size(); ++i) EXPECT_EQ(work.take(i).output, i * i);
        EXPECT_FALSE(overlap.load()) << workers << " workers";
        // With no workers the consumer runs everything, as number 0.
        if (workers == 0) {
            EXPECT_EQ(std::count(ran_on.begin(), ran_on.end(), 0u), 200);
        }
    }
}

// What a job keeps of its reservation is all it holds: the rest lets a
// later job in.
TEST(OrderedWork, KeepsOnlyWhatTheJobHolds) {
    Work work(1,
              [](Job& job, Work::Lease& lease) {
                  ASSERT_TRUE(lease.reserve(job.bytes));
                  lease.keep(job.kept);
              },
              {.budget = 100});
    work.add({.input = 0});                            // the consumer's next: always let in
    work.add({.input = 1, .bytes = 100, .kept = 10});  // keeps 10 of 100
    work.add({.input = 2, .bytes = 90, .kept = 90});   // fits only beside 10
    work.close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!work.ready(2) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(work.ready(2)) << "job 2 did not get its room";
    EXPECT_EQ(work.peak_bytes(), 100u);
    for (size_t i = 0; i < work.size(); ++i) {
        work.take(i);
        work.release(i);
    }
}

TEST(OrderedWork, AnErrorComesOutAtItsJobAndStopsWhatIsBehindIt) {
    for (const unsigned workers : {0u, 3u}) {
        std::atomic<uint64_t> started_after{0};
        Work work(workers,
                  [&](Job& job, Work::Lease&) {
                      if (job.input == 3) throw std::runtime_error("job 3");
                      if (job.input > 3) ++started_after;
                      job.output = job.input;
                  },
                  {.stop_after_error = true});
        for (uint64_t i = 0; i < 4; ++i) work.add({.input = i});
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(work.take(i).output, i);
        EXPECT_THROW(work.take(3), std::runtime_error);
        // Jobs behind the failed one are never started by a worker.
        for (uint64_t i = 4; i < 40; ++i) work.add({.input = i});
        work.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(started_after.load(), 0u) << workers << " workers";
    }
}

// A failed job cuts the batch it was claimed in: with one worker, which
// fails, nothing behind the failure is started, the rest of its batch
// included.
TEST(OrderedWork, AFailureCutsTheRestOfItsBatch) {
    for (const size_t batch : {size_t{32}, size_t{8}}) {
        std::atomic<uint64_t> started_after{0};
        std::atomic<bool> failing{false};
        Work work(1,
                  [&](Job& job, Work::Lease& lease) {
                      if (job.input > 5) ++started_after;
                      ASSERT_TRUE(lease.reserve(job.bytes));
                      if (job.input == 5) {
                          failing = true;
                          throw std::runtime_error("job 5");
                      }
                      job.output = slow_square(job.input);
                  },
                  {.budget = 64, .batch = batch, .hand_over = batch, .stop_after_error = true});
        for (uint64_t i = 0; i < 32; ++i) work.add({.input = i, .bytes = 10});
        // Taken only once the worker has begun job 5, so that none of them
        // runs here.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!failing && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(failing) << "the worker did not come to job 5";
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(work.take(i).output, i * i);
            work.release(i);
        }
        EXPECT_THROW(work.take(5), std::runtime_error);
        work.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(started_after.load(), 0u) << "batches of " << batch;
    }
}

// The consumer waits for a job while the worker's next one is short of
// room that only the consumer's release makes: the consumer still wakes.
TEST(OrderedWork, AWaitingConsumerWakesWhenTheNextJobIsShortOfRoom) {
    for (int round = 0; round < 20; ++round) {
        Work work(1,
                  [](Job& job, Work::Lease& lease) {
                      ASSERT_TRUE(lease.reserve(job.bytes));
                      std::this_thread::sleep_for(std::chrono::microseconds(job.input));
                  },
                  {.budget = 100, .batch = 4, .hand_over = 4});
        work.add({.input = 2000, .bytes = 10});
        work.add({.input = 0, .bytes = 100});  // fits only once job 0 is released
        work.add({.input = 0, .bytes = 100});
        work.close();
        for (size_t i = 0; i < work.size(); ++i) {
            work.take(i);
            work.release(i);
        }
        EXPECT_EQ(work.peak_bytes(), 100u);
    }
}

TEST(OrderedWork, StopsWithJobsNeverTaken) {
    std::atomic<uint64_t> runs{0};
    {
        Work work(4,
                  [&](Job& job, Work::Lease& lease) {
                      ++runs;
                      // Over the budget and not the next job: waits until the stop.
                      if (job.input > 0 && !lease.reserve(10)) return;
                      std::this_thread::sleep_for(std::chrono::microseconds(100));
                  },
                  {.budget = 5, .batch = 2});
        for (uint64_t i = 0; i < 1000; ++i) work.add({.input = i});
        work.close();
        work.take(0);
    }  // must return: the workers see the stop
    EXPECT_LT(runs.load(), 1000u);
}

}  // namespace
