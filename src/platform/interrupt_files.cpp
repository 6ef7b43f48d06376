// The one list of files that an interrupt removes, the same on every
// system: extraction's files under way, and the temp files and second names
// made beside a target. Slots are taken and given back without a lock: each
// thread takes slots only from a ring of blocks of its own, and any thread
// gives one back by a store. The clean-up may run at any moment on any
// thread (a signal handler, or Windows' control handler thread), so it only
// loads; once it has begun, no slot that it may be reading changes: whoever
// would change one waits for the end instead. A file is made and listed in
// one MakingListedFile: the clean-up waits for those under way, and none
// begins after it, so no file it leaves is one made unlisted.
#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/file_internal.h"

namespace platform::detail {

namespace {

constexpr int kFree = 0;
constexpr int kLive = 1;  // folder and name are set and stay so
constexpr size_t kFirstBlock = 16;

struct Block {
    explicit Block(size_t n) : slots(std::make_unique<InterruptSlot[]>(n)), count(n) {}
    std::unique_ptr<InterruptSlot[]> slots;
    size_t count;
    Block* next_own = nullptr;  // the ring of the thread that takes its slots
    Block* next_all = nullptr;  // every block, as the clean-up walks them
};

std::atomic<Block*> g_blocks{nullptr};
std::atomic<bool> g_ending{false};
std::atomic<int> g_making{0};  // files being made and listed
// Never destroyed: a clean-up may walk the blocks during the process's exit,
// on another thread too (Windows' control handler thread).
struct BlockStore {
    std::mutex mutex;  // making a block, rare
    std::deque<Block> blocks;
};
Lasting<BlockStore> g_block_store;

// Where a thread looks for a free slot next, and how many its ring holds.
struct Ring {
    Block* at = nullptr;
    size_t index = 0;
    size_t total = 0;
};
thread_local Ring t_ring;

// A block as large as the ring so far joins it: a thread whose files all
// wait (a run replacing many) takes a free slot at once again.
void grow(Ring& ring) {
    Block* block = nullptr;
    {
        std::lock_guard lock(g_block_store->mutex);
        block = &g_block_store->blocks.emplace_back(std::max(ring.total, kFirstBlock));
        block->next_all = g_blocks.load();
        g_blocks.store(block);
    }
    block->next_own = ring.at ? ring.at->next_own : block;
    if (ring.at) ring.at->next_own = block;
    ring.at = block;
    ring.index = 0;
    ring.total += block->count;
}

}  // namespace

// The seq_cst order of the loads and stores below, against the clean-up's
// store of g_ending and then its loads: a slot that the clean-up saw live is
// not taken again, nor given back, before the taker or giver has seen
// g_ending set; a making that it saw none of sees g_ending set.
InterruptSlot& take_interrupt_slot() {
    Ring& ring = t_ring;
    for (size_t seen = 0;; ++seen) {
        if (seen == ring.total) grow(ring);
        InterruptSlot& slot = ring.at->slots[ring.index];
        if (++ring.index == ring.at->count) {
            ring.at = ring.at->next_own;
            ring.index = 0;
        }
        if (slot.state.load() == kFree) {
            if (g_ending.load()) wait_for_end();
            return slot;
        }
    }
}

// MakingListedFile makes no system call. Each thread counts the guards it
// is in (t_making_here) and all threads together count them too (g_making).
// The clean-up sets g_ending, waits until g_making is 0, then walks the list.
// - A guard that begins after g_ending is set sees it and waits for the end
//   (seq_cst: either the clean-up sees the guard's count or the guard sees
//   g_ending).
// - A clean-up on another thread waits for the guards under way: each ends
//   by an open or a link, never by a wait.
// - A signal on a thread inside its own guard can't wait for that guard: the
//   handler only notes the signal there (t_deferred) and returns, the call
//   under way is restarted, and the guard's end takes the signal: the
//   clean-up and the end, as the handler would have.
// - The thread's own count goes up before the shared one and down after it:
//   a signal between the two is noted, so a handler that does clean up never
//   waits for a guard of its own thread.
// - A guard's end takes a noted signal after its own count is down, so a
//   signal that comes later is handled at once, and one that came before is
//   not lost.
// - On Windows the clean-up runs on a thread of its own: nothing is noted.
namespace {
constinit thread_local std::atomic<int> t_making_here{0};
constinit thread_local std::atomic<int> t_deferred{0};  // the signal, 0 for none
static_assert(std::atomic<int>::is_always_lock_free);
}  // namespace

MakingListedFile::MakingListedFile() {
    t_making_here.store(t_making_here.load() + 1);
    g_making.fetch_add(1);
    if (g_ending.load()) {
        g_making.fetch_sub(1);
        wait_for_end();
    }
}

MakingListedFile::~MakingListedFile() {
    g_making.fetch_sub(1);
    t_making_here.store(t_making_here.load() - 1);
    if (t_making_here.load() == 0)
        if (const int deferred = t_deferred.exchange(0)) take_deferred_interrupt(deferred);
}

bool defer_if_making_here(int interrupt) {
    if (t_making_here.load() == 0) return false;
    t_deferred.store(interrupt);
    return true;
}

void list_for_interrupt(InterruptSlot& slot, intptr_t folder, const char* name) {
    slot.folder = folder;
    slot.name = name;
    slot.state.store(kLive);
}

void release_interrupt_slot(InterruptSlot& slot) {
    slot.state.store(kFree);
    if (g_ending.load()) wait_for_end();
}

void remove_interrupt_files() {
    g_ending.store(true);
    // A file made meanwhile is on the list once its making is over.
    while (g_making.load() != 0) pause_a_moment();
    for (Block* block = g_blocks.load(); block; block = block->next_all)
        for (size_t i = 0; i < block->count; ++i) {
            const InterruptSlot& slot = block->slots[i];
            if (slot.state.load() == kLive) remove_listed_file(slot.folder, slot.name);
        }
}

}  // namespace platform::detail
