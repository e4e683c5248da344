// Tests of the utilization engine against the stand-in: the sampling pass and
// its lock, poisoning, the observer's background task on its timer grid, and
// the utilization table computed from two counter snapshots.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/scheduler.hpp"
#include "smi/error.hpp"
#include "smi/lib.hpp"
#include "smi/performance.hpp"
#include "standin/velmora_sim.h"
#include "tests/cpp/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using smi::Device;
using smi::SharedCounterMap;
using smi::SmiError;
using Clock = std::chrono::steady_clock;
using test_support::eventually;
using Ms = std::chrono::milliseconds;

// Drives sampling passes, the observer's periodic task and the utilization arithmetic against a
// simulated native library whose counter call can be patched, delayed, made to fail and counted. A
// test writes counter records, runs passes through update_utilization or an Observer, then reads
// rows back and checks how often and when the native call ran. The simulator's settings belong to
// the process, not to an object, so the fixture resets them around a test, and a patch, delay or
// status has to be set before the pass it is meant to affect. Timing tests compare the recorded
// call times with the steady clock.
constexpr const char *kCounters = "velmora_smi_get_device_performance_counter";
constexpr std::uint32_t kNotFound = 4;
constexpr std::uint32_t kUnknownStatus = 18;

// Record layout of get_device_performance_counter, by literal offset.
constexpr std::uint32_t kPeCountOffset = 0;
// Entry i starts at 8 + 32 * i, so the cycle counter of entry 1 lies at 8 + 32 + 16 = 56. The core
// number fills only four of the eight bytes before the cycle counter, and the patches leave the
// other four alone.
constexpr std::uint32_t kEntriesOffset = 8;
constexpr std::uint32_t kEntrySize = 32;
constexpr std::uint32_t kTimestampAt = 0;
constexpr std::uint32_t kCoreAt = 8;
constexpr std::uint32_t kCycleAt = 16;
constexpr std::uint32_t kTaskAt = 24;

// One core's counters at one moment, in the order the braced lists below use. Timestamps count
// seconds, since a step of one gives a window of 1000 ms, and usage is the growth of task divided
// by the growth of cycles.
struct Entry {
    std::uint64_t timestamp;
    std::uint32_t core;
    std::uint64_t cycles;
    std::uint64_t task;
};

// Writes the value lowest byte first by shifting, whatever the byte order of the host: 65 as a
// 32-bit value becomes 41 00 00 00 in hex. A failed assertion returns from this helper only, so
// the calling test runs on but is marked as failed.
template <class UInt>
void patch_le(std::uint32_t handle, std::uint32_t offset, UInt value) {
    unsigned char bytes[sizeof(UInt)];
    for (std::size_t i = 0; i < sizeof(UInt); ++i)
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    ASSERT_EQ(velmora_sim_patch(kCounters, handle, offset, bytes, sizeof bytes), 0);
}

// Makes every later counter reading of `handle` report exactly `entries`
// (fields outside them keep whatever earlier patches or the fleet put there).
void patch_record(std::uint32_t handle, const std::vector<Entry> &entries) {
    // For an empty list this zero count is the only thing written, which is how the table cases
    // without entries get their reading.
    patch_le<std::uint32_t>(handle, kPeCountOffset, static_cast<std::uint32_t>(entries.size()));
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        const std::uint32_t at = kEntriesOffset + kEntrySize * i;
        patch_le<std::uint64_t>(handle, at + kTimestampAt, entries[i].timestamp);
        patch_le<std::uint32_t>(handle, at + kCoreAt, entries[i].core);
        patch_le<std::uint64_t>(handle, at + kCycleAt, entries[i].cycles);
        patch_le<std::uint64_t>(handle, at + kTaskAt, entries[i].task);
    }
}

// The simulator takes delays as 32-bit microseconds, so 300 ms is passed as 300000. Delays beyond
// roughly 71 minutes would not fit.
std::uint32_t micros(std::chrono::milliseconds ms) {
    return static_cast<std::uint32_t>(std::chrono::microseconds(ms).count());
}

// A call counts from its start, even if it then sits in its delay or ends in a forced error. Tests
// lean on this to notice that a pass has entered a device while the call is still running.
std::uint64_t calls(Device d) { return velmora_sim_call_count(kCounters, d.handle()); }

