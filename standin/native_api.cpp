// The 27 exported functions of the stand-in libvelmora_smi.
// Every call runs the same steps: record it, apply a configured delay and
// forced status, refuse before init, check pointers then handles, fill the
// output, apply patches.
#include <cstdint>
#include <cstring>

#include "smi/native.hpp"
#include "standin/call_log.hpp"
#include "standin/device_nodes.hpp"
#include "standin/fleet.hpp"
#include "standin/functions.hpp"
#include "standin/model.hpp"
#include "standin/overrides.hpp"
#include "standin/scenario.hpp"

// Answers the C interface by joining two sources: g_fleet, which holds what can change, such as
// initialisation, enabled cards, governors and uptime, and the model functions, which compute
// values from a slot, a governor and a time. Queries go through card_query, pair_query or
// fleet_query and supply only a small fill function. Init, the lookup by PCI address and the three
// calls that change a card spell out their own steps. Results travel through the output pointer
// and the return value is a status, so a caller must check the status before reading the output.
#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace velmora_sim;
using namespace smi::native;

// Steps before the output is touched; 0 means go on.
template <Fn F>
inline std::uint32_t enter(std::uint32_t handle) {
    // Decided at compile time from the traits of F, so a function without a handle is logged as
    // such and the kAnyHandle its caller passes does not show up as a card.
    if constexpr (traits(F).takes_handle) {
        record_call(F, handle);
    } else {
        record_handleless_call(F);
    }
    // When the count is reached the fleet is marked uninitialised before the check below, so this
    // very call is already refused, not just the next one.
    if (uninit_pending()) [[unlikely]] {
        if (counts_to_uninit()) {
            g_fleet.mark_uninitialized();
        }
    }
    // A forced status comes before the initialisation check, so it is returned even when
    // velmora_smi_init has not run. A zero status means that the call goes on.
    if (configured(F)) [[unlikely]] {
        if (const std::uint32_t status = apply_before_call(F, handle)) {
            return status;
        }
    }
    if (!g_fleet.initialized()) [[unlikely]] {
        return kUninitialized;
    }
    return kSuccess;
}

// 0 when `handle` names an enabled card of the fleet whose device node, if it
// has one, this process could open; `card` is then its slot.
inline std::uint32_t reach(std::uint32_t handle, std::uint32_t &card) {
    // active_card gives kNoCard both for a value that is no handle and for a card that is not
    // active, so callers see one status for both. `card` is overwritten even when the check fails.
    card = g_fleet.active_card(handle);
    if (card == kNoCard) {
        return kDeviceNotFound;
    }
    return device_node_status(card);
}

// The same check for enabling and disabling, which also reach disabled cards.
inline std::uint32_t reach_member(std::uint32_t handle) {
    // A bad handle gives kNoCard, which is larger than any fleet size, so it passes here and is
    // left for enable or disable to answer. Handle 0x5A0E is slot 14 / 7 = 2; in a fleet of two
    // cards it takes that same path.
    const std::uint32_t card = card_of(handle);
    return card < g_fleet.size() ? device_node_status(card) : kSuccess;
}

// Must run after the output is filled, because patches work on the finished values and an earlier
// patch would be overwritten.
template <Fn F>
inline std::uint32_t succeed(std::uint32_t handle, void *output) {
    if (configured(F)) [[unlikely]] {
        apply_patches(F, handle, output);
    }
    return kSuccess;
}

// A query on one enabled card: `fill(card, out)` writes the output, which starts zeroed.
template <Fn F, typename Out, typename Fill>
inline std::uint32_t card_query(std::uint32_t handle, Out *out, Fill fill) {
    if (const std::uint32_t status = enter<F>(handle)) {
        return status;
    }
    // The pointer is checked before the handle, so a null output together with a bad handle gives
    // kNullPointer. Up to this point and through the handle check the caller's output is
    // untouched.
    if (out == nullptr) {
        return kNullPointer;
    }
    std::uint32_t card = kNoCard;
    if (const std::uint32_t status = reach(handle, card)) {
        return status;
    }
    // Clears every byte, padding included, so entries that a fill function skips, such as unused
    // core slots, read as zero. Out must be a plain type for which this is allowed.
    std::memset(out, 0, sizeof *out);
    fill(card, *out);
    return succeed<F>(handle, out);
}

