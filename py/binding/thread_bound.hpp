// Objects bound to the thread that created them: use on another thread is an
// internal failure; release on another thread leaks the payload and reports
// an unraisable RuntimeError.
#pragma once

#include <string>

#include "py/binding/ref.hpp"
#include "smi/error.hpp"

namespace py {

class ThreadBinding {
public:
    ThreadBinding() noexcept : owner_(PyThread_get_thread_ident()) {}

    bool on_owner_thread() const noexcept { return PyThread_get_thread_ident() == owner_; }

    // Internal failure naming `binding_type` unless called on the owner thread.
    void ensure_owner_thread(const char *binding_type) const {
        if (!on_owner_thread()) [[unlikely]]
            sent_to_other_thread(binding_type);
    }

    // True on the owner thread. Otherwise reports an unraisable RuntimeError
    // naming `binding_type` (keeping any pending exception) and returns false:
    // the caller must then leak what it owns.
    bool release_allowed(const char *binding_type, PyObject *type) const noexcept;

private:
    [[noreturn]] static void sent_to_other_thread(const char *binding_type);

    unsigned long owner_;
};

}  // namespace py
