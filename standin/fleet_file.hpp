// Where a fleet lives: a file in a folder of the user's own in shared memory
// (/dev/shm/velmora-sim-UID, or under /tmp without /dev/shm), named after the
// fleet's name (VELMORA_SIM_FLEET, "default" when unset) and a hash of the
// scenario it was made from, and mapped by every process that joins it.
//
// A fleet file is made whole under a name of its own and then linked to its
// place, so no process ever maps a half-made one. A folder or file that is not
// the user's own, or that others may write, is never used: the process then
// keeps a fleet of its own and says so on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "standin/fleet.hpp"

namespace velmora_sim {

// A fleet name: 1 to 64 of A-Z a-z 0-9 . _ -, not starting with a dot.
bool valid_fleet_name(std::string_view name);

// The key of a scenario's text, for this build's fleet layout, in fleet file names.
std::uint64_t scenario_key(std::string_view text);

// Joins the fleet `name` of scenario `key` and makes g_fleet use it. When this
// process makes the fleet, `prepare` runs on it (through g_fleet) before any
// other process can see it. False when the fleet could not be shared: g_fleet
// then uses a fleet of this process's own, prepared likewise.
bool join_fleet(std::string_view name, std::uint64_t key, const std::function<void()> &prepare);

// The fleet named by the environment, without a scenario; joined the first
// time it is needed if nothing joined a fleet before.
SharedFleet &join_default_fleet();

// The fleet's name from VELMORA_SIM_FLEET, "default" when unset or empty.
std::string environment_fleet_name();

// Path of the file of the fleet in use; empty for a fleet of this process's own.
std::string fleet_file();

}  // namespace velmora_sim
