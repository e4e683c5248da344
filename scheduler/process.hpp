// What survives fork() and what does not: a process generation that tells an
// object it was inherited by a child, and a place to abandon objects a child
// must neither use nor destroy.
#pragma once

#include <cstdint>

namespace sched {

// 0 in the process that first asks, increased in every child created by fork()
// from then on. Unlike process ids, generations are never reused, and reading
// one is not a system call.
std::uint64_t process_generation() noexcept;

// Keeps `object` allocated and reachable (so leak checkers stay quiet) for the
// rest of the process, without destroying it. For objects inherited through
// fork() whose locks may be held by threads that do not exist in the child.
// Neither locks nor allocates.
void abandon(const void *object) noexcept;

}  // namespace sched
