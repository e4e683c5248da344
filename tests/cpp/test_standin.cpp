// Tests of the stand-in libvelmora_smi: the native functions' contract on the
// simulated fleet, and the test controls of velmora_sim.h.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "smi/native.hpp"
#include "standin/velmora_sim.h"
#include "tests/cpp/test_support.hpp"

namespace {

using namespace smi::native;
using Clock = std::chrono::steady_clock;

// The wildcard handle of the test controls. A rule set with it also covers handles that name no
// card, and the call record files handle-less functions such as init under it.
constexpr std::uint32_t kAny = VELMORA_SIM_ANY;
// Expected when a handle or an address names no card, and also when a handle names a disabled card
// in a call other than enable.
constexpr std::uint32_t kNotFound = 4;
constexpr std::uint32_t kNull = 2;
constexpr std::uint32_t kUninit = 15;
// Must equal the address that card 0 has in the default fleet. The lookup row of native_entries
// expects status 0 for it after init, and the resize test expects it to vanish when the fleet is
// emptied.
constexpr const char *kDefaultCard0Bdf = "0000:18:00.0";

// These strings are passed to the velmora_sim controls, which match them exactly and answer -1 for
// a name they do not know. They have to stay in step with the functions the tests call.
constexpr const char *kInfo = "velmora_smi_get_device_info";
constexpr const char *kLiveness = "velmora_smi_get_device_liveness";
constexpr const char *kCounters = "velmora_smi_get_device_performance_counter";
constexpr const char *kPower = "velmora_smi_get_device_power_consumption";

// Copies a fixed-size record field up to its first NUL, or the whole field if it has none, so a
// field filled to the brim is never read past its end. N is deduced from the array, so a plain
// pointer does not compile here. A char[8] holding "abc" gives a string of length 3.
template <std::size_t N>
std::string text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Tests compare this value directly with the times from velmora_sim_call_times, so both must count
// nanoseconds of the same monotonic clock. Switching to a wall clock would make the entry-time
// checks meaningless.
std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Calls a query for its status alone and throws the record away. Out is deduced from the function
// pointer. The record goes on the heap because some are large: the memory utilisation output, for
// one, takes 71712 bytes according to the patch range test. make_unique also zeroes it.
template <typename Out>
std::uint32_t with_output(std::uint32_t (*fn)(std::uint32_t, Out *), std::uint32_t handle) {
    auto out = std::make_unique<Out>();
    return fn(handle, out.get());
}

// Overload for queries that take no handle; the shape of the function pointer picks between the
// two.
template <typename Out>
std::uint32_t with_output(std::uint32_t (*fn)(Out *)) {
    auto out = std::make_unique<Out>();
    return fn(out.get());
}

// One row per native function: a call with a valid output, and one with a null
// output (absent for functions without an output). Two-device functions use
// the handle for both devices.
struct NativeEntry {
    // Doubles as the key for the controls and the call record, so it must be the exact native
    // function name and not a free label.
    const char *name;
    // True when the function takes a handle. It decides whether an unknown handle must be refused
    // and whether calls are recorded under the handle or under kAny.
    bool per_device;
    std::function<std::uint32_t(std::uint32_t)> call;
    // An empty std::function for rows without an output. Loops test it as a bool first, because
    // calling an empty one throws std::bad_function_call.
    std::function<std::uint32_t(std::uint32_t)> call_null;
};

// Drives the tests that must hold for the whole native interface: status order, counting, disabled
// cards and failed nodes. A new native function gets that coverage by adding one row. The table is
// built on first use and is shared unchanged by the tests.
const std::vector<NativeEntry> &native_entries() {
    using H = std::uint32_t;
    // Running a row can change the fleet. The disable row leaves its card disabled, so a loop that
    // expects later rows to succeed has to enable the card after each row. The governor row sets
    // profile 0, which is also the default, and so leaves a fresh card as it was.
    static const std::vector<NativeEntry> entries = {
        {"velmora_smi_init", false, [](H) { return velmora_smi_init(); }, {}},
        {"velmora_smi_get_driver_info", false, [](H) { return with_output(velmora_smi_get_driver_info); },
         [](H) { return velmora_smi_get_driver_info(nullptr); }},
        {"velmora_smi_get_device_handles", false, [](H) { return with_output(velmora_smi_get_device_handles); },
         [](H) { return velmora_smi_get_device_handles(nullptr); }},
        {"velmora_smi_get_disabled_devices", false, [](H) { return with_output(velmora_smi_get_disabled_devices); },
         [](H) { return velmora_smi_get_disabled_devices(nullptr); }},
        {"velmora_smi_get_device_handle_by_bdf", false,
         [](H) {
             // The lookup takes an address rather than a handle, so with_output cannot wrap it.
             // The handle argument is ignored and the row asks for card 0 whatever the loop
             // passes.
             std::uint32_t out = 0;
             return velmora_smi_get_device_handle_by_bdf(kDefaultCard0Bdf, &out);
         },
         [](H) { return velmora_smi_get_device_handle_by_bdf(kDefaultCard0Bdf, nullptr); }},
        {"velmora_smi_enable_device", true, [](H h) { return velmora_smi_enable_device(h); }, {}},
        {"velmora_smi_disable_device", true, [](H h) { return velmora_smi_disable_device(h); }, {}},
        {"velmora_smi_get_device_info", true, [](H h) { return with_output(velmora_smi_get_device_info, h); },
         [](H h) { return velmora_smi_get_device_info(h, nullptr); }},
        {"velmora_smi_get_device_files", true, [](H h) { return with_output(velmora_smi_get_device_files, h); },
         [](H h) { return velmora_smi_get_device_files(h, nullptr); }},
        {"velmora_smi_get_device_core_status", true,
         [](H h) { return with_output(velmora_smi_get_device_core_status, h); },
         [](H h) { return velmora_smi_get_device_core_status(h, nullptr); }},
        {"velmora_smi_get_device_liveness", true, [](H h) { return with_output(velmora_smi_get_device_liveness, h); },
         [](H h) { return velmora_smi_get_device_liveness(h, nullptr); }},
        {"velmora_smi_get_core_frequency", true, [](H h) { return with_output(velmora_smi_get_core_frequency, h); },
         [](H h) { return velmora_smi_get_core_frequency(h, nullptr); }},
        {"velmora_smi_get_memory_frequency", true, [](H h) { return with_output(velmora_smi_get_memory_frequency, h); },
         [](H h) { return velmora_smi_get_memory_frequency(h, nullptr); }},
        {"velmora_smi_get_device_power_consumption", true,
         [](H h) { return with_output(velmora_smi_get_device_power_consumption, h); },
         [](H h) { return velmora_smi_get_device_power_consumption(h, nullptr); }},
        {"velmora_smi_get_device_temperature", true,
         [](H h) { return with_output(velmora_smi_get_device_temperature, h); },
         [](H h) { return velmora_smi_get_device_temperature(h, nullptr); }},
        {"velmora_smi_get_throttle_reason", true, [](H h) { return with_output(velmora_smi_get_throttle_reason, h); },
         [](H h) { return velmora_smi_get_throttle_reason(h, nullptr); }},
        {"velmora_smi_get_governor_profile", true, [](H h) { return with_output(velmora_smi_get_governor_profile, h); },
         [](H h) { return velmora_smi_get_governor_profile(h, nullptr); }},
        {"velmora_smi_set_governor_profile", true, [](H h) { return velmora_smi_set_governor_profile(h, 0); }, {}},
        {"velmora_smi_get_memory_utilization", true,
         [](H h) { return with_output(velmora_smi_get_memory_utilization, h); },
         [](H h) { return velmora_smi_get_memory_utilization(h, nullptr); }},
        {"velmora_smi_get_pcie_device_info", true, [](H h) { return with_output(velmora_smi_get_pcie_device_info, h); },
         [](H h) { return velmora_smi_get_pcie_device_info(h, nullptr); }},
        {"velmora_smi_get_pcie_link_info", true, [](H h) { return with_output(velmora_smi_get_pcie_link_info, h); },
         [](H h) { return velmora_smi_get_pcie_link_info(h, nullptr); }},
        {"velmora_smi_get_sriov_info", true, [](H h) { return with_output(velmora_smi_get_sriov_info, h); },
         [](H h) { return velmora_smi_get_sriov_info(h, nullptr); }},
        {"velmora_smi_get_pcie_root_complex_info", true,
         [](H h) { return with_output(velmora_smi_get_pcie_root_complex_info, h); },
         [](H h) { return velmora_smi_get_pcie_root_complex_info(h, nullptr); }},
        {"velmora_smi_get_pcie_switch_info", true, [](H h) { return with_output(velmora_smi_get_pcie_switch_info, h); },
         [](H h) { return velmora_smi_get_pcie_switch_info(h, nullptr); }},
        {"velmora_smi_get_p2p_accessible", true,
         [](H h) {
             // One handle serves as both devices, so an unknown or disabled card makes both ends
             // bad at once. Tests that need just one bad end call the function directly.
             std::uint8_t out = 0;
             return velmora_smi_get_p2p_accessible(h, h, &out);
         },
         [](H h) { return velmora_smi_get_p2p_accessible(h, h, nullptr); }},
        {"velmora_smi_get_device_to_device_link_type", true,
         [](H h) {
             std::uint32_t out = 0;
             return velmora_smi_get_device_to_device_link_type(h, h, &out);
         },
         [](H h) { return velmora_smi_get_device_to_device_link_type(h, h, nullptr); }},
        {"velmora_smi_get_device_performance_counter", true,
         [](H h) { return with_output(velmora_smi_get_device_performance_counter, h); },
         [](H h) { return velmora_smi_get_device_performance_counter(h, nullptr); }},
    };
    return entries;
}

// Resets the simulation before and after each test, since its state outlives a single test: fleet,
// forced statuses, patches, delays and call records. A reset also drops the initialisation, so a
// test that wants answers from the native calls has to run init() first and can check
// uninitialised behaviour simply by leaving it out.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override { velmora_sim_reset(); }
    void TearDown() override { velmora_sim_reset(); }

    static void init() { ASSERT_EQ(velmora_smi_init(), 0u); }

    // Returns the handles in the order the library lists them. The count is clamped to kMaxDevices
    // so that a wrong count shows up as a failed comparison instead of a read past the array. The
    // helpers that return a value use EXPECT because gtest's ASSERT macros only compile in
    // functions returning void.
    static std::vector<std::uint32_t> listed_handles() {
        NativeDeviceHandles out{};
        EXPECT_EQ(velmora_smi_get_device_handles(&out), 0u);
        return {out.handles, out.handles + std::min(out.count, kMaxDevices)};
    }

    // Addresses of the disabled cards in the order the library reports them, with the count
    // clamped in the same way. text() keeps the reading of each slot within its bounds.
    static std::vector<std::string> disabled_bdfs() {
        auto out = std::make_unique<NativeDisabledDevices>();
        EXPECT_EQ(velmora_smi_get_disabled_devices(out.get()), 0u);
        std::vector<std::string> bdfs;
        for (std::uint32_t i = 0; i < std::min(out->count, kMaxDevices); ++i) {
            bdfs.push_back(text(out->bdfs[i]));
        }
        return bdfs;
    }

    static NativeDeviceInfo info(std::uint32_t handle) {
        NativeDeviceInfo out{};
        EXPECT_EQ(velmora_smi_get_device_info(handle, &out), 0u);
        return out;
    }

    // Reads all cores of one card in a single call, so the entries of one result can be compared
    // with each other.
    static NativeDevicePerformanceCounter counters(std::uint32_t handle) {
        NativeDevicePerformanceCounter out{};
        EXPECT_EQ(velmora_smi_get_device_performance_counter(handle, &out), 0u);
        return out;
    }

    // Starts the output at 0xAB, a value no liveness answer uses, and returns whatever is there
    // after the call. A successful call gives 1 on a working card, while a failing call must leave
    // 0xAB. Tests thus check the status and the untouched output in one expression.
    static std::uint8_t liveness(std::uint32_t handle, std::uint32_t expected_status = 0) {
        std::uint8_t out = 0xAB;
        EXPECT_EQ(velmora_smi_get_device_liveness(handle, &out), expected_status);
        return out;
    }
};

