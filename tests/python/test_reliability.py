"""Reliability: threads under injected native failures, leaks, interpreter exit
with live observers, and fork with live observers."""

from __future__ import annotations

import ctypes
import gc
import os
import random
import subprocess
import sys
import textwrap
import threading
import time
from collections import Counter
from pathlib import Path

import pytest

import velmora_smi_py as smi
from conftest import NATIVE_FUNCTIONS
from helpers import (
    INDEX_MESSAGE,
    INTERNAL_MESSAGES,
    KIND_MESSAGES,
    Items,
    WatchedIterator,
    eventually,
    observer_over,
    thread_count,
)

ANY = 0xFFFFFFFF
PERF = "get_device_performance_counter"
TESTS_DIR = Path(__file__).resolve().parent
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


DEVICE_QUERIES = [
    "device_info", "device_files", "core_status", "liveness", "core_frequency", "memory_frequency",
    "device_performance_counter", "power_consumption", "device_temperature", "governor_profile", "pcie_info",
    "throttle_reason", "memory_utilization",
]  # fmt: skip
RESULT_CLASS_NAMES = frozenset(
    ["DeviceInfo", "VersionInfo", "DeviceFile", "CoreStatuses", "PeStatus", "CoreFrequency", "PeFrequency",
     "MemoryFrequency", "DeviceTemperature", "MemoryUtilization", "Memory", "MemoryBlock",
     "DevicePerformanceCounter", "PePerformanceCounter", "PcieInfo", "PcieDeviceInfo", "PcieLinkInfo",
     "SriovInfo", "PcieRootComplexInfo", "PcieSwitchInfo", "CoreUtilization"]
)  # fmt: skip
ENUM_CLASSES = (smi.Arch, smi.LinkType, smi.GovernorProfile, smi.CoreStatus)


class Undocumented(AssertionError):
    pass


def documented(exc: BaseException) -> str | None:
    """'error' or 'internal' for a documented failure, None for anything else."""
    if type(exc) is RuntimeError and len(exc.args) == 1 and exc.args[0] in KIND_MESSAGES:
        return "error"
    if (
        not isinstance(exc, Exception)
        and type(exc).__bases__ == (BaseException,)
        and type(exc).__name__ == "InternalFailure"
        and len(exc.args) == 1
        and isinstance(exc.args[0], str)
    ):
        m = INDEX_MESSAGE.fullmatch(exc.args[0])
        if exc.args[0] in INTERNAL_MESSAGES or (m and int(m.group(1)) >= int(m.group(2))):
            return "internal"
    return None


def attempt(call, tally: Counter, *, timestamp: bool = False):
    """The value of call(), or None after a documented failure (counted in
    `tally`); anything else raises Undocumented with a text description only,
    so that no traceback keeps thread-bound objects alive. With `timestamp`,
    what datetime.fromtimestamp raises for a reading it cannot hold is allowed."""
    try:
        result = call()
    except (KeyboardInterrupt, SystemExit):
        raise
    except (ValueError, OverflowError, OSError) as e:
        if not timestamp:
            raise Undocumented(f"{type(e).__qualname__}: {e}") from None
        tally["datetime"] += 1
        return None
    except BaseException as e:
        kind = documented(e)
        if kind is None:
            raise Undocumented(f"{type(e).__module__}.{type(e).__qualname__}: {e}") from None
        tally[kind] += 1
        return None
    tally["ok"] += 1
    return result


def accessors(cls) -> list[str]:
    return [name for name, attr in vars(cls).items() if not name.startswith("__") and callable(attr)]


def walk(obj, tally: Counter, peers=()) -> None:
    """Calls every accessor of `obj` and of everything they return."""
    if obj is None:
        return
    if isinstance(obj, list):
        for item in obj:
            walk(item, tally, peers)
        return
    cls = type(obj)
    if cls in ENUM_CLASSES:
        str(obj), repr(obj), int(obj)
        return
    if cls is smi.Device:
        walk_device(obj, tally, peers)
        return
    if cls.__module__ != "builtins" or cls.__name__ not in RESULT_CLASS_NAMES:
        return
    for name in accessors(cls):
        walk(attempt(getattr(obj, name), tally, timestamp=name == "timestamp"), tally)
    if cls.__name__ == "VersionInfo":
        attempt(lambda: str(obj), tally)


