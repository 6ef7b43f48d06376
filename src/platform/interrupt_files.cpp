// The one list of files that an interrupt removes, the same on every
// system: extraction's files under way, and the temp files and second names
// made beside a target. Slots are taken and given back without a lock: each
// thread takes slots only from a ring of blocks of its own, and any thread
// gives one back by a store. The clean-up may run at any moment on any
// thread (a signal handler, or Windows' control handler thread), so it only
// loads; once it has begun, no slot that it may be reading changes: whoever
// would change one waits for the end instead. A file is made and listed in
// one MakingListedFile: the clean-up waits for those under way (on POSIX
// their threads hold the interrupts off, so none is the clean-up's own),
// and none begins after it, so no file it leaves is one made unlisted.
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

MakingListedFile::MakingListedFile() {
    // No handler runs on this thread until the file is listed, and one on
    // another thread waits for that.
    hold_interrupts_here();
    g_making.fetch_add(1);
    if (g_ending.load()) {
        g_making.fetch_sub(1);
        wait_for_end();
    }
}

MakingListedFile::~MakingListedFile() {
    g_making.fetch_sub(1);
    let_interrupts_here();  // a signal that came meanwhile is taken here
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