// ---- initialisation and status order ----

TEST_F(StandinTest, EveryFunctionReportsUninitialisedUntilInitAndAgainAfterReset) {
    // Handles can be asked for before init, since velmora_sim_handle is a test control and not a
    // native call.
    const std::uint32_t h0 = velmora_sim_handle(0);
    for (const NativeEntry &entry : native_entries()) {
        // Calling init here would initialise the library and spoil the check for the rows that
        // follow.
        if (std::string(entry.name) == "velmora_smi_init") {
            continue;
        }
        // The disable and governor rows run here too, but are turned away before they can change
        // the card.
        EXPECT_EQ(entry.call(h0), kUninit) << entry.name;
        // Initialisation is checked before pointers and handles.
        if (entry.call_null) {
            EXPECT_EQ(entry.call_null(12345), kUninit) << entry.name;
        }
    }
    init();
    // The same rows that were refused must now succeed with the same handle, which shows that only
    // the initialisation stood in their way.
    for (const NativeEntry &entry : native_entries()) {
        EXPECT_EQ(entry.call(h0), 0u) << entry.name;
        ASSERT_EQ(velmora_smi_enable_device(h0), 0u);  // undoes the disable row
    }
    velmora_sim_reset();
    EXPECT_EQ(with_output(velmora_smi_get_device_info, h0), kUninit);
    EXPECT_EQ(with_output(velmora_smi_get_device_handles), kUninit);
}

// Fixes the order of checks once initialised: a null output is reported even when the handle is
// unknown too. Rows without an output fall to the second branch and must report the unknown
// handle. Init has neither an output nor a handle and is skipped by both branches.
TEST_F(StandinTest, NullOutputIsReportedBeforeAnUnknownHandle) {
    init();
    const std::uint32_t unknown = 12345;
    for (const NativeEntry &entry : native_entries()) {
        if (entry.call_null) {
            EXPECT_EQ(entry.call_null(velmora_sim_handle(1)), kNull) << entry.name;
            EXPECT_EQ(entry.call_null(unknown), kNull) << entry.name;
        } else if (entry.per_device) {
            EXPECT_EQ(entry.call(unknown), kNotFound) << entry.name;
        }
    }
    std::uint32_t out = 0;
    // A null address is reported with the same status as a null output.
    EXPECT_EQ(velmora_smi_get_device_handle_by_bdf(nullptr, &out), kNull);
}

// ---- handles, addresses, enable and disable ----

TEST_F(StandinTest, HandlesAreListedInNativeOrderAndAreNotIndices) {
    init();
    const std::vector<std::uint32_t> handles = listed_handles();
    ASSERT_EQ(handles.size(), 4u);
    for (std::uint32_t i = 0; i < handles.size(); ++i) {
        EXPECT_EQ(handles[i], velmora_sim_handle(i));
        // With handles distinct from indices, code that mixes the two fails at once instead of
        // addressing a card by luck.
        EXPECT_NE(handles[i], i);
        EXPECT_EQ(info(handles[i]).index, i);
        // An index passed where a handle belongs names no card.
        NativeDeviceInfo out{};
        EXPECT_EQ(velmora_smi_get_device_info(i, &out), kNotFound);
    }
    EXPECT_EQ(std::set<std::uint32_t>(handles.begin(), handles.end()).size(), handles.size());
    // One past the last card of the default fleet of four. The control answers with all ones
    // instead of a handle.
    EXPECT_EQ(velmora_sim_handle(4), 0xFFFFFFFFu);
}

TEST_F(StandinTest, LookupByAddressMatchesExactTextOnly) {
    init();
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t handle = velmora_sim_handle(i);
        const std::string bdf = text(info(handle).bdf);
        std::uint32_t found = 0;
        ASSERT_EQ(velmora_smi_get_device_handle_by_bdf(bdf.c_str(), &found), 0u) << bdf;
        EXPECT_EQ(found, handle);
    }
    const std::string card0 = text(info(velmora_sim_handle(0)).bdf);
    // Near misses of a valid address. With card 0 at 0000:18:00.0, substr(5) leaves 18:00.0
    // without the domain, and cutting the last two characters leaves 0000:18:00 without the
    // function. The others add white space, name an address no card has, or pass a handle as text.
    // A lookup that trimmed or matched prefixes would accept some of them.
    const std::vector<std::string> misses = {
        "",
        card0 + " ",
        " " + card0,
        card0.substr(5),
        card0.substr(0, card0.size() - 2),
        card0 + "\n",
        "0000:99:00.0",
        "0000:18:00.1",
        std::to_string(velmora_sim_handle(0)),
    };
    for (const std::string &miss : misses) {
        // A non-zero marker, so a failing lookup that writes anything, even 0, is noticed.
        std::uint32_t found = 0xDEADBEEF;
        EXPECT_EQ(velmora_smi_get_device_handle_by_bdf(miss.c_str(), &found), kNotFound) << '"' << miss << '"';
        EXPECT_EQ(found, 0xDEADBEEFu) << "output written on failure";
    }
}

// Follows two cards through disabling, the refusals while they are disabled, and enabling again.
// Card 3 is disabled before card 1 so that a list kept in the order of disabling would read bdf3,
// bdf1 and fail the comparison.
TEST_F(StandinTest, DisableAndEnableRoundTrip) {
    init();
    const std::uint32_t h1 = velmora_sim_handle(1);
    const std::uint32_t h3 = velmora_sim_handle(3);
    const std::string bdf1 = text(info(h1).bdf);
    const std::string bdf3 = text(info(h3).bdf);

    ASSERT_EQ(velmora_smi_disable_device(h3), 0u);
    ASSERT_EQ(velmora_smi_disable_device(h1), 0u);
    EXPECT_EQ(listed_handles(), (std::vector<std::uint32_t>{velmora_sim_handle(0), velmora_sim_handle(2)}));
    EXPECT_EQ(disabled_bdfs(), (std::vector<std::string>{bdf1, bdf3}));  // native order, not disable order
    // Disabling twice is refused, because the card is no longer found. Enabling twice succeeds, as
    // checked further down, so the two calls are not mirror images.
    EXPECT_EQ(velmora_smi_disable_device(h1), kNotFound);

    // Every per-device query on the disabled card fails; other cards still answer.
    for (const NativeEntry &entry : native_entries()) {
        // The enable row is left out because it would succeed on the disabled card and bring it
        // back in the middle of the loop.
        if (!entry.per_device || std::string(entry.name) == "velmora_smi_enable_device") {
            continue;
        }
        EXPECT_EQ(entry.call(h1), kNotFound) << entry.name;
        EXPECT_EQ(entry.call(velmora_sim_handle(2)), 0u) << entry.name;
        // Only the disable row makes this necessary. Card 2 must be back before the next row
        // expects an answer from it.
        ASSERT_EQ(velmora_smi_enable_device(velmora_sim_handle(2)), 0u);
    }
    std::uint8_t p2p = 0;
    // The table passes one handle twice, so this is the case where the first device is fine and
    // only the peer is disabled.
    EXPECT_EQ(velmora_smi_get_p2p_accessible(velmora_sim_handle(0), h1, &p2p), kNotFound);

    // A disabled card is still found by its address, so it can be enabled again.
    std::uint32_t found = 0;
    ASSERT_EQ(velmora_smi_get_device_handle_by_bdf(bdf1.c_str(), &found), 0u);
    EXPECT_EQ(found, h1);
    ASSERT_EQ(velmora_smi_enable_device(found), 0u);
    EXPECT_EQ(velmora_smi_enable_device(h1), 0u);
    EXPECT_EQ(disabled_bdfs(), (std::vector<std::string>{bdf3}));
    EXPECT_EQ(liveness(h1), 1u);
    ASSERT_EQ(velmora_smi_enable_device(h3), 0u);
    EXPECT_EQ(listed_handles().size(), 4u);
    EXPECT_TRUE(disabled_bdfs().empty());
    // Handles are not consecutive here: one more than card 0's handle names no card, so enable
    // must refuse it.
    EXPECT_EQ(velmora_smi_enable_device(velmora_sim_handle(0) + 1), kNotFound);
}

TEST_F(StandinTest, DisabledAddressSlotsAreNulTerminated) {
    init();
    const std::uint32_t h2 = velmora_sim_handle(2);
    const std::string bdf2 = text(info(h2).bdf);
    ASSERT_EQ(velmora_smi_disable_device(h2), 0u);
    auto out = std::make_unique<NativeDisabledDevices>();
    // Fills the record with a non-zero byte first. In a zeroed record the address would appear
    // terminated even if the library copied the characters alone.
    std::memset(out.get(), 0x7F, sizeof *out);
    ASSERT_EQ(velmora_smi_get_disabled_devices(out.get()), 0u);
    ASSERT_EQ(out->count, 1u);
    // strnlen returns kTextLen when it finds no NUL, so a smaller result proves there is one. That
    // has to be fatal, because the next line builds a string from the bare pointer and would
    // otherwise run on past the slot.
    ASSERT_LT(strnlen(out->bdfs[0], kTextLen), kTextLen);
    EXPECT_EQ(std::string(out->bdfs[0]), bdf2);
}

// ---- identity and static records ----

TEST_F(StandinTest, DefaultFleetIdentityIsConsistent) {
    init();
    NativeVersionInfo driver{};
    ASSERT_EQ(velmora_smi_get_driver_info(&driver), 0u);
    // The sum is above zero as soon as one part is, so a version such as 0.3.0 passes while an
    // unfilled record does not.
    EXPECT_GT(driver.major + driver.minor + driver.patch, 0u);
    EXPECT_FALSE(text(driver.metadata).empty());
    EXPECT_TRUE(text(driver.prerelease).empty());

    // The form of a random (version 4) UUID in lower case: the third group starts with 4 and the
    // fourth with 8, 9, a or b. The address pattern next to it also wants lower-case hex and one
    // function digit from 0 to 7, matching the range of a PCI function number.
    const std::regex uuid_form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::regex bdf_form("^[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\\.[0-7]$");
    // Sets drop duplicates, so a size of 4 after four cards proves that no serial, UUID or address
    // is shared.
    std::set<std::string> serials, uuids, bdfs;
    std::vector<std::int32_t> numa;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const NativeDeviceInfo d = info(velmora_sim_handle(i));
        EXPECT_EQ(d.index, i);
        EXPECT_EQ(d.arch, 4u);
        EXPECT_EQ(d.core_num, 8u);
        EXPECT_FALSE(text(d.name).empty());
        EXPECT_TRUE(std::regex_match(text(d.uuid), uuid_form)) << text(d.uuid);
        EXPECT_TRUE(std::regex_match(text(d.bdf), bdf_form)) << text(d.bdf);
        EXPECT_GT(d.firmware_version.major + d.firmware_version.minor + d.firmware_version.patch, 0u);
        EXPECT_FALSE(text(d.firmware_version.metadata).empty());
        EXPECT_TRUE(text(d.firmware_version.prerelease).empty());
        serials.insert(text(d.serial));
        uuids.insert(text(d.uuid));
        bdfs.insert(text(d.bdf));
        numa.push_back(d.numa_node);
    }
    EXPECT_EQ(serials.size(), 4u);
    EXPECT_EQ(uuids.size(), 4u);
    EXPECT_EQ(bdfs.size(), 4u);
    // The first half of the fleet sits on node 0 and the second half on node 1. The 64-card test
    // expects the same split at card 32.
    EXPECT_EQ(numa, (std::vector<std::int32_t>{0, 0, 1, 1}));
}

