// Tests of the device access layer's C++ API against the stand-in: text
// decoding, the value types over native records, the library-level
// operations, the per-device queries and status conversion. Native records are
// shaped by patching bytes at their literal offsets.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "smi/device.hpp"
#include "smi/error.hpp"
#include "smi/lib.hpp"
#include "smi/performance.hpp"
#include "smi/text.hpp"
#include "standin/velmora_sim.h"

namespace smi {
// Readable values in assertion messages.
static void PrintTo(SmiError e, std::ostream *os) { *os << message(e); }
// GoogleTest finds these printers by argument-dependent lookup, so they have to stay in namespace
// smi beside the enums they print. Each turns the enum back into its 8-bit code and looks that up
// in the member table, so a failed comparison shows a member's text instead of a bare number.
static void PrintTo(Arch a, std::ostream *os) { *os << enum_member(kArchMembers, static_cast<std::uint8_t>(a)).repr; }
static void PrintTo(LinkType t, std::ostream *os) {
    *os << enum_member(kLinkTypeMembers, static_cast<std::uint8_t>(t)).repr;
}
static void PrintTo(GovernorProfile p, std::ostream *os) {
    *os << enum_member(kGovernorProfileMembers, static_cast<std::uint8_t>(p)).repr;
}
static void PrintTo(CoreStatus s, std::ostream *os) {
    *os << enum_member(kCoreStatusMembers, static_cast<std::uint8_t>(s)).repr;
}
}  // namespace smi

namespace {

using smi::Device;
using smi::SmiError;

// Serves both as the key for native functions that take no handle and, in call counts, as the sum
// over all handles. Patching a per-device function under it would reach every card.
constexpr std::uint32_t kAny = VELMORA_SIM_ANY;
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The first value that no longer fits a signed 64-bit integer. It marks the edge for timestamps,
// while plain unsigned counters must still carry it unchanged.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// Native function names.
constexpr const char *kInit = "velmora_smi_init";
constexpr const char *kDriverInfo = "velmora_smi_get_driver_info";
constexpr const char *kHandles = "velmora_smi_get_device_handles";
constexpr const char *kDisabled = "velmora_smi_get_disabled_devices";
constexpr const char *kByBdf = "velmora_smi_get_device_handle_by_bdf";
constexpr const char *kEnable = "velmora_smi_enable_device";
constexpr const char *kDisable = "velmora_smi_disable_device";
constexpr const char *kInfo = "velmora_smi_get_device_info";
constexpr const char *kFiles = "velmora_smi_get_device_files";
constexpr const char *kCoreStatus = "velmora_smi_get_device_core_status";
constexpr const char *kCoreFrequency = "velmora_smi_get_core_frequency";
constexpr const char *kGetGovernor = "velmora_smi_get_governor_profile";
constexpr const char *kLiveness = "velmora_smi_get_device_liveness";
constexpr const char *kP2p = "velmora_smi_get_p2p_accessible";
constexpr const char *kMemory = "velmora_smi_get_memory_utilization";
constexpr const char *kPcieDevice = "velmora_smi_get_pcie_device_info";
constexpr const char *kPcieLink = "velmora_smi_get_pcie_link_info";
constexpr const char *kSriov = "velmora_smi_get_sriov_info";
constexpr const char *kRootComplex = "velmora_smi_get_pcie_root_complex_info";
constexpr const char *kSwitch = "velmora_smi_get_pcie_switch_info";
constexpr const char *kLinkType = "velmora_smi_get_device_to_device_link_type";
constexpr const char *kCounters = "velmora_smi_get_device_performance_counter";

// Literal record offsets.
constexpr std::uint32_t kTextWidth = 96;
// Version record (driver info at 0, firmware version inside the device info).
constexpr std::uint32_t kVersionMajor = 0, kVersionMinor = 4, kVersionPatch = 8, kVersionMetadata = 12,
                        kVersionPrerelease = 108;
// Device info.
constexpr std::uint32_t kInfoArch = 4, kInfoNuma = 12, kInfoName = 16, kInfoSerial = 112, kInfoUuid = 208,
                        kInfoBdf = 304, kInfoFirmware = 404;
// Device files: count, then 264-byte entries of first core, last core, path[256].
constexpr std::uint32_t kPathWidth = 256;
// An entry is 4 + 4 + 256 = 264 bytes, after a 4-byte count. Entry 1 starts at 268 and entry 2 at
// 532; within an entry the last core is at +4 and the path at +8.
constexpr std::uint32_t file_at(std::uint32_t i) { return 4 + 264 * i; }
// Core statuses and core frequencies: count, then 8-byte entries of core and value.
constexpr std::uint32_t pair_entry_at(std::uint32_t i) { return 4 + 8 * i; }
// Memory utilization: four kinds, each a block count and 280-byte blocks of
// core_count, cores[64], total u64, in_use u64.
constexpr std::uint32_t kDram = 0, kDramShared = 17928, kSram = 35856, kInstruction = 53784;
// The block count takes 4 bytes and 4 more align the blocks to 8. One kind therefore spans 8 + 64
// * 280 = 17928 bytes, which is the distance between the kind offsets above. Block 1 of kSram
// starts at 35856 + 8 + 280 = 36144.
constexpr std::uint32_t block_at(std::uint32_t kind, std::uint32_t i) { return kind + 8 + 280 * i; }
// Offsets inside one block. The core count and 64 core numbers end at 4 + 256 = 260, and the
// 64-bit total is aligned up to 264.
constexpr std::uint32_t kBlockCores = 4, kBlockTotal = 264, kBlockInUse = 272;
// Performance counter: pe count, then 32-byte entries from offset 8.
constexpr std::uint32_t counter_at(std::uint32_t i) { return 8 + 32 * i; }
// Offsets inside one 32-byte entry, whose first 8 bytes are the timestamp. The core number takes 4
// bytes at 8, and the next 64-bit field is aligned to 16.
constexpr std::uint32_t kCounterCore = 8, kCounterCycle = 16, kCounterTask = 24;
// Disabled devices: count, then 96-byte address slots. Device handles: count, then u32 handles.
constexpr std::uint32_t disabled_at(std::uint32_t i) { return 4 + 96 * i; }
// Handles are 4 bytes wide and follow the 4-byte count directly, so handle 0 is at 4 and handle 1
// at 8.
constexpr std::uint32_t handle_at(std::uint32_t i) { return 4 + 4 * i; }

// Lets GoogleTest print a table row by its name in failure messages rather than as a byte dump.
// The constraint keeps the template from matching types without a `name` member, for which it
// would otherwise compete with the usual stream operators.
template <class Case>
requires requires(const Case &c) { c.name; }
std::ostream &operator<<(std::ostream &os, const Case &c) { return os << c.name; }

// Gives each parameterised test its name suffix. GoogleTest accepts only letters, digits and
// underscores here and wants the names within one table to be distinct, so new rows must follow
// both rules.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info) {
    return info.param.name;
}

void patch_bytes(const char *fn, std::uint32_t handle, std::uint32_t offset, std::string_view bytes) {
    ASSERT_EQ(velmora_sim_patch(fn, handle, offset, bytes.data(), static_cast<std::uint32_t>(bytes.size())), 0)
        << fn << " @" << offset;
}

// The low `width` bytes of `value`, little-endian.
std::string little_endian(std::uint64_t value, std::size_t width) {
    std::string bytes(width, '\0');
    // Shifting makes the result independent of the host's byte order. For value 257 and width 4
    // the bytes are 01 01 00 00; with width 1 only the first 01 remains. The widest use is 8
    // bytes, so the shift stops at 56 and stays below the width of the type.
    for (std::size_t i = 0; i < width; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// Writes `value` little-endian.
template <class UInt>
void patch_int(const char *fn, std::uint32_t handle, std::uint32_t offset, UInt value) {
    // The number of bytes written follows from the type of `value`, not from the field. A bare
    // literal such as 1000 is an int and would write 4 bytes, so calls that patch 64-bit fields
    // with literals name the type explicitly.
    patch_bytes(fn, handle, offset, little_endian(static_cast<std::uint64_t>(value), sizeof(UInt)));
}

// Replaces a whole text field of `width` bytes: `text`, then NULs to the end.
void patch_text(const char *fn, std::uint32_t handle, std::uint32_t offset, std::string_view text,
                std::uint32_t width) {
    // Equality is allowed: a text that fills the field exactly leaves no NUL at all, and several
    // tests depend on being able to build that case.
    ASSERT_LE(text.size(), width);
    std::string field(text);
    field.resize(width, '\0');
    patch_bytes(fn, handle, offset, field);
}

// `base` is where the version record starts in the function's output: 0 for the driver info and
// 404 for the firmware version in the device info. There the prerelease text lands at 404 + 108 =
// 512.
void patch_version(const char *fn, std::uint32_t handle, std::uint32_t base, std::uint32_t major, std::uint32_t minor,
                   std::uint32_t patch, std::string_view metadata, std::string_view prerelease) {
    patch_int(fn, handle, base + kVersionMajor, major);
    patch_int(fn, handle, base + kVersionMinor, minor);
    patch_int(fn, handle, base + kVersionPatch, patch);
    patch_text(fn, handle, base + kVersionMetadata, metadata, kTextWidth);
    patch_text(fn, handle, base + kVersionPrerelease, prerelease, kTextWidth);
}

// `action` must raise the internal failure `message`, having written its one
// diagnostic line to standard error.
void expect_internal_failure(const std::function<void()> &action, const std::string &message) {
    ::testing::internal::CaptureStderr();
    // The outcome is recorded here rather than asserted in the handlers, so the captured standard
    // error is collected on each path before an assertion can return.
    std::optional<std::string> caught;
    bool other = false;
    try {
        action();
    } catch (const smi::InternalFailure &e) {
        caught = e.what();
    } catch (...) {
        other = true;
    }
    // Ends the capture, and so has to run before the fatal assertion below. Returning with the
    // capture still active would swallow the output of later tests and break the next capture.
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(other) << "an exception other than InternalFailure";
    ASSERT_TRUE(caught.has_value()) << "no internal failure; expected \"" << message << "\"";
    EXPECT_EQ(*caught, message);
    // The whole captured text is compared, so a second diagnostic line, or any other output from
    // `action`, fails the test as well.
    EXPECT_EQ(diagnostics, "velmora_smi_py: internal failure: " + message + "\n");
}

// A sequence of the access layer (a lazy view) as a vector, for comparison.
template <std::ranges::range Range>
auto to_vector(Range &&range) {
    // Copies the elements as plain values of the range's value type. The result can then be
    // compared with a vector literal, with a readable difference, even when the source computes
    // its elements on access.
    return std::vector<std::ranges::range_value_t<Range>>(range.begin(), range.end());
}

// The reported index is the first one outside the array, which equals the capacity however large
// the count was. Capacity 128 gives index 128 both for 129 cores and for 2^32 cores.
std::string index_failure(std::size_t capacity) {
    return "index out of range: the index is " + std::to_string(capacity) + " but the capacity is " +
           std::to_string(capacity);
}

// A macro rather than a function, so that the fatal assertion returns from the test that uses it.
// Code after it can dereference the result, because an error has already ended the test.
#define ASSERT_OK(result) ASSERT_TRUE((result).has_value()) << "error: " << smi::message((result).error())

class DeviceLayer : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come before init, because it also leaves the library uninitialised. It
        // drops a scenario that was applied at load time too, so the expected defaults hold
        // whatever the environment names.
        velmora_sim_reset();
        ASSERT_OK(smi::init());
    }
    // Resetting here as well keeps patches and forced statuses from reaching a later test that
    // does not use this fixture.
    void TearDown() override { velmora_sim_reset(); }

    // Takes a card index and looks up the native handle, as the two are different numbers. The
    // index must be below the fleet size: in the default fleet, index 4 gives 0xFFFFFFFF, the same
    // value as kAny.
    static Device device(std::uint32_t index) { return Device(velmora_sim_handle(index)); }
    static std::uint32_t h(std::uint32_t index) { return velmora_sim_handle(index); }
};

