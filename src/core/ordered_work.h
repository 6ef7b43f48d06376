// Ordered parallel work under a byte budget, after pigz: the one design
// behind the rebuild's encoding, extraction's decoding and writing, and
// vrxpatch's children.
//
// Jobs are numbered in the order add() gives them. Workers claim the next
// unclaimed jobs a batch at a time and run the work on each; one consumer
// takes the results strictly in number order. take(i) runs job i on the
// consumer's own thread when no worker has claimed it yet, so the consumer
// never waits for a worker to start, and with no workers everything runs
// there, in order: the plain sequential run. Hand-overs go through atomics:
// a lock and a wake-up are paid only when the other side sleeps, and idle
// workers are woken once per batch of new jobs, not once per job.
//
// Memory: the work asks its Lease for bytes before it holds them, and waits
// while the workers' jobs together would hold more than the budget, unless
// its job is the one the consumer takes next, so the work always moves.
// release(i) gives job i's bytes back, and makes job i + 1 the next.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace core {

template <class Job>
class OrderedWork {
    struct Slot;

  public:
    struct Limits {
        uint64_t budget = UINT64_MAX;  // bytes the workers' jobs may hold together
        size_t batch = 16;             // jobs a worker claims at once, at most
        // After a job fails, no job behind it is started.
        bool stop_after_error = false;
    };

    // Where the work asks for the bytes its job is about to hold.
    class Lease {
      public:
        // Waits until bytes more fit within the budget, or the job is the
        // consumer's next; false when the work is being stopped.
        bool reserve(uint64_t bytes) { return owner_.reserve(*slot_, bytes); }
        // Of what the job reserved, it holds only bytes now: the rest goes
        // back to the budget.
        void keep(uint64_t bytes) { owner_.keep(*slot_, bytes); }
        // The job's number.
        size_t index() const { return slot_->index; }
        // Who runs the job: worker 0 to workers() - 1, or workers() for the
        // consumer. No two jobs run at once under one number.
        unsigned worker() const { return worker_; }

      private:
        friend class OrderedWork;
        Lease(OrderedWork& owner, Slot& slot, unsigned worker)
            : owner_(owner), slot_(&slot), worker_(worker) {}
        OrderedWork& owner_;
        Slot* slot_;
        unsigned worker_;
    };

    // Runs on a worker, or on the consumer for a job no worker claimed.
    // Whatever it throws comes out of take() for its job.
    using Work = std::function<void(Job&, Lease&)>;