def walk_device(device, tally: Counter, peers=()) -> None:
    for name in DEVICE_QUERIES:
        walk(attempt(getattr(device, name), tally), tally)
    for target in (device, *peers[:1]):
        walk(attempt(lambda: device.p2p_accessible(target), tally), tally)
        walk(attempt(lambda: device.device_to_device_link_type(target), tally), tally)
    attempt(lambda: device.set_governor_profile(smi.GovernorProfile.PowerSave), tally)
    attempt(lambda: device.set_governor_profile(smi.GovernorProfile.Performance), tally)


def module_round(tally: Counter) -> list:
    """Every module function once; returns the devices (empty when listing failed)."""
    attempt(smi.init, tally)
    devices = attempt(smi.list_devices, tally) or []
    walk(attempt(smi.list_disabled_devices, tally), tally)
    walk(attempt(smi.driver_info, tally), tally)
    opt = attempt(smi.create_observer_option, tally)
    if opt is not None:
        attempt(lambda: opt.set_interval(1000), tally)
        attempt(lambda: opt.set_devices(devices[:1]), tally)
    if devices:
        bdf = attempt(lambda: devices[-1].device_info().bdf(), tally)
        if bdf is not None:
            attempt(lambda: smi.disable_device(bdf), tally)
            attempt(lambda: smi.enable_device(bdf), tally)
    # Cards left disabled by an injected failure come back.
    for bdf in attempt(smi.list_disabled_devices, tally) or []:
        attempt(lambda: smi.enable_device(bdf), tally)
    return devices


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]  # fmt: skip


def native_heap_bytes() -> int | None:
    """Bytes in use from malloc over all arenas: C++ allocations of the
    extension and the library, and Python objects too large for the
    interpreter's own allocator. None where the C library cannot tell."""
    mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
    if mallinfo2 is None or UNDER_ASAN:
        return None
    mallinfo2.restype = _Mallinfo2
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def resident_bytes() -> int:
    return int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- stress ----

QUERY_THREADS = 3
OBSERVER_THREADS = 2
STRESS_SECONDS = 2.5
JOIN_SECONDS = 60