// Start times of the counter calls on `d`, oldest first.
std::vector<Clock::time_point> call_times(Device d) {
    // The call without a buffer only asks how many times are recorded, and the second one fills
    // the vector.
    std::vector<std::uint64_t> ns(velmora_sim_call_times(kCounters, d.handle(), nullptr, 0));
    ns.resize(velmora_sim_call_times(kCounters, d.handle(), ns.data(), static_cast<std::uint32_t>(ns.size())));
    std::vector<Clock::time_point> out;
    // The nanoseconds are taken as time since the steady clock's epoch, which is what lets tests
    // compare them directly with Clock::now().
    for (std::uint64_t t : ns)
        out.emplace_back(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
    return out;
}

Ms ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration_cast<Ms>(b - a); }

// Sums the processor time of all threads in the process. A sleeping process adds next to nothing,
// so a worker that spins stands out whichever thread it runs on.
std::chrono::nanoseconds process_cpu_time() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The one utilization row of a device whose record holds one entry.
smi::CoreUtilization only_row(const SharedCounterMap &map, Device d) {
    // A function that returns a value cannot use the ASSERT macros, so a wrong row count is
    // recorded as a failure and answered with -1.0, a percentage that none of the expectations
    // match.
    auto rows = map.utilization(d);
    EXPECT_TRUE(rows.has_value());
    if (!rows || rows->size() != 1) {
        ADD_FAILURE() << "expected exactly one row";
        return {-1.0, 0, 0};
    }
    return rows->front();
}

// Distinct single-entry readings; consecutive pairs give distinct rows:
// (A, B) -> 50 % over 1000 ms, (B, C) -> 25 % over 2000 ms, (X, X) -> 0 % over 0 ms.
const std::vector<Entry> kReadingA = {{1000, 0, 1000, 0}};
// From A the cycles grow by 1000 and the task cycles by 500, hence 50 %, and the timestamp by one
// second.
const std::vector<Entry> kReadingB = {{1001, 0, 2000, 500}};
// From B the cycles grow by 2000 and the task cycles by 500, hence 25 %, over two seconds.
// Skipping B would give 1000 of 3000 cycles, so a lost or doubled reading changes the row.
const std::vector<Entry> kReadingC = {{1003, 0, 4000, 1000}};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resetting before init clears forced statuses, delays and call counts, so tests can
        // expect exact totals that start from zero.
        velmora_sim_reset();
        ASSERT_TRUE(smi::init().has_value());
        auto listed = smi::list_devices();
        ASSERT_TRUE(listed.has_value());
        // Tests index devices 0 to 2 without checking. A fatal failure in SetUp keeps the test
        // body from running, so a shorter list never reaches them.
        ASSERT_GE(listed->size(), 3u);
        devices = listed->to_vector();
    }
    // Some tests end with a long delay or a forced error still set, which would otherwise carry
    // over. Observers and schedulers are locals of the test body and are gone by the time this
    // runs.
    void TearDown() override { velmora_sim_reset(); }

    std::vector<Device> devices;
};

// ---- update_utilization -------------------------------------------------

TEST_F(EngineTest, ReaderWaitsForTheWholePass) {
    const Device first = devices[0];
    const Device second = devices[1];
    SharedCounterMap map;
    // Gives both devices a reading so that the later read can succeed, and brings their call
    // counts to one, so a count of two marks the start of the slow pass.
    ASSERT_TRUE(smi::update_utilization({first, second}, map).has_value());

    constexpr auto kDelay = 300ms;
    velmora_sim_set_delay(kCounters, first.handle(), micros(kDelay));
    velmora_sim_set_delay(kCounters, second.handle(), micros(kDelay));
    // The async policy forces a separate thread. A deferred pass would not start until get(), and
    // the wait for the second call would time out.
    auto pass = std::async(std::launch::async, [&] { return smi::update_utilization({first, second}, map); });
    // The pass has begun with the first device; the read must wait for the
    // second device too, not just for the device being read at the time.
    ASSERT_TRUE(eventually([&] { return calls(first) == 2; }));
    const auto read = map.utilization(second);
    const auto read_done = Clock::now();
    EXPECT_TRUE(read.has_value());
    ASSERT_TRUE(pass.get().has_value());

    const auto times = call_times(second);
    ASSERT_EQ(times.size(), 2u);
    // The second device's call starts about 300 ms into the pass and lasts 300 ms more, so the
    // read may return only after about 600 ms. A lock taken per device would let it through while
    // the first device was still being read.
    EXPECT_GE(read_done, times[1] + kDelay) << "the read got in before the pass had ended";
}