// Adds a table row to the fixture. WithParamInterface is used because DeviceLayer already derives
// from Test; TestWithParam would bring in a second Test base. Each table declares an alias of this
// template, and that alias becomes the suite name.
template <class Case>
class DeviceLayerTable : public DeviceLayer, public ::testing::WithParamInterface<Case> {};

// ---------------------------------------------------------------- text decoding

struct DecodeCase {
    const char *name;
    // Built with an explicit length in the table, since a literal alone would end at its first
    // NUL. The "embedded_nul" row has to reach the decoder as 3 bytes, not 1.
    std::string bytes;
    // Each faulty stretch becomes U+FFFD, the bytes EF BF BD. A stretch is the longest start of a
    // valid sequence, or else one byte: E2 82 at the end gives one replacement, while C0 80 gives
    // two because C0 can start nothing. In "truncated_leads_in_a_row" the stretches are E1 80, E2,
    // F0 91 92 and F1 BF, then "A": 4 * 3 + 1 = 13 bytes.
    std::string expected;
};

// Each expected string is the replacement decoding of its bytes,
// bytes.decode("utf-8", "replace"), re-encoded as UTF-8.
const DecodeCase kDecodeCases[] = {
    {"empty", std::string("", 0), std::string("", 0)},
    {"ascii", std::string("abc", 3), std::string("abc", 3)},
    {"two_byte", std::string("\xC2\xA9", 2), std::string("\xC2\xA9", 2)},
    {"three_byte", std::string("\xE2\x82\xAC", 3), std::string("\xE2\x82\xAC", 3)},
    {"four_byte", std::string("\xF0\x9F\x98\x80", 4), std::string("\xF0\x9F\x98\x80", 4)},
    {"lowest_three_byte", std::string("\xE0\xA0\x80", 3), std::string("\xE0\xA0\x80", 3)},
    {"last_before_surrogates", std::string("\xED\x9F\xBF", 3), std::string("\xED\x9F\xBF", 3)},
    {"first_after_surrogates", std::string("\xEE\x80\x80", 3), std::string("\xEE\x80\x80", 3)},
    {"lowest_four_byte", std::string("\xF0\x90\x80\x80", 4), std::string("\xF0\x90\x80\x80", 4)},
    {"highest_code_point", std::string("\xF4\x8F\xBF\xBF", 4), std::string("\xF4\x8F\xBF\xBF", 4)},
    {"replacement_char_itself", std::string("\xEF\xBF\xBD", 3), std::string("\xEF\xBF\xBD", 3)},
    {"embedded_nul",
     std::string("a\x00"
                 "b",
                 3),
     std::string("a\x00"
                 "b",
                 3)},
    {"overlong_c0_80", std::string("\xC0\x80", 2), std::string("\xEF\xBF\xBD\xEF\xBF\xBD", 6)},
    {"overlong_c1_bf", std::string("\xC1\xBF", 2), std::string("\xEF\xBF\xBD\xEF\xBF\xBD", 6)},
    {"overlong_e0_80_80", std::string("\xE0\x80\x80", 3), std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 9)},
    {"overlong_e0_9f_bf", std::string("\xE0\x9F\xBF", 3), std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 9)},
    {"overlong_f0_8f_bf_bf", std::string("\xF0\x8F\xBF\xBF", 4),
     std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 12)},
    {"surrogate_ed_a0_80", std::string("\xED\xA0\x80", 3), std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 9)},
    {"surrogate_pair_encoded", std::string("\xED\xA0\xBD\xED\xB8\x80", 6),
     std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 18)},
    {"above_max_f4_90_80_80", std::string("\xF4\x90\x80\x80", 4),
     std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 12)},
    {"lead_f5", std::string("\xF5\x80\x80\x80", 4),
     std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 12)},
    {"lead_fe_ff", std::string("\xFE\xFF", 2), std::string("\xEF\xBF\xBD\xEF\xBF\xBD", 6)},
    {"five_byte_form", std::string("\xF8\x88\x80\x80\x80", 5),
     std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 15)},
    {"lone_continuation", std::string("\x80", 1), std::string("\xEF\xBF\xBD", 3)},
    {"continuation_run", std::string("\x80\xBF\x80", 3), std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 9)},
    {"truncated_two_byte_at_end", std::string("\xC2", 1), std::string("\xEF\xBF\xBD", 3)},
    {"truncated_three_byte_at_end", std::string("\xE2\x82", 2), std::string("\xEF\xBF\xBD", 3)},
    {"truncated_four_byte_at_end", std::string("\xF0\x9F\x98", 3), std::string("\xEF\xBF\xBD", 3)},
    {"truncated_then_ascii",
     std::string("\xE2\x82"
                 "A",
                 3),
     std::string("\xEF\xBF\xBD"
                 "A",
                 4)},
    {"truncated_four_then_ascii",
     std::string("\xF0\x9F\x98"
                 "A",
                 4),
     std::string("\xEF\xBF\xBD"
                 "A",
                 4)},
    {"truncated_lead_then_lead", std::string("\xDF\xC0", 2), std::string("\xEF\xBF\xBD\xEF\xBF\xBD", 6)},
    {"lead_then_valid", std::string("\xE2\xC2\xA9", 3), std::string("\xEF\xBF\xBD\xC2\xA9", 5)},
    {"truncated_leads_in_a_row",
     std::string("\xE1\x80\xE2\xF0\x91\x92\xF1\xBF"
                 "A",
                 9),
     std::string("\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                 "A",
                 13)},
    {"mixed_valid_and_invalid",
     std::string("a\xF1\x80\x80\xE1\x80\xC2"
                 "b\x80"
                 "c\x80\xBF"
                 "d",
                 13),
     std::string("a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                 "b\xEF\xBF\xBD"
                 "c\xEF\xBF\xBD\xEF\xBF\xBD"
                 "d",
                 22)},
    {"text_around_faults", std::string("name\x80\xE2\x82\xAC-\xF0\x9F\x98\x80!\xED\xA0\x80z", 18),
     std::string("name\xEF\xBF\xBD\xE2\x82\xAC-\xF0\x9F\x98\x80!\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz", 26)},
};

// Decoding is a pure function of its bytes, so this suite does without the fixture that resets and
// initialises the library.
class DeviceLayerDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DeviceLayerDecode, AgreesWithReplacementDecoding) {
    // Both sides are std::string, so the comparison covers the length and any NUL inside the text.
    EXPECT_EQ(smi::decode_text(GetParam().bytes), GetParam().expected);
}

// A TEST_P runs nothing until it is instantiated. The row name ends the test's full name, which
// makes it possible to run a single row with a filter.
INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerDecode, ::testing::ValuesIn(kDecodeCases), case_name<DecodeCase>);

// A text field ends at its first NUL or at its width, and is decoded alone.
struct FieldTextCase {
    const char *name;
    std::string name_field;  // all 96 bytes of the name field (shorter: NUL-padded)
    std::string serial;      // the following field
    std::string expected;
};

