// The boundary between the interpreter and our C++: every entry point runs its
// body through guard(), which turns any C++ exception into a Python exception,
// and the internal-failure exception raised for broken native contracts.
#pragma once

#include <new>

#include "py/binding/ref.hpp"
#include "smi/error.hpp"

namespace py {

// The internal-failure exception class, derived directly from BaseException.
// Created once per process, on first use; never in the module namespace.
PyObject *internal_failure_type() noexcept;

// Sets the internal-failure exception with `message` as its only argument.
void raise_internal_failure(const char *message) noexcept;

// Sets the Python exception for the C++ exception being handled, except for
// the unwinding of a thread being ended, which it lets go on (see guard()).
void raise_current_exception();

// Runs `body` (returning a Ref, null with an exception set on failure) and
// hands its reference to the interpreter. Nothing thrown gets past here, but
// for the unwinding of a thread that is being ended: the interpreter ends
// daemon threads at exit with pthread_exit, which unwinds through Python code
// the body may have called back into. That must go on (swallowing it would
// leave the thread running without a thread state), so the entry points are
// not noexcept. References released while an exception propagated are
// released here, once it has been caught.
template <class Body>
PyObject *guard(Body &&body) {
    try {
        return body().release();
    } catch (...) {
        raise_current_exception();
    }
    release_deferred();
    return nullptr;
}

}  // namespace py