TEST_F(StandinTest, DeviceFilesCoverTheCardAndEachCore) {
    init();
    for (std::uint32_t i = 0; i < 4; ++i) {
        auto files = std::make_unique<NativeDeviceFiles>();
        ASSERT_EQ(velmora_smi_get_device_files(velmora_sim_handle(i), files.get()), 0u);
        ASSERT_GT(files->count, 0u);
        ASSERT_LE(files->count, kMaxDeviceFiles);
        // The first file stands for the whole card and spans cores 0 to 7. Consumers and later
        // tests rely on it being at position 0.
        EXPECT_EQ(files->files[0].start_core, 0u);
        EXPECT_EQ(files->files[0].end_core, 7u);
        std::set<std::string> paths;
        // Counts, for each core, the files that cover that core alone. The card-wide file has
        // different start and end cores and is not counted, so the expected result is exactly one
        // file for each of the eight cores.
        std::vector<int> single_core_files(8, 0);
        for (std::uint32_t f = 0; f < files->count; ++f) {
            const NativeDeviceFile &file = files->files[f];
            EXPECT_LE(file.start_core, file.end_core);
            EXPECT_LT(file.end_core, 8u);
            const std::string path = text(file.path);
            // rfind with position 0 can only match at the start, which makes this a prefix test.
            EXPECT_EQ(path.rfind("/dev/", 0), 0u) << path;
            paths.insert(path);
            if (file.start_core == file.end_core) {
                ++single_core_files[file.start_core];
            }
        }
        EXPECT_EQ(paths.size(), files->count);
        EXPECT_EQ(single_core_files, std::vector<int>(8, 1));
    }
}

TEST_F(StandinTest, PcieRecordsDescribeAGen5By16Accelerator) {
    init();
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t h = velmora_sim_handle(i);
        NativePcieDeviceInfo dev{};
        ASSERT_EQ(velmora_smi_get_pcie_device_info(h, &dev), 0u);
        EXPECT_EQ(dev.class_id, 0x12);
        EXPECT_EQ(dev.sub_class_id, 0);
        EXPECT_NE(dev.vendor_id, 0);
        EXPECT_NE(dev.vendor_id, 0xFFFF);
        NativePcieLinkInfo link{};
        ASSERT_EQ(velmora_smi_get_pcie_link_info(h, &link), 0u);
        EXPECT_EQ(link.pcie_gen_status, 5);
        EXPECT_EQ(link.link_width_status, 16u);
        // 32 GT/s per lane is the rate of PCIe generation 5, so the speed has to move together
        // with the generation checked above. Current and maximum values are equal: the simulated
        // link is never trained down.
        EXPECT_DOUBLE_EQ(link.link_speed_status, 32.0);
        EXPECT_EQ(link.max_link_width_capability, 16u);
        EXPECT_DOUBLE_EQ(link.max_link_speed_capability, 32.0);
        NativeSriovInfo sriov{};
        ASSERT_EQ(velmora_smi_get_sriov_info(h, &sriov), 0u);
        EXPECT_GT(sriov.sriov_total_vfs, 0u);
        EXPECT_LE(sriov.sriov_enabled_vfs, sriov.sriov_total_vfs);
    }
}

// ---- simulated readings ----

TEST_F(StandinTest, ReadingsArePlausible) {
    init();
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t h = velmora_sim_handle(i);
        EXPECT_EQ(liveness(h), 1u);

        NativeDeviceTemperature temp{};
        ASSERT_EQ(velmora_smi_get_device_temperature(h, &temp), 0u);
        EXPECT_GT(temp.ambient, 15.0);
        EXPECT_GT(temp.soc_peak, temp.ambient);
        EXPECT_LT(temp.soc_peak, 110.0);

        double power = 0.0;
        ASSERT_EQ(velmora_smi_get_device_power_consumption(h, &power), 0u);
        EXPECT_GT(power, 10.0);
        EXPECT_LT(power, 350.0);

        // Starts with all bits set, so an output that was never written fails the mask check below
        // it.
        std::uint32_t throttle = 0xFFFFFFFF;
        ASSERT_EQ(velmora_smi_get_throttle_reason(h, &throttle), 0u);
        // No bit above the lowest eight may be set.
        EXPECT_EQ(throttle & ~0xFFu, 0u);
        // The card is still on its initial profile 0 here. The governor test shows the other side,
        // where profile 1 sets this same bit.
        EXPECT_EQ(throttle & 8u, 0u) << "Performance profile must not report an application clock cap";

        NativeCoreStatuses statuses{};
        ASSERT_EQ(velmora_smi_get_device_core_status(h, &statuses), 0u);
        ASSERT_EQ(statuses.count, 8u);
        for (std::uint32_t c = 0; c < statuses.count; ++c) {
            EXPECT_EQ(statuses.pe[c].core, c);
            EXPECT_LE(statuses.pe[c].status, 1u);
        }

        NativeCoreFrequency freq{};
        ASSERT_EQ(velmora_smi_get_core_frequency(h, &freq), 0u);
        ASSERT_EQ(freq.pe_count, 8u);
        for (std::uint32_t c = 0; c < freq.pe_count; ++c) {
            EXPECT_EQ(freq.pe[c].core, c);
            EXPECT_GE(freq.pe[c].frequency, 200u);
            EXPECT_LE(freq.pe[c].frequency, 4000u);
        }
        NativeMemoryFrequency mem{};
        ASSERT_EQ(velmora_smi_get_memory_frequency(h, &mem), 0u);
        EXPECT_GT(mem.frequency, 0u);
    }
}

TEST_F(StandinTest, MemoryBlocksAreWithinTheirSizeAndNameValidCores) {
    init();
    auto util = std::make_unique<NativeMemoryUtilization>();
    ASSERT_EQ(velmora_smi_get_memory_utilization(velmora_sim_handle(2), util.get()), 0u);
    // Points into util, so all four kinds go through one loop. The pointers are good for as long
    // as util lives.
    const std::array<std::pair<const char *, const NativeMemory *>, 4> kinds = {{
        {"dram", &util->dram},
        {"dram_shared", &util->dram_shared},
        {"sram", &util->sram},
        {"instruction", &util->instruction},
    }};
    for (const auto &[kind, memory] : kinds) {
        ASSERT_GT(memory->block_count, 0u) << kind;
        ASSERT_LE(memory->block_count, kMaxMemoryBlocks) << kind;
        // Collects the cores named by all blocks of one kind. A block may serve several cores and
        // cores may recur. Because each number must be below 8, a final size of 8 means that cores
        // 0 to 7 are all served.
        std::set<std::uint32_t> covered;
        for (std::uint32_t b = 0; b < memory->block_count; ++b) {
            const NativeMemoryBlock &block = memory->blocks[b];
            EXPECT_GT(block.total_bytes, 0u) << kind;
            EXPECT_LE(block.in_use_bytes, block.total_bytes) << kind;
            ASSERT_GT(block.core_count, 0u) << kind;
            for (std::uint32_t c = 0; c < block.core_count; ++c) {
                EXPECT_LT(block.cores[c], 8u) << kind;
                covered.insert(block.cores[c]);
            }
        }
        EXPECT_EQ(covered.size(), 8u) << kind << " leaves cores without memory";
    }
}

// Switches one card to profile 1 and back and compares its readings at each stage, while card 0
// stays on profile 0 as the control. That separates a per-card setting from a fleet-wide one.
TEST_F(StandinTest, GovernorProfileIsPerCardAndShapesClocksAndPower) {
    init();
    const std::uint32_t h0 = velmora_sim_handle(0);
    const std::uint32_t h1 = velmora_sim_handle(1);
    auto governor = [](std::uint32_t h) {
        std::uint32_t out = 0xFF;
        EXPECT_EQ(velmora_smi_get_governor_profile(h, &out), 0u);
        return out;
    };
    auto core_mhz = [](std::uint32_t h) {
        NativeCoreFrequency out{};
        EXPECT_EQ(velmora_smi_get_core_frequency(h, &out), 0u);
        return out.pe[0].frequency;
    };
    auto memory_mhz = [](std::uint32_t h) {
        NativeMemoryFrequency out{};
        EXPECT_EQ(velmora_smi_get_memory_frequency(h, &out), 0u);
        return out.frequency;
    };
    auto power = [](std::uint32_t h) {
        double out = 0;
        EXPECT_EQ(velmora_smi_get_device_power_consumption(h, &out), 0u);
        return out;
    };
    auto throttle = [](std::uint32_t h) {
        std::uint32_t out = 0;
        EXPECT_EQ(velmora_smi_get_throttle_reason(h, &out), 0u);
        return out;
    };
    EXPECT_EQ(governor(h0), 0u);
    EXPECT_EQ(governor(h1), 0u);
    // Baselines taken on profile 0, before any change. The core clock must come back to exactly
    // this value, and card 0 must show it throughout, so both cards run at the same clock under
    // the same profile.
    const std::uint32_t fast_core = core_mhz(h1);
    const std::uint32_t fast_memory = memory_mhz(h1);

    ASSERT_EQ(velmora_smi_set_governor_profile(h1, 1), 0u);
    EXPECT_EQ(governor(h1), 1u);
    EXPECT_EQ(governor(h0), 0u);
    EXPECT_LT(core_mhz(h1), fast_core);
    EXPECT_LT(memory_mhz(h1), fast_memory);
    EXPECT_EQ(core_mhz(h0), fast_core);
    EXPECT_NE(throttle(h1) & 8u, 0u);
    // Kept until the card is back on profile 0, so that the two power readings come from the same
    // card and differ by profile.
    const double saving = power(h1);
    ASSERT_EQ(velmora_smi_set_governor_profile(h1, 0), 0u);
    EXPECT_GT(power(h1), saving);
    EXPECT_EQ(core_mhz(h1), fast_core);

    // Only 0 and 1 are profiles. Other values get status 1 and must leave the profile as it was,
    // which the getter confirms after each try.
    for (const std::uint32_t bad : {2u, 7u, 0xFFFFFFFFu}) {
        EXPECT_EQ(velmora_smi_set_governor_profile(h1, bad), 1u) << bad;
        EXPECT_EQ(governor(h1), 0u);
    }
    // 3 is a valid index but not a handle, and 1 is a valid profile, so the refusal can only come
    // from the handle.
    EXPECT_EQ(velmora_smi_set_governor_profile(3, 1), kNotFound);

    // Leaves the card on profile 1 on purpose, so the reset has something to undo.
    ASSERT_EQ(velmora_smi_set_governor_profile(h1, 1), 0u);
    velmora_sim_reset();
    init();
    EXPECT_EQ(governor(h1), 0u);
}

// Compares the advance of the counters with real time multiplied by the clock the card reports.
// The exact moment of each reading is unknown, so the elapsed time is bracketed: inner_s is
// shorter than the time between the readings and outer_s is longer. A slow or busy machine widens
// the bracket instead of failing the test.
TEST_F(StandinTest, PerformanceCountersAdvanceAtTheCoreClock) {
    init();
    const std::uint32_t h = velmora_sim_handle(2);
    auto mhz = [h] {
        NativeCoreFrequency out{};
        EXPECT_EQ(velmora_smi_get_core_frequency(h, &out), 0u);
        return static_cast<double>(out.pe[0].frequency);
    };
    for (const std::uint32_t profile : {0u, 1u}) {
        ASSERT_EQ(velmora_smi_set_governor_profile(h, profile), 0u);
        // Read after the profile is set, since the profile changes the clock. The frequency is in
        // MHz, hence the factor of 1e6 to get cycles per second.
        const double hz = mhz() * 1e6;
        const auto outer_start = Clock::now();
        const NativeDevicePerformanceCounter first = counters(h);
        const auto inner_start = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const auto inner_end = Clock::now();
        const NativeDevicePerformanceCounter second = counters(h);
        const auto outer_end = Clock::now();
        const double inner_s = std::chrono::duration<double>(inner_end - inner_start).count();
        const double outer_s = std::chrono::duration<double>(outer_end - outer_start).count();

        // The stand-in's clock, not time(), which reads the kernel's coarse clock and can
        // still show the previous second just after the stand-in saw the next one.
        const auto wall = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        ASSERT_EQ(first.pe_count, 8u);
        ASSERT_EQ(second.pe_count, 8u);
        for (std::uint32_t c = 0; c < 8; ++c) {
            const NativePePerformanceCounter &a = first.pe_performance_counters[c];
            const NativePePerformanceCounter &b = second.pe_performance_counters[c];
            EXPECT_EQ(a.core, c);
            EXPECT_EQ(b.core, c);
            // Together with the next line this allows a timestamp from two seconds before wall up
            // to wall itself; with wall at 100 that is 98, 99 or 100. Adding 2 on the left avoids
            // an unsigned subtraction.
            EXPECT_LE(b.timestamp, wall);
            EXPECT_GE(b.timestamp + 2, wall);
            EXPECT_LE(a.task_execution_cycle, a.cycle_count);
            EXPECT_LE(b.task_execution_cycle, b.cycle_count);
            // Fatal because both values are unsigned: a counter that stood still would give a zero
            // divisor below, and one that went back would wrap to a huge difference.
            ASSERT_GT(b.cycle_count, a.cycle_count);
            ASSERT_GT(b.task_execution_cycle, a.task_execution_cycle);
            const double cycles = static_cast<double>(b.cycle_count - a.cycle_count);
            // A clock of 1000 MHz and an inner time of 60 ms call for at least 59.94 million
            // cycles, which is 60 million less 0.1 percent. The margins leave room for rounding on
            // both sides.
            EXPECT_GE(cycles, hz * inner_s * 0.999) << "profile " << profile << " core " << c;
            EXPECT_LE(cycles, hz * outer_s * 1.001) << "profile " << profile << " core " << c;
            // The share of the window spent on tasks, taken from differences so that the history
            // of the counters does not matter. It must lie strictly between idle and full.
            const double busy = static_cast<double>(b.task_execution_cycle - a.task_execution_cycle) / cycles;
            EXPECT_GT(busy, 0.0);
            EXPECT_LT(busy, 1.0);
        }
    }
}