@pytest.fixture
def fast_switching():
    """Frequent switches between Python threads: more interleavings, and the
    injecting thread is not starved by the busy ones."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.0002)
    yield
    sys.setswitchinterval(interval)


def test_threads_and_observers_under_injected_failures(sim, fast_switching):
    """Threads query their own devices and churn observers while random native
    statuses (known and unknown) and delays come and go. Everything finishes
    in bounded time with only documented failures, and the module is intact
    afterwards."""
    barrier = threading.Barrier(QUERY_THREADS + OBSERVER_THREADS + 1, timeout=30)
    stop = threading.Event()
    problems: list[str] = []
    tallies = [Counter() for _ in range(QUERY_THREADS + OBSERVER_THREADS)]
    threads_before = thread_count()

    def guarded(body, index):
        def run():
            try:
                barrier.wait()
                body(tallies[index], random.Random(index))
            except BaseException as e:  # reported as text: see attempt()
                problems.append(f"thread {index}: {type(e).__qualname__}: {e}")

        return run

    def query_loop(tally: Counter, rng: random.Random) -> None:
        devices: list = []
        while not stop.is_set():
            if not devices or rng.random() < 0.05:
                devices = module_round(tally)
            for i, device in enumerate(devices):
                walk_device(device, tally, devices[i + 1 :] + devices[:i])
            tally["rounds"] += 1

    def observer_loop(tally: Counter, rng: random.Random) -> None:
        while not stop.is_set():
            devices = attempt(smi.list_devices, tally) or []
            opt = attempt(smi.create_observer_option, tally)
            if opt is None or not devices:
                continue
            opt.set_devices(devices[: rng.randint(1, len(devices))])
            opt.set_interval(rng.choice([1, 5, 20]))
            observer = attempt(lambda: smi.create_observer_with_opt(opt), tally)
            if observer is None:
                continue
            for _ in range(rng.randint(1, 5)):
                for device in devices:
                    walk(attempt(lambda: observer.get_core_utilization(device), tally), tally)
                time.sleep(rng.choice([0, 0.002, 0.01]))
            del observer
            tally["observers"] += 1

    bodies = [query_loop] * QUERY_THREADS + [observer_loop] * OBSERVER_THREADS
    threads = [threading.Thread(target=guarded(body, i), name=f"stress-{i}") for i, body in enumerate(bodies)]
    for t in threads:
        t.start()

    # This thread injects statuses and delays on random functions, for a random
    # handle or all, a few at a time, each removed again a moment later. The
    # controls are called holding the interpreter lock, so that the busy
    # threads do not starve this one.
    controls = ctypes.PyDLL(str(sim.path))
    set_status, set_delay = controls.velmora_sim_set_status, controls.velmora_sim_set_delay
    for control in (set_status, set_delay):
        control.restype, control.argtypes = ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32]
    rng = random.Random(12345)
    handles = [sim.handle(i) for i in range(4)] + [ANY, ANY]
    injected = Counter()
    active: list = []
    try:
        barrier.wait()
        deadline = time.monotonic() + STRESS_SECONDS
        while time.monotonic() < deadline:
            function, handle = b"velmora_smi_" + rng.choice(NATIVE_FUNCTIONS).encode(), rng.choice(handles)
            if rng.random() < 0.75:
                control, value = set_status, rng.choice([*range(1, 21), 0xFFFFFFFF])
            else:
                control, value = set_delay, rng.randint(20, 500)
            assert control(function, handle, value) == 0
            injected[control.__name__] += 1
            active.append((control, function, handle))
            if len(active) > 3:
                control, function, handle = active.pop(0)
                assert control(function, handle, 0) == 0
            time.sleep(rng.uniform(0, 0.002))
    finally:
        stop.set()
        for t in threads:
            t.join(JOIN_SECONDS)
    assert [t.name for t in threads if t.is_alive()] == [], "threads still running: deadlock"
    assert problems == []

    total = sum(tallies, Counter())
    assert all(t["rounds"] > 0 for t in tallies[:QUERY_THREADS]), tallies
    assert all(t["observers"] > 0 for t in tallies[QUERY_THREADS:]), tallies
    assert total["ok"] > 0 and total["error"] > 0 and total["internal"] > 0, total
    assert injected["velmora_sim_set_status"] > 0 and injected["velmora_sim_set_delay"] > 0

    # Nothing is left broken: every query and a new observer work on this thread.
    sim.reset()
    smi.init()
    gc.collect()
    tally = Counter()
    devices = module_round(tally)
    for i, device in enumerate(devices):
        walk_device(device, tally, devices[i + 1 :])
    assert len(devices) == 4 and tally["error"] == 0 and tally["internal"] == 0, tally
    observer = observer_over(devices[:1], 10_000)
    assert len(observer.get_core_utilization(devices[0])) > 0
    del observer
    assert eventually(lambda: thread_count() <= threads_before), (thread_count(), threads_before)


# ---- leaks ----


def break_records(sim) -> None:
    """Patches that make accessors end in the internal failure."""
    sim.patch_fmt("get_device_info", 4, "I", 99)  # unknown arch
    sim.patch_fmt("get_device_core_status", 8, "I", 7)  # unknown status of the first core
    sim.patch_fmt("get_core_frequency", 0, "I", 65)  # count past the array
    sim.patch_fmt("get_memory_utilization", 0, "I", 65)
    sim.patch_fmt("get_memory_utilization", 17928 + 8, "I", 99)  # cores of the first shared block
    sim.patch_fmt("get_device_to_device_link_type", 0, "I", 5)  # unknown link type
    sim.patch_fmt(PERF, 8, "Q", 2**63)  # timestamp past what can be represented
    sim.patch_fmt(PERF, 8 + 32, "Q", 2**62)  # one datetime cannot hold


def fail_every_function(sim, status: int) -> None:
    for function in NATIVE_FUNCTIONS:
        if function != "init":
            sim.set_status(function, status)


PHASES = {
    "values": lambda sim: None,
    "broken-records": break_records,
    "known-statuses": lambda sim: fail_every_function(sim, 6),
    "unknown-statuses": lambda sim: fail_every_function(sim, 77),
}


def measure() -> tuple[int, int, int, int | None]:
    gc.collect()
    return sys.getallocatedblocks(), resident_bytes(), thread_count(), native_heap_bytes()


def report(name: str, before, after) -> str:
    heap = f", malloc'd {before[3] / 2**10:.0f} KiB {after[3] - before[3]:+} B" if before[3] is not None else ""
    return (
        f"{name}: blocks {before[0]} -> {after[0]}, resident {before[1] / 2**20:.1f} -> "
        f"{after[1] / 2**20:.1f} MiB, threads {before[2]} -> {after[2]}{heap}"
    )


def assert_no_growth(
    name: str, before, after, *, blocks: int = 50, resident_mib: float = 4.0, heap_kib: int = 16
) -> None:
    """Blocks and malloc'd bytes are counted exactly, so only a little noise
    is allowed (16 KiB over a thousand rounds catches a leak of 16 bytes a
    round); the resident size moves by whole pages. Under AddressSanitizer
    (which quarantines freed memory and replaces both allocators) only the
    threads are compared."""
    print(report(name, before, after))
    if sys.getallocatedblocks() and not UNDER_ASAN:
        assert after[0] - before[0] <= blocks, report(name, before, after)
        assert after[1] - before[1] <= resident_mib * 2**20, report(name, before, after)
    if before[3] is not None:
        assert after[3] - before[3] <= heap_kib * 2**10, report(name, before, after)
    assert after[2] <= before[2], report(name, before, after)


@pytest.mark.parametrize("phase", list(PHASES), ids=list(PHASES))
def test_no_leak_from_every_callable(sim, capfd, phase):
    """Every module function, Device method and accessor of every result, over
    and over: the interpreter's blocks, the resident size and the thread count
    stay put after a warm-up."""
    rounds = 200 if UNDER_ASAN else 1000
    devices = smi.list_devices()
    opt = smi.create_observer_option()
    opt.set_interval(10_000)
    observer = smi.create_observer_with_opt(opt)
    PHASES[phase](sim)
    tally = Counter()

    def one_round():
        module_round(tally)
        for i, device in enumerate(devices):
            walk_device(device, tally, devices[i + 1 :] + devices[:i])
            walk(attempt(lambda: observer.get_core_utilization(device), tally), tally)
        capfd.readouterr()  # diagnostics of internal failures pile up otherwise

    # The stand-in keeps the time of each call in chunks that it allocates as a
    # function's call count grows and keeps for good: a warm-up as long as the
    # measured rounds, then counts from zero, so that those allocate nothing.
    for _ in range(rounds):
        one_round()
    sim.reset()
    smi.init()
    PHASES[phase](sim)
    before = measure()
    for _ in range(rounds):
        one_round()
    after = measure()
    with capfd.disabled():
        assert_no_growth(f"{phase} x{rounds}", before, after)
    expected_kind = {"values": "ok", "broken-records": "internal", "known-statuses": "error"}
    assert tally[expected_kind.get(phase, "internal")] > rounds, tally
    if phase == "values":
        assert tally["error"] == tally["internal"] == tally["datetime"] == 0, tally


def test_no_leak_from_observers(sim, devices, capfd):
    """Observers (sampling every millisecond) created, queried and released
    over and over leave no blocks, memory or threads behind."""
    count = 6 if UNDER_ASAN else 15

    def churn(n):
        for i in range(n):
            observer = smi.create_default_observer() if i % 3 == 0 else observer_over(devices[: 1 + i % 4], 1)
            time.sleep(0.01)
            for device in devices[:1]:
                assert len(observer.get_core_utilization(device)) > 0
            del observer

    churn(3)
    before = measure()
    churn(count)
    after = measure()
    with capfd.disabled():
        assert_no_growth(f"observers x{count}", before, after, resident_mib=2.0)


def make_all(devices, observer_factory):
    """One new object of every class the module hands out."""
    dev, other = devices[0], devices[1]
    memory = dev.memory_utilization().dram()
    pcie = dev.pcie_info()
    counter = dev.device_performance_counter()
    return {
        "Device": lambda: smi.list_devices()[0],
        "DeviceInfo": dev.device_info,
        "VersionInfo": smi.driver_info,
        "DeviceFile": lambda: dev.device_files()[0],
        "CoreStatuses": dev.core_status,
        "PeStatus": lambda: dev.core_status().pe_status()[0],
        "CoreStatus": lambda: dev.core_status().pe_status()[0].status(),
        "Arch": lambda: dev.device_info().arch(),
        "LinkType": lambda: dev.device_to_device_link_type(other),
        "GovernorProfile": dev.governor_profile,
        "CoreFrequency": dev.core_frequency,
        "PeFrequency": lambda: dev.core_frequency().pe_frequency()[0],
        "MemoryFrequency": dev.memory_frequency,
        "DeviceTemperature": dev.device_temperature,
        "MemoryUtilization": dev.memory_utilization,
        "Memory": lambda: dev.memory_utilization().sram(),
        "MemoryBlock": lambda: memory.memory()[0],
        "DevicePerformanceCounter": dev.device_performance_counter,
        "PePerformanceCounter": lambda: counter.pe_performance_counters()[0],
        "PcieInfo": dev.pcie_info,
        "PcieDeviceInfo": pcie.device_info,
        "PcieLinkInfo": pcie.link_info,
        "SriovInfo": pcie.sriov_info,
        "PcieRootComplexInfo": pcie.root_complex_info,
        "PcieSwitchInfo": pcie.switch_info,
        "ObserverOpt": smi.create_observer_option,
        "CoreUtilization": lambda: observer_factory().get_core_utilization(dev)[0],
    }


TYPE_NAMES = [
    "Device", "DeviceInfo", "VersionInfo", "DeviceFile", "CoreStatuses", "PeStatus", "CoreStatus", "Arch",
    "LinkType", "GovernorProfile", "CoreFrequency", "PeFrequency", "MemoryFrequency", "DeviceTemperature",
    "MemoryUtilization", "Memory", "MemoryBlock", "DevicePerformanceCounter", "PePerformanceCounter", "PcieInfo",
    "PcieDeviceInfo", "PcieLinkInfo", "SriovInfo", "PcieRootComplexInfo", "PcieSwitchInfo", "ObserverOpt",
    "CoreUtilization",
]  # fmt: skip


@pytest.mark.parametrize("name", TYPE_NAMES + ["Observer"])
def test_objects_release_their_type(sim, devices, name):
    """Each object holds one reference to its class while alive and gives it
    back when released."""
    if name == "Observer":
        make, n = (lambda: observer_over(devices[:1], 10_000)), 5
    else:
        observers = []

        def observer():
            if not observers:
                observers.append(observer_over(devices[:1], 10_000))
            return observers[0]

        make, n = make_all(devices, observer)[name], 500
    sample = make()
    cls = type(sample)
    assert cls.__name__ == name
    del sample
    gc.collect()
    before = sys.getrefcount(cls)
    objects = [make() for _ in range(n)]
    assert all(type(o) is cls for o in objects)
    assert sys.getrefcount(cls) == before + n
    del objects
    gc.collect()
    assert sys.getrefcount(cls) == before


# ---- interpreter exit with observers alive ----

PREAMBLE = f"""
import gc, os, sys, threading, time, warnings
sys.path.insert(0, {str(TESTS_DIR)!r})
import velmora_smi_py as smi
from velmora_smi_py.testing import Simulator
from helpers import observer_over
sim = Simulator()
sim.reset()
smi.init()
PERF = {PERF!r}

