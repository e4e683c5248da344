// Tests of scenario files: what a good file sets up, and that a broken one
// changes nothing, says why in one line and keeps init from succeeding.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "smi/native.hpp"
#include "standin/velmora_sim.h"

namespace {

using namespace smi::native;

// Drives the scenario loader through the C controls and checks the outcome through the native
// calls. A typical test writes its text to a temporary file, loads it with standard error
// captured, calls init and then reads handles, statuses or timings back. The fixture resets the
// simulator around each test, because fleet, overrides and scenario error outlive a single load.
// Broken texts and refused files run as parameter tables, which also check that the printed line
// equals the stored message and that a reset makes init succeed again.
constexpr std::uint32_t kAny = VELMORA_SIM_ANY;
constexpr std::uint32_t kParseError = 12;
constexpr std::uint32_t kIoError = 7;

// A scenario file in the temporary directory, removed with the object.
class ScenarioFile {
public:
    explicit ScenarioFile(const std::string &text) {
        // A writable array, because mkstemp replaces the six X characters in place; the final name
        // is known only after the call.
        char name[] = "/tmp/velmora_scenario_XXXXXX";
        const int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path_ = name;
        // The size comes from the string, not from a terminator, so texts with NUL bytes reach the
        // file whole. The comparison also catches a short write.
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // Not copyable: two objects with one path would both unlink it, the first while the other
    // still needs the file.
    ScenarioFile(const ScenarioFile &) = delete;
    ScenarioFile &operator=(const ScenarioFile &) = delete;
    ~ScenarioFile() { unlink(path_.c_str()); }

    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Needs an initialised library. If the call fails, the expectation is recorded and the zeroed
// struct yields an empty list.
std::vector<std::uint32_t> listed_handles() {
    NativeDeviceHandles out{};
    EXPECT_EQ(velmora_smi_get_device_handles(&out), 0u);
    // The count is capped at kMaxDevices, so a wrong count fails a test's size check instead of
    // reading past the handle array.
    return {out.handles, out.handles + std::min(out.count, kMaxDevices)};
}

// The first two bytes at the name's offset (16) of a card's identity record.
std::string name_start(std::uint32_t card) {
    NativeDeviceInfo info{};
    EXPECT_EQ(velmora_smi_get_device_info(velmora_sim_handle(card), &info), 0u);
    // Reads raw bytes rather than a field because patches address the output by byte offset; 16 is
    // the 0x10 of the patch lines. Exactly two bytes are taken, so no terminator is needed.
    return std::string(reinterpret_cast<const char *>(&info) + 16, 2);
}

// Asks twice: a null buffer yields the length without the NUL, then a buffer one byte longer takes
// the text. With no broken scenario the length is 0 and the one-byte buffer holds just the NUL.
std::string scenario_error() {
    std::string text(velmora_sim_scenario_error(nullptr, 0), '\0');
    std::vector<char> buffer(text.size() + 1);
    velmora_sim_scenario_error(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    return buffer.data();
}

// Loads the file and returns what went to standard error.
std::string load(const ScenarioFile &file, int expected_result) {
    // Capturing has to start before the load, as the loader writes its message during the call;
    // fetching the text ends the capture.
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_sim_load_scenario(file.path()), expected_result);
    return testing::internal::GetCapturedStderr();
}

// Reset runs before each test for a known start of four cards, and after it so that a broken
// scenario or a leftover rule cannot make init or a call fail in whichever test runs next.
class ScenarioTest : public ::testing::Test {
protected:
    void SetUp() override { velmora_sim_reset(); }
    void TearDown() override { velmora_sim_reset(); }
};

TEST_F(ScenarioTest, GoodFileSetsFleetStatusesDelaysPatchesAndDisabledCards) {
    // The order of lines matters: card 7 exists only once "devices 8" has taken effect, since the
    // default fleet ends at card 3.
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
    // Eight cards less the disabled card 7 leave seven handles, the last being card 6.
    ASSERT_EQ(handles.size(), 7u);
    EXPECT_EQ(handles.back(), velmora_sim_handle(6));

    NativeDeviceTemperature temperature{};
    EXPECT_EQ(velmora_smi_get_device_temperature(velmora_sim_handle(3), &temperature), 5u);
    EXPECT_EQ(velmora_smi_get_device_temperature(velmora_sim_handle(2), &temperature), 0u);

    double watts = 0;
    // A "*" rule counts calls across all cards. Cards 0 and 5 use up the two normal calls, so the
    // third call answers 6 although it is only the second one on card 0; a count kept per card
    // would still let it succeed.
    EXPECT_EQ(velmora_smi_get_device_power_consumption(velmora_sim_handle(0), &watts), 0u);
    EXPECT_EQ(velmora_smi_get_device_power_consumption(velmora_sim_handle(5), &watts), 0u);
    EXPECT_EQ(velmora_smi_get_device_power_consumption(velmora_sim_handle(0), &watts), 6u);

    std::uint8_t alive = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velmora_smi_get_device_liveness(velmora_sim_handle(1), &alive), 0u);
    // 20000 microseconds are 20 ms. Only a lower bound is checked, because a busy machine may take
    // any time longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    // Bytes "NO" at the name's offset of card 2 only.
    EXPECT_EQ(name_start(2), "NO");
    EXPECT_NE(name_start(1), "NO");
}

TEST_F(ScenarioTest, DisableEveryCardAndZeroCards) {
    const ScenarioFile all("disable *\n");
    load(all, 0);
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_TRUE(listed_handles().empty());

    // There is no second init: listed_handles expects status 0, so this also checks that loading a
    // scenario that resizes the fleet keeps the library initialised.
    const ScenarioFile none("devices 0\n");
    load(none, 0);
    EXPECT_TRUE(listed_handles().empty());
}

using namespace std::string_literals;

// A word far longer than a message may show.
const std::string kLongWord(10 << 20, 'w');

struct BrokenCase {
    // Becomes the end of the test's name, so gtest needs it unique within the table and made of
    // letters, digits or underscores.
    const char *name;
    // A std::string, so that a case can carry NUL bytes; those cases use the s literal, which
    // keeps the bytes after the NUL.
    std::string text;
    int line;
    // Searched for inside the message, so it may be just the telling part of it.
    std::string problem;
};

// Shown by name: some texts are megabytes long.
void PrintTo(const BrokenCase &c, std::ostream *out) { *out << c.name; }

// Takes WithParamInterface rather than TestWithParam, because ScenarioTest already derives from
// testing::Test and a second Test base would be ambiguous.
class BrokenScenarioTest : public ScenarioTest, public ::testing::WithParamInterface<BrokenCase> {};

// Every case starts with lines that would change the fleet, so a partly
// applied file would show.
TEST_P(BrokenScenarioTest, NothingIsAppliedAndInitAnswersParseError) {
    const BrokenCase &c = GetParam();
    // "devices 2" also sets the size that later card numbers are checked against, which is why
    // card 2 is refused although the real fleet still has four cards.
    const ScenarioFile file(std::string("devices 2\nstatus get_device_liveness * 5\n") + c.text);
    const std::string err = load(file, -1);
    const std::string place = std::string(file.path()) + ":" + std::to_string(c.line) + ": ";
    EXPECT_NE(err.find(place), std::string::npos) << err;
    EXPECT_NE(err.find(c.problem), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    // Some cases hold a word of ten megabytes, so this limit fails if a message repeats its input
    // uncut.
    EXPECT_LT(err.size(), 400u) << "a short line";
    // The stored message is the printed line without its newline.
    EXPECT_EQ(scenario_error() + "\n", err);

    EXPECT_EQ(velmora_smi_init(), kParseError);
    // The null output does not matter here: the missing initialisation is what the call must
    // report.
    EXPECT_EQ(velmora_smi_get_device_handles(nullptr), 15u) << "still uninitialised";

    // Nothing of the file took effect: the fleet keeps its four cards and a
    // forced status (which comes before the initialisation check) is absent.
    EXPECT_EQ(velmora_sim_handle(3), velmora_sim_handle(0) + 21);
    std::uint8_t alive = 0;
    // An answer of 5 would mean the status line in front of the case had been applied; 15 is the
    // plain answer of an uninitialised library.
    EXPECT_EQ(velmora_smi_get_device_liveness(velmora_sim_handle(0), &alive), 15u);

    // The reset must both forget the message and let init succeed; the liveness call then shows
    // again that no forced status is left.
    velmora_sim_reset();
    EXPECT_EQ(scenario_error(), "");
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_EQ(velmora_smi_get_device_liveness(velmora_sim_handle(0), &alive), 0u);
}

// Several cases sit exactly on a limit. 65 devices is one past 64, 4294967296 is one past the
// largest 32-bit value, and "/" plus 255 letters makes a path of 256 bytes, one too many. Columns
// count from 1: "status " and "get_device_liveness" take 7 + 19 = 26 bytes, so the NUL stands in
// column 27. Quoted words are cut after 64 bytes, so the long path shows "/" and 63 letters.
INSTANTIATE_TEST_SUITE_P(
    Lines, BrokenScenarioTest,
    ::testing::Values(
        BrokenCase{"UnknownDirective", "reboot 1\n", 3, "unknown directive 'reboot'"},
        BrokenCase{"UnknownFunction", "status get_fan_speed 0 5\n", 3, "unknown function 'get_fan_speed'"},
        BrokenCase{"CardOutsideFleet", "disable 2\n", 3, "card 2 is not in the fleet of 2 cards"},
        BrokenCase{"CardAfterShrink", "\n# comment\ndevices 1\ndelay init 1 5\n", 6,
                   "card 1 is not in the fleet of 1 card"},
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
        BrokenCase{"PatchWithoutOutput", "patch init * 0 01\n", 3, "function 'init' has no output to patch"},
        // A name is compared whole: as a C string it would read "get_device_liveness".
        BrokenCase{"NulInFunctionName", "status get_device_liveness\0x 0 5\n"s, 3, "NUL byte in column 27"},
        BrokenCase{"NulInComment", "devices 3 # \0\n"s, 3, "NUL byte in column 13"},
        BrokenCase{"TooManyWords", "status get_device_liveness 0 5 after 1 2 3 4 5 6 7 8\n", 3,
                   "expected 'status FUNCTION CARD STATUS [after CALLS]'"},
        // Long words are cut, other bytes than printable ASCII escaped.
        BrokenCase{"LongFunctionName", "status " + kLongWord + " 0 5\n", 3,
                   "unknown function '" + std::string(64, 'w') + "...' (10485760 bytes)"},
        BrokenCase{"LongDirective", kLongWord + "\n", 3,
                   "unknown directive '" + std::string(64, 'w') + "...' (10485760 bytes)"},
        BrokenCase{"LongNumber", "devices " + std::string(10 << 20, '9') + "\n", 3,
                   "device count " + std::string(64, '9') + "... is larger than 64"},
        BrokenCase{"LongHex", "patch get_device_info 0 0 " + kLongWord + "\n", 3,
                   "bytes '" + std::string(64, 'w') + "...' (10485760 bytes) are not hex digits"},
        BrokenCase{"ControlBytes", "\x1b[2J\x7f\xff\\x41\n", 3, "unknown directive '\\x1b[2J\\x7f\\xff\\\\x41'"},
        BrokenCase{"RelativeDeviceNode", "device-node 0 dev/velmora0\n", 3,
                   "device node 'dev/velmora0' is not an absolute path"},
        BrokenCase{"LongDeviceNode", "device-node 1 /" + std::string(255, 'n') + "\n", 3,
                   "device node '/" + std::string(63, 'n') + "...' (256 bytes) is longer than 255 bytes"},
        BrokenCase{"DeviceNodeWithoutPath", "device-node 0\n", 3, "expected 'device-node CARD PATH'"},
        BrokenCase{"DeviceNodeOutsideFleet", "device-node 2 /dev/null\n", 3, "card 2 is not in the fleet of 2 cards"},
        BrokenCase{"UninitWithoutAfter", "uninit 5\n", 3, "expected 'uninit after CALLS'"},
        BrokenCase{"UninitAfterWhat", "uninit before 5\n", 3, "expected 'uninit after CALLS'"},
        BrokenCase{"UninitAfterNoNumber", "uninit after soon\n", 3, "call count 'soon' is not a number"},
        BrokenCase{"BinaryNumber", "delay init * 1\x01\n", 3, "delay '1\\x01' is not a number"}),
    [](const ::testing::TestParamInfo<BrokenCase> &info) { return std::string(info.param.name); });

// The file of card 1 exists; every card's is set by "*" first, then card 1's again.
TEST_F(ScenarioTest, DeviceNodesAreReportedAndOpenedAtInit) {
    // An empty regular file is enough as a device node, since init only has to open it for reading
    // and writing.
    const ScenarioFile node("");
    const ScenarioFile file("devices 3\ndevice-node * /nonexistent/velmora\ndevice-node 1 " + std::string(node.path()) +
                            "\n");
    EXPECT_EQ(load(file, 0), "");
    // Init succeeds although the nodes of cards 0 and 2 cannot be opened; the failure shows in the
    // calls on those cards, as status 4.
    ASSERT_EQ(velmora_smi_init(), 0u);
    auto files = std::make_unique<NativeDeviceFiles>();
    for (std::uint32_t card = 0; card < 3; ++card) {
        EXPECT_EQ(velmora_smi_get_device_files(velmora_sim_handle(card), files.get()), card == 1 ? 0u : 4u) << card;
    }
    // The loop ends with card 2, whose call fails. The record of card 1 must still be in the
    // buffer, so this also shows that the failed call did not overwrite it.
    ASSERT_EQ(files->count, 1u);
    EXPECT_EQ(std::string(files->files[0].path), node.path());
}

TEST_F(ScenarioTest, UninitAfterLosesTheInitialisationAfterTheCalls) {
    const ScenarioFile file("uninit after 2\n");
    EXPECT_EQ(load(file, 0), "");
    // Init is not counted, so the two listings below use up both calls and the third call finds
    // the library uninitialised.
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_EQ(listed_handles().size(), 4u);
    EXPECT_EQ(listed_handles().size(), 4u);
    EXPECT_EQ(velmora_smi_get_device_handles(nullptr), 15u);
    // The loss happens once: after this init a listing works again, with no new setting and no
    // reset.
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_EQ(listed_handles().size(), 4u);
}

TEST_F(ScenarioTest, UnreadableFileAnswersIoErrorUntilAGoodOneLoads) {
    // One path does not exist, the other is a directory; both count as unreadable. There is no
    // reset between the rounds, so the second failure is reported while the first is still in
    // force.
    for (const char *path : {"/nonexistent/velmora.scenario", "/tmp"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(velmora_sim_load_scenario(path), -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(std::string(path) + ": cannot be read: "), std::string::npos) << err;
        EXPECT_EQ(velmora_smi_init(), kIoError) << path;
    }
    const ScenarioFile good("devices 3\n");
    // Loading a good file is enough to end the broken state; no reset is made here, so the empty
    // message and the working init come from this load.
    load(good, 0);
    EXPECT_EQ(scenario_error(), "");
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_EQ(listed_handles().size(), 3u);
}

TEST_F(ScenarioTest, ScenariosAddToTheCurrentSettings) {
    // Set through the control before the load. Card 1 still answering 5 afterwards shows that a
    // scenario does not start from blank settings.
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
    // The fleet has cards 0 to 3, so velmora_sim_handle(4) is 0xFFFFFFFF and that value is what
    // gets refused. The next line passes a bare card index, which is no handle either.
    EXPECT_EQ(velmora_sim_disable(velmora_sim_handle(4)), -1) << "not in the fleet of four";
    EXPECT_EQ(velmora_sim_disable(3), -1) << "not a handle";
    const std::vector<std::uint32_t> handles = listed_handles();
    EXPECT_EQ(handles,
              (std::vector<std::uint32_t>{velmora_sim_handle(0), velmora_sim_handle(2), velmora_sim_handle(3)}));
    // Card 1 was disabled twice, yet one enable brings it back: disabling is a state, not a count.
    EXPECT_EQ(velmora_smi_enable_device(velmora_sim_handle(1)), 0u);
    EXPECT_EQ(listed_handles().size(), 4u);
}

TEST_F(ScenarioTest, CrlfLinesAreAccepted) {
    // The last word of each line is where a kept carriage return would show.
    const ScenarioFile file(
        "# written on Windows\r\ndevices 6\r\nstatus get_device_temperature 2 5\r\n"
        "patch get_device_info 1 0x10 4e4f\r\n\r\ndisable 5\r\n");
    EXPECT_EQ(load(file, 0), "");
    ASSERT_EQ(velmora_smi_init(), 0u);
    // Six cards less the disabled card 5.
    EXPECT_EQ(listed_handles().size(), 5u);
    NativeDeviceTemperature temperature{};
    EXPECT_EQ(velmora_smi_get_device_temperature(velmora_sim_handle(2), &temperature), 5u);
    EXPECT_EQ(name_start(1), "NO");
}

TEST_F(ScenarioTest, DelayForEveryCardDelaysEachOfThem) {
    const ScenarioFile file("devices 5\ndelay get_device_liveness * 20000\n");
    load(file, 0);
    ASSERT_EQ(velmora_smi_init(), 0u);
    // Each card is timed by itself, so a delay that applied to card 0 alone, or was used up by the
    // first call, would fail here.
    for (std::uint32_t card = 0; card < 5; ++card) {
        std::uint8_t alive = 0;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(velmora_smi_get_device_liveness(velmora_sim_handle(card), &alive), 0u);
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20)) << "card " << card;
    }
}

// Repeats the limit from standin/scenario.hpp, which is not included here; the two have to change
// together, along with the 16777216 in the oversized case's message.
constexpr std::size_t kMaxScenarioBytes = std::size_t{16} << 20;

// "devices 3" and then comment lines up to exactly `size` bytes.
std::string padded_scenario(std::size_t size) {
    std::string text = "devices 3\n";
    while (text.size() < size) {
        // A chunk is at most 4096 bytes with its newline, and the last one is cut to what is left.
        // For 16777216 bytes, 10 go to the first line, 4095 full chunks follow and 4086 bytes
        // remain. A remainder of 1 gives just a newline, which is a valid blank line.
        const std::size_t line = std::min<std::size_t>(size - text.size(), 4096);
        text += std::string(line - 1, '#') + "\n";
    }
    return text;
}

TEST_F(ScenarioTest, AFileOfTheLargestSizeLoads) {
    // The limit itself is allowed; OversizedFile has one byte more and is refused, so the two
    // tests pin the boundary from both sides.
    const ScenarioFile file(padded_scenario(kMaxScenarioBytes));
    EXPECT_EQ(load(file, 0), "");
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_EQ(listed_handles().size(), 3u);
}

// A path for a file that is refused whole; created by the case, removed with it.
class RefusedFile {
public:
    // Virtual because cases are destroyed through a unique_ptr to this base; without it the
    // cleanup of the derived classes would not run properly.
    virtual ~RefusedFile() = default;
    virtual std::string path() const = 0;
    // Whether loading it had to be released from a wait.
    virtual bool waited() const { return false; }
};

// For paths the system provides, so nothing is created or removed.
class ExistingPath : public RefusedFile {
public:
    explicit ExistingPath(const char *path) : path_(path) {}
    std::string path() const override { return path_; }

private:
    std::string path_;
};

// A FIFO nobody writes to. Should a load block on it, a watchdog opens it for
// writing after a while and closes it again, so that the load returns and the
// test fails instead of hanging the run.
class Fifo : public RefusedFile {
public:
    Fifo() {
        // mkfifo needs a name that does not exist yet, so a fresh private directory is made and
        // the FIFO gets a fixed name inside it.
        char dir[] = "/tmp/velmora_fifo_XXXXXX";
        EXPECT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        EXPECT_EQ(mkfifo(path().c_str(), 0600), 0);
        // Started last, because the thread reads dir_ and opens the FIFO, and both must be ready
        // by then.
        watchdog_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            // The predicate makes an early stop and spurious wake-ups harmless. The result is
            // false only if 30 seconds pass with done_ still unset.
            if (!stop_.wait_for(lock, std::chrono::seconds(30), [this] { return done_; })) {
                // Set before the open, so that the test sees it once the released load returns.
                waited_ = true;
                // Without O_NONBLOCK, opening for writing would block while nobody reads, and the
                // destructor's join would then hang. With it, the open fails at once in that case
                // and there is nothing to close.
                const int fd = open(path().c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    close(fd);
                }
            }
        });
    }
    ~Fifo() override {
        {
            const std::lock_guard lock(mutex_);
            // Changed under the mutex, so the watchdog cannot check done_, miss the change and
            // then sleep through the notification.
            done_ = true;
        }
        stop_.notify_one();
        // The join comes before the removal, as the thread may still use the path; the FIFO goes
        // before its directory, because rmdir needs an empty one.
        watchdog_.join();
        unlink(path().c_str());
        rmdir(dir_.c_str());
    }
    std::string path() const override { return dir_ + "/scenario"; }
    bool waited() const override { return waited_; }

private:
    std::string dir_;
    // Atomic because the test reads it without the mutex while the watchdog may be writing it.
    std::atomic<bool> waited_{false};
    std::mutex mutex_;
    std::condition_variable stop_;
    bool done_ = false;  // guarded by mutex_
    std::thread watchdog_;
};