// Core status and task cycles come from the same load: a core that reads
// occupied at both ends of a short window was busy for most of it, and one
// that reads available at both ends was not nearly always busy.
TEST_F(StandinTest, CoreStatusAgreesWithTaskCycles) {
    init();
    auto statuses = [](std::uint32_t h) {
        NativeCoreStatuses out{};
        EXPECT_EQ(velmora_smi_get_device_core_status(h, &out), 0u);
        return out;
    };
    int occupied_checked = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t h = velmora_sim_handle(i);
        // The status readings surround the counter readings. The window over which busy is
        // computed therefore lies within the span between the two statuses, which is what allows
        // them to be compared.
        const NativeCoreStatuses status_before = statuses(h);
        const NativeDevicePerformanceCounter first = counters(h);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const NativeDevicePerformanceCounter second = counters(h);
        const NativeCoreStatuses status_after = statuses(h);
        for (std::uint32_t c = 0; c < 8; ++c) {
            const NativePePerformanceCounter &a = first.pe_performance_counters[c];
            const NativePePerformanceCounter &b = second.pe_performance_counters[c];
            const double busy = static_cast<double>(b.task_execution_cycle - a.task_execution_cycle) /
                                static_cast<double>(b.cycle_count - a.cycle_count);
            EXPECT_GT(busy, 0.0) << "card " << i << " core " << c;
            EXPECT_LT(busy, 1.0) << "card " << i << " core " << c;
            const std::uint32_t before = status_before.pe[c].status;
            if (before != status_after.pe[c].status) {
                continue;  // crossed the threshold inside the window
            }
            if (before == 1) {
                ++occupied_checked;
                // The two bounds overlap: a share between 0.6 and 0.75 is accepted for either
                // status. The load may move during the window, so a single sharp limit would fail
                // for cores close to the threshold.
                EXPECT_GT(busy, 0.6) << "card " << i << " core " << c;
            } else {
                EXPECT_LT(busy, 0.75) << "card " << i << " core " << c;
            }
        }
    }
    // How many cores read occupied depends on the load at the time, so the number goes into the
    // test report and is not asserted.
    RecordProperty("occupied_cores_checked", occupied_checked);
}

// Steps 0 to 5 set profile 0, 1, 0, then reset, then 0 and 1. Each reading is compared with the
// one before, so the counters must carry their value across a clock change and also across a
// reset, which clears nearly everything else. Cycles must grow at each step, while task cycles may
// stand still but not fall.
TEST_F(StandinTest, CountersNeverStepBackAcrossGovernorChangesAndReset) {
    init();
    const std::uint32_t h = velmora_sim_handle(0);
    NativeDevicePerformanceCounter previous = counters(h);
    for (int step = 0; step < 6; ++step) {
        if (step == 3) {
            velmora_sim_reset();
            init();
        } else {
            ASSERT_EQ(velmora_smi_set_governor_profile(h, step % 2), 0u);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const NativeDevicePerformanceCounter now = counters(h);
        for (std::uint32_t c = 0; c < 8; ++c) {
            EXPECT_GT(now.pe_performance_counters[c].cycle_count, previous.pe_performance_counters[c].cycle_count);
            EXPECT_GE(now.pe_performance_counters[c].task_execution_cycle,
                      previous.pe_performance_counters[c].task_execution_cycle);
            EXPECT_LE(now.pe_performance_counters[c].task_execution_cycle, now.pe_performance_counters[c].cycle_count);
        }
        previous = now;
    }
}

// ---- topology ----

struct Placement {
    NativePcieSwitchInfo sw;
    NativePcieRootComplexInfo root;
    std::int32_t numa;
};

// Element i belongs to card i. The library must be initialised and cards 0 to cards - 1 enabled,
// or the queries fail and leave zeroed placements that would look like one shared switch.
std::vector<Placement> placements(std::uint32_t cards) {
    std::vector<Placement> out;
    for (std::uint32_t i = 0; i < cards; ++i) {
        const std::uint32_t h = velmora_sim_handle(i);
        Placement p{};
        EXPECT_EQ(velmora_smi_get_pcie_switch_info(h, &p.sw), 0u);
        EXPECT_EQ(velmora_smi_get_pcie_root_complex_info(h, &p.root), 0u);
        NativeDeviceInfo d{};
        EXPECT_EQ(velmora_smi_get_device_info(h, &d), 0u);
        p.numa = d.numa_node;
        out.push_back(p);
    }
    return out;
}

// Two cards share a switch only if all four parts of its address agree. A card trivially shares
// its switch with itself, and the caller counts on that for the p2p check.
bool same_switch(const Placement &a, const Placement &b) {
    return a.sw.domain == b.sw.domain && a.sw.bus == b.sw.bus && a.sw.device == b.sw.device &&
           a.sw.function == b.sw.function;
}

// Checks link types and p2p access of all ordered pairs against the placement the library itself
// reports, so both directions and the diagonal are covered. The number passed must be even and
// within the current fleet, because each switch is expected to hold exactly two cards.
void expect_topology_consistent(std::uint32_t cards) {
    const std::vector<Placement> where = placements(cards);
    std::map<std::tuple<int, int, int, int>, int> cards_per_switch;
    for (std::uint32_t a = 0; a < cards; ++a) {
        const NativePcieSwitchInfo &sw = where[a].sw;
        // An address with all bits set in all four parts does not count as a switch. Cards that
        // reported it would otherwise compare as sharing one.
        EXPECT_FALSE(sw.domain == 0xFFFF && sw.bus == 0xFF && sw.device == 0xFF && sw.function == 0xFF);
        ++cards_per_switch[{sw.domain, sw.bus, sw.device, sw.function}];
        for (std::uint32_t b = 0; b < cards; ++b) {
            const std::uint32_t ha = velmora_sim_handle(a);
            const std::uint32_t hb = velmora_sim_handle(b);
            std::uint32_t link = 0xFF;
            std::uint8_t p2p = 0xFF;
            ASSERT_EQ(velmora_smi_get_device_to_device_link_type(ha, hb, &link), 0u);
            ASSERT_EQ(velmora_smi_get_p2p_accessible(ha, hb, &p2p), 0u);
            const bool shared = same_switch(where[a], where[b]);
            // 70 is expected from a card to itself, 30 behind a shared switch and 20 otherwise. In
            // the default fleet, 0 to 1 gives 30 with p2p 1, 1 to 2 gives 20 with p2p 0, and 0 to
            // 0 gives 70 with p2p 1. The a == b case must be tested first, as shared is true there
            // too.
            const std::uint32_t expected_link = a == b ? 70u : shared ? 30u : 20u;
            EXPECT_EQ(link, expected_link) << a << "->" << b;
            EXPECT_EQ(p2p, shared ? 1u : 0u) << a << "->" << b;
            // Cards behind one switch must also agree on what lies above it: the same root complex
            // and the same NUMA node.
            if (shared) {
                EXPECT_EQ(where[a].numa, where[b].numa);
                EXPECT_EQ(where[a].root.domain, where[b].root.domain);
                EXPECT_EQ(where[a].root.bus, where[b].root.bus);
            }
        }
    }
    for (const auto &[sw, count] : cards_per_switch) {
        EXPECT_EQ(count, 2) << "switch on bus " << std::get<1>(sw);
    }
    EXPECT_EQ(cards_per_switch.size(), (cards + 1) / 2);
}

TEST_F(StandinTest, DefaultTopologyPairsCardsBehindSwitches) {
    init();
    expect_topology_consistent(4);
    const std::vector<Placement> where = placements(4);
    EXPECT_TRUE(same_switch(where[0], where[1]));
    EXPECT_TRUE(same_switch(where[2], where[3]));
    EXPECT_FALSE(same_switch(where[1], where[2]));

    std::uint32_t link = 0;
    const std::uint32_t h0 = velmora_sim_handle(0);
    // The unknown device is tried in each position, since the two-device functions have to check
    // both handles. The value 1 is an index and names no card.
    EXPECT_EQ(velmora_smi_get_device_to_device_link_type(h0, 1, &link), kNotFound);
    EXPECT_EQ(velmora_smi_get_device_to_device_link_type(1, h0, &link), kNotFound);
    std::uint8_t p2p = 0;
    EXPECT_EQ(velmora_smi_get_p2p_accessible(h0, velmora_sim_handle(4), &p2p), kNotFound);
}

TEST_F(StandinTest, FleetResizesFromZeroToSixtyFour) {
    init();
    // Resizing does not need another init. The calls below go on answering, now for the new fleet.
    ASSERT_EQ(velmora_sim_set_device_count(0), 0);
    EXPECT_TRUE(listed_handles().empty());
    EXPECT_EQ(velmora_sim_handle(0), 0xFFFFFFFFu);
    std::uint32_t found = 0;
    // With no cards left even the address from the default fleet is not found, and the call still
    // reports that rather than a lost initialisation.
    EXPECT_EQ(velmora_smi_get_device_handle_by_bdf(kDefaultCard0Bdf, &found), kNotFound);

    ASSERT_EQ(velmora_sim_set_device_count(64), 0);
    const std::vector<std::uint32_t> handles = listed_handles();
    ASSERT_EQ(handles.size(), 64u);
    std::set<std::string> bdfs;
    for (std::uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(handles[i], velmora_sim_handle(i));
        // Handles start at 64 or above, so no index of even the largest fleet can pass for one.
        EXPECT_GE(handles[i], 64u);
        const NativeDeviceInfo d = info(handles[i]);
        EXPECT_EQ(d.index, i);
        bdfs.insert(text(d.bdf));
        EXPECT_EQ(d.numa_node, i < 32 ? 0 : 1);
    }
    EXPECT_EQ(bdfs.size(), 64u);
    expect_topology_consistent(64);

    // Gives the refused resize something to disturb: 64 cards less one leaves 63, and the list
    // must still show 63 after the attempt to set 65.
    ASSERT_EQ(velmora_smi_disable_device(handles[5]), 0u);
    EXPECT_EQ(velmora_sim_set_device_count(65), -1);
    EXPECT_EQ(listed_handles().size(), 63u) << "a refused resize must change nothing";
    ASSERT_EQ(velmora_sim_set_device_count(3), 0);
    EXPECT_EQ(listed_handles().size(), 3u);
    EXPECT_TRUE(disabled_bdfs().empty());
    // Card 3 existed in the larger fleet, but a fleet of three ends at card 2. Its old handle must
    // now be refused with the output untouched.
    EXPECT_EQ(liveness(handles[3], kNotFound), 0xABu);
}

// ---- forced statuses ----

TEST_F(StandinTest, ForcedStatusSkipsTheOutputAndHandleRuleBeatsAnyRule) {
    init();
    const std::uint32_t h0 = velmora_sim_handle(0);
    const std::uint32_t h1 = velmora_sim_handle(1);
    ASSERT_EQ(velmora_sim_set_status(kInfo, h1, 6), 0);

    NativeDeviceInfo out;
    // memset covers padding bytes as well as members, which makes the memcmp below a valid test
    // that no byte was written.
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(velmora_smi_get_device_info(h1, &out), 6u);
    NativeDeviceInfo untouched;
    std::memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);
    EXPECT_EQ(velmora_smi_get_device_info(h0, &out), 0u);

    // Adds a wildcard rule beside the one for card 1. The more specific rule keeps winning
    // although it is the older one, so card 1 still answers 6 while other handles answer 7.
    ASSERT_EQ(velmora_sim_set_status(kInfo, kAny, 7), 0);
    EXPECT_EQ(velmora_smi_get_device_info(h0, &out), 7u);
    EXPECT_EQ(velmora_smi_get_device_info(h1, &out), 6u);
    EXPECT_EQ(velmora_smi_get_device_info(12345, &out), 7u) << "ANY covers unknown handles too";
    EXPECT_EQ(velmora_smi_get_device_info(h0, nullptr), 7u) << "forced status comes before pointer checks";

    // Status 0 removes a rule instead of forcing success. With its own rule gone, card 1 falls
    // under the wildcard rule and answers 7.
    ASSERT_EQ(velmora_sim_set_status(kInfo, h1, 0), 0);
    EXPECT_EQ(velmora_smi_get_device_info(h1, &out), 7u);
    ASSERT_EQ(velmora_sim_set_status(kInfo, kAny, 0), 0);
    EXPECT_EQ(velmora_smi_get_device_info(h1, &out), 0u);
    EXPECT_EQ(velmora_smi_get_device_info(h0, &out), 0u);
    EXPECT_EQ(liveness(h0), 1u) << "a rule on one function leaves the others alone";
}