// A query on a pair of enabled cards; the call is keyed by the first handle.
template <Fn F, typename Out, typename Fill>
inline std::uint32_t pair_query(std::uint32_t handle, std::uint32_t target, Out *out, Fill fill) {
    if (const std::uint32_t status = enter<F>(handle)) {
        return status;
    }
    if (out == nullptr) {
        return kNullPointer;
    }
    std::uint32_t card = kNoCard;
    std::uint32_t other = kNoCard;
    // The first handle is checked in full before the second, so when both are bad the status is
    // that of the first. Passing the same handle twice is accepted.
    if (const std::uint32_t status = reach(handle, card)) {
        return status;
    }
    if (const std::uint32_t status = reach(target, other)) {
        return status;
    }
    std::memset(out, 0, sizeof *out);
    fill(card, other, *out);
    return succeed<F>(handle, out);
}

// A query that names no card.
template <Fn F, typename Out, typename Fill>
inline std::uint32_t fleet_query(Out *out, Fill fill) {
    // kAnyHandle stands in for the missing card here and again in succeed, so settings for this
    // function are looked up under the same key before and after the fill.
    if (const std::uint32_t status = enter<F>(kAnyHandle)) {
        return status;
    }
    if (out == nullptr) {
        return kNullPointer;
    }
    std::memset(out, 0, sizeof *out);
    fill(*out);
    return succeed<F>(kAnyHandle, out);
}

}  // namespace