// The width rows probe the end of the field. In "sequence_cut_by_field_end" 94 letters and the
// bytes E2 82 fill all 96 bytes, and the serial begins with the AC that would complete the
// sequence. A reader limited to its field sees a truncated sequence and gives one replacement
// character.
const FieldTextCase kFieldTextCases[] = {
    {"empty", "", "S1", ""},
    {"stops_at_first_nul", std::string("ab\0cd", 5), "S1", "ab"},
    {"full_width_without_nul", std::string(96, 'n'), "S1", std::string(96, 'n')},
    // The sequence E2 82 AC would be complete if the next field were read too.
    {"sequence_cut_by_field_end", std::string(94, 'n') + "\xE2\x82",
     "\xAC"
     "S",
     std::string(94, 'n') + "\xEF\xBF\xBD"},
    {"sequence_cut_by_nul", std::string("\xE2\x82\0\xAC", 4), "S1", "\xEF\xBF\xBD"},
    {"invalid_bytes_replaced", "x\xC0\x80y", "S1", "x\xEF\xBF\xBD\xEF\xBF\xBDy"},
};

using DeviceLayerFieldText = DeviceLayerTable<FieldTextCase>;

TEST_P(DeviceLayerFieldText, ReadsOneFieldOnly) {
    const FieldTextCase &c = GetParam();
    // The two fields touch: the name starts at 16 and is 96 bytes wide, so the serial starts at
    // 112. Reading past an unterminated name would therefore pick up the serial's first bytes.
    patch_text(kInfo, h(0), kInfoName, c.name_field, kTextWidth);
    patch_text(kInfo, h(0), kInfoSerial, c.serial, kTextWidth);
    const auto info = device(0).device_info();
    ASSERT_OK(info);
    EXPECT_EQ(info->name(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerFieldText, ::testing::ValuesIn(kFieldTextCases),
                         case_name<FieldTextCase>);

// ---------------------------------------------------------------- device info

TEST_F(DeviceLayer, DeviceInfoReadsTheCardsIdentity) {
    const auto info = device(0).device_info();
    ASSERT_OK(info);
    EXPECT_EQ(info->name(), "Velmora NPU Tesk+ 48G");
    EXPECT_EQ(info->serial(), "VN4P241101287");
    EXPECT_EQ(info->bdf(), "0000:18:00.0");
    // Just the length of the UUID is pinned: 32 hex digits and 4 hyphens. Further down, the UUIDs
    // of two cards are compared to show that they differ.
    EXPECT_EQ(info->uuid().size(), 36u);
    EXPECT_EQ(info->arch(), smi::Arch::TeskPlus);
    EXPECT_EQ(info->numa_node(), 0);
    // Without a prerelease text the formatted version has no parentheses.
    EXPECT_EQ(info->firmware_version().to_string(), "2.4.1, 8c41d7e");

    // Another card: its own identity and the second NUMA node of a four-card fleet.
    const auto other = device(2).device_info();
    ASSERT_OK(other);
    EXPECT_EQ(other->serial(), "VN4P241101361");
    EXPECT_EQ(other->numa_node(), 1);
    EXPECT_NE(other->uuid(), info->uuid());
}

TEST_F(DeviceLayer, DeviceInfoTextFieldsComeFromTheirOwnOffsets) {
    // Four neighbouring fields get four different texts, so an accessor that used another field's
    // offset would return a visibly wrong value. The patches come before the query because they
    // act on the output of later native calls.
    patch_text(kInfo, h(1), kInfoName, "card-name", kTextWidth);
    // FF can never occur in UTF-8, so it comes back as one replacement character while the text
    // before it is kept.
    patch_text(kInfo, h(1), kInfoSerial, "SER-\xFF", kTextWidth);
    patch_text(kInfo, h(1), kInfoUuid, "00000000-1111-4222-8333-444444444444", kTextWidth);
    patch_text(kInfo, h(1), kInfoBdf, "0042:7f:00.0", kTextWidth);
    const auto info = device(1).device_info();
    ASSERT_OK(info);
    EXPECT_EQ(info->name(), "card-name");
    EXPECT_EQ(info->serial(), "SER-\xEF\xBF\xBD");
    EXPECT_EQ(info->uuid(), "00000000-1111-4222-8333-444444444444");
    EXPECT_EQ(info->bdf(), "0042:7f:00.0");
    // Patches on card 1 leave card 0 alone: each Device queries its own handle.
    const auto first = device(0).device_info();
    ASSERT_OK(first);
    EXPECT_EQ(first->name(), "Velmora NPU Tesk+ 48G");
}

TEST_F(DeviceLayer, NumaNodeIsSigned) {
    // -1 is stored as FF FF FF FF, and the lowest value has just its top bit set. An unsigned or
    // widened reading would turn either into a large positive number.
    for (const std::int32_t node : {-1, 7, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(node);
        // The cast to unsigned keeps the bit pattern. Each round patches the same 4 bytes again,
        // and the latest patch is applied last, so no reset is needed between the rounds.
        patch_int(kInfo, h(0), kInfoNuma, static_cast<std::uint32_t>(node));
        const auto info = device(0).device_info();
        ASSERT_OK(info);
        EXPECT_EQ(info->numa_node(), node);
    }
}

struct ArchCase {
    const char *name;
    // The native field is 32 bits wide, so codes far outside the enum can be written.
    std::uint32_t code;
    std::optional<smi::Arch> expected;  // nullopt: internal failure
};

// Codes 0 to 4 are known, and 5 is the first beyond them. A new architecture needs its own row,
// and the "first_unknown" code has to move up with it.
const ArchCase kArchCases[] = {
    {"zarvik", 0, smi::Arch::Zarvik},    {"tesk", 1, smi::Arch::Tesk},          {"tesk_max", 2, smi::Arch::TeskMax},
    {"tesk_s", 3, smi::Arch::TeskS},     {"tesk_plus", 4, smi::Arch::TeskPlus}, {"first_unknown", 5, std::nullopt},
    {"all_ones", kU32Max, std::nullopt},
};

using DeviceLayerArch = DeviceLayerTable<ArchCase>;

TEST_P(DeviceLayerArch, ConvertsTheCode) {
    const ArchCase &c = GetParam();
    patch_int(kInfo, h(0), kInfoArch, c.code);
    const auto info = device(0).device_info();
    ASSERT_OK(info);
    // The query above succeeds even for an unknown code, because the conversion happens in arch().
    // The other fields of such a card therefore remain readable, and the failure appears when the
    // architecture is asked for.
    if (c.expected)
        EXPECT_EQ(info->arch(), *c.expected);
    else
        expect_internal_failure([&] { (void)info->arch(); }, "unknown arch");
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerArch, ::testing::ValuesIn(kArchCases), case_name<ArchCase>);

// ---------------------------------------------------------------- versions

struct VersionCase {
    const char *name;
    std::uint32_t major, minor, patch;
    std::string metadata, prerelease;
    // The decoded texts and the formatted whole. The expected metadata and prerelease differ from
    // the input where invalid bytes were replaced.
    std::string expected_metadata, expected_prerelease, expected;
};

// The format is major.minor.patch, the prerelease in parentheses if there is one, then a comma, a
// space and the metadata. Hence "1.10.2(rc1), abc123"; with empty metadata the comma and space
// stay, as in "1.10.2, ".
const VersionCase kVersionCases[] = {
    {"release", 1, 10, 2, "abc123", "", "abc123", "", "1.10.2, abc123"},
    {"prerelease", 1, 10, 2, "abc123", "rc1", "abc123", "rc1", "1.10.2(rc1), abc123"},
    {"no_metadata", 1, 10, 2, "", "", "", "", "1.10.2, "},
    {"prerelease_without_metadata", 0, 0, 0, "", "beta", "", "beta", "0.0.0(beta), "},
    {"largest_numbers", kU32Max, 0, kU32Max, "m", "", "m", "", "4294967295.0.4294967295, m"},
    {"invalid_bytes", 3, 1, 4, "g\xFF", "\xC0", "g\xEF\xBF\xBD", "\xEF\xBF\xBD", "3.1.4(\xEF\xBF\xBD), g\xEF\xBF\xBD"},
    // Metadata filling its whole field does not run into the prerelease field.
    {"full_width_metadata", 1, 2, 3, std::string(96, 'm'), "rc", std::string(96, 'm'), "rc",
     "1.2.3(rc), " + std::string(96, 'm')},
};

using DeviceLayerVersion = DeviceLayerTable<VersionCase>;

TEST_P(DeviceLayerVersion, DriverAndFirmwareVersionsRead) {
    const VersionCase &c = GetParam();
    // The same record is planted in two places: in the driver info, which has no device and so
    // uses kAny, and in card 0's device info. One set of expectations then covers both readers.
    patch_version(kDriverInfo, kAny, 0, c.major, c.minor, c.patch, c.metadata, c.prerelease);
    patch_version(kInfo, h(0), kInfoFirmware, c.major, c.minor, c.patch, c.metadata, c.prerelease);

    const auto driver = smi::driver_info();
    ASSERT_OK(driver);
    const auto info = device(0).device_info();
    ASSERT_OK(info);
    const smi::VersionInfo firmware = info->firmware_version();
    // The loop goes over pointers, so the version objects are not copied and the address can tell
    // which of the two failed.
    for (const smi::VersionInfo *v : {&*driver, &firmware}) {
        SCOPED_TRACE(v == &firmware ? "firmware version" : "driver version");
        EXPECT_EQ(v->major(), c.major);
        EXPECT_EQ(v->minor(), c.minor);
        EXPECT_EQ(v->patch(), c.patch);
        EXPECT_EQ(v->metadata(), c.expected_metadata);
        EXPECT_EQ(v->prerelease(), c.expected_prerelease);
        EXPECT_EQ(v->to_string(), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerVersion, ::testing::ValuesIn(kVersionCases), case_name<VersionCase>);

TEST_F(DeviceLayer, DriverInfoReadsTheLibrarysVersionOrItsError) {
    const auto driver = smi::driver_info();
    ASSERT_OK(driver);
    // The default driver version; the forced status that follows affects later calls and not this
    // result.
    EXPECT_EQ(driver->to_string(), "1.12.3, b5e0a94");

    // A forced status makes the native function return without writing its output, so the query
    // has to give the converted error instead of a version.
    ASSERT_EQ(velmora_sim_set_status(kDriverInfo, kAny, 10), 0);
    const auto failed = smi::driver_info();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), SmiError::IncompatibleDriver);
}

// ---------------------------------------------------------------- device files

TEST_F(DeviceLayer, DeviceFilesReadEveryEntry) {
    const auto read = device(1).device_files();
    ASSERT_OK(read);
    const auto files = read->files();
    // Fatal, because the lines below index up to 14, the last valid position in a list of 15.
    ASSERT_EQ(files.size(), 15u);
    EXPECT_EQ(files[0].path(), "/dev/velmora1");
    // The stored range is first and last core, both included: 0 and 7 expand to eight cores. The
    // same rule gives one core for entry 3 and four for entry 14.
    EXPECT_EQ(to_vector(files[0].cores()), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(files[3].path(), "/dev/velmora1pe2");
    EXPECT_EQ(to_vector(files[3].cores()), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(files[14].path(), "/dev/velmora1pe4-7");
    EXPECT_EQ(to_vector(files[14].cores()), (std::vector<std::uint32_t>{4, 5, 6, 7}));
    EXPECT_EQ(files[14].core_count(), 4u);
}

TEST_F(DeviceLayer, DeviceFilePathIsItsOwnField) {
    patch_int<std::uint32_t>(kFiles, h(0), 0, 3);
    // The text stops after E2 82 and the padding follows, so the NUL cuts the sequence short and
    // one replacement character is expected.
    patch_text(kFiles, h(0), file_at(0) + 8, "/dev/x\xE2\x82", kPathWidth);
    // This path has no NUL and ends at 268 + 8 + 256 = 532, exactly where entry 2 begins. The
    // value planted there reads as "AAAA", so an overrun would lengthen the path visibly.
    patch_text(kFiles, h(0), file_at(1) + 8, std::string(kPathWidth, 'p'), kPathWidth);
    // Entry 2 starts with its cores: a full-width path before it must not reach them.
    patch_int<std::uint32_t>(kFiles, h(0), file_at(2), 0x41414141);
    const auto read = device(0).device_files();
    ASSERT_OK(read);
    const auto files = read->files();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path(), "/dev/x\xEF\xBF\xBD");
    EXPECT_EQ(files[1].path(), std::string(kPathWidth, 'p'));
}

struct CoreRangeCase {
    const char *name;
    std::uint32_t first, last;
    // Last minus first plus one, or 0 when the range is reversed.
    std::optional<std::uint32_t> count;  // nullopt: longer than 128 cores, an internal failure
};

// The rows at the top of the 32-bit range check the arithmetic: from 2^32 - 128 to 2^32 - 1 there
// are exactly 128 cores, which is still allowed. A loop that ran until its counter exceeded `last`
// would never end for a range whose last core is kU32Max.
const CoreRangeCase kCoreRangeCases[] = {
    {"whole_card", 0, 7, 8},
    {"single_core", 5, 5, 1},
    {"reversed", 7, 3, 0},
    {"reversed_from_the_top", kU32Max, 0, 0},
    {"full_capacity", 0, 127, 128},
    {"one_past_capacity", 0, 128, std::nullopt},
    {"top_pair", kU32Max - 1, kU32Max, 2},
    {"top_single", kU32Max, kU32Max, 1},
    {"full_capacity_at_the_top", kU32Max - 127, kU32Max, 128},
    {"past_capacity_at_the_top", kU32Max - 128, kU32Max, std::nullopt},
    // 2^32 cores: a count kept in 32 bits would wrap to 0.
    {"every_index", 0, kU32Max, std::nullopt},
};

using DeviceLayerCoreRange = DeviceLayerTable<CoreRangeCase>;

TEST_P(DeviceLayerCoreRange, IsInclusiveAndNeverWraps) {
    const CoreRangeCase &c = GetParam();
    // Entry 0 is patched in place and the count is left alone. The two core numbers are the first
    // 8 bytes of the entry, ahead of the path.
    patch_int(kFiles, h(0), file_at(0), c.first);
    patch_int(kFiles, h(0), file_at(0) + 4, c.last);
    const auto files = device(0).device_files();
    ASSERT_OK(files);
    const smi::DeviceFile file = files->files()[0];
    // The raw ends are returned as stored, even for ranges that are reversed or too long; the
    // limit applies to the count and the list.
    EXPECT_EQ(file.first_core(), c.first);
    EXPECT_EQ(file.last_core(), c.last);
    if (!c.count) {
        // The count and the list are checked separately, as each has to refuse an oversized range
        // on its own. Both name index 128, not the real length.
        expect_internal_failure([&] { (void)file.core_count(); }, index_failure(128));
        expect_internal_failure([&] { (void)file.cores(); }, index_failure(128));
        return;
    }
    EXPECT_EQ(file.core_count(), *c.count);
    const std::vector<std::uint32_t> cores = to_vector(file.cores());
    ASSERT_EQ(cores.size(), *c.count);
    // A reversed range has no elements, and front() and back() below need at least one.
    if (cores.empty())
        return;
    // Ascending by one from first to last, which fixes every element.
    EXPECT_EQ(cores.front(), c.first);
    EXPECT_EQ(cores.back(), c.last);
    for (std::size_t i = 1; i < cores.size(); ++i)
        ASSERT_EQ(cores[i], cores[i - 1] + 1) << "at " << i;
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerCoreRange, ::testing::ValuesIn(kCoreRangeCases),
                         case_name<CoreRangeCase>);

// ---------------------------------------------------------------- counted arrays

// Every "count then fixed array" list: a count equal to the capacity is read in
// full, one more is an internal failure naming the capacity.
struct CapacityCase {
    const char *name;
    const char *fn;
    // Selects the key for the patches: card 0's handle for a per-device function, kAny for one
    // that takes no handle.
    bool per_device;
    // Zero where the count opens the output. The two memory rows lie deeper: the sram count is at
    // 35856 and the core count of the first instruction block at 53784 + 8 = 53792.
    std::uint32_t count_offset;
    std::uint32_t capacity;
    // Returns the number of entries, or 0 if the query fails. As no capacity is 0, a failed query
    // shows up as a mismatch instead of passing unnoticed.
    std::function<std::size_t()> read;  // the entries' number, through the public API
};

// Most of these arrays hold 64 entries, but core statuses hold 128, so the limit belongs to each
// list and is not shared.
const CapacityCase kCapacityCases[] = {
    {"device_handles", kHandles, false, 0, 64,
     [] {
         auto r = smi::list_devices();
         return r.has_value() ? r->size() : 0;
     }},
    {"disabled_devices", kDisabled, false, 0, 64,
     [] {
         auto r = smi::list_disabled_devices();
         return r.has_value() ? r->bdfs().size() : 0;
     }},
    {"device_files", kFiles, true, 0, 64,
     [] {
         auto r = Device(velmora_sim_handle(0)).device_files();
         return r.has_value() ? r->files().size() : 0;
     }},
    {"core_statuses", kCoreStatus, true, 0, 128,
     [] {
         auto r = Device(velmora_sim_handle(0)).core_status();
         return r.has_value() ? r->pe_status().size() : 0;
     }},
    {"core_frequencies", kCoreFrequency, true, 0, 64,
     [] {
         auto r = Device(velmora_sim_handle(0)).core_frequency();
         return r.has_value() ? r->pe_frequency().size() : 0;
     }},
    {"performance_counters", kCounters, true, 0, 64,
     [] {
         auto r = Device(velmora_sim_handle(0)).device_performance_counter();
         return r.has_value() ? r->pe_performance_counters().size() : 0;
     }},
    {"memory_blocks", kMemory, true, kSram, 64,
     [] {
         auto r = Device(velmora_sim_handle(0)).memory_utilization();
         return r.has_value() ? r->sram().memory().size() : 0;
     }},
    {"block_cores", kMemory, true, block_at(kInstruction, 0), 64,
     [] {
         // Two limits are nested here: blocks within a kind and cores within a block. This row
         // changes the core count of block 0 and leaves the block count at the fleet's value, so
         // the failure has to come from the inner list.
         auto r = Device(velmora_sim_handle(0)).memory_utilization();
         return r.has_value() ? r->instruction().memory()[0].core().size() : 0;
     }},
};

using DeviceLayerCapacity = DeviceLayerTable<CapacityCase>;

TEST_P(DeviceLayerCapacity, FullArrayReadsOneMoreFails) {
    const CapacityCase &c = GetParam();
    const std::uint32_t handle = c.per_device ? h(0) : kAny;
    // The count and the capacity are 32-bit members, so patch_int writes the 4 bytes of the native
    // count without naming the type.
    patch_int(c.fn, handle, c.count_offset, c.capacity);
    EXPECT_EQ(c.read(), c.capacity);
    // Overwrites the same 4 bytes with one more than fits. The helper around the read expects an
    // exception, so quietly cutting the list to the capacity would fail here.
    patch_int(c.fn, handle, c.count_offset, c.capacity + 1);
    expect_internal_failure([&] { (void)c.read(); }, index_failure(c.capacity));
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerCapacity, ::testing::ValuesIn(kCapacityCases),
                         case_name<CapacityCase>);

// ---------------------------------------------------------------- core status and frequency

struct CoreStatusCase {
    const char *name;
    std::uint32_t code;
    std::optional<smi::CoreStatus> expected;  // nullopt: internal failure
};

const CoreStatusCase kCoreStatusCases[] = {
    {"available", 0, smi::CoreStatus::Available},
    {"occupied", 1, smi::CoreStatus::Occupied},
    {"first_unknown", 2, std::nullopt},
    {"all_ones", kU32Max, std::nullopt},
};

using DeviceLayerCoreStatus = DeviceLayerTable<CoreStatusCase>;

TEST_P(DeviceLayerCoreStatus, ConvertsTheCodeOfItsEntryOnly) {
    const CoreStatusCase &c = GetParam();
    // All eight statuses are set to 0 first, so the check of the neighbours does not depend on
    // which cores the fleet reports as occupied. The status is the second half of each pair, at
    // +4.
    for (std::uint32_t i = 0; i < 8; ++i)
        patch_int<std::uint32_t>(kCoreStatus, h(0), pair_entry_at(i) + 4, 0);
    // Entry 3 is given core number 42, which shows that core() returns the stored number and not
    // the entry's position.
    patch_int<std::uint32_t>(kCoreStatus, h(0), pair_entry_at(3), 42);
    patch_int(kCoreStatus, h(0), pair_entry_at(3) + 4, c.code);
    const auto statuses = device(0).core_status();
    ASSERT_OK(statuses);
    const std::vector<smi::PeStatus> pe = to_vector(statuses->pe_status());
    ASSERT_EQ(pe.size(), 8u);
    EXPECT_EQ(pe[3].core(), 42u);
    // Copying the entries into a vector above works even with an unknown code, because the
    // conversion waits for status(). Just this entry fails; its core number and the other entries
    // stay readable.
    if (c.expected)
        EXPECT_EQ(pe[3].status(), *c.expected);
    else
        expect_internal_failure([&] { (void)pe[3].status(); }, "unknown core status");
    // Both direct neighbours of entry 3 and both ends of the list are checked, so a status read
    // from the wrong entry would be noticed.
    for (std::uint32_t i : {0u, 2u, 4u, 7u}) {
        EXPECT_EQ(pe[i].core(), i);
        EXPECT_EQ(pe[i].status(), smi::CoreStatus::Available);
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerCoreStatus, ::testing::ValuesIn(kCoreStatusCases),
                         case_name<CoreStatusCase>);

TEST_F(DeviceLayer, CoreFrequencyReadsEntriesInTheLibrarysOrder) {
    const auto defaults = device(0).core_frequency();
    ASSERT_OK(defaults);
    const auto pe = defaults->pe_frequency();
    ASSERT_EQ(pe.size(), 8u);
    for (std::uint32_t i = 0; i < pe.size(); ++i) {
        EXPECT_EQ(pe[i].core(), i);
        EXPECT_EQ(pe[i].frequency(), 1600u);
    }

    // Cuts the list from 8 to 3 entries, so the remaining default entries must not appear.
    patch_int<std::uint32_t>(kCoreFrequency, h(0), 0, 3);
    // The core numbers are neither sorted nor limited to the card's eight cores, and the
    // frequencies include 0 and the largest value. The layer has to pass them on in this order
    // without checking them.
    const std::uint32_t entries[3][2] = {{9, 1234}, {2, 0}, {kU32Max, kU32Max}};
    for (std::uint32_t i = 0; i < 3; ++i) {
        patch_int(kCoreFrequency, h(0), pair_entry_at(i), entries[i][0]);
        patch_int(kCoreFrequency, h(0), pair_entry_at(i) + 4, entries[i][1]);
    }
    // A new query is needed, because patches are applied when the native call is made and not to a
    // record already read.
    const auto patched = device(0).core_frequency();
    ASSERT_OK(patched);
    const auto read = patched->pe_frequency();
    ASSERT_EQ(read.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read[i].core(), entries[i][0]) << "entry " << i;
        EXPECT_EQ(read[i].frequency(), entries[i][1]) << "entry " << i;
    }
}

// ---------------------------------------------------------------- memory utilization

struct MemoryKindCase {
    const char *name;
    std::uint32_t offset;
    // A pointer to the accessor lets one test body serve all four kinds; it has to match `offset`
    // in the same row.
    smi::Memory (smi::MemoryUtilization::*kind)() const;
    // How many blocks an unpatched card reports. With the first block's cores, it tells the kinds
    // apart well enough to notice when one is read in place of another.
    std::size_t default_blocks;
    std::vector<std::uint32_t> default_first_block_cores;
};

// The layouts differ by kind: the dram row starts with a block for core 0 alone, sram shares its
// first block between cores 0 and 1, and dram_shared has one block for all eight cores.
const MemoryKindCase kMemoryKinds[] = {
    {"dram", kDram, &smi::MemoryUtilization::dram, 8, {0}},
    {"dram_shared", kDramShared, &smi::MemoryUtilization::dram_shared, 1, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"sram", kSram, &smi::MemoryUtilization::sram, 4, {0, 1}},
    {"instruction", kInstruction, &smi::MemoryUtilization::instruction, 8, {0}},
};

using DeviceLayerMemoryKind = DeviceLayerTable<MemoryKindCase>;

TEST_P(DeviceLayerMemoryKind, ReadsItsOwnRecord) {
    const MemoryKindCase &c = GetParam();
    const auto before = device(0).memory_utilization();
    ASSERT_OK(before);
    // The parentheses are required, since a call binds more tightly than the member-pointer
    // operator. The result is kept in a variable so that it lives as long as the block sequence
    // taken from it.
    const smi::Memory default_blocks_kind = ((*before).*c.kind)();
    const auto default_blocks = default_blocks_kind.memory();
    ASSERT_EQ(default_blocks.size(), c.default_blocks);
    EXPECT_EQ(to_vector(default_blocks[0].core()), c.default_first_block_cores);

    // Two blocks replace the default number. The first gets three cores and extreme sizes, and the
    // second gets none, so both a filled and an empty core list are read.
    patch_int<std::uint32_t>(kMemory, h(0), c.offset, 2);
    patch_int<std::uint32_t>(kMemory, h(0), block_at(c.offset, 0), 3);
    // Core numbers are 4 bytes each from +4 of the block, so 61, 62 and 63 land at +4, +8 and +12.
    for (std::uint32_t i = 0; i < 3; ++i)
        patch_int<std::uint32_t>(kMemory, h(0), block_at(c.offset, 0) + kBlockCores + 4 * i, 61 + i);
    // The largest total and an in-use size above 32 bits both come back wrong if a field is read
    // as 4 bytes. Their offsets are 264 and 272 from the start of the block.
    patch_int<std::uint64_t>(kMemory, h(0), block_at(c.offset, 0) + kBlockTotal, kU64Max);
    patch_int<std::uint64_t>(kMemory, h(0), block_at(c.offset, 0) + kBlockInUse, 123456789012345ULL);
    // The second block starts 280 bytes after the first. A wrong block size would make these three
    // values come from the wrong place.
    patch_int<std::uint32_t>(kMemory, h(0), block_at(c.offset, 1), 0);
    patch_int<std::uint64_t>(kMemory, h(0), block_at(c.offset, 1) + kBlockTotal, 4096);
    patch_int<std::uint64_t>(kMemory, h(0), block_at(c.offset, 1) + kBlockInUse, 0);

    const auto after = device(0).memory_utilization();
    ASSERT_OK(after);
    const smi::Memory blocks_kind = ((*after).*c.kind)();
    const auto blocks = blocks_kind.memory();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(to_vector(blocks[0].core()), (std::vector<std::uint32_t>{61, 62, 63}));
    EXPECT_EQ(blocks[0].total_bytes(), kU64Max);
    EXPECT_EQ(blocks[0].in_use_bytes(), 123456789012345ULL);
    EXPECT_TRUE(blocks[1].core().empty());
    EXPECT_EQ(blocks[1].total_bytes(), 4096u);
    EXPECT_EQ(blocks[1].in_use_bytes(), 0u);

    // The other three kinds keep the fleet's values.
    for (const MemoryKindCase &other : kMemoryKinds) {
        // The offset identifies the kind, since it is different in each row. The patched kind is
        // skipped because its defaults are gone.
        if (other.offset == c.offset)
            continue;
        SCOPED_TRACE(other.name);
        const smi::Memory other_blocks_kind = ((*after).*other.kind)();
        const auto other_blocks = other_blocks_kind.memory();
        // Checked in the same record that holds the patches. A count or block written or read
        // beyond its own 17928 bytes would disturb the kind that follows.
        ASSERT_EQ(other_blocks.size(), other.default_blocks);
        EXPECT_EQ(to_vector(other_blocks[0].core()), other.default_first_block_cores);
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerMemoryKind, ::testing::ValuesIn(kMemoryKinds),
                         case_name<MemoryKindCase>);

// ---------------------------------------------------------------- performance counters

TEST_F(DeviceLayer, PerformanceCountersReadEveryField) {
    patch_int<std::uint32_t>(kCounters, h(0), 0, 2);
    // The type is named because the literal alone is an int. Without it 4 bytes would be written,
    // and the upper half of the timestamp would keep what the fleet had put there.
    patch_int<std::uint64_t>(kCounters, h(0), counter_at(0), 1700000000);
    patch_int<std::uint32_t>(kCounters, h(0), counter_at(0) + kCounterCore, 6);
    patch_int<std::uint64_t>(kCounters, h(0), counter_at(0) + kCounterCycle, 1000);
    patch_int<std::uint64_t>(kCounters, h(0), counter_at(0) + kCounterTask, 250);
    patch_int<std::uint64_t>(kCounters, h(0), counter_at(1), 0);
    // The core number is 32 bits wide while its neighbours are 64, so it is patched with its own
    // width. The largest value shows that it is not checked against the card's cores.
    patch_int<std::uint32_t>(kCounters, h(0), counter_at(1) + kCounterCore, kU32Max);
    patch_int<std::uint64_t>(kCounters, h(0), counter_at(1) + kCounterCycle, kU64Max);
    // As a cycle count 2^63 is an ordinary unsigned value and is returned unchanged. As a
    // timestamp the same bits would be refused.
    patch_int<std::uint64_t>(kCounters, h(0), counter_at(1) + kCounterTask, kTwoTo63);
    const auto counters = device(0).device_performance_counter();
    ASSERT_OK(counters);
    const auto pe = counters->pe_performance_counters();
    ASSERT_EQ(pe.size(), 2u);
    EXPECT_EQ(pe[0].timestamp().time_since_epoch().count(), 1700000000);
    EXPECT_EQ(pe[0].core(), 6u);
    EXPECT_EQ(pe[0].cycle_count(), 1000u);
    EXPECT_EQ(pe[0].task_execution_cycle(), 250u);
    EXPECT_EQ(pe[1].timestamp().time_since_epoch().count(), 0);
    EXPECT_EQ(pe[1].core(), kU32Max);
    EXPECT_EQ(pe[1].cycle_count(), kU64Max);
    EXPECT_EQ(pe[1].task_execution_cycle(), kTwoTo63);
}

struct TimestampCase {
    const char *name;
    // The native field is unsigned, while the C++ time point counts in signed 64-bit seconds. The
    // upper half of its range therefore has no matching time.
    std::uint64_t raw;
    std::optional<std::int64_t> seconds;  // nullopt: internal failure
};

// The edge is between 2^63 - 1, the last value that can be represented, and 2^63. A plain cast
// would turn the latter into a time far before the epoch.
const TimestampCase kTimestampCases[] = {
    {"epoch", 0, 0},
    {"recent", 1700000000, 1700000000},
    {"largest_representable", kTwoTo63 - 1, std::numeric_limits<std::int64_t>::max()},
    {"two_to_the_63", kTwoTo63, std::nullopt},
    {"all_ones", kU64Max, std::nullopt},
};

using DeviceLayerTimestamp = DeviceLayerTable<TimestampCase>;

TEST_P(DeviceLayerTimestamp, IsSecondsSinceTheEpoch) {
    const TimestampCase &c = GetParam();
    // Entry 5 starts at 8 + 5 * 32 = 168, and the timestamp is its first field. The count is not
    // patched, so the list keeps the fleet's eight entries.
    patch_int(kCounters, h(0), counter_at(5), c.raw);
    const auto counters = device(0).device_performance_counter();
    ASSERT_OK(counters);
    const auto pe = counters->pe_performance_counters();
    ASSERT_EQ(pe.size(), 8u);
    // Reading the list succeeds in both cases; the range check is made by timestamp() for its own
    // entry.
    if (c.seconds)
        EXPECT_EQ(pe[5].timestamp(), std::chrono::sys_seconds(std::chrono::seconds(*c.seconds)));
    else
        expect_internal_failure([&] { (void)pe[5].timestamp(); }, "overflow when adding duration to instant");
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerTimestamp, ::testing::ValuesIn(kTimestampCases),
                         case_name<TimestampCase>);

// ---------------------------------------------------------------- library operations

TEST_F(DeviceLayer, InitIsNeededAndItsFailureIsReported) {
    // Undoes the init made by SetUp, so that the first query meets an uninitialised library. It
    // also clears the call records, on which the count at the end depends.
    velmora_sim_reset();
    const auto uninitialised = smi::list_devices();
    ASSERT_FALSE(uninitialised.has_value());
    EXPECT_EQ(uninitialised.error(), SmiError::Uninitialized);

    ASSERT_EQ(velmora_sim_set_status(kInit, kAny, 14), 0);
    const auto failed = smi::init();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), SmiError::Internal);
    // Status 0 removes the forced status rather than forcing a success, so the next init really
    // runs and the library becomes usable.
    ASSERT_EQ(velmora_sim_set_status(kInit, kAny, 0), 0);
    ASSERT_OK(smi::init());
    // One failed and one successful init since the reset above. SetUp's call came earlier and is
    // not included, and a refused call still counts.
    EXPECT_EQ(velmora_sim_call_count(kInit, kAny), 2u);
    EXPECT_TRUE(smi::list_devices().has_value());
}

TEST_F(DeviceLayer, ListDevicesGivesTheListedHandlesInOrder) {
    const auto devices = smi::list_devices();
    ASSERT_OK(devices);
    EXPECT_EQ(devices->to_vector(), (std::vector<Device>{device(0), device(1), device(2), device(3)}));

    // The count is cut to 2 and the first handle replaced, while the second keeps the fleet's
    // value. The result shows that the native list is taken as it is: 77 is not checked for being
    // a card, and nothing after the count is read.
    patch_int<std::uint32_t>(kHandles, kAny, 0, 2);
    patch_int<std::uint32_t>(kHandles, kAny, handle_at(0), 77);
    const auto patched = smi::list_devices();
    ASSERT_OK(patched);
    EXPECT_EQ(patched->to_vector(), (std::vector<Device>{Device(77), device(1)}));
}

TEST_F(DeviceLayer, DisableAndEnableByAddress) {
    const auto info = device(1).device_info();
    ASSERT_OK(info);
    // The address is taken from the card itself rather than written out, so the test does not
    // depend on the fleet's numbering of the bus.
    const std::string bdf = info->bdf();

    ASSERT_OK(smi::disable_device(bdf));
    const auto listed = smi::list_devices();
    ASSERT_OK(listed);
    // The disabled card disappears and the others keep their order; its place is not left as a
    // gap.
    EXPECT_EQ(listed->to_vector(), (std::vector<Device>{device(0), device(2), device(3)}));
    const auto disabled = smi::list_disabled_devices();
    ASSERT_OK(disabled);
    EXPECT_EQ(to_vector(disabled->bdfs()), std::vector<std::string>{bdf});
    // The address was turned into card 1's handle and the native function called with it once.
    // This is checked before the repeated attempt below can change the count.
    EXPECT_EQ(velmora_sim_call_count(kDisable, h(1)), 1u);

    // The library's own refusal comes back as its kind.
    const auto again = smi::disable_device(bdf);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), SmiError::DeviceNotFound);

    ASSERT_OK(smi::enable_device(bdf));
    // Enabling goes by the same address, so the lookup has to find a card that is currently
    // disabled.
    EXPECT_EQ(velmora_sim_call_count(kEnable, h(1)), 1u);
    const auto relisted = smi::list_devices();
    ASSERT_OK(relisted);
    EXPECT_EQ(relisted->size(), 4u);
    const auto none = smi::list_disabled_devices();
    ASSERT_OK(none);
    EXPECT_TRUE(none->bdfs().empty());
}

TEST_F(DeviceLayer, ListDisabledDevicesDecodesEachSlot) {
    // Three slots are listed and a fourth is filled as bait. It lies directly behind a slot
    // without a NUL, so both reading beyond the count and running over the width would bring in
    // "not listed".
    patch_int<std::uint32_t>(kDisabled, kAny, 0, 3);
    patch_text(kDisabled, kAny, disabled_at(0), "0000:aa:00.0", kTextWidth);
    // C3 announces a two-byte sequence, but the bracket cannot continue it. C3 alone is replaced
    // and the bracket is kept as normal text.
    patch_text(kDisabled, kAny, disabled_at(1), "bad\xC3(", kTextWidth);
    patch_text(kDisabled, kAny, disabled_at(2), std::string(96, 'b'), kTextWidth);
    patch_text(kDisabled, kAny, disabled_at(3), "not listed", kTextWidth);
    const auto disabled = smi::list_disabled_devices();
    ASSERT_OK(disabled);
    EXPECT_EQ(to_vector(disabled->bdfs()),
              (std::vector<std::string>{"0000:aa:00.0", "bad\xEF\xBF\xBD(", std::string(96, 'b')}));
}

struct SwitchActionCase {
    const char *name;
    // Enabling and disabling have the same signature, so one test body can drive either through
    // this pointer.
    smi::Result<void> (*action)(const std::string &);
    // The native function the action should end in. Its call count shows whether the action got
    // that far and on which card.
    const char *native;
    bool disables;
};

const SwitchActionCase kSwitchActions[] = {
    {"enable", smi::enable_device, kEnable, false},
    {"disable", smi::disable_device, kDisable, true},
};

using DeviceLayerSwitchAction = DeviceLayerTable<SwitchActionCase>;

TEST_P(DeviceLayerSwitchAction, AddressWithNulIsParseErrorWithoutNativeCall) {
    const SwitchActionCase &c = GetParam();
    // The NUL stands alone, at the end, at the start and in the middle. The second address matters
    // most: passed on as a C string it would end at the NUL and become card 0's valid address, and
    // the action would go ahead on a name the caller never gave.
    for (const std::string &bdf : {std::string("\0", 1), std::string("0000:18:00.0\0", 13),
                                   std::string("\0"
                                               "0000:18:00.0",
                                               13),
                                   std::string("0000:18\0:00.0", 13)}) {
        SCOPED_TRACE(bdf.size());
        const auto result = c.action(bdf);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), SmiError::Parse);
    }
    // Neither the lookup nor the action may have been called. The error code alone would not prove
    // that, because the native library can return a parse error too.
    EXPECT_EQ(velmora_sim_call_count(kByBdf, kAny), 0u);
    EXPECT_EQ(velmora_sim_call_count(c.native, kAny), 0u);
    const auto devices = smi::list_devices();
    ASSERT_OK(devices);
    EXPECT_EQ(devices->size(), 4u);
}

