// Values of the simulated cards. Every card slot has a fixed identity; its
// readings follow a per-core load of the form mean + swing * sin(omega t + phase),
// so that busy time has a closed-form integral.
#include "standin/model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>

#include "standin/handles.hpp"

namespace velmora_sim::model {

namespace {

// Computes identities and readings only from the card slot, core, governor, fleet size and time
// passed in, so a value can be recomputed at will and need not be stored. Placement starts from
// pair_of, which the identity, the NUMA node and the link functions share. Readings start from
// shape, on which core_load, card_load and thermal build in turn. The fill functions copy the
// results into native structs; some write only the entries they use, so the caller hands them
// zeroed output. The one stored state is the identity table, built on first use.
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kKiB = 1ULL << 10;

// Load profiles repeat every four cards: two busy, one moderate, one mostly idle.
constexpr double kMeanLoad[4] = {0.50, 0.42, 0.52, 0.24};
// Each swing is smaller than its mean, so a load stays above zero: the lowest is 0.24 - 0.22 =
// 0.02, the highest 0.52 + 0.42 = 0.94.
constexpr double kLoadSwing[4] = {0.40, 0.36, 0.42, 0.22};

struct LoadShape {
    double mean;
    double swing;
    double omega;
    double phase;
};

// The period runs through 37, 48, 59, 70 and 81 seconds over five cards while the profile repeats
// over four, and the phase shifts with card and core, so neighbours do not move in step. Card 5,
// core 2 gets mean 0.42, swing 0.36 - 0.01 = 0.35, period 37 s and phase 8.5 + 0.5 = 9.0.
LoadShape shape(std::uint32_t card, std::uint32_t core) {
    const double period_s = 37.0 + 11.0 * (card % 5);
    return LoadShape{kMeanLoad[card % 4], kLoadSwing[card % 4] - 0.005 * core, 2.0 * std::numbers::pi / period_s,
                     1.7 * card + 0.25 * core};
}

// Scatters neighbouring inputs over the 64-bit range. It relies on unsigned overflow wrapping, and
// a given x yields the same result on every run, which keeps the UUIDs stable.
std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

std::uint32_t pair_of(std::uint32_t card) { return card / 2; }

// Card 5 is in pair 2: domain 0, root bus 0x15 + 0x40 = 0x55, switch bus 0x56, card bus 0x55 + 3 +
// 1 = 0x59, so its address reads 0000:59:00.0. Card 16 opens pair 8 and with it domain 1, back at
// root bus 0x15.
CardIdentity make_identity(std::uint32_t card) {
    CardIdentity id{};
    const std::uint32_t pair = pair_of(card);
    // Eight switch pairs per PCI domain, each with its own root port stack:
    // root bus S, switch upstream port S+1, its internal bus S+2, cards S+3 and S+4.
    id.domain = static_cast<std::uint16_t>(pair / 8);
    // The highest root bus is 0x15 + 0xE0 = 0xF5 and the second card behind it gets 0xF9, so the
    // bus numbers fit in a byte. A larger step or more pairs per domain would wrap.
    id.root_bus = static_cast<std::uint8_t>(0x15 + 0x20 * (pair % 8));
    id.switch_bus = static_cast<std::uint8_t>(id.root_bus + 1);
    id.card_bus = static_cast<std::uint8_t>(id.root_bus + 3 + card % 2);
    std::snprintf(id.name, sizeof id.name, "Velmora NPU Tesk+ 48G");
    std::snprintf(id.serial, sizeof id.serial, "VN4P2411%05u", 1287 + 37 * card);
    // Each card uses two inputs of its own, 2 * card and 2 * card + 1 above the seed, so no two
    // slots feed the mixer the same value.
    std::uint64_t hi = splitmix64(0x56454C4D4F524100ULL + 2 * card);
    std::uint64_t lo = splitmix64(0x56454C4D4F524100ULL + 2 * card + 1);
    // The low 16 bits of hi print as the third group and the top 16 bits of lo as the fourth, so
    // these masks make the third start with 4 and the fourth with 8, 9, a or b.
    hi = (hi & ~0xF000ULL) | 0x4000ULL;                         // version 4
    lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
    std::snprintf(id.uuid, sizeof id.uuid, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                  static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                  static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
    std::snprintf(id.bdf, sizeof id.bdf, "%04x:%02x:00.0", static_cast<unsigned>(id.domain),
                  static_cast<unsigned>(id.card_bus));
    return id;
}

// The field is zeroed first because strncpy may fill size - 1 bytes without a terminator; the last
// byte then ends a text that was cut. `size` must be at least 1, since size - 1 would otherwise
// wrap.
void copy_text(char *field, std::size_t size, const char *text) {
    std::memset(field, 0, size);
    std::strncpy(field, text, size - 1);
}

void fill_version(native::NativeVersionInfo &out, std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
                  const char *metadata) {
    out.major = major;
    out.minor = minor;
    out.patch = patch;
    copy_text(out.metadata, sizeof out.metadata, metadata);
    copy_text(out.prerelease, sizeof out.prerelease, "");
}

std::uint64_t share_of(std::uint64_t total, double share, std::uint64_t granule) {
    const auto bytes = static_cast<std::uint64_t>(static_cast<double>(total) * std::clamp(share, 0.0, 1.0));
    return std::min(total, bytes / granule * granule);
}

// Entries of `cores` past core_count are not written, so they hold whatever the caller left there.
void fill_block(native::NativeMemoryBlock &block, std::uint32_t first_core, std::uint32_t core_count,
                std::uint64_t total, std::uint64_t in_use) {
    block.core_count = core_count;
    for (std::uint32_t i = 0; i < core_count; ++i) {
        block.cores[i] = first_core + i;
    }
    block.total_bytes = total;
    block.in_use_bytes = in_use;
}

}  // namespace

const CardIdentity &identity(std::uint32_t card) {
    // The table is filled once, on the first call, and C++ makes that safe for threads calling at
    // the same time. Returned references stay valid until the program ends.
    static const std::array<CardIdentity, kMaxCards> table = [] {
        std::array<CardIdentity, kMaxCards> ids{};
        for (std::uint32_t card = 0; card < kMaxCards; ++card) {
            ids[card] = make_identity(card);
        }
        return ids;
    }();
    return table[card];
}

// Both divisions round up, so an odd pair goes to node 0. Five cards make 3 pairs: pairs 0 and 1
// (cards 0 to 3) get node 0, card 4 gets node 1. A fleet of one or two cards is all on node 0.
// Resizing the fleet can therefore move a card to another node.
std::int32_t numa_node(std::uint32_t card, std::uint32_t fleet_size) {
    const std::uint32_t pairs = (fleet_size + 1) / 2;
    return pair_of(card) < (pairs + 1) / 2 ? 0 : 1;
}

bool same_switch(std::uint32_t a, std::uint32_t b) { return pair_of(a) == pair_of(b); }

std::uint32_t link_type(std::uint32_t a, std::uint32_t b) {
    // This test must come first, because a card also shares a switch with itself and would
    // otherwise be reported as a bridge link.
    if (a == b) {
        return kLinkNoc;
    }
    return same_switch(a, b) ? kLinkBridge : kLinkCpu;
}

bool p2p_accessible(std::uint32_t a, std::uint32_t b) { return same_switch(a, b); }

double core_load(std::uint32_t card, std::uint32_t core, double t) {
    const LoadShape s = shape(card, core);
    return s.mean + s.swing * std::sin(s.omega * t + s.phase);
}

// Uses the antiderivative of the sine, -cos / omega. Over a whole period the cosines cancel: card
// 0, core 0 over 37 s is busy for 0.50 * 37 = 18.5 s.
double core_load_integral(std::uint32_t card, std::uint32_t core, double t0, double t1) {
    const LoadShape s = shape(card, core);
    return s.mean * (t1 - t0) +
           s.swing / s.omega * (std::cos(s.omega * t0 + s.phase) - std::cos(s.omega * t1 + s.phase));
}

double card_load(std::uint32_t card, double t) {
    double sum = 0.0;
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        sum += core_load(card, core, t);
    }
    return sum / kCoresPerCard;
}

std::uint32_t core_clock_mhz(std::uint32_t governor) { return governor == kGovernorPowerSave ? 1000 : 1600; }

std::uint32_t memory_clock_mhz(std::uint32_t governor) { return governor == kGovernorPowerSave ? 4800 : 6400; }

// At load 0.5, card 0 draws 52 + 107.5 = 159.5 W in performance mode, with ambient 32.25 and peak
// 32.25 + 12 + 26 = 70.25 degrees. In power save the same load gives 84 W and 57.75 degrees.
Thermal thermal(std::uint32_t card, std::uint32_t governor, double t) {
    const double load = card_load(card, t);
    const bool power_save = governor == kGovernorPowerSave;
    Thermal state{};
    state.power_w = power_save ? 38.0 + 92.0 * load : 52.0 + 215.0 * load;
    state.ambient_c = 29.5 + 0.6 * (card % 4) + 5.5 * load;
    state.soc_peak_c = state.ambient_c + 12.0 + (power_save ? 27.0 : 52.0) * load;
    if (load < 0.10) {
        state.throttle |= kThrottleIdle;
    }
    if (state.soc_peak_c >= 88.0) {
        state.throttle |= kThrottleThermalSlowdown;
    }
    // The flags add up. In power save a load of 0.8 gives 38 + 73.6 = 111.6 W, so both application
    // caps are set and the mask is 8 | 4 = 12.
    if (power_save) {
        state.throttle |= kThrottleAppClockCap;
        if (state.power_w >= 108.0) {
            state.throttle |= kThrottleAppPowerCap;
        }
    }
    if (state.power_w >= 250.0) {
        state.throttle |= kThrottleHwPowerCap;
    }
    return state;
}

void fill_driver_info(native::NativeVersionInfo &out) { fill_version(out, 1, 12, 3, "b5e0a94"); }

void fill_device_info(std::uint32_t card, std::uint32_t fleet_size, native::NativeDeviceInfo &out) {
    const CardIdentity &id = identity(card);
    out.index = card;
    out.arch = 4;
    out.core_num = kCoresPerCard;
    out.numa_node = numa_node(card, fleet_size);
    copy_text(out.name, sizeof out.name, id.name);
    copy_text(out.serial, sizeof out.serial, id.serial);
    copy_text(out.uuid, sizeof out.uuid, id.uuid);
    copy_text(out.bdf, sizeof out.bdf, id.bdf);
    out.major = 508;
    out.minor = static_cast<std::uint16_t>(card);
    fill_version(out.firmware_version, 2, 4, 1, "8c41d7e");
}

// Without a node the list has 1 + 8 + 4 + 2 = 15 entries, so `files` needs room for that many. For
// card 2 they include /dev/velmora2, /dev/velmora2pe3, /dev/velmora2pe2-3 and /dev/velmora2pe4-7.
void fill_device_files(std::uint32_t card, std::string_view node, native::NativeDeviceFiles &out) {
    out.count = 0;
    if (!node.empty()) {
        native::NativeDeviceFile &file = out.files[out.count++];
        file.start_core = 0;
        file.end_core = kCoresPerCard - 1;
        std::memset(file.path, 0, sizeof file.path);
        // A string_view need not end in NUL, so its length bounds the copy; the zeroed last byte
        // terminates a path that was cut.
        std::memcpy(file.path, node.data(), std::min(node.size(), sizeof file.path - 1));
        return;
    }
    auto add = [&](std::uint32_t first, std::uint32_t last) {
        native::NativeDeviceFile &file = out.files[out.count++];
        file.start_core = first;
        file.end_core = last;
        std::memset(file.path, 0, sizeof file.path);
        if (first == 0 && last == kCoresPerCard - 1) {
            std::snprintf(file.path, sizeof file.path, "/dev/velmora%u", card);
        } else if (first == last) {
            std::snprintf(file.path, sizeof file.path, "/dev/velmora%upe%u", card, first);
        } else {
            std::snprintf(file.path, sizeof file.path, "/dev/velmora%upe%u-%u", card, first, last);
        }
    };
    // The whole card, each core alone, fused core pairs and fused halves.
    add(0, kCoresPerCard - 1);
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        add(core, core);
    }
    for (std::uint32_t core = 0; core < kCoresPerCard; core += 2) {
        add(core, core + 1);
    }
    for (std::uint32_t core = 0; core < kCoresPerCard; core += 4) {
        add(core, core + 3);
    }
}