class OversizedFile : public RefusedFile {
public:
    OversizedFile() : file_(padded_scenario(kMaxScenarioBytes + 1)) {}
    std::string path() const override { return file_.path(); }

private:
    ScenarioFile file_;
};

struct RefusedCase {
    const char *name;
    // A factory rather than a ready object: the file, and the watchdog thread of a FIFO, exist
    // only while the case runs. It also keeps the parameter copyable, which a unique_ptr member
    // would prevent.
    std::function<std::unique_ptr<RefusedFile>()> make;
    // Tells the two kinds of refusal apart: 7 for something that is not a regular file, 12 for a
    // regular file that is too large.
    std::uint32_t init_status;
    // The whole rest of the message after the path, compared exactly. No line number appears,
    // since the refusal concerns the file and not a line of it.
    const char *problem;
};

void PrintTo(const RefusedCase &c, std::ostream *out) { *out << c.name; }

class RefusedFileTest : public ScenarioTest, public ::testing::WithParamInterface<RefusedCase> {};

// Only a regular file of at most 16 MiB is read; anything else is refused in
// one line, before a byte of it is read, and nothing is applied.
TEST_P(RefusedFileTest, IsRefusedInOneLineAndNothingApplied) {
    const RefusedCase &c = GetParam();
    // Kept in a local until the test ends, so the path stays in place during the load and is
    // cleaned up even when an assertion returns early.
    const std::unique_ptr<RefusedFile> file = c.make();
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_sim_load_scenario(file->path().c_str()), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(file->waited()) << "the load waited for a writer";
    EXPECT_EQ(err, "velmora_sim: scenario " + file->path() + ": " + c.problem + "\n");
    EXPECT_EQ(scenario_error() + "\n", err);
    EXPECT_EQ(velmora_smi_init(), c.init_status);
    // Init would go on answering the failure status without this; the four cards afterwards are
    // the default fleet.
    velmora_sim_reset();
    ASSERT_EQ(velmora_smi_init(), 0u);
    EXPECT_EQ(listed_handles().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusedFileTest,
    ::testing::Values(RefusedCase{"Zero", [] { return std::make_unique<ExistingPath>("/dev/zero"); }, kIoError,
                                  "cannot be read: a character device, not a regular file"},
                      RefusedCase{"Urandom", [] { return std::make_unique<ExistingPath>("/dev/urandom"); }, kIoError,
                                  "cannot be read: a character device, not a regular file"},
                      RefusedCase{"Directory", [] { return std::make_unique<ExistingPath>("/tmp"); }, kIoError,
                                  "cannot be read: a directory, not a regular file"},
                      RefusedCase{"FifoWithoutWriter", [] { return std::make_unique<Fifo>(); }, kIoError,
                                  "cannot be read: a FIFO, not a regular file"},
                      RefusedCase{"Oversized", [] { return std::make_unique<OversizedFile>(); }, kParseError,
                                  "larger than 16777216 bytes"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

TEST_F(ScenarioTest, FileNamesAreEscapedInMessages) {
    // Printed raw, the newline would break the one-line rule and the escape byte could control a
    // terminal. Each becomes a backslash, an x and two hex digits, here \x0a and \x1b, while the
    // printable "[0m" stays as it is.
    const std::string path = "/nonexistent/line\nbreak\x1b[0m";
    testing::internal::CaptureStderr();
    EXPECT_EQ(velmora_sim_load_scenario(path.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "velmora_sim: scenario /nonexistent/line\\x0abreak\\x1b[0m: cannot be read: No such file or directory\n");
}

}  // namespace