def started_pass():
    # Returns once a pass (slowed by a delay) has entered its native call.
    n = sim.call_count(PERF)
    while sim.call_count(PERF) == n:
        time.sleep(0.001)
"""

EXIT_SCRIPTS = {
    "module-global": """
        devices = smi.list_devices()
        OBSERVER = observer_over(devices, 1)
        assert OBSERVER.get_core_utilization(devices[0])
        print("ready")
    """,
    "default-observer-global": """
        OBSERVER = smi.create_default_observer()
        print("ready")
    """,
    "daemon-thread-frame": """
        ready = threading.Event()

        def hold():
            devices = smi.list_devices()
            observer = observer_over(devices, 1)
            ready.set()
            while True:
                observer.get_core_utilization(devices[0])
                time.sleep(0.001)

        threading.Thread(target=hold, daemon=True).start()
        assert ready.wait(20)
        print("ready")
    """,
    "slow-pass-global": """
        devices = smi.list_devices()
        OBSERVER = observer_over(devices[:1], 1)
        sim.set_delay(PERF, 300_000)
        started_pass()
        print("ready")
    """,
    "slow-pass-daemon-thread": """
        ready = threading.Event()

        def hold():
            devices = smi.list_devices()
            observer = observer_over(devices[:2], 1)
            sim.set_delay(PERF, 300_000)
            started_pass()
            ready.set()
            while True:
                time.sleep(0.001)

        threading.Thread(target=hold, daemon=True).start()
        assert ready.wait(20)
        print("ready")
    """,
    # The interpreter ends daemon threads at exit while they run Python code,
    # here code the module called back into: the thread must end quietly.
    "daemon-thread-in-a-callback": """
        ready = threading.Event()

        class SlowIndex:
            def __index__(self):
                ready.set()
                time.sleep(0.05)
                return 100

        class SlowList(list):
            def __iter__(self):
                ready.set()
                time.sleep(0.05)
                return super().__iter__()

        def hold():
            devices = smi.list_devices()
            opt = smi.create_observer_option()
            while True:
                opt.set_interval(SlowIndex())
                opt.set_devices(SlowList(devices))

        threading.Thread(target=hold, daemon=True).start()
        assert ready.wait(20)
        # A slow pass keeps the process in its exit long enough for the daemon
        # thread to wake inside a callback and be ended there.
        OBSERVER = observer_over(smi.list_devices()[:1], 1)
        sim.set_delay(PERF, 500_000)
        started_pass()
        print("ready")
    """,
}


def run_script(body: str, timeout: float = 20.0, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    script = PREAMBLE + textwrap.dedent(body)
    try:
        return subprocess.run(
            [sys.executable, "-c", script],
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=TESTS_DIR,
            env=None if env is None else {**os.environ, **env},
        )
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"no exit within {timeout} s; output so far: {e.stdout!r} {e.stderr!r}")


@pytest.mark.parametrize("case", list(EXIT_SCRIPTS), ids=list(EXIT_SCRIPTS))
def test_interpreter_exit_with_a_live_observer(case):
    started = time.monotonic()
    done = run_script(EXIT_SCRIPTS[case])
    assert (done.returncode, done.stdout, done.stderr) == (0, "ready\n", "")
    assert time.monotonic() - started < 20


def test_exit_waits_for_the_pass_of_an_observer_never_released():
    # An observer held by a daemon thread is never released. Its running pass
    # (two readings of 300 ms) must still end before the process exits, so that
    # no native call races the native library's own teardown.
    script = EXIT_SCRIPTS["slow-pass-daemon-thread"].replace('print("ready")', "print(time.monotonic())")
    done = run_script(script)
    exited = time.monotonic()
    assert done.returncode == 0 and done.stderr == ""
    pass_started = float(done.stdout)
    assert exited - pass_started >= 0.25


# A daemon thread is ended by the interpreter at exit while it is inside
# ObserverOpt.set_devices, iterating a sequence written in Python or releasing
# what it took from it. The references it holds there must be abandoned, not
# released without the interpreter lock, and an end that starts inside a
# release must not terminate the process. The debug allocator catches a
# release without the lock.
SET_DEVICES_AT_EXIT = """
import collections
from helpers import Items, WatchedIterator
SHAPE = {shape!r}