void fill_core_status(std::uint32_t card, double t, native::NativeCoreStatuses &out) {
    out.count = kCoresPerCard;
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        out.pe[core].core = core;
        // The state is a threshold on the momentary load. Cards of the mostly idle profile peak at
        // 0.24 + 0.22 = 0.46, so their cores stay at 0.
        out.pe[core].status = core_load(card, core, t) >= 0.70 ? 1 : 0;
    }
}

void fill_core_frequency(std::uint32_t governor, native::NativeCoreFrequency &out) {
    out.pe_count = kCoresPerCard;
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        out.pe[core].core = core;
        out.pe[core].frequency = core_clock_mhz(governor);
    }
}

// Loads are sampled once at `t`, so all blocks of one answer agree. The DRAM totals, 8 * 4 GiB
// private plus 16 GiB shared, add up to the 48G in the card's name.
void fill_memory_utilization(std::uint32_t card, double t, native::NativeMemoryUtilization &out) {
    double load[kCoresPerCard];
    double sum = 0.0;
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        load[core] = core_load(card, core, t);
        sum += load[core];
    }
    // Private DRAM and instruction memory per core, one shared DRAM pool, SRAM per core pair.
    out.dram.block_count = kCoresPerCard;
    out.instruction.block_count = kCoresPerCard;
    for (std::uint32_t core = 0; core < kCoresPerCard; ++core) {
        fill_block(out.dram.blocks[core], core, 1, 4 * kGiB, share_of(4 * kGiB, 0.08 + 0.85 * load[core], 2 * kMiB));
        fill_block(out.instruction.blocks[core], core, 1, 4 * kMiB,
                   share_of(4 * kMiB, 0.20 + 0.30 * load[core], 4 * kKiB));
    }
    out.dram_shared.block_count = 1;
    fill_block(out.dram_shared.blocks[0], 0, kCoresPerCard, 16 * kGiB,
               share_of(16 * kGiB, 0.05 + 0.70 * sum / kCoresPerCard, 2 * kMiB));
    out.sram.block_count = kCoresPerCard / 2;
    for (std::uint32_t pair = 0; pair < kCoresPerCard / 2; ++pair) {
        const double pair_load = (load[2 * pair] + load[2 * pair + 1]) / 2.0;
        // Block 1 covers cores 2 and 3 and follows the mean of their loads; at 0.5 its share is
        // 0.15 + 0.40 = 0.55.
        fill_block(out.sram.blocks[pair], 2 * pair, 2, 64 * kMiB,
                   share_of(64 * kMiB, 0.15 + 0.80 * pair_load, 4 * kKiB));
    }
}

