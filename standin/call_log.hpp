// Record of native calls: a count and the start times per (function, handle) key.
// Recording a call on a known handle is lock-free; the times of the first
// kTimeCapacity calls of a key are kept, later calls are only counted.
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>

#include "standin/functions.hpp"
#include "standin/handles.hpp"

namespace velmora_sim {

inline constexpr std::uint32_t kTimeCapacity = 4096;

inline std::uint64_t steady_now_ns() noexcept {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// A key's times live in chunks taken as its calls reach them: the first holds
// kFirstChunk entries, each later one as many as all before it, so a key called
// a few times costs 512 bytes, and one past the capacity 32 KiB.
inline constexpr std::uint32_t kFirstChunk = 64;
inline constexpr std::uint32_t kTimeChunks = std::countr_zero(kTimeCapacity / kFirstChunk) + 1;
static_assert(std::has_single_bit(kTimeCapacity) && std::has_single_bit(kFirstChunk) && kFirstChunk <= kTimeCapacity);

struct TimeSlot {
    std::uint32_t chunk;
    std::uint32_t offset;
};

// Where time entry `index` (below kTimeCapacity) lives.
constexpr TimeSlot time_slot(std::uint32_t index) noexcept {
    if (index < kFirstChunk) {
        return {0, index};
    }
    const std::uint32_t start = std::bit_floor(index);
    return {static_cast<std::uint32_t>(std::countr_zero(start / kFirstChunk)) + 1, index - start};
}

constexpr std::uint32_t chunk_size(std::uint32_t chunk) noexcept {
    return chunk == 0 ? kFirstChunk : kFirstChunk << (chunk - 1);
}

static_assert(time_slot(kFirstChunk - 1).chunk == 0 && time_slot(kFirstChunk).chunk == 1 &&
              time_slot(kTimeCapacity - 1).chunk == kTimeChunks - 1 &&
              time_slot(kTimeCapacity - 1).offset == chunk_size(kTimeChunks - 1) - 1);

// One key's record. A chunk is taken by the first call whose index falls in it
// and kept for the life of the process, so a racing reset never frees it under
// a writer; entries are atomics because readers may run while calls are made.
struct alignas(64) KeyLog {
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::atomic<std::uint64_t> *> chunks[kTimeChunks]{};
};
static_assert(sizeof(KeyLog) == 64, "a key's record fills one cache line");

// Slots 0..63 are the cards' handles; slot 64 holds the functions without a handle.
inline constexpr std::uint32_t kHandlelessSlot = kMaxCards;
inline constexpr std::uint32_t kLogSlots = kMaxCards + 1;

extern constinit KeyLog g_key_logs[kFnCount][kLogSlots];

void store_time(KeyLog &log, std::uint32_t index) noexcept;
void record_foreign_call(Fn fn, std::uint32_t handle) noexcept;

inline void record_in(KeyLog &log) noexcept {
    const std::uint64_t index = log.count.fetch_add(1, std::memory_order_relaxed);
    if (index < kTimeCapacity) {
        store_time(log, static_cast<std::uint32_t>(index));
    }
}

inline void record_call(Fn fn, std::uint32_t handle) noexcept {
    const std::uint32_t card = card_of(handle);
    if (card == kNoCard) {
        record_foreign_call(fn, handle);
        return;
    }
    record_in(g_key_logs[index_of(fn)][card]);
}

inline void record_handleless_call(Fn fn) noexcept { record_in(g_key_logs[index_of(fn)][kHandlelessSlot]); }

// Calls of `fn` on `handle` since the last clear; kAnyHandle sums every key of `fn`.
std::uint64_t call_count(Fn fn, std::uint32_t handle);

// Copies up to `capacity` recorded start times, oldest first; returns the call count.
std::uint64_t call_times(Fn fn, std::uint32_t handle, std::uint64_t *out, std::uint32_t capacity);

// Forgets every call. Calls racing with it may or may not be counted.
void clear_call_log();

}  // namespace velmora_sim
