// Objects bound to the thread that created them: use on another thread is an
// internal failure; release on another thread is reported as an unraisable
// RuntimeError.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "py/binding/ref.hpp"
#include "smi/error.hpp"

namespace py {

// A token for the calling thread that no other thread of the process ever gets,
// unlike system thread ids, which are reused after a thread ends. Read through
// the C library's general-dynamic TLS call (about ten instructions). TLS
// descriptors would make it a plain load where the loader has static room, but
// the C libraries before 2.40 do not keep vector registers across the
// descriptor's slow path, which the oldest C library the wheels support would
// meet. The first reading on a thread also arranges for thread_ends (below) to
// count that thread's end.
std::uint64_t assign_thread_token() noexcept;

inline std::uint64_t current_thread_token() noexcept {
    thread_local std::uint64_t token = 0;  // constant-initialised: no guard
    if (token == 0) [[unlikely]]
        token = assign_thread_token();
    return token;
}

// How many threads that read their token have ended, and forks (in the child):
// while it stays the same, every thread that holds a token still runs, under
// the thread pointer it had.
inline constinit std::atomic<std::uint64_t> thread_ends{0};

// The calling thread's pointer (its control block, one instruction to read):
// unique among running threads, but handed to a new thread once one has ended.
inline const void *thread_pointer() noexcept { return __builtin_thread_pointer(); }

class ThreadBinding {
public:
    ThreadBinding() noexcept
        : owner_(current_thread_token()),
          pointer_(thread_pointer()),
          ends_(thread_ends.load(std::memory_order_acquire)) {}

    // The same thread pointer with no thread ended since the binding was made is
    // the owner, still running; otherwise the token decides.
    bool on_owner_thread() const noexcept {
        if (thread_pointer() == pointer_ && thread_ends.load(std::memory_order_acquire) == ends_) [[likely]]
            return true;
        return owner_by_token();
    }

    // Internal failure naming `binding_type` unless called on the owner thread.
    void ensure_owner_thread(const char *binding_type) const {
        if (!on_owner_thread()) [[unlikely]]
            sent_to_other_thread(binding_type);
    }

    // True on the owner thread. Otherwise reports an unraisable RuntimeError
    // naming `binding_type` (keeping any pending exception) and returns false.
    bool release_allowed(const char *binding_type, PyObject *type) const;

private:
    // Out of line, so that the callers of on_owner_thread() keep a short path.
    [[gnu::noinline]] bool owner_by_token() const noexcept;
    [[noreturn]] static void sent_to_other_thread(const char *binding_type);

    std::uint64_t owner_;
    const void *pointer_;
    std::uint64_t ends_;
};

}  // namespace py
