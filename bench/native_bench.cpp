// Cost of each native call on its own, measured in C++ against the library the
// extension loads, so the Python figures can be set against it. Like every
// call the module makes, each call gets a freshly zero-filled output.
// Usage: native_bench <iterations>; prints "name ns_per_call" lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "smi/native.hpp"

using namespace smi::native;
using Clock = std::chrono::steady_clock;

template <class F>
double per_call_ns(long n, F call) {
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        const auto start = Clock::now();
        for (long i = 0; i < n; ++i)
            call();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
        best = ns < best ? ns : best;
    }
    return best;
}

int main(int argc, char **argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 100000;
    velmora_smi_init();
    NativeDeviceHandles handles{};
    velmora_smi_get_device_handles(&handles);
    const std::uint32_t h = handles.handles[0];

    std::uint8_t byte;
    double power;
    auto info = std::make_unique<NativeDeviceInfo>();
    auto freq = std::make_unique<NativeCoreFrequency>();
    auto mem = std::make_unique<NativeMemoryUtilization>();
    auto counter = std::make_unique<NativeDevicePerformanceCounter>();
    NativePcieDeviceInfo pdev;
    NativePcieLinkInfo plink;
    NativeSriovInfo psriov;
    NativePcieRootComplexInfo proot;
    NativePcieSwitchInfo pswitch;

    std::printf("liveness %.1f\n", per_call_ns(n, [&] { byte = 0;
        velmora_smi_get_device_liveness(h, &byte); }));
    std::printf("power_consumption %.1f\n",
                per_call_ns(n, [&] { power = 0;
        velmora_smi_get_device_power_consumption(h, &power); }));
    std::printf("device_info %.1f\n", per_call_ns(n, [&] { *info = {};
        velmora_smi_get_device_info(h, info.get()); }));
    std::printf("core_frequency %.1f\n", per_call_ns(n, [&] { *freq = {};
        velmora_smi_get_core_frequency(h, freq.get()); }));
    std::printf("memory_utilization %.1f\n",
                per_call_ns(n / 20 + 1, [&] { *mem = {};
        velmora_smi_get_memory_utilization(h, mem.get()); }));
    std::printf("pcie_info %.1f\n", per_call_ns(n, [&] {
                    pdev = {};
                    plink = {};
                    psriov = {};
                    proot = {};
                    pswitch = {};
                    velmora_smi_get_pcie_device_info(h, &pdev);
                    velmora_smi_get_pcie_link_info(h, &plink);
                    velmora_smi_get_sriov_info(h, &psriov);
                    velmora_smi_get_pcie_root_complex_info(h, &proot);
                    velmora_smi_get_pcie_switch_info(h, &pswitch);
                }));
    std::printf("list_devices %.1f\n", per_call_ns(n, [&] { handles = {};
        velmora_smi_get_device_handles(&handles); }));
    std::printf("device_performance_counter %.1f\n",
                per_call_ns(n, [&] { *counter = {};
        velmora_smi_get_device_performance_counter(h, counter.get()); }));
    return 0;
}