// Controls work before init, and a forced status takes effect even then. Once the liveness rule is
// removed the uninitialised status shows again, which proves that the init forced to fail did not
// initialise behind its status.
TEST_F(StandinTest, ForcedStatusComesBeforeTheInitialisationCheck) {
    ASSERT_EQ(velmora_sim_set_status(kLiveness, kAny, 5), 0);
    EXPECT_EQ(liveness(velmora_sim_handle(0), 5), 0xABu);
    ASSERT_EQ(velmora_sim_set_status("velmora_smi_init", kAny, 10), 0);
    EXPECT_EQ(velmora_smi_init(), 10u);
    ASSERT_EQ(velmora_sim_set_status(kLiveness, kAny, 0), 0);
    EXPECT_EQ(liveness(velmora_sim_handle(0), kUninit), 0xABu) << "a failed init must not initialise";
    ASSERT_EQ(velmora_sim_set_status("velmora_smi_init", kAny, 0), 0);
    init();
    EXPECT_EQ(liveness(velmora_sim_handle(0)), 1u);
}

TEST_F(StandinTest, ControlsRejectUnknownFunctionNames) {
    std::uint64_t times[4] = {};
    const std::uint8_t byte = 1;
    // A trailing underscore, a dropped prefix, an empty name and upper case: matching must be
    // exact and sensitive to case. Controls that change something answer -1, whereas the two that
    // return counts answer 0 and so look the same as for a function never called.
    for (const char *name : {"velmora_smi_get_device_liveness_", "get_device_liveness", "", "VELMORA_SMI_INIT"}) {
        EXPECT_EQ(velmora_sim_set_status(name, kAny, 4), -1) << name;
        EXPECT_EQ(velmora_sim_set_status_after(name, kAny, 4, 1), -1) << name;
        EXPECT_EQ(velmora_sim_set_delay(name, kAny, 10), -1) << name;
        EXPECT_EQ(velmora_sim_patch(name, kAny, 0, &byte, 1), -1) << name;
        EXPECT_EQ(velmora_sim_call_count(name, kAny), 0u) << name;
        EXPECT_EQ(velmora_sim_call_times(name, kAny, times, 4), 0u) << name;
    }
    EXPECT_EQ(velmora_sim_set_status(nullptr, kAny, 4), -1);
}

// The last argument is the number of matching calls let through before the status applies.
// Counting begins when the rule is set, and a rule for one handle counts only calls on that
// handle.
TEST_F(StandinTest, StatusAfterLetsTheGivenNumberOfCallsThrough) {
    init();
    const std::uint32_t h0 = velmora_sim_handle(0);
    const std::uint32_t h1 = velmora_sim_handle(1);
    auto counter_status = [](std::uint32_t h) { return with_output(velmora_smi_get_device_performance_counter, h); };
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(counter_status(h0), 0u);  // calls before the rule do not count
    }
    ASSERT_EQ(velmora_sim_set_status_after(kCounters, h0, 11, 2), 0);
    EXPECT_EQ(counter_status(h0), 0u);
    EXPECT_EQ(counter_status(h1), 0u) << "other handles do not use up the allowance";
    EXPECT_EQ(counter_status(h0), 0u);
    EXPECT_EQ(counter_status(h0), 11u);
    EXPECT_EQ(counter_status(h0), 11u);
    EXPECT_EQ(counter_status(h1), 0u);

    // Any-handle allowance is shared by all handles.
    ASSERT_EQ(velmora_sim_set_status_after(kPower, kAny, 13, 3), 0);
    // Calls rotate over cards 0, 1, 2, 3, 0, 1. The wildcard rule lets three through in total, so
    // card 3 already fails on its first call; with an allowance per card, all six would have
    // succeeded.
    const std::vector<std::uint32_t> expected = {0, 0, 0, 13, 13, 13};
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(with_output(velmora_smi_get_device_power_consumption, velmora_sim_handle(i % 4)), expected[i])
            << "call " << i;
    }
    // Setting the rule again restarts its count.
    ASSERT_EQ(velmora_sim_set_status_after(kPower, kAny, 13, 1), 0);
    EXPECT_EQ(with_output(velmora_smi_get_device_power_consumption, h1), 0u);
    EXPECT_EQ(with_output(velmora_smi_get_device_power_consumption, h1), 13u);
    // As with the plain status control, status 0 removes the rule.
    ASSERT_EQ(velmora_sim_set_status_after(kPower, kAny, 0, 0), 0);
    EXPECT_EQ(with_output(velmora_smi_get_device_power_consumption, h1), 0u);
}

// ---- patches ----

TEST_F(StandinTest, PatchOverwritesOnlyItsBytesOfTheTargetedCard) {
    init();
    const std::uint32_t h0 = velmora_sim_handle(0);
    const std::uint32_t h1 = velmora_sim_handle(1);
    const NativeDeviceInfo plain = info(h0);
    const char name[] = "Patched NPU";
    // sizeof includes the terminating NUL, so 12 bytes are written for the 11 characters. Without
    // it the tail of a longer card name would remain behind the new text.
    ASSERT_EQ(velmora_sim_patch(kInfo, h0, offsetof(NativeDeviceInfo, name), name, sizeof name), 0);
    const std::uint32_t arch = 9;
    // A second patch to the same function and handle adds to the first and does not replace it, as
    // both fields are checked below.
    ASSERT_EQ(velmora_sim_patch(kInfo, h0, offsetof(NativeDeviceInfo, arch), &arch, sizeof arch), 0);

    const NativeDeviceInfo patched = info(h0);
    EXPECT_EQ(text(patched.name), "Patched NPU");
    EXPECT_EQ(patched.arch, 9u);
    EXPECT_EQ(text(patched.serial), text(plain.serial));
    EXPECT_EQ(text(patched.bdf), text(plain.bdf));
    EXPECT_EQ(patched.numa_node, plain.numa_node);
    EXPECT_EQ(info(h1).arch, 4u);
    EXPECT_NE(text(info(h1).name), "Patched NPU");
}

// Card 2 gets eight bytes, then a wildcard patch on the last four, then its own patch on those
// four again. It ends with 0x11111111 from the first patch and 0x44444444 from the third. Card 0
// sees only the wildcard patch, so its frequency is 0x33333333 and its core number stays 0. The
// offsets rely on core and frequency being adjacent four-byte fields.
TEST_F(StandinTest, LaterPatchesWinWhereTheyOverlap) {
    init();
    const std::uint32_t h2 = velmora_sim_handle(2);
    const std::uint32_t first[2] = {0x11111111, 0x22222222};
    const std::uint32_t second = 0x33333333;
    const std::uint32_t third = 0x44444444;
    const std::size_t base = offsetof(NativeCoreFrequency, pe);
    ASSERT_EQ(velmora_sim_patch("velmora_smi_get_core_frequency", h2, base, first, sizeof first), 0);
    ASSERT_EQ(velmora_sim_patch("velmora_smi_get_core_frequency", kAny, base + 4, &second, sizeof second), 0);
    ASSERT_EQ(velmora_sim_patch("velmora_smi_get_core_frequency", h2, base + 4, &third, sizeof third), 0);

    NativeCoreFrequency out{};
    ASSERT_EQ(velmora_smi_get_core_frequency(h2, &out), 0u);
    EXPECT_EQ(out.pe[0].core, 0x11111111u);
    EXPECT_EQ(out.pe[0].frequency, 0x44444444u);
    ASSERT_EQ(velmora_smi_get_core_frequency(velmora_sim_handle(0), &out), 0u);
    EXPECT_EQ(out.pe[0].core, 0u);
    EXPECT_EQ(out.pe[0].frequency, 0x33333333u);
}

// Patches change the output of a successful call only. A call that fails by itself or through a
// forced status leaves the caller's 0xAB, even with a patch waiting for it.
TEST_F(StandinTest, PatchIsSkippedWhenTheCallFails) {
    init();
    const std::uint8_t zero = 0;
    ASSERT_EQ(velmora_sim_patch(kLiveness, kAny, 0, &zero, 1), 0);
    EXPECT_EQ(liveness(velmora_sim_handle(0)), 0u) << "patch applies on success";
    EXPECT_EQ(liveness(12345, kNotFound), 0xABu);
    ASSERT_EQ(velmora_sim_set_status(kLiveness, velmora_sim_handle(1), 6), 0);
    EXPECT_EQ(liveness(velmora_sim_handle(1), 6), 0xABu);

    // The setter refuses profile 2, yet a patch can make the getter report it. Patched bytes are
    // not checked for meaning, which lets tests feed callers values they do not expect.
    const std::uint32_t odd = 2;
    ASSERT_EQ(velmora_sim_patch("velmora_smi_get_governor_profile", kAny, 0, &odd, sizeof odd), 0);
    std::uint32_t governor = 0;
    ASSERT_EQ(velmora_smi_get_governor_profile(velmora_sim_handle(3), &governor), 0u);
    EXPECT_EQ(governor, 2u);
}

TEST_F(StandinTest, PatchRangeMustFitTheOutput) {
    struct Case {
        const char *function;
        std::uint32_t offset;
        std::uint32_t length;
        int expected;
    };
    // A patch is accepted when offset plus length stays within the function's output. For the
    // 608-byte device info, 607 + 1 fits and 608 + 1 does not. A zero length at the very end fits.
    // Offset 0xFFFFFFFF with length 2 must be refused even though the sum wraps to 1 in 32 bits.
    // Functions without an output refuse any range, including an empty one.
    const Case cases[] = {
        {kLiveness, 0, 1, 0},
        {kLiveness, 0, 2, -1},
        {kLiveness, 1, 1, -1},
        {"velmora_smi_get_p2p_accessible", 0, 1, 0},
        {"velmora_smi_get_p2p_accessible", 0, 4, -1},
        {kPower, 0, 8, 0},
        {kPower, 4, 8, -1},
        {"velmora_smi_get_throttle_reason", 0, 4, 0},
        {"velmora_smi_get_throttle_reason", 0, 8, -1},
        {"velmora_smi_get_device_handle_by_bdf", 0, 4, 0},
        {"velmora_smi_get_device_handle_by_bdf", 2, 4, -1},
        {kInfo, 607, 1, 0},
        {kInfo, 608, 1, -1},
        {kInfo, 0, 608, 0},
        {"velmora_smi_get_memory_utilization", 71711, 1, 0},
        {"velmora_smi_get_memory_utilization", 71712, 0, 0},
        {"velmora_smi_get_memory_utilization", 71712, 1, -1},
        {kCounters, 2048, 8, 0},
        {kCounters, 2049, 8, -1},
        {"velmora_smi_get_disabled_devices", 6147, 1, 0},
        {"velmora_smi_get_disabled_devices", 0xFFFFFFFFu, 2, -1},
        {"velmora_smi_init", 0, 1, -1},
        {"velmora_smi_enable_device", 0, 0, -1},
        {"velmora_smi_disable_device", 0, 1, -1},
        {"velmora_smi_set_governor_profile", 0, 4, -1},
    };
    // Must be at least as long as the largest length in the table, which is 608, because accepted
    // patches are read from it.
    const std::vector<unsigned char> bytes(1024, 0);
    for (const Case &c : cases) {
        EXPECT_EQ(velmora_sim_patch(c.function, kAny, c.offset, bytes.data(), c.length), c.expected)
            << c.function << " offset " << c.offset << " length " << c.length;
    }
}