// Two good passes leave all three devices with the pair (A, B). The third pass moves the first
// device to (B, C), fails on the second and must leave the other two pairs as they were.
TEST_F(EngineTest, FailingDeviceEndsThePassAndLaterDevicesAreNotRead) {
    const std::vector<Device> list = {devices[0], devices[1], devices[2]};
    SharedCounterMap map;
    for (Device d : list)
        patch_record(d.handle(), kReadingA);
    ASSERT_TRUE(smi::update_utilization(list, map).has_value());
    for (Device d : list)
        patch_record(d.handle(), kReadingB);
    ASSERT_TRUE(smi::update_utilization(list, map).has_value());

    for (Device d : list)
        patch_record(d.handle(), kReadingC);
    velmora_sim_set_status(kCounters, list[1].handle(), kNotFound);
    const auto failed = smi::update_utilization(list, map);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), SmiError::DeviceNotFound);

    EXPECT_EQ(calls(list[0]), 3u);
    EXPECT_EQ(calls(list[1]), 3u);
    EXPECT_EQ(calls(list[2]), 2u) << "a device after the failing one was read";

    const auto before = only_row(map, list[0]);  // now (B, C)
    EXPECT_EQ(before.pe_usage_percentage, 25.0);
    EXPECT_EQ(before.time_window_mil, 2000u);
    for (Device d : {list[1], list[2]}) {  // still (A, B)
        const auto row = only_row(map, d);
        // A failed call must not shift the pair halfway: moving the current reading into the
        // previous slot without storing a new one would give (B, B) and 0 %.
        EXPECT_EQ(row.pe_usage_percentage, 50.0);
        EXPECT_EQ(row.time_window_mil, 1000u);
    }
    // A status the library knows comes back as an ordinary error and leaves the map usable, unlike
    // the unknown status tested further down.
    EXPECT_FALSE(map.poisoned());
}

// A reading moves the current half of the pair to the previous half and takes its place. The first
// pass leaves (A, A), and the second goes through (A, B) to (B, B) because the device is not
// deduplicated.
TEST_F(EngineTest, DeviceListedTwiceIsReadTwiceAndItsPairSpansThoseReads) {
    const Device d = devices[0];
    SharedCounterMap map;
    patch_record(d.handle(), kReadingA);
    ASSERT_TRUE(smi::update_utilization({d}, map).has_value());
    patch_record(d.handle(), kReadingB);
    ASSERT_TRUE(smi::update_utilization({d, d}, map).has_value());
    EXPECT_EQ(calls(d), 3u);
    // Both reads of the second pass saw B: the pair is (B, B), not (A, B).
    const auto row = only_row(map, d);
    EXPECT_EQ(row.pe_usage_percentage, 0.0);
    EXPECT_EQ(row.time_window_mil, 0u);
}

// Before a first reading the map answers Internal. Storing that reading in both halves yields a
// row at once, with no growth in cycles and therefore 0 % over 0 ms instead of a division by zero.
TEST_F(EngineTest, FirstReadingFillsBothHalvesOfThePair) {
    const Device d = devices[0];
    SharedCounterMap map;
    EXPECT_EQ(map.utilization(d).error(), SmiError::Internal);
    patch_record(d.handle(), kReadingB);
    ASSERT_TRUE(smi::update_utilization({d}, map).has_value());
    const auto row = only_row(map, d);
    EXPECT_EQ(row.pe_usage_percentage, 0.0);
    EXPECT_EQ(row.time_window_mil, 0u);
    EXPECT_EQ(map.utilization(devices[1]).error(), SmiError::Internal);
}