def generator(items):
    for item in items:
        yield item


def slowly_released(items):
    # An iterator whose release sleeps, so that the thread waits for the
    # interpreter lock inside our release of it.
    return WatchedIterator(items, lambda: time.sleep(0.002))


SHAPES = {{
    "UserList": collections.UserList,
    "generator": lambda items: Items(items, generator),
    "map": lambda items: Items(items, lambda items: map(lambda d: d, items)),
    "map-that-sleeps": lambda items: Items(items, lambda items: map(lambda d: time.sleep(0.001) or d, items)),
    "del-in-release": lambda items: Items(items, slowly_released),
    # The iterator is released while the internal failure for the Device of
    # another thread propagates.
    "del-in-release-during-a-failure": lambda items: Items(items + [FOREIGN], slowly_released),
}}
FOREIGN = smi.list_devices()[0]
ready = threading.Event()


def hold():
    devices = smi.list_devices() * 64  # the thread spends its time inside set_devices
    opt = smi.create_observer_option()
    make = SHAPES[SHAPE]
    ready.set()
    while True:
        try:
            opt.set_devices(make(devices))
        except BaseException as e:
            if "another thread" not in str(e):
                raise


class SlowFinaliser:
    # Released while the interpreter finalises this module: its sleep lets the
    # daemon thread wake, and be ended, inside set_devices.
    def __del__(self):
        time.sleep(0.05)