// ---- delays and the call record ----

TEST_F(StandinTest, DelayHappensAfterTheCallIsTimedAndOnlyForItsHandle) {
    init();
    const std::uint32_t h0 = velmora_sim_handle(0);
    const std::uint32_t h1 = velmora_sim_handle(1);
    constexpr std::uint64_t kDelayNs = 50'000'000;
    // The control takes microseconds, so 50,000,000 ns becomes 50,000.
    ASSERT_EQ(velmora_sim_set_delay(kLiveness, h0, kDelayNs / 1000), 0);

    std::vector<std::uint64_t> entered;
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        // Taken just before the call, which gives a lower bound for the recorded entry time.
        entered.push_back(steady_ns());
        EXPECT_EQ(liveness(h0), 1u);
    }
    EXPECT_GE(Clock::now() - start, std::chrono::nanoseconds(3 * kDelayNs));

    std::uint64_t times[3] = {};
    ASSERT_EQ(velmora_sim_call_times(kLiveness, h0, times, 3), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(times[i], entered[i]);
        // Half the delay, 25 ms, separates the two possibilities: a time taken on entry falls
        // shortly after entered, while one taken after the delay would be at least 50 ms later.
        EXPECT_LT(times[i], entered[i] + kDelayNs / 2) << "time must be taken on entry, before the delay";
        if (i > 0) {
            // Calls run one after another, so the delay of each must show up as the gap to the
            // next entry.
            EXPECT_GE(times[i] - times[i - 1], kDelayNs);
        }
    }

    const auto other = Clock::now();
    EXPECT_EQ(liveness(h1), 1u);
    EXPECT_LT(Clock::now() - other, std::chrono::nanoseconds(kDelayNs));

    // A forced status is returned only after the delay.
    ASSERT_EQ(velmora_sim_set_status(kLiveness, h0, 6), 0);
    const auto forced = Clock::now();
    EXPECT_EQ(liveness(h0, 6), 0xABu);
    EXPECT_GE(Clock::now() - forced, std::chrono::nanoseconds(kDelayNs));

    // Removing the delay leaves the forced status of the same handle in place.
    ASSERT_EQ(velmora_sim_set_delay(kLiveness, h0, 0), 0);
    const auto undelayed = Clock::now();
    EXPECT_EQ(liveness(h0, 6), 0xABu);
    EXPECT_LT(Clock::now() - undelayed, std::chrono::nanoseconds(kDelayNs));
    ASSERT_EQ(velmora_sim_set_status(kLiveness, h0, 0), 0);
    EXPECT_EQ(liveness(h0), 1u);
}

// The delay for one handle replaces the wildcard delay and is not added to it: card 0 waits 1
// microsecond while card 1 waits 60 ms. Status and delay of a handle are independent, so clearing
// the status must not clear the delay and let the 60 ms apply again.
TEST_F(StandinTest, HandleDelayOverridesAnyDelayAndOutlivesItsStatus) {
    init();
    const std::uint32_t h0 = velmora_sim_handle(0);
    const std::uint32_t h1 = velmora_sim_handle(1);
    constexpr auto kDelay = std::chrono::milliseconds(60);
    ASSERT_EQ(velmora_sim_set_delay(kLiveness, kAny, 60000), 0);
    ASSERT_EQ(velmora_sim_set_delay(kLiveness, h0, 1), 0);
    // The status is passed on because liveness() checks it, so a call that fails early in the
    // wrong way is not mistaken for a quick one.
    auto elapsed = [](std::uint32_t h, std::uint32_t status) {
        const auto start = Clock::now();
        liveness(h, status);
        return Clock::now() - start;
    };
    EXPECT_LT(elapsed(h0, 0), kDelay);
    EXPECT_GE(elapsed(h1, 0), kDelay);
    ASSERT_EQ(velmora_sim_set_status(kLiveness, h0, 6), 0);
    EXPECT_LT(elapsed(h0, 6), kDelay);
    ASSERT_EQ(velmora_sim_set_status(kLiveness, h0, 0), 0);
    EXPECT_LT(elapsed(h0, 0), kDelay) << "removing the status must keep the handle's own delay";
}

// Counts calls that are uninitialised, successful, refused and forced. A per-device row gets five:
// card 2 before init, then card 2, the unknown handle, card 3, and card 2 again under a forced
// status. That makes 3 for card 2 and 1 each for the others.
TEST_F(StandinTest, EveryCallIsCountedWhateverItsOutcome) {
    const std::uint32_t h2 = velmora_sim_handle(2);
    const std::uint32_t h3 = velmora_sim_handle(3);
    const std::uint32_t unknown = 7;
    const std::string init_name = "velmora_smi_init";
    const std::string disable_name = "velmora_smi_disable_device";
    for (const NativeEntry &entry : native_entries()) {
        // Init is skipped here to keep the library uninitialised. The explicit init() below makes
        // up for it, so the init row also reaches five calls.
        if (entry.name != init_name) {
            entry.call(h2);  // uninitialised
        }
    }
    init();
    // Counts as one extra call of the disable function on card 3, which explicit_disable accounts
    // for in the expected numbers.
    ASSERT_EQ(velmora_smi_disable_device(h3), 0u);
    // Outcomes vary (some rows disable or enable cards); only the counts matter here.
    for (const NativeEntry &entry : native_entries()) {
        entry.call(h2);
        entry.call(unknown);
        entry.call(h3);
        ASSERT_EQ(velmora_sim_set_status(entry.name, kAny, 6), 0);
        entry.call(h2);
        ASSERT_EQ(velmora_sim_set_status(entry.name, kAny, 0), 0);
    }
    for (const NativeEntry &entry : native_entries()) {
        if (entry.per_device) {
            const std::uint64_t explicit_disable = entry.name == disable_name ? 1 : 0;
            // The two-device rows pass card 2 as both devices and still count once per call, not
            // once per device.
            EXPECT_EQ(velmora_sim_call_count(entry.name, h2), 3u) << entry.name;
            EXPECT_EQ(velmora_sim_call_count(entry.name, unknown), 1u) << entry.name;
            EXPECT_EQ(velmora_sim_call_count(entry.name, h3), 1u + explicit_disable) << entry.name;
            EXPECT_EQ(velmora_sim_call_count(entry.name, kAny), 5u + explicit_disable) << entry.name;
        } else {
            // Handle-less functions are all keyed by VELMORA_SIM_ANY.
            EXPECT_EQ(velmora_sim_call_count(entry.name, kAny), 5u) << entry.name;
            EXPECT_EQ(velmora_sim_call_count(entry.name, h2), 0u) << entry.name;
        }
    }
}

TEST_F(StandinTest, CallTimesAreOldestFirstAndRespectCapacity) {
    init();
    // Card 2 is called first and fourth, so its own list must consist of entries 0 and 3 of the
    // list for all handles.
    std::vector<std::uint32_t> order = {2, 0, 3, 2, 1};
    for (const std::uint32_t card : order) {
        liveness(velmora_sim_handle(card));
        // Spaces the calls out so that neighbouring times differ and the comparisons by position
        // identify the right call.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::uint64_t all[8];
    std::fill(std::begin(all), std::end(all), 0xFEEDu);
    ASSERT_EQ(velmora_sim_call_times(kLiveness, kAny, all, 8), 5u);
    EXPECT_TRUE(std::is_sorted(all, all + 5));
    EXPECT_EQ(all[5], 0xFEEDu);

    std::uint64_t card2[2] = {};
    ASSERT_EQ(velmora_sim_call_times(kLiveness, velmora_sim_handle(2), card2, 2), 2u);
    EXPECT_EQ(card2[0], all[0]);
    EXPECT_EQ(card2[1], all[3]);

    // The third slot lies beyond the capacity of 2 passed below and must keep its marker. The
    // return value is still 5: it tells how many calls there were and not how many times were
    // written.
    std::uint64_t two[3] = {0xFEED, 0xFEED, 0xFEED};
    ASSERT_EQ(velmora_sim_call_times(kLiveness, kAny, two, 2), 5u);
    EXPECT_EQ(two[0], all[0]);
    EXPECT_EQ(two[1], all[1]);
    EXPECT_EQ(two[2], 0xFEEDu);
    // With capacity 0 no buffer is needed, so this form just asks for the number of calls.
    EXPECT_EQ(velmora_sim_call_times(kLiveness, kAny, nullptr, 0), 5u);
}

TEST_F(StandinTest, CallTimesStopAtTheCapButCountsGoOn) {
    init();
    const std::uint32_t h = velmora_sim_handle(1);
    // Goes 100 calls past the number of times the record can hold. The count and the return value
    // must go on, but no time is written for those last calls, so the zeroed buffer shows 0 from
    // index VELMORA_SIM_CALL_TIMES_CAP onwards.
    const std::uint32_t calls = VELMORA_SIM_CALL_TIMES_CAP + 100;
    const std::uint64_t start = steady_ns();
    for (std::uint32_t i = 0; i < calls; ++i) {
        liveness(h);
    }
    EXPECT_EQ(velmora_sim_call_count(kLiveness, h), calls);
    std::vector<std::uint64_t> times(calls, 0);
    ASSERT_EQ(velmora_sim_call_times(kLiveness, h, times.data(), calls), calls);
    // Every call up to the cap has its own time, whichever part of the record holds it.
    EXPECT_GE(times[0], start);
    EXPECT_LE(times[VELMORA_SIM_CALL_TIMES_CAP - 1], steady_ns());
    EXPECT_EQ(times[VELMORA_SIM_CALL_TIMES_CAP], 0u);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.begin() + VELMORA_SIM_CALL_TIMES_CAP));
}

// Makes fewer calls after the reset than before it. If old times survived, they would appear at
// the front, before start, or in slot 150 and beyond, which must keep its 0.
TEST_F(StandinTest, CallTimesAfterAResetAreThoseOfTheNewCallsOnly) {
    init();
    const std::uint32_t h = velmora_sim_handle(2);
    for (int i = 0; i < 300; ++i) {
        liveness(h);
    }
    velmora_sim_reset();
    init();
    const std::uint64_t start = steady_ns();
    for (int i = 0; i < 150; ++i) {
        liveness(h);
    }
    std::vector<std::uint64_t> times(300, 0);
    ASSERT_EQ(velmora_sim_call_times(kLiveness, h, times.data(), 300), 150u);
    EXPECT_GE(times[0], start);
    EXPECT_NE(times[149], 0u);
    EXPECT_EQ(times[150], 0u);
}

TEST_F(StandinTest, ResetClearsEveryControlAndTheFleet) {
    init();
    const std::uint32_t h1 = velmora_sim_handle(1);
    const std::uint8_t zero = 0;
    ASSERT_EQ(velmora_sim_set_status(kInfo, kAny, 6), 0);
    ASSERT_EQ(velmora_sim_set_delay(kLiveness, kAny, 50000), 0);
    ASSERT_EQ(velmora_sim_patch(kLiveness, kAny, 0, &zero, 1), 0);
    ASSERT_EQ(velmora_smi_disable_device(h1), 0u);
    ASSERT_EQ(velmora_sim_set_device_count(9), 0);
    // Succeeds although card 1 was disabled just before the resize. A disabled card would be
    // refused, so an accepted resize enables the cards again.
    ASSERT_EQ(velmora_smi_disable_device(h1), 0u);

    velmora_sim_reset();
    EXPECT_EQ(velmora_sim_call_count(kLiveness, kAny), 0u);
    EXPECT_EQ(velmora_sim_call_count("velmora_smi_disable_device", h1), 0u);
    init();
    EXPECT_EQ(listed_handles().size(), 4u);
    EXPECT_TRUE(disabled_bdfs().empty());
    EXPECT_EQ(info(h1).index, 1u);
    // One call checks two controls: the patch would turn the answer into 0 and the delay would
    // take at least 50 ms.
    const auto start = Clock::now();
    EXPECT_EQ(liveness(h1), 1u);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(50));
}

