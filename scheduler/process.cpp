// Process generations and abandoned objects.
#include "scheduler/process.hpp"

#include <pthread.h>

#include <array>
#include <atomic>

namespace sched {

namespace {
std::atomic<std::uint64_t> generation{0};

// A fixed table: abandoning must not allocate, in a child whose allocator lock
// may be held. Past its end objects are still kept, just not reachable.
std::array<std::atomic<const void *>, 1024> abandoned{};
std::atomic<std::size_t> abandoned_count{0};
}  // namespace

std::uint64_t process_generation() noexcept {
    static const bool registered = [] {
        // Should registration fail (out of memory), every process reads 0 and
        // inherited objects behave as in their parent.
        (void)pthread_atfork(nullptr, nullptr, [] { generation.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return generation.load(std::memory_order_relaxed);
}

void abandon(const void *object) noexcept {
    const std::size_t slot = abandoned_count.fetch_add(1, std::memory_order_relaxed);
    if (slot < abandoned.size())
        abandoned[slot].store(object, std::memory_order_relaxed);
}

}  // namespace sched