threading.Thread(target=hold, daemon=True).start()
assert ready.wait(20)
time.sleep(0.05)
KEEP = SlowFinaliser()
print("ready")
"""
SET_DEVICES_SHAPES = ["UserList", "generator", "map", "del-in-release", "del-in-release-during-a-failure"]
EXIT_RUNS = 4


@pytest.mark.skipif(UNDER_ASAN, reason="the debug allocator and ASan's allocator exclude each other")
@pytest.mark.parametrize("shape", SET_DEVICES_SHAPES)
def test_exit_while_a_daemon_thread_is_in_set_devices(shape):
    for run in range(EXIT_RUNS):
        done = run_script(SET_DEVICES_AT_EXIT.format(shape=shape), env={"PYTHONMALLOC": "debug"})
        # Only the diagnostics of the internal failures the script provokes.
        stderr = [line for line in done.stderr.splitlines() if "internal failure: DevicePy" not in line]
        assert (done.returncode, done.stdout, stderr) == (0, "ready\n", []), f"run {run}"


# Once any sub-interpreter has existed (here the refused import of the module
# in one), Python 3.11 and 3.12 answer "held" to every thread that asks
# PyGILState_Check whether it holds the interpreter lock. A daemon thread ended
# inside set_devices, while the function of a `map` sleeps, must still abandon
# its references rather than release them beside the finalising main thread.
# The debug allocator asks the same question, so it is not used here: a crash
# or a finaliser run on the dying thread is what shows the fault.
AFTER_A_SUB_INTERPRETER = """
import _testcapi