// ---- concurrency ----

TEST_F(StandinTest, ConcurrentCallsWhileControlsChange) {
    init();
    constexpr int kWorkers = 4;
    constexpr int kIterations = 1500;
    std::atomic<bool> go{false};
    std::atomic<int> bad_status{0};
    std::atomic<int> counter_regressions{0};
    std::atomic<std::uint64_t> liveness_calls{0};

    auto worker = [&](int id) {
        // Holds the threads until all of them exist, so that they really overlap instead of the
        // first finishing early.
        while (!go.load()) {
            std::this_thread::yield();
        }
        // Kept per worker, as two threads may compare their readings in another order than they
        // were taken. Within one thread, later readings of a core must not be lower.
        std::uint64_t last_cycles[4][8] = {};
        std::uint64_t made = 0;
        for (int i = 0; i < kIterations; ++i) {
            const std::uint32_t card = static_cast<std::uint32_t>((i + id) % 4);
            const std::uint32_t h = velmora_sim_handle(card);
            std::uint8_t live = 0;
            const std::uint32_t s1 = velmora_smi_get_device_liveness(h, &live);
            ++made;
            // Card 3 may be disabled at any time, which gives 4, and the controller forces 6 on
            // some cards. Only liveness has a forced status, so the other calls allow just 0 and
            // 4.
            if (s1 != 0 && s1 != 4 && s1 != 6) {
                ++bad_status;
            }
            NativeDevicePerformanceCounter pc{};
            const std::uint32_t s2 = velmora_smi_get_device_performance_counter(h, &pc);
            if (s2 == 0) {
                for (std::uint32_t c = 0; c < pc.pe_count && c < 8; ++c) {
                    const NativePePerformanceCounter &e = pc.pe_performance_counters[c];
                    if (e.cycle_count < last_cycles[card][c] || e.task_execution_cycle > e.cycle_count) {
                        ++counter_regressions;
                    }
                    last_cycles[card][c] = e.cycle_count;
                }
            } else if (s2 != 4) {
                ++bad_status;
            }
            std::uint32_t link = 0;
            const std::uint32_t s3 =
                velmora_smi_get_device_to_device_link_type(h, velmora_sim_handle((card + 1) % 4), &link);
            if (s3 != 0 && s3 != 4) {
                ++bad_status;
            }
            NativeDeviceInfo d{};
            const std::uint32_t s4 = velmora_smi_get_device_info(h, &d);
            if (s4 != 0 && s4 != 4) {
                ++bad_status;
            }
            if (i % 64 == 0) {
                NativeDeviceHandles handles{};
                // Card 3 is the only one ever disabled, so at least three handles must be listed
                // at any moment.
                if (velmora_smi_get_device_handles(&handles) != 0 || handles.count < 3) {
                    ++bad_status;
                }
            }
        }
        liveness_calls += made;
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < kWorkers; ++id) {
        threads.emplace_back(worker, id);
    }
    std::thread controller([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        const std::uint8_t one = 1;
        for (int i = 0; i < 200; ++i) {
            const std::uint32_t h = velmora_sim_handle(static_cast<std::uint32_t>(i % 4));
            // The parity of i is also the parity of the card number, so cards 1 and 3 are forced
            // to 6 while cards 0 and 2 only ever have their rule removed.
            velmora_sim_set_status(kLiveness, h, (i % 2) ? 6 : 0);
            velmora_sim_set_delay(kInfo, kAny, (i % 3) ? 0 : 1);
            velmora_sim_patch(kLiveness, h, 0, &one, 1);
            // Switches the clock of card 1 back and forth, which puts the workers' check for
            // falling counters under load.
            velmora_smi_set_governor_profile(velmora_sim_handle(1), static_cast<std::uint32_t>(i % 2));
            if (i % 2 == 0) {
                velmora_smi_disable_device(velmora_sim_handle(3));
            } else {
                velmora_smi_enable_device(velmora_sim_handle(3));
            }
            // The results are not used. These calls are here so that the record is read while
            // other threads write to it.
            velmora_sim_call_count(kCounters, kAny);
            std::uint64_t times[16];
            velmora_sim_call_times(kLiveness, kAny, times, 16);
            std::this_thread::yield();
        }
        velmora_smi_enable_device(velmora_sim_handle(3));
    });
    go.store(true);
    for (std::thread &t : threads) {
        t.join();
    }
    controller.join();

    EXPECT_EQ(bad_status.load(), 0);
    EXPECT_EQ(counter_regressions.load(), 0);
    // Refused and forced calls count too, so the total must match what the workers made, whatever
    // the statuses were.
    EXPECT_EQ(velmora_sim_call_count(kLiveness, kAny), liveness_calls.load());
    EXPECT_EQ(velmora_sim_call_count(kCounters, kAny), static_cast<std::uint64_t>(kWorkers * kIterations));
    // 4 workers with 1500 rounds give 6000 calls. For no time to be 0, VELMORA_SIM_CALL_TIMES_CAP
    // has to be at least that large; raise the loop numbers only with that in mind.
    std::vector<std::uint64_t> times(kWorkers * kIterations);
    EXPECT_EQ(velmora_sim_call_times(kCounters, kAny, times.data(), static_cast<std::uint32_t>(times.size())),
              static_cast<std::uint32_t>(kWorkers * kIterations));
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
    EXPECT_EQ(std::count(times.begin(), times.end(), 0u), 0);
}

}  // namespace

// ---- device nodes ----

namespace {

// A temporary directory that another user may search but not list, with a
// node file only its owner may open; removed with its contents.
class NodeFolder {
public:
    NodeFolder() {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/velmora_nodes_XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path_ = name;
        // mkdtemp creates the directory for its owner alone. The permission test opens the node
        // from a child running as another user, who has to get through this directory for the
        // refusal to come from the node itself.
        EXPECT_EQ(chmod(name, 0711), 0);
        const int fd = ::open(node().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(mkdir(folder().c_str(), 0700), 0);
    }
    // The destructor removes the directory, so a copy would delete it while the other object still
    // uses it.
    NodeFolder(const NodeFolder &) = delete;
    NodeFolder &operator=(const NodeFolder &) = delete;
    ~NodeFolder() {
        // The contents go first, because rmdir only removes an empty directory.
        unlink(node().c_str());
        rmdir(folder().c_str());
        rmdir(path_.c_str());
    }

    std::string node() const { return path_ + "/velmora-card"; }
    std::string missing() const { return path_ + "/absent"; }
    // Uses a regular file as if it were a directory, so the open fails for another reason than a
    // plain absent name.
    std::string under_a_file() const { return node() + "/absent"; }
    std::string folder() const { return path_ + "/folder"; }

private:
    std::string path_;
};

// Whether this process holds a descriptor open on `path`.
bool holds_open(const std::string &path) {
    for (int fd = 0; fd < 1024; ++fd) {
        char link[4096];
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(proc.c_str(), link, sizeof link);
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == path) {
            return true;
        }
    }
    return false;
}

// The status of every native function called on `handle`, after init.
std::map<std::string, std::uint32_t> per_card_statuses(std::uint32_t handle) {
    std::map<std::string, std::uint32_t> statuses;
    for (const NativeEntry &entry : native_entries()) {
        if (entry.per_device) {
            statuses[entry.name] = entry.call(handle);
            velmora_smi_enable_device(handle);  // undoes the disable row
        }
    }
    return statuses;
}

// The expected counterpart of per_card_statuses, with the same keys taken from the same table. A
// row added there is covered by both without further edits.
std::map<std::string, std::uint32_t> all_answer(std::uint32_t status) {
    std::map<std::string, std::uint32_t> statuses;
    for (const NativeEntry &entry : native_entries()) {
        if (entry.per_device) {
            statuses[entry.name] = status;
        }
    }
    return statuses;
}

}  // namespace

TEST_F(StandinTest, DeviceNodeIsTheCardsOnlyFileAndIsHeldOpenFromInitToReset) {
    const NodeFolder nodes;
    const std::uint32_t h1 = velmora_sim_handle(1);
    ASSERT_EQ(velmora_sim_set_device_node(h1, nodes.node().c_str()), 0);
    EXPECT_FALSE(holds_open(nodes.node())) << "opened at init, not before";
    init();
    // Descriptors are checked from outside through /proc, so this does not depend on what the
    // library says about itself.
    EXPECT_TRUE(holds_open(nodes.node()));

    auto files = std::make_unique<NativeDeviceFiles>();
    ASSERT_EQ(velmora_smi_get_device_files(h1, files.get()), 0u);
    ASSERT_EQ(files->count, 1u);
    EXPECT_EQ(text(files->files[0].path), nodes.node());
    EXPECT_EQ(files->files[0].start_core, 0u);
    EXPECT_EQ(files->files[0].end_core, 7u);
    // The other cards keep their default files and answer every call.
    ASSERT_EQ(velmora_smi_get_device_files(velmora_sim_handle(2), files.get()), 0u);
    EXPECT_GT(files->count, 1u);
    EXPECT_EQ(text(files->files[0].path), "/dev/velmora2");
    EXPECT_EQ(per_card_statuses(h1), all_answer(0));

    // A second init opens it again rather than once more beside the first.
    init();
    EXPECT_TRUE(holds_open(nodes.node()));
    velmora_sim_reset();
    // Also catches a descriptor leaked by the second init, since one closed copy would leave the
    // other still pointing at the node.
    EXPECT_FALSE(holds_open(nodes.node()));
    init();
    ASSERT_EQ(velmora_smi_get_device_files(h1, files.get()), 0u);
    EXPECT_EQ(text(files->files[0].path), "/dev/velmora1") << "reset forgets the node";
}

// The path is a pointer to a NodeFolder member, because the cases are created before any test runs
// and so before a folder exists. Each test applies it to its own folder.
struct NodeCase {
    const char *name;
    std::string (NodeFolder::*path)() const;
    std::uint32_t status;
};

class DeviceNodeFailureTest : public StandinTest, public ::testing::WithParamInterface<NodeCase> {};

TEST_P(DeviceNodeFailureTest, EveryCallOnTheCardAnswersTheReasonUntilAnInitOpensIt) {
    const NodeFolder nodes;
    // Calls the chosen member function on this test's folder to get the real path.
    const std::string path = (nodes.*GetParam().path)();
    const std::uint32_t h2 = velmora_sim_handle(2);
    // Accepted although the path cannot be opened. The control does not try the node, so the
    // reason only appears in the card's answers after init.
    ASSERT_EQ(velmora_sim_set_device_node(h2, path.c_str()), 0);
    init();
    EXPECT_EQ(per_card_statuses(h2), all_answer(GetParam().status));
    // The card is still listed, and so are the others, which answer normally.
    EXPECT_EQ(listed_handles().size(), 4u);
    EXPECT_EQ(per_card_statuses(velmora_sim_handle(3)), all_answer(0));
    std::uint8_t out = 0;
    EXPECT_EQ(velmora_smi_get_p2p_accessible(velmora_sim_handle(3), h2, &out), GetParam().status)
        << "nor can the card be a peer";

    // Pointing the card at a node it can open takes effect at the next init.
    ASSERT_EQ(velmora_sim_set_device_node(h2, nodes.node().c_str()), 0);
    // The new path alone changes nothing: until the next init the card keeps answering with the
    // status of the failed open.
    EXPECT_EQ(liveness(h2, GetParam().status), 0xAB);
    init();
    EXPECT_EQ(per_card_statuses(h2), all_answer(0));
}

// A path that does not exist and one that runs through a regular file both answer kNotFound, while
// a directory answers 7. The names become part of the test names, where gtest allows only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Reasons, DeviceNodeFailureTest,
                         ::testing::Values(NodeCase{"Absent", &NodeFolder::missing, kNotFound},
                                           NodeCase{"UnderAFile", &NodeFolder::under_a_file, kNotFound},
                                           NodeCase{"ADirectory", &NodeFolder::folder, 7}),
                         [](const ::testing::TestParamInfo<NodeCase> &info) { return std::string(info.param.name); });