TEST_P(DeviceLayerSwitchAction, LookupFailureStopsBeforeTheAction) {
    const SwitchActionCase &c = GetParam();
    // This address is well formed but belongs to no card of the default fleet, so the refusal
    // comes from the lookup itself.
    const auto unknown = c.action("0000:00:00.0");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), SmiError::DeviceNotFound);

    // Forces the lookup to fail for an address that does exist. The caller should get the lookup's
    // own error and not a general "not found".
    ASSERT_EQ(velmora_sim_set_status(kByBdf, kAny, 8), 0);
    const auto refused = c.action("0000:18:00.0");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), SmiError::PermissionDenied);

    // Two actions made one lookup each, and neither of them reached the native enable or disable
    // function.
    EXPECT_EQ(velmora_sim_call_count(kByBdf, kAny), 2u);
    EXPECT_EQ(velmora_sim_call_count(c.native, kAny), 0u);
}

TEST_P(DeviceLayerSwitchAction, ActsOnTheHandleTheLookupGives) {
    const SwitchActionCase &c = GetParam();
    // Read before the action, because the address is needed for the comparison at the end, when
    // card 2 may be disabled.
    const auto target = device(2).device_info();
    ASSERT_OK(target);
    // The lookup reports card 2 whatever address is asked for.
    patch_int<std::uint32_t>(kByBdf, kAny, 0, h(2));
    ASSERT_OK(c.action("0000:18:00.0"));
    // One call on card 2 and one in total leave none for card 0, whose address was given. The
    // layer has to use the handle it was handed and not work one out from the text.
    EXPECT_EQ(velmora_sim_call_count(c.native, h(2)), 1u);
    EXPECT_EQ(velmora_sim_call_count(c.native, kAny), 1u);
    const auto disabled = smi::list_disabled_devices();
    ASSERT_OK(disabled);
    // Enabling a card that is already enabled succeeds and changes nothing, so the list of
    // disabled cards stays empty for that row.
    EXPECT_EQ(to_vector(disabled->bdfs()),
              c.disables ? std::vector<std::string>{target->bdf()} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerSwitchAction, ::testing::ValuesIn(kSwitchActions),
                         case_name<SwitchActionCase>);

// ---------------------------------------------------------------- PCI Express

TEST_F(DeviceLayer, PcieInfoFillsEachPart) {
    const auto pcie = device(0).pcie_info();
    ASSERT_OK(pcie);
    EXPECT_EQ(pcie->device_info().device_id(), 0x0A47);
    EXPECT_EQ(pcie->device_info().vendor_id(), 0x1D5C);
    EXPECT_EQ(pcie->link_info().link_width_status(), 16u);
    EXPECT_EQ(pcie->link_info().max_link_speed_capability(), 32.0);
    EXPECT_EQ(pcie->sriov_info().sriov_total_vfs(), 16u);
    EXPECT_EQ(pcie->root_complex_info().domain(), 0);
    EXPECT_EQ(pcie->root_complex_info().bus(), 0x15);
    // The switch is returned as a pointer, because a card need not sit behind one. The check must
    // be fatal, since the next line dereferences it.
    ASSERT_NE(pcie->switch_info(), nullptr);
    EXPECT_EQ(pcie->switch_info()->bus(), 0x16);
    // One query makes each of the five native calls exactly once, with no retry and no repeated
    // reading of a part.
    for (const char *fn : {kPcieDevice, kPcieLink, kSriov, kRootComplex, kSwitch})
        EXPECT_EQ(velmora_sim_call_count(fn, h(0)), 1u) << fn;
}

struct SwitchRecordCase {
    const char *name;
    // The field types here choose how many bytes are patched: two for the domain and one for each
    // of the other three. Widening one would overwrite its neighbour.
    std::uint16_t domain;
    std::uint8_t bus, device, function;
    bool present;
};

// Four rows differ from the all-ones record in a single field, so a check that left out one of the
// fields would fail on its row. 0x00FF has just the low byte of the domain set, which catches a
// comparison of that byte alone. A record of zeros is an ordinary address and counts as a switch.
const SwitchRecordCase kSwitchRecords[] = {
    {"all_ones_is_no_switch", 0xFFFF, 0xFF, 0xFF, 0xFF, false},
    {"function_differs", 0xFFFF, 0xFF, 0xFF, 0xFE, true},
    {"device_differs", 0xFFFF, 0xFF, 0xFE, 0xFF, true},
    {"bus_differs", 0xFFFF, 0xFE, 0xFF, 0xFF, true},
    {"domain_differs", 0xFFFE, 0xFF, 0xFF, 0xFF, true},
    {"low_domain_byte_only", 0x00FF, 0xFF, 0xFF, 0xFF, true},
    {"all_zero", 0, 0, 0, 0, true},
    {"ordinary", 0x0003, 0x41, 0x1F, 0x07, true},
};

using DeviceLayerSwitchRecord = DeviceLayerTable<SwitchRecordCase>;

TEST_P(DeviceLayerSwitchRecord, OnlyAllOnesMeansNoSwitch) {
    const SwitchRecordCase &c = GetParam();
    patch_int(kSwitch, h(0), 0, c.domain);
    patch_int(kSwitch, h(0), 2, c.bus);
    patch_int(kSwitch, h(0), 3, c.device);
    patch_int(kSwitch, h(0), 4, c.function);
    const auto pcie = device(0).pcie_info();
    ASSERT_OK(pcie);
    // Compares presence with expectation in both directions, and ends the test on a mismatch
    // before the pointer is used.
    ASSERT_EQ(pcie->switch_info() != nullptr, c.present);
    if (c.present) {
        EXPECT_EQ(pcie->switch_info()->domain(), c.domain);
        EXPECT_EQ(pcie->switch_info()->bus(), c.bus);
        EXPECT_EQ(pcie->switch_info()->device(), c.device);
        EXPECT_EQ(pcie->switch_info()->function(), c.function);
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerSwitchRecord, ::testing::ValuesIn(kSwitchRecords),
                         case_name<SwitchRecordCase>);

// The five native calls in their order; a failure at `failing` ends the query.
constexpr const char *kPcieCalls[] = {kPcieDevice, kPcieLink, kSriov, kRootComplex, kSwitch};

struct PcieFailureCase {
    const char *name;
    // Position in kPcieCalls, counted from 0, so it is also the number of calls that succeed
    // before the failure.
    std::size_t failing;
    std::uint32_t status;
    SmiError expected;
};

// Every row forces a different status, so the returned error also shows which of the calls it came
// from.
const PcieFailureCase kPcieFailures[] = {
    {"device_info", 0, 7, SmiError::Io},
    {"link_info", 1, 6, SmiError::DeviceBusy},
    {"sriov_info", 2, 17, SmiError::NotSupported},
    {"root_complex_info", 3, 5, SmiError::DeviceLost},
    {"switch_info", 4, 11, SmiError::UnexpectedValue},
};

using DeviceLayerPcieFailure = DeviceLayerTable<PcieFailureCase>;

TEST_P(DeviceLayerPcieFailure, StopsAtTheFirstFailingCall) {
    const PcieFailureCase &c = GetParam();
    ASSERT_EQ(velmora_sim_set_status(kPcieCalls[c.failing], h(0), c.status), 0);
    const auto pcie = device(0).pcie_info();
    ASSERT_FALSE(pcie.has_value());
    EXPECT_EQ(pcie.error(), c.expected);
    // Calls up to and including the failing one are made once, and later ones not at all. With
    // failing = 2 the counts are 1, 1, 1, 0, 0. A different order of the native calls would fail
    // here as well.
    for (std::size_t i = 0; i < std::size(kPcieCalls); ++i)
        EXPECT_EQ(velmora_sim_call_count(kPcieCalls[i], h(0)), i <= c.failing ? 1u : 0u) << kPcieCalls[i];
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerPcieFailure, ::testing::ValuesIn(kPcieFailures),
                         case_name<PcieFailureCase>);

// ---------------------------------------------------------------- link type and governor

TEST_F(DeviceLayer, LinkTypeFollowsTheTopology) {
    // All three pairs start from card 0: with itself, with card 1 and with card 2.
    const struct {
        std::uint32_t to;
        smi::LinkType expected;
    } links[] = {{0, smi::LinkType::Noc}, {1, smi::LinkType::Bridge}, {2, smi::LinkType::Cpu}};
    for (const auto &link : links) {
        SCOPED_TRACE(link.to);
        const auto type = device(0).device_to_device_link_type(device(link.to));
        ASSERT_OK(type);
        EXPECT_EQ(*type, link.expected);
    }
    // Device(1) is built from the raw number 1, not from the index of card 1. The fleet has no
    // card with that handle, so the library answers that the device was not found.
    const auto missing = device(0).device_to_device_link_type(Device(1));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), SmiError::DeviceNotFound);
}