_testcapi.run_in_subinterp("try:\\n    import velmora_smi_py.velmora_smi_py\\nexcept ImportError:\\n    pass\\n")
""" + SET_DEVICES_AT_EXIT.format(shape="map-that-sleeps")
SUB_INTERPRETER_EXIT_RUNS = 12


def test_exit_after_a_sub_interpreter_while_a_daemon_thread_is_in_set_devices():
    pytest.importorskip("_testcapi")
    for run in range(SUB_INTERPRETER_EXIT_RUNS):
        done = run_script(AFTER_A_SUB_INTERPRETER)
        assert (done.returncode, done.stdout, done.stderr) == (0, "ready\n", ""), f"run {run}"


# A Device made on a thread that is still running when the process forks: in
# the child that thread is gone, and a new thread there may be given its ident
# (its control block); that thread is another thread all the same.
DEVICE_OF_A_THREAD_GONE_IN_THE_CHILD = """
warnings.filterwarnings("ignore", message=r"This process .*is multi-threaded", category=DeprecationWarning)
made, leave = threading.Event(), threading.Event()
box = {}

def keep():
    box["ident"] = threading.get_ident()
    box["device"] = smi.list_devices()[0]
    made.set()
    leave.wait()
    del box["device"]  # released on its own thread

creator = threading.Thread(target=keep)
creator.start()
made.wait()
pid = os.fork()
if pid == 0:
    outcome = {}

    def attempt():
        if threading.get_ident() == box["ident"]:
            try:
                outcome["value"] = box["device"].liveness()
            except BaseException as e:
                outcome["error"] = type(e).__bases__ == (BaseException,) and "another thread" in str(e)

    for _ in range(200):
        t = threading.Thread(target=attempt)
        t.start()
        t.join()
        if outcome:
            break
    code = 3 if not outcome else 0 if outcome.get("error") else 1
    os.write(1, str(code).encode())
    os._exit(0)
