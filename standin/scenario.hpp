// Scenario files: a fleet and its faults written as text, one directive a line.
//
//     devices N
//     status FUNCTION CARD STATUS [after CALLS]
//     delay FUNCTION CARD MICROS
//     patch FUNCTION CARD OFFSET HEXBYTES
//     disable CARD
//     device-node CARD PATH
//     uninit after CALLS
//
// FUNCTION is a native function's name with or without the "velmora_smi_"
// prefix, CARD a card index or "*" for every card. A file is checked whole
// before anything is applied, so a broken file changes nothing. Only a regular
// file of at most kMaxScenarioBytes, without NUL bytes, is a scenario.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora_sim {

// Native status that velmora_smi_init answers while the last scenario given
// could not be applied: kScenarioUnreadable when the file could not be read,
// kScenarioMalformed when a line was wrong; 0 when no scenario is broken.
inline constexpr std::uint32_t kScenarioUnreadable = 7;  // "Io error"
inline constexpr std::uint32_t kScenarioMalformed = 12;  // "Parse error"

// The largest scenario file read: far above any fleet written by hand or by a
// script (a 64-card fleet with whole-record patches of every output fits), and
// small enough that loading one costs little memory. A larger file is malformed.
inline constexpr std::size_t kMaxScenarioBytes = std::size_t{16} << 20;

std::uint32_t broken_scenario_status() noexcept;

// Reads, checks and applies the scenario in `path`. On failure nothing is
// applied, the one-line reason goes to standard error and is kept for
// scenario_error(), and init refuses until a scenario loads or the stand-in
// is reset. Anything but a regular file is refused unread (Io error), so a FIFO
// or a device never blocks or floods the loading process.
bool load_scenario_file(const char *path);

// Checks and applies scenario text; `source` names it in messages. The same
// all-or-nothing rule as load_scenario_file.
bool load_scenario_text(std::string_view text, std::string_view source);

// The reason the last scenario failed, or empty.
std::string scenario_error();

// Forgets a broken scenario (part of velmora_sim_reset).
void clear_scenario_error() noexcept;

}  // namespace velmora_sim
