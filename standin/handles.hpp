// Fleet limits and the mapping between card slots and native handles.
// Handles are deliberately far from the card indices, so that passing an index
// where a handle is expected fails with "device not found".
#pragma once

#include <cstdint>

namespace velmora_sim {

inline constexpr std::uint32_t kMaxCards = 64;
inline constexpr std::uint32_t kCoresPerCard = 8;
inline constexpr std::uint32_t kDefaultCardCount = 4;
// A device node's path with its terminating NUL fits a device file record's path field.
inline constexpr std::uint32_t kNodePathBytes = 256;
inline constexpr std::uint32_t kNoCard = 0xFFFFFFFFu;
inline constexpr std::uint32_t kAnyHandle = 0xFFFFFFFFu;

inline constexpr std::uint32_t kHandleBase = 0x5A00;
inline constexpr std::uint32_t kHandleStride = 7;

constexpr std::uint32_t handle_of(std::uint32_t card) { return kHandleBase + kHandleStride * card; }

// Card slot that `handle` names, whether or not that card is in the fleet now;
// kNoCard for a value that is not a handle of any slot.
constexpr std::uint32_t card_of(std::uint32_t handle) {
    if (handle < kHandleBase) {
        return kNoCard;
    }
    const std::uint32_t offset = handle - kHandleBase;
    if (offset % kHandleStride != 0 || offset / kHandleStride >= kMaxCards) {
        return kNoCard;
    }
    return offset / kHandleStride;
}

static_assert(card_of(handle_of(0)) == 0 && card_of(handle_of(63)) == 63);
static_assert(card_of(0) == kNoCard && card_of(handle_of(64)) == kNoCard && card_of(kHandleBase + 1) == kNoCard);

}  // namespace velmora_sim