_, status = os.waitpid(pid, 0)
leave.set()
creator.join()
"""


def test_a_device_of_a_thread_gone_in_a_forked_child_is_refused_on_a_thread_with_its_ident():
    done = run_script(DEVICE_OF_A_THREAD_GONE_IN_THE_CHILD)
    assert done.returncode == 0, done.stderr
    if done.stdout == "3":
        pytest.skip("no thread of the child was given the creator's ident")
    assert done.stdout == "0", "a Device of a thread gone in the child was used on a new thread there"


def test_a_release_deferred_by_an_internal_failure_still_happens(sim, capfd, monkeypatch):
    # The iterator's release runs Python code while the internal failure
    # propagates: it is put off until the failure is caught, and happens once
    # before the call has returned.
    events = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: events.append(args.exc_type))

    def watched(items):
        return WatchedIterator(items, lambda: events.append("released"))

    foreign = []

    def on_a_worker():
        # A release on a thread other than the main one is made there and then.
        devices = smi.list_devices()
        foreign.append(devices[0])
        smi.create_observer_option().set_devices(Items(devices, watched))
        events.append("returned")

    worker = threading.Thread(target=on_a_worker)
    worker.start()
    worker.join()
    opt = smi.create_observer_option()
    try:
        opt.set_devices(Items(smi.list_devices() + foreign, watched))
    except BaseException as e:
        events.append(type(e).__bases__)
    assert events == ["released", "returned", "released", (BaseException,)]
    assert "another thread" in capfd.readouterr().err
    foreign.clear()  # the Device of the ended thread: reported, not raised
    assert events[4:] == [RuntimeError]


# ---- fork ----

FORK_SCRIPT = """
warnings.filterwarnings("ignore", message=r"This process .*is multi-threaded", category=DeprecationWarning)
import signal

CHILD = {child!r}
MID_PASS = {mid_pass!r}

devices = smi.list_devices()
OBSERVER = observer_over(devices[:1], 5)
assert OBSERVER.get_core_utilization(devices[0])
if MID_PASS:
    sim.set_delay(PERF, 300_000)
    started_pass()

pid = os.fork()
if pid == 0:
    code = 0
    if "query" in CHILD:
        try:
            OBSERVER.get_core_utilization(devices[0])
            code = 10  # an inherited observer must not read the inherited map
        except RuntimeError as e:
            code = 0 if str(e) == "Internal error" else 11
    if "release" in CHILD:
        del OBSERVER
        gc.collect()
    if CHILD.endswith("_exit"):
        os._exit(code)
    sys.exit(code)  # normal exit: the interpreter finalises, releasing what is left

deadline = time.monotonic() + 10
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("child hung")
        sys.exit(3)
    time.sleep(0.005)
print("child", os.waitstatus_to_exitcode(status))

# The parent's observer goes on sampling, and answers.
sim.set_delay(PERF, 0)
n = sim.call_count(PERF)
deadline = time.monotonic() + 10
while sim.call_count(PERF) < n + 3:
    if time.monotonic() > deadline:
        print("parent stopped sampling")
        sys.exit(4)
    time.sleep(0.005)
assert len(OBSERVER.get_core_utilization(devices[0])) > 0
print("parent ok")
"""


@pytest.mark.parametrize("mid_pass", [False, True], ids=["idle", "mid-pass"])
@pytest.mark.parametrize("child", ["query_exit", "release_exit", "query_release_exit", "query", "release", "none"])
def test_fork_with_a_live_observer(child, mid_pass):
    """The child of a process with a sampling observer queries and/or releases
    it and exits (os._exit, or a normal exit that finalises the interpreter);
    it neither hangs nor crashes, and the parent's observer goes on."""
    done = run_script(FORK_SCRIPT.format(child=child, mid_pass=mid_pass), timeout=40)
    assert (done.returncode, done.stdout, done.stderr) == (0, "child 0\nparent ok\n", "")
