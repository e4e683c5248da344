// Test-configured behaviour of native functions: forced statuses (at once or
// after a number of calls), entry delays and output patches.
// A native call reads one atomic flag per function and takes the lock only
// when something is configured for that function.
#pragma once

#include <atomic>
#include <cstdint>

#include "standin/functions.hpp"

namespace velmora_sim {

extern constinit std::atomic<bool> g_fn_configured[kFnCount];

inline bool configured(Fn fn) noexcept { return g_fn_configured[index_of(fn)].load(std::memory_order_acquire); }

// Sleeps for the delay configured for this call, then returns the status a
// status rule imposes on it, or 0 when the call should proceed normally.
std::uint32_t apply_before_call(Fn fn, std::uint32_t handle);

// Overwrites the output of a successful call with the matching patches, oldest first.
void apply_patches(Fn fn, std::uint32_t handle, void *output);

// `allowed_calls` calls matching the key proceed, later ones get `status`; status 0 removes the rule.
void set_status_rule(Fn fn, std::uint32_t handle, std::uint32_t status, std::uint64_t allowed_calls);
void set_delay(Fn fn, std::uint32_t handle, std::uint32_t micros);
// False when the range does not fit the function's output.
bool add_patch(Fn fn, std::uint32_t handle, std::uint32_t offset, const void *bytes, std::uint32_t length);
void clear_overrides();

// Calls left before the library loses its initialisation; -1 when it is not to.
extern constinit std::atomic<std::int64_t> g_calls_before_uninit;

// After `calls` more calls (other than init) the library is uninitialised.
void set_uninit_after(std::uint64_t calls);

// Counts a call against the countdown; true when this call is the one at
// which the library loses its initialisation.
bool counts_to_uninit() noexcept;

inline bool uninit_pending() noexcept { return g_calls_before_uninit.load(std::memory_order_relaxed) >= 0; }

}  // namespace velmora_sim
