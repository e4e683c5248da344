// The device files this process opened for the cards, as the library opens
// its devices at init: which cards could be opened, and the native status
// every call on a card that could not be answers.
#pragma once

#include <cstdint>

namespace velmora_sim {

inline constexpr std::uint32_t kIoError = 7;
inline constexpr std::uint32_t kPermissionDenied = 8;

// Closes what the last init opened, then opens the device node of every card
// of the fleet that has one.
void open_device_nodes();

// Closes every node and forgets the results (part of a reset).
void close_device_nodes();

// 0 when card slot `card` has no device node or its node was opened at the
// last init; otherwise the status that open's failure maps to.
std::uint32_t device_node_status(std::uint32_t card) noexcept;

}  // namespace velmora_sim
