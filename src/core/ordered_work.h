// Ordered parallel work under a byte budget, after pigz: the one design
// behind the rebuild's encoding, extraction's decoding and writing, and
// vrxpatch's children.
//
// Jobs are numbered in the order add() gives them. Workers claim the next
// unclaimed jobs a batch at a time and run the work on each; one consumer
// takes the results strictly in number order. take(i) runs job i on the
// consumer's own thread when no worker has begun it yet, even one in a
// worker's batch, so the consumer never waits for a worker to start, and
// with no workers everything runs there, in order: the plain sequential run.
// Hand-overs go through atomics: a lock and a wake-up are paid only when the
// other side sleeps. Idle workers are woken once per batch of new jobs, not
// once per job, and a consumer that waits for a job is woken once the
// worker's run of jobs from that one on is done, not once per job.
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
        // Jobs the consumer gathers before workers see them: one lock and at
        // most one wake-up for them all. close(), and take() or ready() of
        // a job gathered, hand over all that are.
        size_t hand_over = 1;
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
        held_.push_back(std::move(job));
        if (held_.size() >= limits_.hand_over) hand_over();
    }
    // No job comes after the ones added: idle workers take what is left.
    void close() {
        hand_over();
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            wake = idle_ > 0;
        }
        if (wake) more_.notify_all();
    }

    size_t size() const { return slots_.size() + held_.size(); }
    // Job i as added; its results only once take(i) has given it. Of a job
    // not handed over, until the next add().
    Job& job(size_t i) { return i < slots_.size() ? slots_[i].job : held_[i - slots_.size()]; }

    // Job i once its work is done, run here if no worker claimed it;
    // rethrows what the work threw. Jobs are taken in order.
    Job& take(size_t i) {
        if (i >= slots_.size()) hand_over();
        Slot& slot = slots_[i];
        set_front(i);
        if (slot.state.load() != State::done) {
            if (claim_for_consumer(slot)) {
                execute(slot, workers());
                slot.state.store(State::done);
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
    // Whether job i's work is done, without waiting or running it. Asked of
    // a job not handed over, it hands over what is gathered.
    bool ready(size_t i) {
        if (i < slots_.size()) return slots_[i].state.load() == State::done;
        hand_over();
        return false;
    }

    // Job i's bytes go back to the budget; job i + 1 is the consumer's next.
    void release(size_t i) {
        Slot& slot = slots_[i];
        in_flight_ -= std::exchange(slot.reserved, 0);
        if (front_.load() <= i) front_.store(i + 1);
        wake_short_of_room();
    }

    // The most bytes the jobs ever held together.
    uint64_t peak_bytes() const { return peak_.load(); }

  private:
    // Added, then claimed in a worker's batch or not, then running on the
    // worker or on the consumer, whichever moved it there first, then done.
    enum class State { added, claimed, running, done };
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
    }

    // A worker's job is done. The consumer, if it waits for it, is woken,
    // unless the worker runs the job after it next and every worker is
    // busy: then the wait passes on to that one, and the consumer wakes once
    // to a run of jobs done. An idle worker may wait for the consumer's next
    // jobs.
    void finish(Slot& slot, bool next_is_mine) {
        slot.state.store(State::done);
        size_t waited = slot.index;
        if (awaited_.load() != waited) return;
        if (next_is_mine && idle_.load() == 0 &&
            awaited_.compare_exchange_strong(waited, waited + 1))
            return;
        if (waited != slot.index) return;  // the consumer waits no more for it
        std::lock_guard lock(done_mutex_);
        done_.notify_one();
    }

    // The consumer's turn at a job that no worker has begun.
    static bool claim_for_consumer(Slot& slot) {
        State state = slot.state.load();
        while (state == State::added || state == State::claimed)
            if (slot.state.compare_exchange_weak(state, State::running)) return true;
        return false;
    }

    // The jobs gathered become the workers' to claim.
    void hand_over() {
        if (held_.empty()) return;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            for (Job& job : held_) {
                Slot& slot = slots_.emplace_back(std::move(job));
                slot.index = slots_.size() - 1;
            }
            wake = should_wake(claimable());
        }
        held_.clear();
        if (wake) more_.notify_one();
    }

    // Under mutex_: the next share jobs, but one the consumer has begun.
    void claim(size_t share, std::vector<Slot*>& batch) {
        for (size_t n = 0; n < share; ++n) {
            Slot& slot = slots_[claimed_++];
            State state = State::added;
            if (slot.state.compare_exchange_strong(state, State::claimed)) batch.push_back(&slot);
        }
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
                // A share of what waits, so that one worker does not take it
                // all, split with the idle ones: it wakes one of them next.
                const size_t waiting = end - claimed_;
                const size_t share = (waiting + idle_) / (idle_ + 1);
                claim(std::min(std::clamp(share, min_share(), limits_.batch), waiting), batch);
                if (should_wake(end)) more_.notify_one();
            }
            run_batch(batch, worker);
        }
    }

    void run_batch(const std::vector<Slot*>& batch, unsigned worker) {
        for (size_t k = 0; k < batch.size(); ++k) {
            Slot& slot = *batch[k];
            State state = State::claimed;
            // Begun by the consumer: its own.
            if (!slot.state.compare_exchange_strong(state, State::running)) continue;
            // Stopped before it, or behind a failed job: done with no result,
            // never taken.
            if (!stopping() && !behind_failure(slot.index)) execute(slot, worker);
            finish(slot, k + 1 < batch.size() && batch[k + 1]->index == slot.index + 1);
        }
    }

    // Whether an idle worker is worth a wake-up (under mutex_): a share of
    // jobs waits, or every worker sleeps while one does.
    bool should_wake(size_t end) const {
        if (idle_ == 0 || claimed_ >= end) return false;
        return end - claimed_ >= min_share() || idle_ == threads_.size();
    }
    // The fewest jobs a wake-up is paid for, where there are so many.
    size_t min_share() const { return std::max<size_t>(limits_.batch / 4, 1); }

    // Jobs that may be started: all added, or none behind a failed one.
    size_t claimable() const {
        const size_t failed = failed_at_.load();
        return failed == kNobody ? slots_.size() : std::min(slots_.size(), failed + 1);
    }
    bool behind_failure(size_t index) const {
        return limits_.stop_after_error && index > failed_at_.load();
    }
    bool stopping() const { return stop_.load(); }

    void set_front(size_t i) {
        front_.store(i);
        wake_short_of_room();
    }

    // After the bytes held or the front changed: a worker short of room
    // either sees the change when it looks, or sleeps already and is woken.
    void wake_short_of_room() {
        if (short_of_room_.load() == 0) return;
        { std::lock_guard lock(budget_mutex_); }
        room_.notify_all();
    }

    // Takes the bytes from the budget if they fit, or if the job is the front.
    bool try_reserve(Slot& slot, uint64_t bytes) {
        uint64_t held = in_flight_.load();
        for (;;) {
            const bool fits = (held <= limits_.budget && bytes <= limits_.budget - held) ||
                              slot.index == front_.load();
            if (!fits) return false;
            if (in_flight_.compare_exchange_weak(held, held + bytes)) break;
        }
        slot.reserved += bytes;
        uint64_t peak = peak_.load();
        while (held + bytes > peak && !peak_.compare_exchange_weak(peak, held + bytes)) {
        }
        return true;
    }

    bool reserve(Slot& slot, uint64_t bytes) {
        if (try_reserve(slot, bytes)) return true;
        // A consumer whose wait passed on may have its job done: it looks
        // again, since only its release makes room.
        if (awaited_.load() != kNobody) {
            std::lock_guard lock(done_mutex_);
            done_.notify_one();
        }
        std::unique_lock lock(budget_mutex_);
        ++short_of_room_;
        bool got = false;
        while (!(got = try_reserve(slot, bytes)) && !stopping()) room_.wait(lock);
        --short_of_room_;
        return got;
    }

    void keep(Slot& slot, uint64_t bytes) {
        if (bytes >= slot.reserved) return;
        in_flight_ -= slot.reserved - bytes;
        slot.reserved = bytes;
        wake_short_of_room();
    }

    Work work_;
    Limits limits_;
    // Grown by the consumer under mutex_; a deque keeps its elements in
    // place, so workers hold theirs through pointers.
    std::deque<Slot> slots_;
    std::vector<Job> held_;  // added, not handed over; the consumer's own
    std::mutex mutex_;
    std::condition_variable more_;   // idle workers: jobs to claim
    size_t claimed_ = 0;             // jobs below this are claimed, under mutex_
    std::atomic<unsigned> idle_{0};  // changed under mutex_
    bool closed_ = false;            // under mutex_
    std::atomic<bool> stop_{false};  // set under mutex_, for the waits
    std::atomic<size_t> failed_at_{kNobody};

    std::mutex done_mutex_;  // only for the consumer's wait
    std::condition_variable done_;
    std::atomic<size_t> awaited_{kNobody};

    // The budget's figures change through atomics; the mutex serves only a
    // worker's wait for room.
    std::mutex budget_mutex_;
    std::condition_variable room_;
    std::atomic<size_t> front_{0};  // the job the consumer takes next
    std::atomic<uint64_t> in_flight_{0};
    std::atomic<uint64_t> peak_{0};
    std::atomic<unsigned> short_of_room_{0};  // changed under budget_mutex_

    std::vector<std::thread> threads_;  // last: joined before the rest goes
};

}  // namespace core