// A status outside the known set is thrown as InternalFailure instead of being returned, and the
// map then answers Internal for all devices, including the one that was read before the throw.
TEST_F(EngineTest, UnknownStatusPoisonsTheMapForGood) {
    const std::vector<Device> list = {devices[0], devices[1], devices[2]};
    SharedCounterMap map;
    ASSERT_TRUE(smi::update_utilization(list, map).has_value());
    ASSERT_TRUE(map.utilization(list[0]).has_value());

    velmora_sim_set_status(kCounters, list[1].handle(), kUnknownStatus);
    EXPECT_THROW((void)smi::update_utilization(list, map), smi::InternalFailure);
    EXPECT_TRUE(map.poisoned());
    for (Device d : devices) {
        const auto rows = map.utilization(d);
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error(), SmiError::Internal);
    }

    // The native side recovers, the map does not, and nothing is read any more.
    velmora_sim_set_status(kCounters, list[1].handle(), 0);
    // Counts taken before the retry show that the poisoned map is refused before a native call is
    // made, not after one whose result is dropped.
    const std::vector<std::uint64_t> before = {calls(list[0]), calls(list[1]), calls(list[2])};
    const auto again = smi::update_utilization(list, map);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), SmiError::Internal);
    EXPECT_EQ((std::vector<std::uint64_t>{calls(list[0]), calls(list[1]), calls(list[2])}), before);
    EXPECT_EQ(map.utilization(list[0]).error(), SmiError::Internal);
}

// ---- Observer -------------------------------------------------------------

smi::ObserverOpt options(std::vector<Device> devices, std::uint32_t interval) {
    smi::ObserverOpt opt;
    opt.set_devices(std::move(devices));
    opt.set_interval(interval);
    return opt;
}

