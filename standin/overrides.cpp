// Storage and evaluation of status rules, delays and patches, all under one mutex.
#include "standin/overrides.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "standin/handles.hpp"

namespace velmora_sim {

constinit std::atomic<bool> g_fn_configured[kFnCount]{};
constinit std::atomic<std::int64_t> g_calls_before_uninit{-1};

namespace {

struct StatusRule {
    std::uint32_t status = 0;
    std::uint64_t allowed_calls = 0;
    std::uint64_t seen_calls = 0;
};

// What is configured for one handle (or kAnyHandle) of one function.
struct HandleSettings {
    std::optional<StatusRule> rule;
    std::uint32_t delay_us = 0;

    bool empty() const { return !rule && delay_us == 0; }
};

struct Patch {
    std::uint32_t handle;
    std::uint32_t offset;
    std::vector<unsigned char> bytes;
};

struct FnOverrides {
    std::map<std::uint32_t, HandleSettings> by_handle;  // never holds an empty entry
    std::vector<Patch> patches;                         // in the order they were set

    bool empty() const { return by_handle.empty() && patches.empty(); }

    const HandleSettings *find(std::uint32_t handle) const {
        const auto it = by_handle.find(handle);
        return it == by_handle.end() ? nullptr : &it->second;
    }

    // Applies `change` to the handle's settings and drops them when nothing is left.
    template <typename Change>
    void update(std::uint32_t handle, Change change) {
        // Creates a default entry when the handle has none, so even removing a setting that was
        // never made leaves an empty entry for the check below to erase.
        HandleSettings &settings = by_handle[handle];
        change(settings);
        if (settings.empty()) {
            by_handle.erase(handle);
        }
    }
};

struct Overrides {
    std::mutex mutex;
    FnOverrides by_fn[kFnCount];  // guarded by mutex
};

Overrides &overrides() {
    // Built on first use, so setters already work when a load-time constructor calls them.
    static Overrides instance;
    return instance;
}

// Caller holds the mutex.
void publish(Fn fn, const FnOverrides &fn_overrides) {
    // Must follow each change to the table, before the mutex is released, or the flag could
    // disagree with the contents.
    g_fn_configured[index_of(fn)].store(!fn_overrides.empty(), std::memory_order_release);
}

// Counts the call against the handle's rule; true when the rule now fails it.
bool rule_fires(FnOverrides &fn_overrides, std::uint32_t handle) {
    const auto it = fn_overrides.by_handle.find(handle);
    if (it == fn_overrides.by_handle.end() || !it->second.rule) {
        return false;
    }
    StatusRule &rule = *it->second.rule;
    ++rule.seen_calls;
    // With allowed_calls 2, calls 1 and 2 pass and call 3 onwards fails; with 0 the first call
    // already fails.
    return rule.seen_calls > rule.allowed_calls;
}

}  // namespace

std::uint32_t apply_before_call(Fn fn, std::uint32_t handle) {
    Overrides &all = overrides();
    std::uint32_t delay_us = 0;
    {
        const std::lock_guard lock(all.mutex);
        const FnOverrides &fn_overrides = all.by_fn[index_of(fn)];
        const HandleSettings *own = fn_overrides.find(handle);
        const HandleSettings *any = fn_overrides.find(kAnyHandle);
        // Delays replace each other and are not added: own 100 and any-handle 500 sleep 100. An
        // own delay of 0 counts as unset, so it cannot cancel the 500.
        if (own != nullptr && own->delay_us != 0) {
            delay_us = own->delay_us;
        } else if (any != nullptr) {
            delay_us = any->delay_us;
        }
    }
    // Sleeping without the mutex keeps other calls and the setters from waiting out this delay.
    if (delay_us != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    }
    const std::lock_guard lock(all.mutex);
    // Looked up afresh, because settings may have changed during the sleep; the rules in force now
    // decide.
    FnOverrides &fn_overrides = all.by_fn[index_of(fn)];
    // Both the handle's own rule and the any-handle rule see every matching
    // call, so each counts its calls independently; the handle's own wins.
    const bool own_fires = handle != kAnyHandle && rule_fires(fn_overrides, handle);
    const bool any_fires = rule_fires(fn_overrides, kAnyHandle);
    if (own_fires) {
        return fn_overrides.find(handle)->rule->status;
    }
    if (any_fires) {
        return fn_overrides.find(kAnyHandle)->rule->status;
    }
    return kSuccess;
}

void apply_patches(Fn fn, std::uint32_t handle, void *output) {
    Overrides &all = overrides();
    const std::lock_guard lock(all.mutex);
    for (const Patch &patch : all.by_fn[index_of(fn)].patches) {
        // Overlapping patches build on each other: AA BB at offset 0, then CC at offset 1, leaves
        // AA CC.
        if (patch.handle == kAnyHandle || patch.handle == handle) {
            std::memcpy(static_cast<unsigned char *>(output) + patch.offset, patch.bytes.data(), patch.bytes.size());
        }
    }
}

void set_status_rule(Fn fn, std::uint32_t handle, std::uint32_t status, std::uint64_t allowed_calls) {
    Overrides &all = overrides();
    const std::lock_guard lock(all.mutex);
    FnOverrides &fn_overrides = all.by_fn[index_of(fn)];
    fn_overrides.update(handle, [&](HandleSettings &settings) {
        if (status == kSuccess) {
            settings.rule.reset();
        } else {
            // Setting a rule again restarts its count, even with the same values.
            settings.rule = StatusRule{status, allowed_calls, 0};
        }
    });
    publish(fn, fn_overrides);
}

void set_delay(Fn fn, std::uint32_t handle, std::uint32_t micros) {
    Overrides &all = overrides();
    const std::lock_guard lock(all.mutex);
    FnOverrides &fn_overrides = all.by_fn[index_of(fn)];
    fn_overrides.update(handle, [&](HandleSettings &settings) { settings.delay_us = micros; });
    publish(fn, fn_overrides);
}

bool add_patch(Fn fn, std::uint32_t handle, std::uint32_t offset, const void *bytes, std::uint32_t length) {
    const std::uint64_t size = traits(fn).output_size;
    // The sum is taken in 64 bits, since offset 0xFFFFFFFF plus length 1 would wrap to 0 in 32
    // bits and pass.
    if (size == 0 || std::uint64_t{offset} + length > size || (bytes == nullptr && length != 0)) {
        return false;
    }
    Patch patch{handle, offset, {}};
    if (length != 0) {
        const auto *first = static_cast<const unsigned char *>(bytes);
        patch.bytes.assign(first, first + length);
    }
    Overrides &all = overrides();
    const std::lock_guard lock(all.mutex);
    FnOverrides &fn_overrides = all.by_fn[index_of(fn)];
    fn_overrides.patches.push_back(std::move(patch));
    publish(fn, fn_overrides);
    return true;
}

void set_uninit_after(std::uint64_t calls) {
    g_calls_before_uninit.store(static_cast<std::int64_t>(std::min<std::uint64_t>(calls, INT64_MAX)),
                                std::memory_order_relaxed);
}

bool counts_to_uninit() noexcept {
    std::int64_t left = g_calls_before_uninit.load(std::memory_order_relaxed);
    // Exactly one call, the first past the count, takes the countdown from 0 to -1.
    while (left >= 0) {
        if (g_calls_before_uninit.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            return left == 0;
        }
    }
    return false;
}

void clear_overrides() {
    g_calls_before_uninit.store(-1, std::memory_order_relaxed);
    Overrides &all = overrides();
    const std::lock_guard lock(all.mutex);
    for (std::size_t i = 0; i < kFnCount; ++i) {
        all.by_fn[i] = FnOverrides{};
        publish(static_cast<Fn>(i), all.by_fn[i]);
    }
}

}  // namespace velmora_sim
