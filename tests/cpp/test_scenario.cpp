// Tests of scenario files: what a good file sets up, and that a broken one
// changes nothing, says why in one line and keeps init from succeeding.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "smi/native.hpp"
#include "standin/velmora_sim.h"

namespace {

using namespace smi::native;

constexpr std::uint32_t kAny = VELMORA_SIM_ANY;
constexpr std::uint32_t kParseError = 12;
constexpr std::uint32_t kIoError = 7;

// A scenario file in the temporary directory, removed with the object.
class ScenarioFile {
public:
    explicit ScenarioFile(const std::string &text) {
        char name[] = "/tmp/velmora_scenario_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    ScenarioFile(const ScenarioFile &) = delete;
    ScenarioFile &operator=(const ScenarioFile &) = delete;
    ~ScenarioFile() { unlink(path_.c_str()); }

    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

std::vector<std::uint32_t> listed_handles() {
    NativeDeviceHandles out{};
    EXPECT_EQ(velmora_smi_get_device_handles(&out), 0u);
    return {out.handles, out.handles + std::min(out.count, kMaxDevices)};
}

std::string scenario_error() {
    std::string text(velmora_sim_scenario_error(nullptr, 0), '\0');
    std::vector<char> buffer(text.size() + 1);
    velmora_sim_scenario_error(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    return buffer.data();
}

// Loads the file and returns what went to standard error.
std::string load(const ScenarioFile &file, int expected_result) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_sim_load_scenario(file.path()), expected_result);
    return testing::internal::GetCapturedStderr();
}

class ScenarioTest : public ::testing::Test {
protected:
    void SetUp() override { velmora_sim_reset(); }
    void TearDown() override { velmora_sim_reset(); }
};

TEST_F(ScenarioTest, GoodFileSetsFleetStatusesDelaysPatchesAndDisabledCards) {
    const ScenarioFile file(
        "# a fleet of eight\n"
        "devices 8\n"
        "status get_device_temperature 3 5   # card 3 lost\n"
        "status velmora_smi_get_device_power_consumption * 6 after 2\n"
        "delay get_device_liveness 1 20000\n"
        "\n"
        "patch get_device_info 2 0x10 4e4f\n"
        "disable 7\n");
    EXPECT_EQ(load(file, 0), "");
    ASSERT_EQ(velmora_smi_init(), 0u);

    const std::vector<std::uint32_t> handles = listed_handles();
    ASSERT_EQ(handles.size(), 7u);
    EXPECT_EQ(handles.back(), velmora_sim_handle(6));

    NativeDeviceTemperature temperature{};
    EXPECT_EQ(velmora_smi_get_device_temperature(velmora_sim_handle(3), &temperature), 5u);
    EXPECT_EQ(velmora_smi_get_device_temperature(velmora_sim_handle(2), &temperature), 0u);

    double watts = 0;
    EXPECT_EQ(velmora_smi_get_device_power_consumption(velmora_sim_handle(0), &watts), 0u);
    EXPECT_EQ(velmora_smi_get_device_power_consumption(velmora_sim_handle(5), &watts), 0u);
    EXPECT_EQ(velmora_smi_get_device_power_consumption(velmora_sim_handle(0), &watts), 6u);

    std::uint8_t alive = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velmora_smi_get_device_liveness(velmora_sim_handle(1), &alive), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    // Bytes "NO" at the name's offset (16) of card 2 only.
    NativeDeviceInfo info{};
    ASSERT_EQ(velmora_smi_get_device_info(velmora_sim_handle(2), &info), 0u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char *>(&info) + 16, "NO", 2), 0);
    ASSERT_EQ(velmora_smi_get_device_info(velmora_sim_handle(1), &info), 0u);
    EXPECT_NE(std::memcmp(reinterpret_cast<const unsigned char *>(&info) + 16, "NO", 2), 0);
}

TEST_F(ScenarioTest, DisableEveryCardAndZeroCards) {
    const ScenarioFile all("disable *\n");
    load(all, 0);
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_TRUE(listed_handles().empty());

    const ScenarioFile none("devices 0\n");
    load(none, 0);
    EXPECT_TRUE(listed_handles().empty());
}

struct BrokenCase {
    const char *name;
    const char *text;
    int line;
    const char *problem;
};

class BrokenScenarioTest : public ScenarioTest, public ::testing::WithParamInterface<BrokenCase> {};

// Every case starts with lines that would change the fleet, so a partly
// applied file would show.
TEST_P(BrokenScenarioTest, NothingIsAppliedAndInitAnswersParseError) {
    const BrokenCase &c = GetParam();
    const ScenarioFile file(std::string("devices 2\nstatus get_device_liveness * 5\n") + c.text);
    const std::string err = load(file, -1);
    const std::string place = std::string(file.path()) + ":" + std::to_string(c.line) + ": ";
    EXPECT_NE(err.find(place), std::string::npos) << err;
    EXPECT_NE(err.find(c.problem), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    EXPECT_EQ(scenario_error() + "\n", err);

    EXPECT_EQ(velmora_smi_init(), kParseError);
    EXPECT_EQ(velmora_smi_get_device_handles(nullptr), 15u) << "still uninitialised";

    // Nothing of the file took effect: the fleet keeps its four cards and a
    // forced status (which comes before the initialisation check) is absent.
    EXPECT_EQ(velmora_sim_handle(3), velmora_sim_handle(0) + 21);
    std::uint8_t alive = 0;
    EXPECT_EQ(velmora_smi_get_device_liveness(velmora_sim_handle(0), &alive), 15u);

    velmora_sim_reset();
    EXPECT_EQ(scenario_error(), "");
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_EQ(velmora_smi_get_device_liveness(velmora_sim_handle(0), &alive), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, BrokenScenarioTest,
    ::testing::Values(
        BrokenCase{"UnknownDirective", "reboot 1\n", 3, "unknown directive 'reboot'"},
        BrokenCase{"UnknownFunction", "status get_fan_speed 0 5\n", 3, "unknown function 'get_fan_speed'"},
        BrokenCase{"CardOutsideFleet", "disable 2\n", 3, "card 2 is not in the fleet of 2 cards"},
        BrokenCase{"CardAfterShrink", "\n# comment\ndevices 1\ndelay init 1 5\n", 6, "card 1 is not in the fleet of 1 card"},
        BrokenCase{"TooManyDevices", "devices 65\n", 3, "device count 65 is larger than 64"},
        BrokenCase{"NotANumber", "delay get_device_liveness 0 soon\n", 3, "delay 'soon' is not a number"},
        BrokenCase{"Negative", "status get_device_liveness 0 -1\n", 3, "status '-1' is not a number"},
        BrokenCase{"StatusTooLarge", "status get_device_liveness 0 4294967296\n", 3, "larger than 4294967295"},
        BrokenCase{"AfterWithoutCount", "status get_device_liveness 0 5 after\n", 3, "expected 'status FUNCTION"},
        BrokenCase{"MissingArgument", "delay get_device_liveness 0\n", 3, "expected 'delay FUNCTION CARD MICROS'"},
        BrokenCase{"SurplusArgument", "disable 0 1\n", 3, "expected 'disable CARD'"},
        BrokenCase{"OddHex", "patch get_device_info 0 16 abc\n", 3, "not an even number of hex digits"},
        BrokenCase{"BadHex", "patch get_device_info 0 16 zz\n", 3, "are not hex digits"},
        BrokenCase{"PatchPastOutput", "patch get_device_liveness 0 0 0101\n", 3,
                   "patch of 2 bytes at offset 0 does not fit the output of 1 bytes"},
        BrokenCase{"PatchWithoutOutput", "patch init * 0 01\n", 3, "function 'init' has no output to patch"}),
    [](const ::testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

TEST_F(ScenarioTest, UnreadableFileAnswersIoErrorUntilAGoodOneLoads) {
    for (const char *path : {"/nonexistent/velmora.scenario", "/tmp"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(velmora_sim_load_scenario(path), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string(path) + ": cannot be read: "), std::string::npos) << err;
        EXPECT_EQ(velmora_smi_init(), kIoError) << path;
    }
    const ScenarioFile good("devices 3\n");
    load(good, 0);
    EXPECT_EQ(scenario_error(), "");
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_EQ(listed_handles().size(), 3u);
}

TEST_F(ScenarioTest, ScenariosAddToTheCurrentSettings) {
    ASSERT_EQ(velmora_sim_set_status("velmora_smi_get_device_liveness", kAny, 5), 0);
    const ScenarioFile file("status get_throttle_reason 0 6\n");
    load(file, 0);
    ASSERT_EQ(velmora_smi_init(), 0u);
    std::uint8_t alive = 0;
    std::uint32_t reason = 0;
    EXPECT_EQ(velmora_smi_get_device_liveness(velmora_sim_handle(1), &alive), 5u);
    EXPECT_EQ(velmora_smi_get_throttle_reason(velmora_sim_handle(0), &reason), 6u);
}

TEST_F(ScenarioTest, DisableControlMatchesTheNativeDisable) {
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_EQ(velmora_sim_disable(velmora_sim_handle(1)), 0);
    EXPECT_EQ(velmora_sim_disable(velmora_sim_handle(1)), 0) << "disabling twice is fine";
    EXPECT_EQ(velmora_sim_disable(velmora_sim_handle(4)), -1) << "not in the fleet of four";
    EXPECT_EQ(velmora_sim_disable(3), -1) << "not a handle";
    const std::vector<std::uint32_t> handles = listed_handles();
    EXPECT_EQ(handles, (std::vector<std::uint32_t>{velmora_sim_handle(0), velmora_sim_handle(2), velmora_sim_handle(3)}));
    EXPECT_EQ(velmora_smi_enable_device(velmora_sim_handle(1)), 0u);
    EXPECT_EQ(listed_handles().size(), 4u);
}

}  // namespace
