// Native costs to set the Python figures against, measured in C++ on the
// library the extension loads. Like every call the module makes, each call
// gets a freshly zero-filled output.
//
//   native_bench calls <iterations>             "name ns_per_call" for every query
//   native_bench passes <cards> <ms> <ticks>    "ready" once set up, then thread CPU ns
//                                               per tick of a periodic timer reading
//                                               <cards> cards' counters
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "scheduler/scheduler.hpp"
#include "smi/native.hpp"
#include "standin/velmora_sim.h"

using namespace smi::native;
namespace {

std::uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Median of eleven rounds of n calls, in thread CPU ns per call, which the
// time spent waiting for a CPU on a busy machine does not inflate.
template <class F>
double per_call_ns(long n, F call) {
    std::vector<double> rounds;
    for (int round = 0; round < 11; ++round) {
        const std::uint64_t start = thread_cpu_ns();
        for (long i = 0; i < n; ++i)
            call();
        rounds.push_back(static_cast<double>(thread_cpu_ns() - start) / static_cast<double>(n));
    }
    std::nth_element(rounds.begin(), rounds.begin() + 5, rounds.end());
    return rounds[5];
}

// Zero-fills `out` (on the heap: some records are large) and calls `fn(args..., out)`.
template <class Out>
struct Record {
    std::unique_ptr<Out> out = std::make_unique<Out>();
    template <class Fn, class... Args>
    void read(Fn fn, Args... args) {
        std::memset(out.get(), 0, sizeof(Out));
        fn(args..., out.get());
    }
};

int calls(long n) {
    NativeDeviceHandles handles{};
    velmora_smi_get_device_handles(&handles);
    const std::uint32_t h = handles.handles[0], other = handles.handles[1];

    Record<NativeVersionInfo> version;
    Record<NativeDeviceHandles> list;
    Record<NativeDisabledDevices> disabled;
    Record<NativeDeviceInfo> info;
    Record<NativeDeviceFiles> files;
    Record<NativeCoreStatuses> statuses;
    Record<std::uint8_t> byte;
    Record<NativeCoreFrequency> freq;
    Record<NativeMemoryFrequency> mem_freq;
    Record<double> power;
    Record<NativeDeviceTemperature> temperature;
    Record<std::uint32_t> word;
    Record<NativeMemoryUtilization> mem;
    Record<NativeDevicePerformanceCounter> counter;
    Record<NativePcieDeviceInfo> pdev;
    Record<NativePcieLinkInfo> plink;
    Record<NativeSriovInfo> psriov;
    Record<NativePcieRootComplexInfo> proot;
    Record<NativePcieSwitchInfo> pswitch;

    const auto query = [](const char *name, long iterations, auto call) {
        std::printf("%s %.1f\n", name, per_call_ns(iterations + 1, call));
    };
    query("driver_info", n, [&] { version.read(velmora_smi_get_driver_info); });
    query("list_devices", n, [&] { list.read(velmora_smi_get_device_handles); });
    query("list_disabled_devices", n / 10, [&] { disabled.read(velmora_smi_get_disabled_devices); });
    query("device_info", n, [&] { info.read(velmora_smi_get_device_info, h); });
    query("device_files", n / 10, [&] { files.read(velmora_smi_get_device_files, h); });
    query("core_status", n, [&] { statuses.read(velmora_smi_get_device_core_status, h); });
    query("liveness", n, [&] { byte.read(velmora_smi_get_device_liveness, h); });
    query("core_frequency", n, [&] { freq.read(velmora_smi_get_core_frequency, h); });
    query("memory_frequency", n, [&] { mem_freq.read(velmora_smi_get_memory_frequency, h); });
    query("device_performance_counter", n, [&] { counter.read(velmora_smi_get_device_performance_counter, h); });
    query("power_consumption", n, [&] { power.read(velmora_smi_get_device_power_consumption, h); });
    query("device_temperature", n, [&] { temperature.read(velmora_smi_get_device_temperature, h); });
    query("device_to_device_link_type", n, [&] { word.read(velmora_smi_get_device_to_device_link_type, h, other); });
    query("p2p_accessible", n, [&] { byte.read(velmora_smi_get_p2p_accessible, h, other); });
    query("governor_profile", n, [&] { word.read(velmora_smi_get_governor_profile, h); });
    query("pcie_info", n, [&] {
        pdev.read(velmora_smi_get_pcie_device_info, h);
        plink.read(velmora_smi_get_pcie_link_info, h);
        psriov.read(velmora_smi_get_sriov_info, h);
        proot.read(velmora_smi_get_pcie_root_complex_info, h);
        pswitch.read(velmora_smi_get_pcie_switch_info, h);
    });
    query("throttle_reason", n, [&] { word.read(velmora_smi_get_throttle_reason, h); });
    query("memory_utilization", n / 20, [&] { mem.read(velmora_smi_get_memory_utilization, h); });
    return 0;
}

// Thread CPU time per tick of a periodic timer on a scheduler like an
// observer's, reading the counters of `cards` cards on every tick like a
// sampling pass: with 0 cards, the bare cost of a timed wake-up.
int passes(std::uint32_t cards, std::uint32_t interval_ms, long ticks) {
    NativeDeviceHandles handles{};
    if (cards > 0) {
        if (velmora_sim_set_device_count(cards) != 0)
            return 1;
        velmora_smi_get_device_handles(&handles);
    }
    Record<NativeDevicePerformanceCounter> counter;
    auto read_all = [&] {
        for (std::uint32_t i = 0; i < handles.count; ++i)
            counter.read(velmora_smi_get_device_performance_counter, handles.handles[i]);
    };
    // Past the stand-in's time-stamped calls, as the Python side is measured.
    for (std::uint32_t i = 0; i <= VELMORA_SIM_CALL_TIMES_CAP; ++i)
        read_all();

    std::printf("ready\n");
    std::fflush(stdout);
    sched::Scheduler scheduler(1);
    double per_tick = 0;
    auto task = scheduler.spawn([&](sched::TaskContext &context) {
        sched::PeriodicTimer timer(interval_ms);
        if (!timer.tick(context))
            return;
        const std::uint64_t start = thread_cpu_ns();
        for (long i = 0; i < ticks && timer.tick(context); ++i)
            read_all();
        per_tick = static_cast<double>(thread_cpu_ns() - start) / static_cast<double>(ticks);
    });
    while (!task.finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    scheduler.shutdown();
    std::printf("%.1f\n", per_tick);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    velmora_smi_init();
    const char *mode = argc > 1 ? argv[1] : "calls";
    const long a = argc > 2 ? std::atol(argv[2]) : 100000;
    const long b = argc > 3 ? std::atol(argv[3]) : 100;
    if (std::strcmp(mode, "calls") == 0)
        return calls(a);
    if (std::strcmp(mode, "passes") == 0 && argc == 5)
        return passes(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), std::atol(argv[4]));
    std::fprintf(stderr, "usage: native_bench calls <n> | passes <cards> <interval ms> <ticks>\n");
    return 2;
}