// The node may only be read by its owner, and is opened for writing too. Root
// opens any file, so the open is tried by a child that runs as an unprivileged
// user when the tests run as root.
TEST_F(StandinTest, ANodeThatMayNotBeOpenedAnswersPermissionDenied) {
    const NodeFolder nodes;
    // Read permission alone, even for the owner, so an unprivileged owner is refused as well when
    // the tests do not run as root.
    ASSERT_EQ(chmod(nodes.node().c_str(), 0400), 0);
    const std::uint32_t h0 = velmora_sim_handle(0);
    ASSERT_EQ(velmora_sim_set_device_node(h0, nodes.node().c_str()), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Groups and group id are dropped before the user id, because giving up root first would
        // take away the right to change the others. The child gives up if any step fails, since a
        // remaining privilege would let the open succeed.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                               setresuid(65534, 65534, 65534) != 0)) {
            // _exit ends the child without destructors or exit handlers. A normal return would
            // remove the folder the parent still needs and run the rest of the tests twice.
            _exit(2);
        }
        // Init runs after the privileges are dropped, because that is when the node is opened. The
        // child makes no gtest checks; it sends the three statuses to the parent, which does.
        std::uint32_t answers[3] = {velmora_smi_init(), 0, 0};
        answers[1] = with_output(velmora_smi_get_device_info, h0);
        answers[2] = with_output(velmora_smi_get_device_info, velmora_sim_handle(1));
        _exit(write(pipe_fds[1], answers, sizeof answers) == sizeof answers ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    std::uint32_t answers[3] = {99, 99, 99};
    const ssize_t got = read(pipe_fds[0], answers, sizeof answers);
    ::close(pipe_fds[0]);
    int wait_status = 0;
    ASSERT_EQ(waitpid(child, &wait_status, 0), child);
    ASSERT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof answers));
    EXPECT_EQ(answers[0], 0u) << "init itself succeeds";
    EXPECT_EQ(answers[1], 8u) << "the card answers permission denied";
    EXPECT_EQ(answers[2], 0u) << "a card without a node is unaffected";
}

TEST_F(StandinTest, DeviceNodeControlRefusesWhatCannotBeANode) {
    // 255 characters with the slash, the longest path accepted; one more is refused. No such file
    // exists, which again shows that the control only checks the form.
    const std::string longest = "/" + std::string(254, 'n');
    EXPECT_EQ(velmora_sim_set_device_node(velmora_sim_handle(0), longest.c_str()), 0);
    EXPECT_EQ(velmora_sim_set_device_node(velmora_sim_handle(0), (longest + "n").c_str()), -1);
    EXPECT_EQ(velmora_sim_set_device_node(velmora_sim_handle(0), "dev/velmora0"), -1) << "relative";
    EXPECT_EQ(velmora_sim_set_device_node(velmora_sim_handle(4), "/dev/null"), -1) << "not in the fleet of 4";
    EXPECT_EQ(velmora_sim_set_device_node(4, "/dev/null"), -1) << "an index, not a handle";
    EXPECT_EQ(velmora_sim_set_device_node(velmora_sim_handle(0), nullptr), 0);
    init();
    auto files = std::make_unique<NativeDeviceFiles>();
    ASSERT_EQ(velmora_smi_get_device_files(velmora_sim_handle(0), files.get()), 0u);
    EXPECT_EQ(text(files->files[0].path), "/dev/velmora0") << "NULL removed the node";
}

// ---- losing the initialisation ----

TEST_F(StandinTest, UninitAfterLetsTheCallsThroughThenEveryCallButInitAnswersUninitialised) {
    init();
    const std::uint32_t h1 = velmora_sim_handle(1);
    // The three calls let through are liveness, the handle list and the device info. The init
    // between them does not use up the allowance, so the loop that follows starts with the fourth
    // call.
    velmora_sim_uninit_after(3);
    EXPECT_EQ(liveness(h1), 1u);
    EXPECT_EQ(listed_handles().size(), 4u);
    ASSERT_EQ(velmora_smi_init(), 0u) << "init is not counted";
    EXPECT_EQ(info(h1).index, 1u);
    for (const NativeEntry &entry : native_entries()) {
        if (std::string(entry.name) != "velmora_smi_init") {
            EXPECT_EQ(entry.call(h1), kUninit) << entry.name;
        }
    }
    init();
    // Lost once: the calls after the next init go on.
    for (const NativeEntry &entry : native_entries()) {
        EXPECT_EQ(entry.call(h1), 0u) << entry.name;
        ASSERT_EQ(velmora_smi_enable_device(h1), 0u);  // undoes the disable row
    }
}

TEST_F(StandinTest, UninitAfterZeroTakesTheNextCallAndResetForgetsAPendingLoss) {
    init();
    velmora_sim_uninit_after(0);
    EXPECT_EQ(liveness(velmora_sim_handle(0), kUninit), 0xAB);
    velmora_sim_uninit_after(1);
    // With the earlier setting of 1, the second liveness call below would already fail. Two
    // succeed and the third is refused, so the later setting counts. Both were made while
    // uninitialised and still hold after init.
    velmora_sim_uninit_after(2);  // replaces the setting before
    init();
    EXPECT_EQ(liveness(velmora_sim_handle(0)), 1u);
    EXPECT_EQ(liveness(velmora_sim_handle(0)), 1u);
    EXPECT_EQ(liveness(velmora_sim_handle(0), kUninit), 0xAB);

    // Left pending on purpose. If the reset kept it, the second of the five calls below would
    // answer uninitialised.
    velmora_sim_uninit_after(1);
    velmora_sim_reset();
    init();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(liveness(velmora_sim_handle(0)), 1u) << i;
    }
}

// ---- the fleet shared by processes ----

namespace {

// Asks twice: the first call, with no buffer, gives the length without the terminator, and the
// second fills the string. The capacity is one more than the size because the library also writes
// the NUL, which lands on the string's own terminator.
std::string fleet_path() {
    std::string path(velmora_sim_fleet_file(nullptr, 0), '\0');
    velmora_sim_fleet_file(path.data(), static_cast<std::uint32_t>(path.size() + 1));
    return path;
}

// Fleets of a test's own beside the process's, removed after it; the process
// then goes back to its fleet.
class SharedFleetTest : public StandinTest {
protected:
    void SetUp() override {
        // Remembered before the test joins another fleet, since afterwards fleet_path() gives the
        // path of the joined one.
        own_ = fleet_path();
        StandinTest::SetUp();
    }
    void TearDown() override {
        for (const std::string &path : made_) {
            unlink(path.c_str());
        }
        // Takes the fleet name out of the path: what lies between "/fleet-" and the last dash. For
        // /x/fleet-abc-7 the prefix is at 2, the name starts at 9 and the last dash is at 12, so
        // 12 - 2 - 7 = 3 characters give abc. Dashes inside the name are kept, as only the last
        // one ends it.
        const std::string name = own_.substr(own_.rfind("/fleet-") + 7, own_.rfind('-') - own_.rfind("/fleet-") - 7);
        EXPECT_EQ(velmora_sim_join_fleet(name.c_str()), 0);
        // Runs after the process is back in its own fleet, so that this is the fleet that gets
        // reset for the next test.
        StandinTest::TearDown();
    }

    // The process id in the name keeps test programs running at the same time out of each other's
    // fleets. The file is noted for removal at once, and init follows so that the caller can query
    // straight away.
    void join(const std::string &suffix) {
        ASSERT_EQ(velmora_sim_join_fleet(("cpp-tests-" + std::to_string(getpid()) + "-" + suffix).c_str()), 0);
        made_.insert(fleet_path());
        init();
    }

    static std::uint64_t first_cycles(std::uint32_t card) {
        return counters(velmora_sim_handle(card)).pe_performance_counters[0].cycle_count;
    }

private:
    std::string own_;
    std::set<std::string> made_;
};

}  // namespace

// Leaves marks in fleet a, a disabled card and a changed profile, visits fleet b and returns. The
// marks must be absent in b and still present in a, so the state belongs to the shared fleet and
// not to the process. The cycle counter must have moved on in the meantime.
TEST_F(SharedFleetTest, AFleetJoinedAgainIsAsItWasLeftAndItsCountersGoOn) {
    join("a");
    ASSERT_EQ(velmora_smi_disable_device(velmora_sim_handle(2)), 0u);
    ASSERT_EQ(velmora_smi_set_governor_profile(velmora_sim_handle(1), 1), 0u);
    const std::uint64_t before = first_cycles(0);

    join("b");  // another name: another fleet, at its default
    EXPECT_EQ(listed_handles().size(), 4u);
    // Neither profile has the value 9, so an output that was not written cannot pass for the
    // default.
    std::uint32_t profile = 9;
    ASSERT_EQ(velmora_smi_get_governor_profile(velmora_sim_handle(1), &profile), 0u);
    EXPECT_EQ(profile, 0u);

    join("a");  // mapped afresh, as another process maps it
    EXPECT_EQ(listed_handles(),
              (std::vector<std::uint32_t>{velmora_sim_handle(0), velmora_sim_handle(1), velmora_sim_handle(3)}));
    ASSERT_EQ(velmora_smi_get_governor_profile(velmora_sim_handle(1), &profile), 0u);
    EXPECT_EQ(profile, 1u);
    EXPECT_GT(first_cycles(0), before);

    velmora_sim_reset();  // resets the shared fleet, for every process of it
    join("a");
    EXPECT_EQ(listed_handles().size(), 4u);
}

TEST_F(SharedFleetTest, JoiningRefusesANameThatIsNoFleetName) {
    // Refused are an empty name, a leading dot, a slash, a path to the parent and bytes outside
    // ASCII. Names end up in a file name, so a slash would point to another directory. A name of
    // 65 characters is too long.
    for (const char *name : {"", ".hidden", "a/b", "../x", "caf\xc3\xa9"}) {
        EXPECT_EQ(velmora_sim_join_fleet(name), -1) << name;
    }
    EXPECT_EQ(velmora_sim_join_fleet(nullptr), -1);
    EXPECT_EQ(velmora_sim_join_fleet(std::string(65, 'x').c_str()), -1);
}

// Writers killed at random points, some of them holding the fleet's lock: the
// next process takes the lock over and finds a fleet it can use.
TEST_F(SharedFleetTest, AProcessThatDiesHoldingTheFleetBlocksNoOther) {
    join("dying");
    std::uint64_t last = first_cycles(0);
    for (int round = 0; round < 20; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Never ends by itself. Each pass changes the governor, the fleet size between 2 and 4
            // and a disabled card, so that the kill often lands in the middle of a change.
            for (std::uint32_t i = 0;; ++i) {
                velmora_smi_set_governor_profile(velmora_sim_handle(0), i % 2);
                velmora_sim_set_device_count(2 + i % 3);
                velmora_sim_disable(velmora_sim_handle(1));
            }
        }
        // Waits 3 to 7 ms depending on the round, so the kills fall at different points of the
        // child's loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + round % 5));
        kill(child, SIGKILL);
        int status = 0;
        // Once the child has been waited for it is certainly gone, so whatever lock it held has no
        // living owner when the thread below asks for it.
        ASSERT_EQ(waitpid(child, &status, 0), child);

        // Shared by value with the detached thread. If the thread stays blocked and the test
        // returns, the flag still exists when it is written later.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The changes run on a thread of their own, so a lock that is never released shows as a
        // timeout in this round and does not hang the whole program. Joining the thread would
        // bring that hang back, hence the detach. The calls also restore four cards and profile 0
        // for the checks and the next round.
        std::thread([done] {
            velmora_sim_set_device_count(4);
            velmora_smi_set_governor_profile(velmora_sim_handle(0), 0);
            done->store(true);
        }).detach();
        ASSERT_TRUE(test_support::eventually([&] { return done->load(); })) << "round " << round << " blocked";
        EXPECT_EQ(listed_handles().size(), 4u);
        const std::uint64_t now = first_cycles(0);
        // The counter may not go back even if the writer died while changing the clock or the
        // fleet. last carries over between rounds, so a loss in any of them is noticed.
        EXPECT_GE(now, last) << "round " << round;
        last = now;
    }
}
