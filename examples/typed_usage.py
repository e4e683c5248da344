"""A fully annotated tour of velmora_smi_py, checked with `mypy --strict`.

    python examples/typed_usage.py                 report on every card
    python examples/typed_usage.py --cycle BDF     also disable, then re-enable, the card at BDF

Each function takes and returns the module's own types, so a type checker
follows every value from the device down to the numbers printed.
"""

from __future__ import annotations

import argparse
import datetime
import sys
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING

import velmora_smi_py as smi

if TYPE_CHECKING:
    # Returned by Device.memory_utilization() but not names of the module at
    # run time: they exist for the type checker only.
    from velmora_smi_py import Memory, MemoryUtilization

THROTTLE_NAMES: dict[int, str] = {
    smi.THROTTLE_REASON_IDLE: "idle",
    smi.THROTTLE_REASON_THERMAL_SLOWDOWN: "thermal",
    smi.THROTTLE_REASON_APP_POWER_CAP: "app power cap",
    smi.THROTTLE_REASON_APP_CLOCK_CAP: "app clock cap",
    smi.THROTTLE_REASON_HW_CLOCK_CAP: "hw clock cap",
    smi.THROTTLE_REASON_HW_BUS_LIMIT: "hw bus limit",
    smi.THROTTLE_REASON_HW_POWER_CAP: "hw power cap",
    smi.THROTTLE_REASON_OTHER_REASON: "other",
}


@dataclass(frozen=True)
class MemoryUse:
    in_use: int
    total: int

    def __str__(self) -> str:
        return f"{self.in_use / 2**20:.0f}/{self.total / 2**20:.0f} MiB"


def throttle_text(reason: smi.ThrottleReason) -> str:
    if reason == smi.THROTTLE_REASON_NONE:
        return "none"
    return ", ".join(name for flag, name in THROTTLE_NAMES.items() if reason & flag)


def memory_use(memory: Memory) -> MemoryUse:
    blocks = memory.memory()
    return MemoryUse(sum(b.in_use_bytes() for b in blocks), sum(b.total_bytes() for b in blocks))


def memory_kinds(utilization: MemoryUtilization) -> dict[str, MemoryUse]:
    return {
        "dram": memory_use(utilization.dram()),
        "dram_shared": memory_use(utilization.dram_shared()),
        "sram": memory_use(utilization.sram()),
        "instruction": memory_use(utilization.instruction()),
    }


def identity(info: smi.DeviceInfo) -> str:
    firmware: smi.VersionInfo = info.firmware_version()
    arch: smi.Arch = info.arch()
    return (f"npu{info.index()} {info.name()} ({arch}, {info.core_num()} cores, numa {info.numa_node()}) "
            f"serial {info.serial()} uuid {info.uuid()} at {info.bdf()} [{info.major()}:{info.minor()}] "
            f"firmware {firmware.major()}.{firmware.minor()}.{firmware.patch()}")


def pcie_text(pcie: smi.PcieInfo) -> str:
    ids: smi.PcieDeviceInfo = pcie.device_info()
    link: smi.PcieLinkInfo = pcie.link_info()
    sriov: smi.SriovInfo = pcie.sriov_info()
    root: smi.PcieRootComplexInfo = pcie.root_complex_info()
    switch: smi.PcieSwitchInfo | None = pcie.switch_info()
    behind = ("no switch" if switch is None
              else f"switch {switch.domain():04x}:{switch.bus():02x}:{switch.device():02x}.{switch.function()}")
    return (f"{ids.vendor_id():04x}:{ids.device_id():04x} rev {ids.revision_id()} "
            f"class {ids.class_id():02x}{ids.sub_class_id():02x} subsystem {ids.subsystem_id():04x}; "
            f"Gen{link.pcie_gen_status()} x{link.link_width_status()} @ {link.link_speed_status():g} GT/s "
            f"(max x{link.max_link_width_capability()} @ {link.max_link_speed_capability():g} GT/s); "
            f"root {root.domain():04x}:{root.bus():02x}, {behind}; "
            f"SR-IOV {sriov.sriov_enabled_vfs()}/{sriov.sriov_total_vfs()} VFs")


def occupied_cores(statuses: smi.CoreStatuses) -> list[int]:
    return [pe.core() for pe in statuses.pe_status() if pe.status() == smi.CoreStatus.Occupied]


def clocks(frequency: smi.CoreFrequency) -> dict[int, int]:
    return {pe.core(): pe.frequency() for pe in frequency.pe_frequency()}