struct LinkTypeCase {
    const char *name;
    std::uint32_t code;
    std::optional<smi::LinkType> expected;  // nullopt: internal failure
};

// The known codes are spread out, so the unknown ones are picked from the gaps: 1 just above the
// lowest, 40 between two known codes and 71 just above the highest. A check of the range alone
// would accept the first two.
const LinkTypeCase kLinkTypeCases[] = {
    {"unknown", 0, smi::LinkType::Unknown}, {"interconnect", 10, smi::LinkType::Interconnect},
    {"cpu", 20, smi::LinkType::Cpu},        {"bridge", 30, smi::LinkType::Bridge},
    {"noc", 70, smi::LinkType::Noc},        {"code_1", 1, std::nullopt},
    {"code_40", 40, std::nullopt},          {"code_71", 71, std::nullopt},
    {"all_ones", kU32Max, std::nullopt},
};

using DeviceLayerLinkType = DeviceLayerTable<LinkTypeCase>;

TEST_P(DeviceLayerLinkType, ConvertsTheCode) {
    const LinkTypeCase &c = GetParam();
    // For a function of two devices the key is the first device's handle, so this applies to
    // queries that start at card 1, whichever peer is given.
    patch_int(kLinkType, h(1), 0, c.code);
    // Unlike the architecture or a core status, the link type is converted inside the query. An
    // unknown code therefore makes the call itself throw instead of returning a result.
    if (c.expected) {
        const auto type = device(1).device_to_device_link_type(device(3));
        ASSERT_OK(type);
        EXPECT_EQ(*type, *c.expected);
    } else {
        expect_internal_failure([&] { (void)device(1).device_to_device_link_type(device(3)); }, "unknown linktype");
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerLinkType, ::testing::ValuesIn(kLinkTypeCases),
                         case_name<LinkTypeCase>);

// Readings that accept every native value: the governor profile (only code 1
// is power-save), liveness and peer access (only the lowest bit of their byte).
// Each reads card 0 as a number: the profile's value, or the bool as 0 or 1.
struct LenientReading {
    const char *function;
    std::size_t width;  // bytes of the native output
    // A plain function pointer, which the lambdas below fit because they capture nothing. They
    // look up the handle when called, inside the test, and not while the tables are being built.
    smi::Result<int> (*read)();
};

template <class T>
smi::Result<int> as_int(smi::Result<T> &&result) {
    // Applies the cast to a value and passes an error through unchanged. The move is needed
    // because a named parameter is an lvalue even when it was declared as an rvalue reference.
    return std::move(result).transform([](T value) { return static_cast<int>(value); });
}

const LenientReading kGovernorReading{kGetGovernor, 4,
                                      [] { return as_int(Device(velmora_sim_handle(0)).governor_profile()); }};
const LenientReading kLivenessReading{kLiveness, 1, [] { return as_int(Device(velmora_sim_handle(0)).liveness()); }};
// Peer access takes two cards. Card 0 comes first and so is the key for the patch; card 3 is just
// the peer.
const LenientReading kP2pReading{
    kP2p, 1, [] { return as_int(Device(velmora_sim_handle(0)).p2p_accessible(Device(velmora_sim_handle(3)))); }};

struct LenientCase {
    const char *name;
    const LenientReading *reading;
    std::uint32_t code;
    int expected;
};

// The governor is compared as a whole: 257 has a low byte of 1, yet reads as 0. The two byte-sized
// readings test just the lowest bit: 0x03 and 0x81 give 1, while 0x02 and 0xFE give 0. Taking any
// nonzero byte as true would fail on several rows.
const LenientCase kLenientCases[] = {
    {"governor_zero", &kGovernorReading, 0, 0},
    {"governor_one", &kGovernorReading, 1, 1},
    {"governor_two", &kGovernorReading, 2, 0},
    {"governor_two_to_the_8_plus_1", &kGovernorReading, 257, 0},
    {"governor_all_ones", &kGovernorReading, kU32Max, 0},
    {"liveness_zero", &kLivenessReading, 0x00, 0},
    {"liveness_one", &kLivenessReading, 0x01, 1},
    {"liveness_two", &kLivenessReading, 0x02, 0},
    {"liveness_three", &kLivenessReading, 0x03, 1},
    {"liveness_high_bits_only", &kLivenessReading, 0xFE, 0},
    {"liveness_all_ones", &kLivenessReading, 0xFF, 1},
    {"p2p_zero", &kP2pReading, 0x00, 0},
    {"p2p_one", &kP2pReading, 0x01, 1},
    {"p2p_two", &kP2pReading, 0x02, 0},
    {"p2p_high_bit_only", &kP2pReading, 0x80, 0},
    {"p2p_high_bit_and_one", &kP2pReading, 0x81, 1},
    {"p2p_high_bits_only", &kP2pReading, 0xFE, 0},
};

using DeviceLayerLenient = DeviceLayerTable<LenientCase>;

TEST_P(DeviceLayerLenient, ReadsEveryValue) {
    const LenientCase &c = GetParam();
    // The code is cut to the width of the output, so one 32-bit member serves both the 4-byte and
    // the 1-byte readings.
    patch_bytes(c.reading->function, h(0), 0, little_endian(c.code, c.reading->width));
    const auto value = c.reading->read();
    ASSERT_OK(value);
    EXPECT_EQ(*value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerLenient, ::testing::ValuesIn(kLenientCases), case_name<LenientCase>);

TEST_F(DeviceLayer, GovernorProfileRoundTrips) {
    ASSERT_OK(device(2).set_governor_profile(smi::GovernorProfile::PowerSave));
    const auto saved = device(2).governor_profile();
    ASSERT_OK(saved);
    EXPECT_EQ(*saved, smi::GovernorProfile::PowerSave);
    // A card that was not touched still reports the default profile, so the setting is kept per
    // card.
    const auto untouched = device(0).governor_profile();
    ASSERT_OK(untouched);
    EXPECT_EQ(*untouched, smi::GovernorProfile::Performance);
    // The stand-in clocks power-save cores at 1000 MHz.
    const auto frequency = device(2).core_frequency();
    ASSERT_OK(frequency);
    EXPECT_EQ(frequency->pe_frequency()[0].frequency(), 1000u);

    // Switching back checks that the other value is sent correctly too. With one direction alone,
    // a setter that ignored its argument could pass.
    ASSERT_OK(device(2).set_governor_profile(smi::GovernorProfile::Performance));
    const auto restored = device(2).governor_profile();
    ASSERT_OK(restored);
    EXPECT_EQ(*restored, smi::GovernorProfile::Performance);
}

// ---------------------------------------------------------------- status conversion

struct StatusCase {
    const char *name;
    std::uint32_t status;
    SmiError kind;
    const char *message;
};

// Codes 1 to 17 have no gaps, and each has its own kind and message. A new code needs a row here
// and moves the first unknown code, 18, used further down.
const StatusCase kStatusCases[] = {
    {"invalid_argument", 1, SmiError::InvalidArgument, "Invalid argument error"},
    {"null_pointer", 2, SmiError::NullPointer, "Null pointer error"},
    {"max_buffer_size_exceeded", 3, SmiError::MaxBufferSizeExceeded, "Max buffer size exceeded error"},
    {"device_not_found", 4, SmiError::DeviceNotFound, "Device not found error"},
    {"device_lost", 5, SmiError::DeviceLost, "Device lost error"},
    {"device_busy", 6, SmiError::DeviceBusy, "Device busy error"},
    {"io", 7, SmiError::Io, "Io error"},
    {"permission_denied", 8, SmiError::PermissionDenied, "Permission denied error"},
    {"unknown_arch", 9, SmiError::UnknownArch, "Unknown arch error"},
    {"incompatible_driver", 10, SmiError::IncompatibleDriver, "Incompatible driver error"},
    {"unexpected_value", 11, SmiError::UnexpectedValue, "Unexpected value error"},
    {"parse", 12, SmiError::Parse, "Parse error"},
    {"unknown", 13, SmiError::Unknown, "Unknown error"},
    {"internal", 14, SmiError::Internal, "Internal error"},
    {"uninitialized", 15, SmiError::Uninitialized, "Uninitialized error"},
    {"context", 16, SmiError::Context, "Context error"},
    {"not_supported", 17, SmiError::NotSupported, "Not supported error"},
};

using DeviceLayerStatus = DeviceLayerTable<StatusCase>;

TEST_P(DeviceLayerStatus, ConvertsToItsKind) {
    const StatusCase &c = GetParam();
    // Tests the conversion on its own first, then below through a real query. A failure can so be
    // placed either in the table of codes or in the way a query passes its status on.
    EXPECT_EQ(smi::check(c.status), std::optional<SmiError>(c.kind));
    EXPECT_EQ(smi::message(c.kind), c.message);

    ASSERT_EQ(velmora_sim_set_status(kInfo, h(0), c.status), 0);
    const auto info = device(0).device_info();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), c.kind);
    // Another card is unaffected.
    EXPECT_TRUE(device(1).device_info().has_value());
}

