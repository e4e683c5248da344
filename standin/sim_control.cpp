// The exported test controls declared in velmora_sim.h.
#include "standin/velmora_sim.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "standin/call_log.hpp"
#include "standin/device_nodes.hpp"
#include "standin/fleet.hpp"
#include "standin/fleet_file.hpp"
#include "standin/functions.hpp"
#include "standin/overrides.hpp"
#include "standin/scenario.hpp"

using namespace velmora_sim;

extern "C" {

// Gives C callers a thin layer over process-wide simulator state: override rules, the fleet
// object, opened device nodes, the call log and the last scenario error. Controls that take a
// function name resolve it with fn_from_name first and touch nothing when it is unknown; the two
// that disable a card or give it a device node turn the handle into a card index and compare that
// with the fleet size. Outcomes are folded into 0 or -1, while queries answer a count or a length.
// Reset clears each of these stores in turn.
void velmora_sim_reset(void) {
    clear_overrides();
    g_fleet.reset();
    close_device_nodes();
    clear_call_log();
    clear_scenario_error();
}

int velmora_sim_set_device_count(uint32_t count) { return g_fleet.resize(count) ? 0 : -1; }

uint32_t velmora_sim_handle(uint32_t index) { return index < g_fleet.size() ? handle_of(index) : kNoCard; }

int velmora_sim_set_status(const char *function, uint32_t handle, uint32_t status) {
    // Zero normal calls come first, so the next matching call already gets the status.
    return velmora_sim_set_status_after(function, handle, status, 0);
}

int velmora_sim_set_status_after(const char *function, uint32_t handle, uint32_t status, uint64_t calls) {
    Fn fn{};
    if (!fn_from_name(function, fn)) {
        return -1;
    }
    set_status_rule(fn, handle, status, calls);
    return 0;
}

int velmora_sim_set_delay(const char *function, uint32_t handle, uint32_t micros) {
    Fn fn{};
    if (!fn_from_name(function, fn)) {
        return -1;
    }
    set_delay(fn, handle, micros);
    return 0;
}

int velmora_sim_patch(const char *function, uint32_t handle, uint32_t offset, const void *bytes, uint32_t length) {
    Fn fn{};
    if (!fn_from_name(function, fn)) {
        return -1;
    }
    return add_patch(fn, handle, offset, bytes, length) ? 0 : -1;
}

uint64_t velmora_sim_call_count(const char *function, uint32_t handle) {
    Fn fn{};
    if (!fn_from_name(function, fn)) {
        return 0;
    }
    return call_count(fn, handle);
}

uint32_t velmora_sim_call_times(const char *function, uint32_t handle, uint64_t *out_ns, uint32_t capacity) {
    Fn fn{};
    if (!fn_from_name(function, fn)) {
        return 0;
    }
    const std::uint64_t total = call_times(fn, handle, out_ns, capacity);
    // Clamped because a plain cast would wrap: 4294967296 calls would read as 0 instead of
    // 4294967295.
    return static_cast<uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

int velmora_sim_disable(uint32_t handle) {
    const std::uint32_t card = card_of(handle);
    if (card >= g_fleet.size()) {
        return -1;
    }
    g_fleet.disable(handle);  // already disabled is fine
    return 0;
}

int velmora_sim_set_device_node(uint32_t handle, const char *path) {
    const std::uint32_t card = card_of(handle);
    if (card >= g_fleet.size()) {
        return -1;
    }
    // A null path becomes an empty view, since building a string_view from a null pointer is
    // undefined.
    return g_fleet.set_device_node(card, path == nullptr ? std::string_view() : std::string_view(path)) ? 0 : -1;
}

int velmora_sim_join_fleet(const char *name) {
    if (name == nullptr || !valid_fleet_name(name)) {
        return -1;
    }
    // Done before the join, so initialisation is dropped even when join_fleet fails; an invalid
    // name returns earlier and keeps it.
    g_fleet.mark_uninitialized();
    return join_fleet(name, scenario_key(""), {}) ? 0 : -1;
}

uint32_t velmora_sim_fleet_file(char *out, uint32_t capacity) {
    const std::string path = fleet_file();
    if (out != nullptr && capacity != 0) {
        // One byte is kept for the NUL: capacity 5 and a 20-byte path copy 4 bytes. The zero check
        // above stops capacity - 1 from wrapping.
        const std::size_t n = std::min<std::size_t>(path.size(), capacity - 1);
        std::memcpy(out, path.data(), n);
        out[n] = '\0';
    }
    return static_cast<uint32_t>(path.size());
}

void velmora_sim_uninit_after(uint64_t calls) { set_uninit_after(calls); }

int velmora_sim_load_scenario(const char *path) { return load_scenario_file(path) ? 0 : -1; }

uint32_t velmora_sim_scenario_error(char *out, uint32_t capacity) {
    const std::string text = scenario_error();
    if (out != nullptr && capacity != 0) {
        const std::size_t n = std::min<std::size_t>(text.size(), capacity - 1);
        std::memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return static_cast<uint32_t>(text.size());
}

}  // extern "C"