    OrderedWork(unsigned workers, Work work, Limits limits)
        : work_(std::move(work)), limits_(limits) {
        limits_.batch = std::max<size_t>(limits_.batch, 1);
        threads_.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) {
            try {
                threads_.emplace_back([this, w] { run_worker(w); });
            } catch (const std::exception&) {  // no thread, or no memory for one
                break;                         // fewer workers; with none the consumer does it all
            }
        }
    }
    // Workers finish the job they are on; jobs not begun are not run.
    ~OrderedWork() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        more_.notify_all();
        {
            // A worker short of room sees the stop once this is released.
            std::lock_guard lock(budget_mutex_);
        }
        room_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

    // The next job. Consumer thread only, like everything below.
    void add(Job job) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_.emplace_back(std::move(job));
            slot.index = slots_.size() - 1;
            wake = should_wake(slots_.size());
        }
        if (wake) more_.notify_one();
    }
    // No job comes after the ones added: idle workers take what is left.
    void close() {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            wake = idle_ > 0;
        }
        if (wake) more_.notify_all();
    }

    size_t size() const { return slots_.size(); }
    // Job i as added; its results only once take(i) has given it.
    Job& job(size_t i) { return slots_[i].job; }

    // Job i once its work is done, run here if no worker claimed it;
    // rethrows what the work threw. Jobs are taken in order.
    Job& take(size_t i) {
        Slot& slot = slots_[i];
        set_front(i);
        if (slot.state.load() != State::done) {
            if (claim_for_consumer(i)) {
                execute(slot, workers());
            } else {
                std::unique_lock lock(done_mutex_);
                awaited_.store(i);
                done_.wait(lock, [&] { return slot.state.load() == State::done; });
                awaited_.store(kNobody);
            }
        }
        if (slot.error) std::rethrow_exception(slot.error);
        return slot.job;
    }
    // Whether job i's work is done, without waiting or running it.
    bool ready(size_t i) const { return slots_[i].state.load() == State::done; }

    // Job i's bytes go back to the budget; job i + 1 is the consumer's next.
    void release(size_t i) {
        Slot& slot = slots_[i];
        bool wake = false;
        {
            std::lock_guard lock(budget_mutex_);
            in_flight_ -= std::exchange(slot.reserved, 0);
            if (front_.load() <= i) front_.store(i + 1);
            wake = short_of_room_ > 0;
        }
        if (wake) room_.notify_all();
    }

    // The most bytes the jobs ever held together.
    uint64_t peak_bytes() {
        std::lock_guard lock(budget_mutex_);
        return peak_;
    }

  private:
    enum class State { added, claimed, done };
    struct Slot {
        explicit Slot(Job j) : job(std::move(j)) {}
        Job job;
        size_t index = 0;
        std::atomic<State> state{State::added};
        std::exception_ptr error;
        uint64_t reserved = 0;  // bytes it holds, within the budget
    };
    static constexpr size_t kNobody = SIZE_MAX;

    void execute(Slot& slot, unsigned worker) {
        Lease lease(*this, slot, worker);
        try {
            work_(slot.job, lease);
        } catch (...) {
            slot.error = std::current_exception();
            if (limits_.stop_after_error) {
                size_t seen = failed_at_.load();
                while (slot.index < seen && !failed_at_.compare_exchange_weak(seen, slot.index)) {
                }
            }
        }
        slot.state.store(State::done);
        if (awaited_.load() == slot.index) {
            std::lock_guard lock(done_mutex_);
            done_.notify_one();
        }
    }

    bool claim_for_consumer(size_t i) {
        std::lock_guard lock(mutex_);
        if (claimed_ != i) return false;
        slots_[i].state.store(State::claimed);
        ++claimed_;
        return true;
    }

    void run_worker(unsigned worker) {
        std::vector<Slot*> batch;
        for (;;) {
            batch.clear();
            {
                std::unique_lock lock(mutex_);
                ++idle_;
                more_.wait(lock, [&] { return stop_ || claimed_ < claimable() || closed_; });
                --idle_;
                if (stop_) return;
                const size_t end = claimable();
                if (claimed_ >= end) {
                    if (closed_) return;
                    continue;
                }
                // A share of what waits, so that one worker does not take it all.
                const size_t share =
                    std::clamp<size_t>((end - claimed_) / threads_.size(), 1, limits_.batch);
                for (size_t n = 0; n < share; ++n) {
                    Slot& slot = slots_[claimed_++];
                    slot.state.store(State::claimed);
                    batch.push_back(&slot);
                }
                if (should_wake(end)) more_.notify_one();
            }
            for (Slot* slot : batch) {
                if (stopping()) {
                    // Begun by nobody: done with no result, never taken.
                    slot->state.store(State::done);
                    continue;
                }
                execute(*slot, worker);
            }
        }
    }

    // Whether an idle worker is worth a wake-up (under mutex_): a batch of
    // jobs waits, or every worker sleeps while one does.
    bool should_wake(size_t end) const {
        if (idle_ == 0 || claimed_ >= end) return false;
        return end - claimed_ >= limits_.batch || idle_ == threads_.size();
    }

    // Jobs that may be started: all added, or none behind a failed one.
    size_t claimable() const {
        const size_t failed = failed_at_.load();
        return failed == kNobody ? slots_.size() : std::min(slots_.size(), failed + 1);
    }
    bool stopping() const { return stop_.load(); }

    void set_front(size_t i) {
        front_.store(i);
        bool wake = false;
        {
            std::lock_guard lock(budget_mutex_);
            wake = short_of_room_ > 0;
        }
        if (wake) room_.notify_all();
    }

    bool reserve(Slot& slot, uint64_t bytes) {
        std::unique_lock lock(budget_mutex_);
        const auto fits = [&] {
            return (in_flight_ <= limits_.budget && bytes <= limits_.budget - in_flight_) ||
                   slot.index == front_.load();
        };
        if (!fits()) {
            ++short_of_room_;
            room_.wait(lock, [&] { return stopping() || fits(); });
            --short_of_room_;
            if (!fits()) return false;
        }
        in_flight_ += bytes;
        slot.reserved += bytes;
        peak_ = std::max(peak_, in_flight_);
        return true;
    }

    void keep(Slot& slot, uint64_t bytes) {
        bool wake = false;
        {
            std::lock_guard lock(budget_mutex_);
            if (bytes >= slot.reserved) return;
            in_flight_ -= slot.reserved - bytes;
            slot.reserved = bytes;
            wake = short_of_room_ > 0;
        }
        if (wake) room_.notify_all();
    }

    Work work_;
    Limits limits_;
    // Grown by the consumer under mutex_; a deque keeps its elements in
    // place, so workers hold theirs through pointers.
    std::deque<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable more_;   // idle workers: jobs to claim
    size_t claimed_ = 0;             // jobs below this are claimed, under mutex_
    unsigned idle_ = 0;              // under mutex_
    bool closed_ = false;            // under mutex_
    std::atomic<bool> stop_{false};  // set under mutex_, for the waits
    std::atomic<size_t> failed_at_{kNobody};

    std::mutex done_mutex_;  // only for the consumer's wait
    std::condition_variable done_;
    std::atomic<size_t> awaited_{kNobody};

    std::mutex budget_mutex_;
    std::condition_variable room_;
    std::atomic<size_t> front_{0};  // the job the consumer takes next
    uint64_t in_flight_ = 0;        // under budget_mutex_
    uint64_t peak_ = 0;             // under budget_mutex_
    unsigned short_of_room_ = 0;    // under budget_mutex_

    std::vector<std::thread> threads_;  // last: joined before the rest goes
};

}  // namespace core