def busiest_counter(counter: smi.DevicePerformanceCounter) -> tuple[int, int, datetime.datetime] | None:
    entries: list[smi.PePerformanceCounter] = counter.pe_performance_counters()
    if not entries:
        return None
    top = max(entries, key=lambda c: c.task_execution_cycle())
    return top.core(), top.task_execution_cycle() * 100 // max(top.cycle_count(), 1), top.timestamp()


def device_files_text(files: list[smi.DeviceFile]) -> str:
    """The file that spans the most cores, and how many files there are."""
    if not files:
        return "none"
    widest = max(files, key=lambda f: len(f.cores()))
    cores = widest.cores()
    span = f"cores {cores[0]}-{cores[-1]}" if cores else "no cores"
    return f"{widest.path()} ({span}) and {len(files) - 1} more"


def report(device: smi.Device) -> str:
    temperature: smi.DeviceTemperature = device.device_temperature()
    profile: smi.GovernorProfile = device.governor_profile()
    # Setting the profile a card already has changes nothing on it.
    device.set_governor_profile(profile)
    memory_clock: smi.MemoryFrequency = device.memory_frequency()
    core_clocks = clocks(device.core_frequency())
    busiest = busiest_counter(device.device_performance_counter())
    lines = [
        identity(device.device_info()),
        f"  alive {device.liveness()}, governor {profile} (= {int(profile)}), "
        f"throttle {throttle_text(device.throttle_reason())}",
        f"  {temperature.soc_peak():.1f} C peak, {temperature.ambient():.1f} C ambient, "
        f"{device.power_consumption():.1f} W",
        f"  clocks: memory {memory_clock.frequency()} MHz, cores "
        f"{min(core_clocks.values(), default=0)}-{max(core_clocks.values(), default=0)} MHz",
        "  memory: " + ", ".join(f"{kind} {use}" for kind, use in memory_kinds(device.memory_utilization()).items()),
        f"  occupied cores: {occupied_cores(device.core_status()) or 'none'}",
        f"  files: {device_files_text(device.device_files())}",
        f"  pcie: {pcie_text(device.pcie_info())}",
    ]
    if busiest is not None:
        core, percent, when = busiest
        lines.append(f"  busiest core {core}: {percent}% of cycles on tasks at {when:%H:%M:%S}")
    return "\n".join(lines)


def topology(devices: list[smi.Device]) -> list[tuple[int, int, smi.LinkType, bool]]:
    return [(i, j, a.device_to_device_link_type(b), a.p2p_accessible(b))
            for i, a in enumerate(devices) for j, b in enumerate(devices) if i < j]


def utilization(devices: list[smi.Device], interval_ms: int, wait_s: float) -> dict[int, list[float]]:
    option: smi.ObserverOpt = smi.create_observer_option()
    option.set_devices(devices)
    option.set_interval(interval_ms)
    observer: smi.Observer = smi.create_observer_with_opt(option)
    time.sleep(wait_s)
    result: dict[int, list[float]] = {}
    for device in devices:
        cores: list[smi.CoreUtilization] = observer.get_core_utilization(device)
        result[device.device_info().index()] = [u.pe_usage_percentage() for u in cores]
    return result


def cycle(bdf: str) -> None:
    smi.disable_device(bdf)
    disabled: list[str] = smi.list_disabled_devices()
    print(f"disabled {bdf}: {len(smi.list_devices())} cards listed, disabled {disabled}")
    smi.enable_device(bdf)
    print(f"enabled {bdf}: {len(smi.list_devices())} cards listed, disabled {smi.list_disabled_devices()}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--cycle", metavar="BDF", help="disable, then re-enable, the card at BDF")
    args = parser.parse_args(argv)
    try:
        smi.init()
        driver: smi.VersionInfo = smi.driver_info()
        print(f"velmora_smi_py {smi.__version__}, driver {driver}")
        devices = smi.list_devices()
        for device in devices:
            print(report(device))
        for i, j, link, p2p in topology(devices):
            print(f"npu{i} <-> npu{j}: {link}, p2p {'yes' if p2p else 'no'}")
        for index, percents in utilization(devices, interval_ms=100, wait_s=0.5).items():
            mean = sum(percents) / len(percents) if percents else 0.0
            print(f"npu{index}: mean core utilization {mean:.1f}% over {len(percents)} cores")
        if args.cycle is not None:
            cycle(args.cycle)
    except RuntimeError as error:
        print(f"typed_usage: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