void fill_pcie_device_info(native::NativePcieDeviceInfo &out) {
    out.device_id = 0x0A47;
    out.vendor_id = 0x1D5C;
    out.subsystem_id = 0x0301;
    out.revision_id = 0x02;
    out.class_id = 0x12;
    out.sub_class_id = 0x00;
}

// Status and capability match, so each card shows a link at full width and speed; 32 GT/s per lane
// is the PCIe generation 5 rate.
void fill_pcie_link_info(native::NativePcieLinkInfo &out) {
    out.pcie_gen_status = 5;
    out.link_width_status = 16;
    out.link_speed_status = 32.0;
    out.max_link_width_capability = 16;
    out.max_link_speed_capability = 32.0;
}

void fill_sriov_info(std::uint32_t card, native::NativeSriovInfo &out) {
    out.sriov_total_vfs = 16;
    // Only slots 3, 7, 11 and so on have virtual functions enabled, the same slots that carry the
    // mostly idle profile.
    out.sriov_enabled_vfs = card % 4 == 3 ? 4 : 0;
}

void fill_root_complex_info(std::uint32_t card, native::NativePcieRootComplexInfo &out) {
    const CardIdentity &id = identity(card);
    out.domain = id.domain;
    out.bus = id.root_bus;
}

void fill_switch_info(std::uint32_t card, native::NativePcieSwitchInfo &out) {
    const CardIdentity &id = identity(card);
    out.domain = id.domain;
    out.bus = id.switch_bus;
    out.device = 0;
    out.function = 0;
}

}  // namespace velmora_sim::model
