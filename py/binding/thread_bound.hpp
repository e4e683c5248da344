// Objects bound to the thread that created them: use on another thread is an
// internal failure; release on another thread is reported as an unraisable
// RuntimeError.
#pragma once

#include <cstdint>
#include <string>

#include "py/binding/ref.hpp"
#include "smi/error.hpp"

namespace py {

// A token for the calling thread that no other thread of the process ever gets,
// unlike system thread ids, which are reused after a thread ends. Read on every
// call of a Device method and every release of a Device, through the C
// library's general-dynamic TLS call (about ten instructions). TLS descriptors
// would make it a plain load where the loader has static room, but the C
// libraries before 2.40 do not keep vector registers across the descriptor's
// slow path, which the oldest C library the wheels support would meet.
std::uint64_t assign_thread_token() noexcept;

inline std::uint64_t current_thread_token() noexcept {
    thread_local std::uint64_t token = 0;  // constant-initialised: no guard
    if (token == 0) [[unlikely]]
        token = assign_thread_token();
    return token;
}

class ThreadBinding {
public:
    ThreadBinding() noexcept : owner_(current_thread_token()) {}

    bool on_owner_thread() const noexcept { return current_thread_token() == owner_; }

    // Internal failure naming `binding_type` unless called on the owner thread.
    void ensure_owner_thread(const char *binding_type) const {
        if (!on_owner_thread()) [[unlikely]]
            sent_to_other_thread(binding_type);
    }

    // True on the owner thread. Otherwise reports an unraisable RuntimeError
    // naming `binding_type` (keeping any pending exception) and returns false.
    bool release_allowed(const char *binding_type, PyObject *type) const;

private:
    [[noreturn]] static void sent_to_other_thread(const char *binding_type);

    std::uint64_t owner_;
};

}  // namespace py