INSTANTIATE_TEST_SUITE_P(DeviceLayer, DeviceLayerStatus, ::testing::ValuesIn(kStatusCases), case_name<StatusCase>);

// Status 0 has no kind of its own: check() returns an empty optional, and that is how a query
// knows it may use the output.
TEST_F(DeviceLayer, SuccessIsNoError) { EXPECT_FALSE(smi::check(0).has_value()); }

TEST_F(DeviceLayer, UnknownStatusIsAnInternalFailure) {
    // 18 is the first code after the known ones. The larger values show that the code is compared
    // at its full width and not cut down to the size of the enum.
    for (const std::uint32_t status : {18u, 255u, kU32Max}) {
        SCOPED_TRACE(status);
        expect_internal_failure([&] { (void)smi::check(status); }, "unknown error code");
    }
    // The same failure has to come out of whole queries, once for a card and once for the library.
    // An unknown status is thrown as an exception and not returned as an error the caller could
    // mistake for a known kind.
    ASSERT_EQ(velmora_sim_set_status(kInfo, h(0), 18), 0);
    expect_internal_failure([&] { (void)device(0).device_info(); }, "unknown error code");
    ASSERT_EQ(velmora_sim_set_status(kDriverInfo, kAny, 18), 0);
    expect_internal_failure([&] { (void)smi::driver_info(); }, "unknown error code");
}

}  // namespace