// The interval of 600000 ms is ten minutes, so no periodic pass can slip in and both recorded
// calls per device come from creation. The gap between them passes inside create_with_opt, which
// blocks its caller for at least 100 ms.
TEST_F(EngineTest, CreationRunsTwoPassesAHundredMillisecondsApart) {
    sched::Scheduler scheduler(2);
    const auto start = Clock::now();
    auto observer = smi::Observer::create_with_opt(scheduler, options({devices[0], devices[1]}, 600'000));
    const auto created = Clock::now();
    ASSERT_TRUE(observer.has_value());
    EXPECT_GE(created - start, 100ms);

    const auto first = call_times(devices[0]);
    const auto second = call_times(devices[1]);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_GE(first[1] - first[0], 100ms);
    EXPECT_LT(first[1] - first[0], 1s);
    // Each pass reads the devices in list order.
    EXPECT_LE(first[0], second[0]);
    EXPECT_LE(second[0], first[1]);
    EXPECT_LE(first[1], second[1]);

    const auto rows = (*observer)->get_core_utilization(devices[0]);
    ASSERT_TRUE(rows.has_value());
    EXPECT_FALSE(rows->empty());
    EXPECT_EQ((*observer)->get_core_utilization(devices[2]).error(), SmiError::Internal);
}

// One call on the second device succeeds and the next fails, which puts the error in the second
// creation pass. That leaves 2, 2 and 1 calls, and the 300 ms sleep would hold about three ticks
// if a task had been started anyway.
TEST_F(EngineTest, CreationFailsWithTheFirstNativeError) {
    sched::Scheduler scheduler(2);
    velmora_sim_set_status_after(kCounters, devices[1].handle(), kNotFound, 1);
    auto observer = smi::Observer::create_with_opt(scheduler, options({devices[0], devices[1], devices[2]}, 100));
    ASSERT_FALSE(observer.has_value());
    EXPECT_EQ(observer.error(), SmiError::DeviceNotFound);
    // The second pass stopped at the failing device, and no task was left sampling.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls(devices[0]), 2u);
    EXPECT_EQ(calls(devices[1]), 2u);
    EXPECT_EQ(calls(devices[2]), 1u);
}

TEST_F(EngineTest, PeriodicPassesFollowTheGridFromTheTaskStart) {
    constexpr auto kInterval = 300ms;
    const Device d = devices[0];
    sched::Scheduler scheduler(2);
    auto observer = smi::Observer::create_with_opt(scheduler, options({d}, kInterval.count()));
    const auto created = Clock::now();
    ASSERT_TRUE(observer.has_value());
    // Each pass takes 60 ms from now on: a timer that waited an interval after
    // each pass would fall behind the grid by that much every time.
    velmora_sim_set_delay(kCounters, d.handle(), 60'000);
    // Seven calls are the two from creation plus five periodic ones, which take about 1.5 s on
    // this grid. The limit of 10 s only keeps a stalled task from hanging the test.
    ASSERT_TRUE(eventually([&] { return calls(d) >= 7; }, 10s));
    observer->reset();

    const auto t = call_times(d);
    ASSERT_GE(t.size(), 7u);
    // Tick 0 is taken at once: the first periodic pass comes one interval after
    // the task started (which is after the second creation pass), not two.
    EXPECT_GE(t[2] - t[1], kInterval);
    EXPECT_LT(t[2] - created, kInterval + 200ms);
    for (std::size_t k = 3; k < 7; ++k) {
        SCOPED_TRACE("periodic pass " + std::to_string(k - 1));
        // Measures the distance from the grid point k - 2 intervals after the first periodic pass.
        // For k = 6 that point is 1200 ms on, and a timer that slept 300 ms after a 60 ms pass
        // would arrive at 1440 ms, far outside the 50 ms allowed.
        const auto offset = t[k] - t[2] - kInterval * static_cast<int>(k - 2);
        EXPECT_GT(offset, -50ms);
        EXPECT_LT(offset, 50ms);
    }
}

TEST_F(EngineTest, MissedTicksRunBackToBackThenTheOriginalGridResumes) {
    constexpr auto kInterval = 250ms;
    constexpr auto kSlow = 700ms;
    const Device d = devices[0];
    sched::Scheduler scheduler(2);
    auto observer = smi::Observer::create_with_opt(scheduler, options({d}, kInterval.count()));
    ASSERT_TRUE(observer.has_value());
    // Only the first periodic pass is slow: the delay is taken on entry to its
    // call, then removed.
    velmora_sim_set_delay(kCounters, d.handle(), micros(kSlow));
    ASSERT_TRUE(eventually([&] { return calls(d) >= 3; }));
    // The count may rise before the call has picked up its delay, so removing the delay at once
    // could make this pass fast. The 50 ms also stay well below the 700 ms pass, so the following
    // one is not slowed.
    std::this_thread::sleep_for(50ms);
    velmora_sim_set_delay(kCounters, d.handle(), 0);
    ASSERT_TRUE(eventually([&] { return calls(d) >= 7; }, 10s));
    observer->reset();

    const auto t = call_times(d);
    ASSERT_GE(t.size(), 7u);
    const auto slow = t[2];  // tick 1, on the grid at S + 250 ms; ends at about S + 950 ms
    // Ticks 2 (S + 500) and 3 (S + 750) were missed: they run right after it.
    EXPECT_GE(t[3] - slow, kSlow);
    EXPECT_LT(t[3] - slow, kSlow + 120ms);
    EXPECT_LT(t[4] - t[3], 100ms) << "missed ticks were not run back to back";
    // Tick 4 stays at S + 1000 (a grid restarted after the catch-up would put
    // it near S + 1200), then tick 5 at S + 1250.
    EXPECT_GT(ms_between(slow, t[5]), 650ms);
    // Tick 4 lies 1000 - 250 = 750 ms after the slow pass began, and the bounds allow 100 ms
    // either way. A restarted grid would land near 950 ms.
    EXPECT_LT(ms_between(slow, t[5]), 750ms + 100ms);
    EXPECT_GT(ms_between(slow, t[6]), 900ms);
    // Tick 5 follows at 1250 - 250 = 1000 ms by the same reckoning, which shows that the grid
    // holds for more than one tick.
    EXPECT_LT(ms_between(slow, t[6]), 1000ms + 100ms);
}

TEST_F(EngineTest, FailingBackgroundPassEndsTheTask) {
    constexpr auto kInterval = 200ms;
    const std::vector<Device> list = {devices[0], devices[1], devices[2]};
    for (Device d : list)
        patch_record(d.handle(), kReadingA);
    // The second device survives the two creation passes and fails in the first
    // periodic pass.
    velmora_sim_set_status_after(kCounters, list[1].handle(), kNotFound, 2);
    sched::Scheduler scheduler(2);
    auto observer = smi::Observer::create_with_opt(scheduler, options(list, kInterval.count()));
    ASSERT_TRUE(observer.has_value());
    // These patches have to land within the 200 ms before the first periodic pass. Creation has
    // read A twice by now, so only the first device can reach (A, B).
    for (Device d : list)
        patch_record(d.handle(), kReadingB);

    ASSERT_TRUE(eventually([&] { return calls(list[1]) >= 3; }));
    // Four more intervals would show up as extra calls if the task had merely skipped the failed
    // pass and gone on.
    std::this_thread::sleep_for(kInterval * 4);
    EXPECT_EQ(calls(list[0]), 3u);
    EXPECT_EQ(calls(list[1]), 3u);
    EXPECT_EQ(calls(list[2]), 2u);

    // The observer outlives its task: after a known error it keeps answering from the last stored
    // pairs, although nothing refreshes them.
    const auto first = (*observer)->get_core_utilization(list[0]);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ((*first)[0].pe_usage_percentage, 50.0);  // (A, B)
    EXPECT_EQ((*first)[0].time_window_mil, 1000u);
    for (Device d : {list[1], list[2]}) {
        const auto rows = (*observer)->get_core_utilization(d);
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].pe_usage_percentage, 0.0);  // (A, A) from creation
        EXPECT_EQ((*rows)[0].time_window_mil, 0u);
    }
}

// The background counterpart of the poisoning test: the throw happens on a scheduler worker, where
// no caller can catch it, so it has to show as Internal from the observer. The worker must survive
// it as well.
TEST_F(EngineTest, UnknownStatusInTheBackgroundPoisonsTheObserver) {
    const std::vector<Device> list = {devices[0], devices[1]};
    velmora_sim_set_status_after(kCounters, list[1].handle(), kUnknownStatus, 2);
    sched::Scheduler scheduler(1);
    auto observer = smi::Observer::create_with_opt(scheduler, options(list, 100));
    ASSERT_TRUE(observer.has_value());
    ASSERT_TRUE((*observer)->get_core_utilization(list[0]).has_value());

    ASSERT_TRUE(eventually([&] { return calls(list[1]) >= 3; }));
    // The task ends and frees the only worker.
    std::promise<void> ran;
    // With a single worker this probe can run only once the sampling task has left it, so the
    // promise doubles as a signal that the task has ended.
    scheduler.spawn([&](sched::TaskContext &) { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(3s), std::future_status::ready);
    for (Device d : list)
        EXPECT_EQ((*observer)->get_core_utilization(d).error(), SmiError::Internal);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls(list[0]), 3u);
    EXPECT_EQ(calls(list[1]), 3u);
}

// The same single-worker probe for an error that is returned instead of thrown: a task that went
// on waiting for its next tick would hold the worker and time out the future.
TEST_F(EngineTest, FailingBackgroundPassFreesItsWorker) {
    sched::Scheduler scheduler(1);
    velmora_sim_set_status_after(kCounters, devices[0].handle(), kNotFound, 2);
    auto observer = smi::Observer::create_with_opt(scheduler, options({devices[0]}, 100));
    ASSERT_TRUE(observer.has_value());
    std::promise<void> ran;
    scheduler.spawn([&](sched::TaskContext &) { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(3s), std::future_status::ready);
    EXPECT_EQ(calls(devices[0]), 3u);
}

// Creation still runs its two passes, so rows exist, but the task must treat zero as no sampling.
// Taken as a period of 0 ms it would make all ticks due at once, and the loop would burn close to
// 500 ms of processor time here.
TEST_F(EngineTest, IntervalZeroNeverSamplesAndDoesNotSpin) {
    sched::Scheduler scheduler(1);
    auto observer = smi::Observer::create_with_opt(scheduler, options({devices[0], devices[1]}, 0));
    ASSERT_TRUE(observer.has_value());

    const auto cpu_before = process_cpu_time();
    std::this_thread::sleep_for(500ms);
    const auto cpu_used = process_cpu_time() - cpu_before;
    EXPECT_LT(cpu_used, 150ms) << "the sampling task is spinning";
    EXPECT_EQ(calls(devices[0]), 2u);
    EXPECT_EQ(calls(devices[1]), 2u);
    ASSERT_TRUE((*observer)->get_core_utilization(devices[1]).has_value());

    // The task ended at once: the only worker takes the next task.
    std::promise<void> ran;
    scheduler.spawn([&](sched::TaskContext &) { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(3s), std::future_status::ready);
}

TEST_F(EngineTest, DestroyingDuringASlowPassWaitsForItThenStopsSampling) {
    constexpr auto kSlow = 500ms;
    const Device d = devices[0];
    sched::Scheduler scheduler(2);
    auto observer = smi::Observer::create_with_opt(scheduler, options({d}, 100));
    ASSERT_TRUE(observer.has_value());
    velmora_sim_set_delay(kCounters, d.handle(), micros(kSlow));
    ASSERT_TRUE(eventually([&] { return calls(d) >= 3; }));

    // Destroying the observer asks the task to stop while its third call sits in the 500 ms delay.
    // The native call is not cut short, so shutdown has to wait for it to finish.
    observer->reset();
    scheduler.shutdown();
    const auto stopped = Clock::now();
    const auto t = call_times(d);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_GE(stopped, t[2] + kSlow) << "shutdown returned while the pass was still running";

    velmora_sim_set_delay(kCounters, d.handle(), 0);
    // Four intervals without the delay: a task still alive would have sampled again by now.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(calls(d), 3u);
}

TEST_F(EngineTest, DestroyedObserverStopsSamplingWithTheSchedulerStillRunning) {
    const Device d = devices[0];
    sched::Scheduler scheduler(1);
    auto observer = smi::Observer::create_with_opt(scheduler, options({d}, 100));
    ASSERT_TRUE(observer.has_value());
    ASSERT_TRUE(eventually([&] { return calls(d) >= 4; }));
    observer->reset();
    // The single worker comes free once the task has seen the abort.
    std::promise<void> ran;
    scheduler.spawn([&](sched::TaskContext &) { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(3s), std::future_status::ready);
    // The count is taken only after the probe has run, because a pass already under way when the
    // observer was destroyed may still add a call.
    const auto after = calls(d);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(calls(d), after);
}

// ---- utilization table ----------------------------------------------------

struct TableCase {
    const char *name;
    // The first pass stores this reading in both halves of the pair and the second shifts it, so
    // the rows are computed from exactly (previous, current).
    std::vector<Entry> previous;
    std::vector<Entry> current;
    std::vector<smi::CoreUtilization> expected;  // percentage, core, window
};

// Task growth is unsigned and wraps: from 1000 to 400 it is 2^64 - 600, which is this maximum
// minus 599. The huge percentage is the expected result.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The largest timestamp a read accepts; one more makes it throw.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Rows pair entries by position up to the shorter list and take the core from the current entry.
// The percentage is task growth over cycle growth, and 0 if the cycles stand still. If the cycles
// fall, the window is 0 too, even though five seconds passed in the first case. Otherwise the
// window is the timestamp growth times 1000, cut to 32 bits, or 0 if time ran backwards: 5000000 s
// give 5000000000 ms, and less 4294967296 that is 705032704.
const TableCase kTable[] = {
    {"CounterWentBackwards", {{100, 0, 2000, 0}}, {{105, 0, 1000, 500}}, {{0.0, 0, 0}}},
    {"EqualCycleCounters", {{100, 2, 5000, 10}}, {{103, 2, 5000, 20}}, {{0.0, 2, 3000}}},
    {"Advanced", {{100, 1, 1000, 1000}}, {{101, 1, 5000, 2000}}, {{25.0, 1, 1000}}},
    {"NotRoundedToWholePercent", {{100, 1, 0, 0}}, {{100, 1, 3, 1}}, {{1.0 / 3.0 * 100.0, 1, 0}}},
    {"TaskCounterWentBackwardsWraps",
     {{100, 0, 1000, 1000}},
     {{101, 0, 2000, 400}},
     {{static_cast<double>(kU64Max - 599) / 1000.0 * 100.0, 0, 1000}}},
    {"TimestampWentBackwards", {{105, 4, 0, 0}}, {{100, 4, 4, 1}}, {{25.0, 4, 0}}},
    {"WindowTruncatedTo32Bits", {{1'000'000, 0, 0, 0}}, {{6'000'000, 0, 8, 1}}, {{12.5, 0, 705'032'704}}},
    {"LargestWindowThatFits", {{0, 0, 0, 0}}, {{4'294'967, 0, 2, 2}}, {{100.0, 0, 4'294'967'000u}}},
    {"FirstWindowThatWraps", {{0, 0, 0, 0}}, {{4'294'968, 0, 2, 2}}, {{100.0, 0, 704}}},
    {"LargestTimestamp", {{0, 0, 0, 0}}, {{kI64Max, 0, 1, 0}}, {{0.0, 0, 4'294'966'296u}}},
    {"HugeCounters",
     {{100, 0xFFFF'FFFFu, 1, 0}},
     {{100, 0xFFFF'FFFFu, kU64Max, kU64Max / 2}},
     {{50.0, 0xFFFF'FFFFu, 0}}},
    {"CoreFromCurrentEntry", {{100, 7, 0, 0}}, {{101, 3, 10, 5}}, {{50.0, 3, 1000}}},
    {"FewerCurrentEntriesPairByPosition",
     {{100, 0, 100, 0}, {100, 1, 1000, 0}, {100, 2, 0, 0}},
     {{102, 9, 200, 50}, {102, 8, 1400, 100}},
     {{50.0, 9, 2000}, {25.0, 8, 2000}}},
    {"FewerPreviousEntries", {{100, 5, 0, 0}}, {{101, 5, 4, 4}, {101, 6, 4, 4}, {101, 7, 4, 4}}, {{100.0, 5, 1000}}},
    {"NoPreviousEntries", {}, {{101, 5, 4, 4}}, {}},
    {"NoCurrentEntries", {{101, 5, 4, 4}}, {}, {}},
};

class UtilizationTableTest : public EngineTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(UtilizationTableTest, RowsFromTwoReadings) {
    const TableCase &c = GetParam();
    const Device d = devices[0];
    SharedCounterMap map;
    patch_record(d.handle(), c.previous);
    ASSERT_TRUE(smi::update_utilization({d}, map).has_value());
    patch_record(d.handle(), c.current);
    ASSERT_TRUE(smi::update_utilization({d}, map).has_value());

    const auto rows = map.utilization(d);
    ASSERT_TRUE(rows.has_value());
    // Stops on a length mismatch, since the loop indexes both lists by the same number.
    ASSERT_EQ(rows->size(), c.expected.size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        // Compared exactly, with no tolerance. It works because the expected values divide first
        // and then multiply by 100, so another order of operations could fail in the last bit.
        EXPECT_EQ((*rows)[i].pe_usage_percentage, c.expected[i].pe_usage_percentage);
        EXPECT_EQ((*rows)[i].core, c.expected[i].core);
        EXPECT_EQ((*rows)[i].time_window_mil, c.expected[i].time_window_mil);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UtilizationTableTest, ::testing::ValuesIn(kTable),
                         [](const ::testing::TestParamInfo<TableCase> &info) { return std::string(info.param.name); });

// The pass stores the record without looking into it, so a timestamp of 2^63 goes unnoticed until
// the read converts it to a signed value. The throw therefore comes from utilization.
TEST_F(EngineTest, UnrepresentableTimestampFailsTheRead) {
    const Device d = devices[0];
    SharedCounterMap map;
    patch_record(d.handle(), {{kI64Max + 1, 0, 0, 0}});
    ASSERT_TRUE(smi::update_utilization({d}, map).has_value());
    EXPECT_THROW((void)map.utilization(d), smi::InternalFailure);
}

TEST_F(EngineTest, OversizedEntryCountFailsTheRead) {
    const Device d = devices[0];
    SharedCounterMap map;
    // Only the count is changed. The pass accepts the record, and the read has to refuse the count
    // before walking that many entries.
    patch_le<std::uint32_t>(d.handle(), kPeCountOffset, 65);
    ASSERT_TRUE(smi::update_utilization({d}, map).has_value());
    EXPECT_THROW((void)map.utilization(d), smi::InternalFailure);
}

}  // namespace
