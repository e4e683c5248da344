// Call record storage: the fixed per-slot logs and a locked map for calls made
// with values that are not handles of any card slot.
#include "standin/call_log.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora_sim {

constinit KeyLog g_key_logs[kFnCount][kLogSlots]{};

namespace {

struct ForeignLog {
    std::uint64_t count = 0;
    std::vector<std::uint64_t> times;
};

// Calls on handles outside the slot scheme (unknown values, VELMORA_SIM_ANY as
// a handle). Rare, so a mutex is fine here.
struct ForeignLogs {
    std::mutex mutex;
    std::map<std::pair<std::size_t, std::uint32_t>, ForeignLog> logs;  // guarded by mutex
};

ForeignLogs &foreign_logs() {
    static ForeignLogs logs;
    return logs;
}

// Every key's time chunks are carved from one pool of zero-filled static
// storage in the order they are first needed, so the pages of the pool become
// resident only as entries are written and recording a call never calls the
// heap (whose use the leak tests measure). The pool holds every key's full
// capacity; only chunks carved by racing first writers and dropped can make it
// run out, and then the heap serves.
constexpr std::size_t kPoolEntries = std::size_t{kFnCount} * kLogSlots * kTimeCapacity;
constinit std::atomic<std::uint64_t> g_time_pool[kPoolEntries]{};
constinit std::atomic<std::size_t> g_time_pool_used{0};

// A zero-filled chunk of `size` entries, and whether it came from the pool.
std::pair<std::atomic<std::uint64_t> *, bool> carve_chunk(std::uint32_t size) {
    const std::size_t start = g_time_pool_used.fetch_add(size, std::memory_order_relaxed);
    if (start + size <= kPoolEntries) [[likely]] {
        return {g_time_pool + start, true};
    }
    return {new std::atomic<std::uint64_t>[size](), false};
}

// The entry for time `index`, or null while its chunk is not yet taken.
std::atomic<std::uint64_t> *time_entry(const KeyLog &log, std::uint32_t index) {
    const TimeSlot slot = time_slot(index);
    std::atomic<std::uint64_t> *chunk = log.chunks[slot.chunk].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk + slot.offset;
}

// A writer publishes its entry right after taking its index (taking its
// chunk first if it is the chunk's first call), so an entry below the count
// that is still missing or 0 is about to be written; wait for it briefly.
std::uint64_t read_time(const KeyLog &log, std::uint32_t index) {
    for (int spins = 0; spins < 100000; ++spins) {
        if (const std::atomic<std::uint64_t> *entry = time_entry(log, index)) {
            if (const std::uint64_t value = entry->load(std::memory_order_acquire)) {
                return value;
            }
        }
        std::this_thread::yield();
    }
    return 0;
}

void append_times(const KeyLog &log, std::vector<std::uint64_t> &times) {
    const auto recorded =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(log.count.load(std::memory_order_acquire), kTimeCapacity));
    for (std::uint32_t i = 0; i < recorded; ++i) {
        times.push_back(read_time(log, i));
    }
}

}  // namespace

void store_time(KeyLog &log, std::uint32_t index) noexcept {
    const std::uint64_t now = steady_now_ns();
    const TimeSlot slot = time_slot(index);
    std::atomic<std::atomic<std::uint64_t> *> &chunk = log.chunks[slot.chunk];
    std::atomic<std::uint64_t> *entries = chunk.load(std::memory_order_acquire);
    if (entries == nullptr) [[unlikely]] {
        const auto [fresh, pooled] = carve_chunk(chunk_size(slot.chunk));
        if (chunk.compare_exchange_strong(entries, fresh, std::memory_order_acq_rel)) {
            entries = fresh;
        } else if (!pooled) {
            delete[] fresh;
        }
    }
    entries[slot.offset].store(now, std::memory_order_release);
}

void record_foreign_call(Fn fn, std::uint32_t handle) noexcept {
    const std::uint64_t now = steady_now_ns();
    ForeignLogs &foreign = foreign_logs();
    const std::lock_guard lock(foreign.mutex);
    ForeignLog &log = foreign.logs[{index_of(fn), handle}];
    if (log.count < kTimeCapacity) {
        log.times.push_back(now);
    }
    ++log.count;
}

std::uint64_t call_count(Fn fn, std::uint32_t handle) {
    const std::size_t f = index_of(fn);
    const std::uint32_t card = card_of(handle);
    if (card != kNoCard) {
        return g_key_logs[f][card].count.load(std::memory_order_acquire);
    }
    std::uint64_t total = 0;
    if (handle == kAnyHandle) {
        for (const KeyLog &log : g_key_logs[f]) {
            total += log.count.load(std::memory_order_acquire);
        }
    }
    ForeignLogs &foreign = foreign_logs();
    const std::lock_guard lock(foreign.mutex);
    for (const auto &[key, log] : foreign.logs) {
        if (key.first == f && (handle == kAnyHandle || key.second == handle)) {
            total += log.count;
        }
    }
    return total;
}

std::uint64_t call_times(Fn fn, std::uint32_t handle, std::uint64_t *out, std::uint32_t capacity) {
    const std::size_t f = index_of(fn);
    const std::uint32_t card = card_of(handle);
    std::vector<std::uint64_t> times;
    std::uint64_t total = 0;
    if (card != kNoCard || handle == kAnyHandle) {
        for (std::uint32_t slot = 0; slot < kLogSlots; ++slot) {
            if (slot == card || handle == kAnyHandle) {
                total += g_key_logs[f][slot].count.load(std::memory_order_acquire);
                append_times(g_key_logs[f][slot], times);
            }
        }
    }
    if (card == kNoCard) {
        ForeignLogs &foreign = foreign_logs();
        const std::lock_guard lock(foreign.mutex);
        for (const auto &[key, log] : foreign.logs) {
            if (key.first == f && (handle == kAnyHandle || key.second == handle)) {
                total += log.count;
                times.insert(times.end(), log.times.begin(), log.times.end());
            }
        }
    }
    // Concurrent callers may take their indices in a different order than they
    // read the clock; oldest first is by time.
    std::sort(times.begin(), times.end());
    if (out != nullptr) {
        std::copy_n(times.begin(), std::min<std::size_t>(times.size(), capacity), out);
    }
    return total;
}

void clear_call_log() {
    for (auto &row : g_key_logs) {
        for (KeyLog &log : row) {
            // Entries first, then the count: an index handed out after the count
            // drops to 0 is written after this clearing, never wiped by it.
            for (std::uint32_t c = 0; c < kTimeChunks; ++c) {
                if (std::atomic<std::uint64_t> *entries = log.chunks[c].load(std::memory_order_acquire)) {
                    for (std::uint32_t i = 0; i < chunk_size(c); ++i) {
                        entries[i].store(0, std::memory_order_relaxed);
                    }
                }
            }
            log.count.store(0, std::memory_order_release);
        }
    }
    ForeignLogs &foreign = foreign_logs();
    const std::lock_guard lock(foreign.mutex);
    foreign.logs.clear();
}

}  // namespace velmora_sim