namespace smi::native {

VELMORA_EXPORT std::uint32_t velmora_smi_init(void) {
    constexpr Fn F = Fn::Init;
    // Init cannot use enter, which would refuse it for lack of the very state it sets up. It also
    // takes no part in the countdown to uninitialised.
    record_handleless_call(F);
    // A broken scenario is reported before any configured delay or status, and the fleet is not
    // marked, so later calls are not let in by this init.
    if (const std::uint32_t status = broken_scenario_status()) [[unlikely]] {
        return status;
    }
    if (configured(F)) {
        if (const std::uint32_t status = apply_before_call(F, kAnyHandle)) {
            return status;
        }
    }
    // Nodes are opened before the fleet is marked initialised because card calls then ask
    // device_node_status about them. No result is taken here, so a node that did not open is
    // reported by the calls on its card while init still succeeds.
    open_device_nodes();
    g_fleet.mark_initialized();
    return kSuccess;
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_driver_info(NativeVersionInfo *out) {
    return fleet_query<Fn::GetDriverInfo>(out, [](NativeVersionInfo &o) { model::fill_driver_info(o); });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_device_handles(NativeDeviceHandles *out) {
    return fleet_query<Fn::GetDeviceHandles>(out, [](NativeDeviceHandles &o) { g_fleet.list_handles(o); });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_disabled_devices(NativeDisabledDevices *out) {
    return fleet_query<Fn::GetDisabledDevices>(out, [](NativeDisabledDevices &o) { g_fleet.list_disabled(o); });
}

// Has its own steps because it takes a second pointer, which must be checked before find_bdf reads
// the text. Unlike the card queries it writes `out` only once a card is found and does not clear
// it first.
VELMORA_EXPORT std::uint32_t velmora_smi_get_device_handle_by_bdf(const char *bdf, std::uint32_t *out) {
    constexpr Fn F = Fn::GetDeviceHandleByBdf;
    if (const std::uint32_t status = enter<F>(kAnyHandle)) {
        return status;
    }
    if (bdf == nullptr || out == nullptr) {
        return kNullPointer;
    }
    // The device node is not checked here, so a lookup can succeed and a later query with the
    // returned handle can still fail on that card's node.
    const std::uint32_t card = g_fleet.find_bdf(bdf);
    if (card == kNoCard) {
        return kDeviceNotFound;
    }
    *out = handle_of(card);
    return succeed<F>(kAnyHandle, out);
}

// The final status comes straight from the fleet. There is no output, so succeed and its patches
// are not involved.
VELMORA_EXPORT std::uint32_t velmora_smi_enable_device(std::uint32_t handle) {
    if (const std::uint32_t status = enter<Fn::EnableDevice>(handle)) {
        return status;
    }
    if (const std::uint32_t status = reach_member(handle)) {
        return status;
    }
    return g_fleet.enable(handle);
}

// Uses reach_member, as enabling does, so disabling a card that is already disabled gets as far as
// g_fleet.disable, which decides the status.
VELMORA_EXPORT std::uint32_t velmora_smi_disable_device(std::uint32_t handle) {
    if (const std::uint32_t status = enter<Fn::DisableDevice>(handle)) {
        return status;
    }
    if (const std::uint32_t status = reach_member(handle)) {
        return status;
    }
    return g_fleet.disable(handle);
}

// The fleet size is needed only for the NUMA node; the identity fields depend on the slot alone.
VELMORA_EXPORT std::uint32_t velmora_smi_get_device_info(std::uint32_t handle, NativeDeviceInfo *out) {
    return card_query<Fn::GetDeviceInfo>(
        handle, out, [](std::uint32_t card, NativeDeviceInfo &o) { model::fill_device_info(card, g_fleet.size(), o); });
}

// An empty node selects the default list of the slot, while a configured node replaces that list
// with one entry for cores 0 to 7.
VELMORA_EXPORT std::uint32_t velmora_smi_get_device_files(std::uint32_t handle, NativeDeviceFiles *out) {
    return card_query<Fn::GetDeviceFiles>(handle, out, [](std::uint32_t card, NativeDeviceFiles &o) {
        model::fill_device_files(card, g_fleet.device_node(card), o);
    });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_device_core_status(std::uint32_t handle, NativeCoreStatuses *out) {
    return card_query<Fn::GetDeviceCoreStatus>(handle, out, [](std::uint32_t card, NativeCoreStatuses &o) {
        model::fill_core_status(card, g_fleet.uptime_seconds(), o);
    });
}

// Reaching the fill already means the card is enabled and its node usable, so the answer is a
// constant 1. A different value can come only from a patch applied afterwards.
VELMORA_EXPORT std::uint32_t velmora_smi_get_device_liveness(std::uint32_t handle, std::uint8_t *out) {
    return card_query<Fn::GetDeviceLiveness>(handle, out, [](std::uint32_t, std::uint8_t &o) { o = 1; });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_core_frequency(std::uint32_t handle, NativeCoreFrequency *out) {
    return card_query<Fn::GetCoreFrequency>(handle, out, [](std::uint32_t card, NativeCoreFrequency &o) {
        model::fill_core_frequency(g_fleet.governor(card), o);
    });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_memory_frequency(std::uint32_t handle, NativeMemoryFrequency *out) {
    return card_query<Fn::GetMemoryFrequency>(handle, out, [](std::uint32_t card, NativeMemoryFrequency &o) {
        o.frequency = model::memory_clock_mhz(g_fleet.governor(card));
    });
}

// Computes the whole thermal state for one field. Power, temperature and throttle calls each read
// the uptime anew, so answers from separate calls belong to slightly different moments.
VELMORA_EXPORT std::uint32_t velmora_smi_get_device_power_consumption(std::uint32_t handle, double *out) {
    return card_query<Fn::GetDevicePowerConsumption>(handle, out, [](std::uint32_t card, double &o) {
        o = model::thermal(card, g_fleet.governor(card), g_fleet.uptime_seconds()).power_w;
    });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_device_temperature(std::uint32_t handle, NativeDeviceTemperature *out) {
    return card_query<Fn::GetDeviceTemperature>(handle, out, [](std::uint32_t card, NativeDeviceTemperature &o) {
        // Both temperatures come from one state, so they fit together: the peak is at least 12
        // degrees above ambient.
        const model::Thermal state = model::thermal(card, g_fleet.governor(card), g_fleet.uptime_seconds());
        o.soc_peak = state.soc_peak_c;
        o.ambient = state.ambient_c;
    });
}

// The value is a mask, not a single reason; 0 means that no limit applies, and 12 means that both
// application caps do.
VELMORA_EXPORT std::uint32_t velmora_smi_get_throttle_reason(std::uint32_t handle, std::uint32_t *out) {
    return card_query<Fn::GetThrottleReason>(handle, out, [](std::uint32_t card, std::uint32_t &o) {
        o = model::thermal(card, g_fleet.governor(card), g_fleet.uptime_seconds()).throttle;
    });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_governor_profile(std::uint32_t handle, std::uint32_t *out) {
    return card_query<Fn::GetGovernorProfile>(handle, out,
                                              [](std::uint32_t card, std::uint32_t &o) { o = g_fleet.governor(card); });
}

// Takes effect on the next reading, since clocks and thermal values look up the governor on each
// call. Switching to power save moves the core clock from 1600 to 1000 MHz, but the load curve
// stays the same.
VELMORA_EXPORT std::uint32_t velmora_smi_set_governor_profile(std::uint32_t handle, std::uint32_t profile) {
    if (const std::uint32_t status = enter<Fn::SetGovernorProfile>(handle)) {
        return status;
    }
    std::uint32_t card = kNoCard;
    if (const std::uint32_t status = reach(handle, card)) {
        return status;
    }
    // The profile is checked last, so a bad handle with a bad profile reports the handle. Storing
    // only 0 or 1 matters because the model treats any value other than power save as performance.
    if (profile != model::kGovernorPerformance && profile != model::kGovernorPowerSave) {
        return kInvalidArgument;
    }
    g_fleet.set_governor(card, profile);
    return kSuccess;
}

// The uptime is read once for the whole answer, so private, shared and SRAM blocks describe the
// same moment.
VELMORA_EXPORT std::uint32_t velmora_smi_get_memory_utilization(std::uint32_t handle, NativeMemoryUtilization *out) {
    return card_query<Fn::GetMemoryUtilization>(handle, out, [](std::uint32_t card, NativeMemoryUtilization &o) {
        model::fill_memory_utilization(card, g_fleet.uptime_seconds(), o);
    });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_pcie_device_info(std::uint32_t handle, NativePcieDeviceInfo *out) {
    return card_query<Fn::GetPcieDeviceInfo>(
        handle, out, [](std::uint32_t, NativePcieDeviceInfo &o) { model::fill_pcie_device_info(o); });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_pcie_link_info(std::uint32_t handle, NativePcieLinkInfo *out) {
    return card_query<Fn::GetPcieLinkInfo>(handle, out,
                                           [](std::uint32_t, NativePcieLinkInfo &o) { model::fill_pcie_link_info(o); });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_sriov_info(std::uint32_t handle, NativeSriovInfo *out) {
    return card_query<Fn::GetSriovInfo>(
        handle, out, [](std::uint32_t card, NativeSriovInfo &o) { model::fill_sriov_info(card, o); });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_pcie_root_complex_info(std::uint32_t handle,
                                                                    NativePcieRootComplexInfo *out) {
    return card_query<Fn::GetPcieRootComplexInfo>(
        handle, out, [](std::uint32_t card, NativePcieRootComplexInfo &o) { model::fill_root_complex_info(card, o); });
}

VELMORA_EXPORT std::uint32_t velmora_smi_get_pcie_switch_info(std::uint32_t handle, NativePcieSwitchInfo *out) {
    return card_query<Fn::GetPcieSwitchInfo>(
        handle, out, [](std::uint32_t card, NativePcieSwitchInfo &o) { model::fill_switch_info(card, o); });
}

// Handles 0x5A00 and 0x5A07 are slots 0 and 1 behind one switch and give 1; 0x5A07 and 0x5A0E are
// slots 1 and 2 and give 0.
VELMORA_EXPORT std::uint32_t velmora_smi_get_p2p_accessible(std::uint32_t handle, std::uint32_t target,
                                                            std::uint8_t *out) {
    return pair_query<Fn::GetP2pAccessible>(handle, target, out, [](std::uint32_t a, std::uint32_t b, std::uint8_t &o) {
        o = model::p2p_accessible(a, b) ? 1 : 0;
    });
}

// A handle paired with itself gives 70, slots 0 and 1 give 30, and slots 1 and 2 give 20.
VELMORA_EXPORT std::uint32_t velmora_smi_get_device_to_device_link_type(std::uint32_t handle, std::uint32_t target,
                                                                        std::uint32_t *out) {
    return pair_query<Fn::GetDeviceToDeviceLinkType>(
        handle, target, out, [](std::uint32_t a, std::uint32_t b, std::uint32_t &o) { o = model::link_type(a, b); });
}

// Unlike the readings computed by the model on the spot, the counters are read through the fleet,
// which is handed the slot and the zeroed output.
VELMORA_EXPORT std::uint32_t velmora_smi_get_device_performance_counter(std::uint32_t handle,
                                                                        NativeDevicePerformanceCounter *out) {
    return card_query<Fn::GetDevicePerformanceCounter>(
        handle, out, [](std::uint32_t card, NativeDevicePerformanceCounter &o) { g_fleet.read_counters(card, o); });
}

}  // namespace smi::native
