"""The utilization observer: ObserverOpt, Observer, CoreUtilization and the
background sampling threads behind each observer."""

from __future__ import annotations

import array
import gc
import os
import time
from pathlib import Path

import pytest

import velmora_smi_py as smi
from helpers import eventually, make_opt, thread_count

FN = "get_device_performance_counter"
WORKER = "velmora-worker"

# Record layout of the performance counters, by literal offset.
PE_COUNT = 0
ENTRIES = 8
ENTRY_SIZE = 32
TIMESTAMP, CORE, CYCLE, TASK = 0, 8, 16, 24


def patch_record(sim, entries, handle=None) -> None:
    """Every later counter reading reports exactly `entries` (timestamp, core, cycles, task)."""
    kw = {} if handle is None else {"handle": handle}
    sim.patch_fmt(FN, PE_COUNT, "I", len(entries), **kw)
    for i, (timestamp, core, cycles, task) in enumerate(entries):
        at = ENTRIES + ENTRY_SIZE * i
        sim.patch_fmt(FN, at + TIMESTAMP, "Q", timestamp, **kw)
        sim.patch_fmt(FN, at + CORE, "I", core, **kw)
        sim.patch_fmt(FN, at + CYCLE, "Q", cycles, **kw)
        sim.patch_fmt(FN, at + TASK, "Q", task, **kw)


def thread_names() -> list[str]:
    names = []
    for task in Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return names


def worker_count() -> int:
    return thread_names().count(WORKER)


def cpus() -> int:
    return len(os.sched_getaffinity(0))


def observed(observer, device) -> bool:
    """Whether the observer has readings of `device`."""
    try:
        observer.get_core_utilization(device)
    except RuntimeError as e:
        assert str(e) == "Internal error"
        return False
    return True


@pytest.fixture(autouse=True)
def workers_before():
    """Sampling threads alive before the test; the test leaves no more behind."""
    gc.collect()
    before = worker_count()
    yield before
    gc.collect()
    assert eventually(lambda: worker_count() <= before)


# ---- classes ----


def test_observer_option(sim):
    opt = smi.create_observer_option()
    assert type(opt) is smi.ObserverOpt


# ---- ObserverOpt arguments ----


def test_set_devices_by_position_and_keyword(sim, devices):
    opt = smi.create_observer_option()
    assert opt.set_devices([devices[1]]) is None
    opt.set_interval(0)
    observer = smi.create_observer_with_opt(opt)
    assert [observed(observer, d) for d in devices] == [i == 1 for i in range(len(devices))]

    assert opt.set_devices(devices=(devices[0], devices[2])) is None
    observer = smi.create_observer_with_opt(opt)
    assert [observed(observer, d) for d in devices] == [i in (0, 2) for i in range(len(devices))]


@pytest.mark.parametrize(
    "value,message",
    [
        ("abc", None),
        ("", None),
        (5, "argument 'devices': 'int' object cannot be converted to 'Sequence'"),
        ({1: 2}, "argument 'devices': 'dict' object cannot be converted to 'Sequence'"),
        ([5], "argument 'devices': 'int' object cannot be converted to 'Device'"),
        ("device-then-int", "argument 'devices': 'int' object cannot be converted to 'Device'"),
    ],
    ids=["str", "empty-str", "int", "dict", "list-of-int", "device-then-int"],
)
def test_set_devices_refuses_and_keeps_the_options(sim, devices, value, message):
    opt = make_opt([devices[1]], interval=0)
    if value == "device-then-int":
        value = [devices[0], 5]
    with pytest.raises(TypeError) as info:
        opt.set_devices(value)
    assert type(info.value) is TypeError
    if message is None:
        # Refused as a whole, not taken apart into one-character strings.
        assert str(info.value).startswith("argument 'devices': ")
        assert "'str'" in str(info.value) and "'Device'" not in str(info.value)
    else:
        assert str(info.value) == message
    observer = smi.create_observer_with_opt(opt)
    assert [observed(observer, d) for d in devices] == [i == 1 for i in range(len(devices))]


@pytest.mark.parametrize("value", [0, 1, 4294967295], ids=str)
def test_set_interval_accepts_u32(sim, value):
    opt = smi.create_observer_option()
    assert opt.set_interval(value) is None
    assert opt.set_interval(interval=value) is None


@pytest.mark.parametrize("value", [-1, 4294967296, 2**63 - 1, -(2**63)], ids=str)
def test_set_interval_out_of_range(sim, value):
    with pytest.raises(OverflowError) as info:
        smi.create_observer_option().set_interval(value)
    assert str(info.value) == "out of range integral type conversion attempted"


def test_set_interval_beyond_64_bits_is_the_interpreters_overflow(sim):
    with pytest.raises(OverflowError) as expected:
        array.array("q", [2**64])  # the interpreter's own 64-bit conversion
    with pytest.raises(OverflowError) as info:
        smi.create_observer_option().set_interval(2**64)
    assert str(info.value) == str(expected.value)
    assert str(info.value) != "out of range integral type conversion attempted"


@pytest.mark.parametrize("value", ["5", 5.0, None], ids=repr)
def test_set_interval_refuses_non_integers(sim, value):
    with pytest.raises(TypeError) as info:
        smi.create_observer_option().set_interval(value)
    assert str(info.value).startswith("argument 'interval': ")


# ---- creation ----


def test_default_observer_observes_every_device(sim, devices):
    start = time.monotonic()
    observer = smi.create_default_observer()
    assert time.monotonic() - start >= 0.1
    assert type(observer) is smi.Observer
    for d in devices:
        assert observed(observer, d)
    # Two passes 100 ms apart, in device order.
    for h in range(len(devices)):
        times = sim.call_times(FN, handle=sim.handle(h))
        assert len(times) >= 2
        assert times[1] - times[0] >= 100_000_000


@pytest.mark.parametrize("keyword", [False, True], ids=["positional", "keyword"])
def test_create_with_opt(sim, devices, keyword):
    opt = make_opt([devices[0]], interval=0)
    start = time.monotonic()
    observer = smi.create_observer_with_opt(opt=opt) if keyword else smi.create_observer_with_opt(opt)
    assert time.monotonic() - start >= 0.1
    assert type(observer) is smi.Observer
    assert observed(observer, devices[0])
    assert not observed(observer, devices[1])


@pytest.mark.parametrize("value,qualname", [(5, "int"), (None, "NoneType"), ("opt", "str")], ids=repr)
def test_create_with_opt_refuses_other_types(sim, value, qualname):
    with pytest.raises(TypeError) as info:
        smi.create_observer_with_opt(value)
    assert str(info.value) == f"argument 'opt': '{qualname}' object cannot be converted to 'ObserverOpt'"


def test_create_with_a_device_in_place_of_options(sim, dev):
    with pytest.raises(TypeError) as info:
        smi.create_observer_with_opt(opt=dev)
    assert str(info.value) == "argument 'opt': 'Device' object cannot be converted to 'ObserverOpt'"


def test_utilization_right_after_creation(sim, devices):
    dev = devices[0]
    observer = smi.create_observer_with_opt(make_opt([dev], interval=0))
    rows = observer.get_core_utilization(dev)
    assert type(rows) is list
    cores = [pe.core() for pe in dev.device_performance_counter().pe_performance_counters()]
    assert [row.core() for row in rows] == cores
    for row in rows:
        assert type(row) is smi.CoreUtilization
        assert row.time_window_mil() in (0, 1000)
        assert type(row.pe_usage_percentage()) is float
        assert 0.0 <= row.pe_usage_percentage() <= 100.0
    assert observer.get_core_utilization(device=dev) is not rows


def test_unobserved_device_is_internal_error(sim, devices):
    observer = smi.create_observer_with_opt(make_opt(devices[:2], interval=0))
    with pytest.raises(RuntimeError) as info:
        observer.get_core_utilization(devices[3])
    assert type(info.value) is RuntimeError
    assert info.value.args == ("Internal error",)


def test_empty_device_list(sim, devices):
    observer = smi.create_observer_with_opt(make_opt([], interval=100))
    for d in devices:
        with pytest.raises(RuntimeError, match="^Internal error$"):
            observer.get_core_utilization(d)
    assert sim.call_count(FN) == 0


def test_get_core_utilization_refuses_non_devices(sim, dev):
    observer = smi.create_observer_with_opt(make_opt([dev], interval=0))
    with pytest.raises(TypeError) as info:
        observer.get_core_utilization(5)
    assert str(info.value) == "argument 'device': 'int' object cannot be converted to 'Device'"


def test_options_are_copied_at_creation(sim, dev):
    opt = make_opt([dev], interval=100)
    observer = smi.create_observer_with_opt(opt)
    opt.set_devices([])
    opt.set_interval(0)
    assert observed(observer, dev)
    # Still sampling every 100 ms.
    before = sim.call_count(FN)
    assert eventually(lambda: sim.call_count(FN) >= before + 2)


def test_one_option_makes_several_observers(sim, devices):
    opt = make_opt(devices[:2], interval=0)
    observers = [smi.create_observer_with_opt(opt) for _ in range(2)]
    for observer in observers:
        assert [observed(observer, d) for d in devices] == [i < 2 for i in range(len(devices))]


def test_interval_sets_the_sampling_period(sim, devices):
    fast = smi.create_observer_with_opt(make_opt([devices[1]], interval=100))
    never = smi.create_observer_with_opt(make_opt([devices[2]], interval=0))
    opt = smi.create_observer_option()  # the default interval, 500 ms
    opt.set_devices([devices[0]])
    slow = smi.create_observer_with_opt(opt)
    h = [sim.handle(i) for i in range(3)]
    assert sim.call_count(FN, handle=h[0]) == 2
    time.sleep(0.25)
    # Periodic passes never come early: the 500 ms observer has not sampled yet.
    assert sim.call_count(FN, handle=h[0]) == 2
    assert eventually(lambda: sim.call_count(FN, handle=h[0]) >= 3)
    assert sim.call_count(FN, handle=h[1]) >= 4
    assert sim.call_count(FN, handle=h[2]) == 2
    del slow, fast, never


# ---- utilization table ----
# The previous reading is the second creation pass, the current one the first
# periodic pass; the call after it fails, which ends sampling and freezes the pair.

U64 = 2**64

TABLE = [
    pytest.param([(100, 0, 1000, 1000)], [(101, 0, 5000, 2000)], [(25.0, 0, 1000)], id="advanced"),
    pytest.param([(100, 3, 2000, 0)], [(105, 3, 1000, 500)], [(0.0, 3, 0)], id="counter-went-backwards"),
    pytest.param([(100, 2, 5000, 10)], [(103, 2, 5000, 20)], [(0.0, 2, 3000)], id="equal-cycle-counters"),
    pytest.param([(100, 0, 0, 0)], [(100, 0, 3, 1)], [(1 / 3 * 100, 0, 0)], id="fraction"),
    pytest.param(
        [(100, 0, 1000, 1000)],
        [(101, 0, 2000, 400)],
        [(float(U64 - 600) / 1000 * 100, 0, 1000)],
        id="task-counter-went-backwards",
    ),
    pytest.param([(105, 4, 0, 0)], [(100, 4, 4, 1)], [(25.0, 4, 0)], id="timestamp-went-backwards"),
    pytest.param(
        [(1_000_000, 0, 0, 0)],
        [(6_000_000, 0, 8, 1)],
        [(12.5, 0, 5_000_000_000 % 2**32)],
        id="window-truncated-to-32-bits",
    ),
    pytest.param([(100, 7, 0, 0)], [(101, 2**32 - 1, 10, 5)], [(50.0, 2**32 - 1, 1000)], id="core-from-current"),
    pytest.param(
        [(100, 0, 100, 0), (100, 1, 1000, 0), (100, 2, 0, 0)],
        [(102, 9, 200, 50), (102, 8, 1400, 100)],
        [(50.0, 9, 2000), (25.0, 8, 2000)],
        id="fewer-current-entries-paired-by-position",
    ),
    pytest.param([(100, 5, 0, 0)], [(101, 5, 4, 4), (101, 6, 4, 4)], [(100.0, 5, 1000)], id="fewer-previous-entries"),
    pytest.param([], [(101, 5, 4, 4)], [], id="no-previous-entries"),
]


@pytest.mark.parametrize("previous,current,expected", TABLE)
def test_utilization_table(sim, dev, previous, current, expected):
    interval = 300
    patch_record(sim, previous)
    sim.set_status(FN, 4, after=3)
    observer = smi.create_observer_with_opt(make_opt([dev], interval=interval))
    patch_record(sim, current)  # long before the first periodic pass
    assert eventually(lambda: sim.call_count(FN) >= 4)
    times = sim.call_times(FN)
    assert times[2] - times[1] >= interval * 1_000_000
    rows = observer.get_core_utilization(dev)
    assert [(r.pe_usage_percentage(), r.core(), r.time_window_mil()) for r in rows] == expected
    assert all(type(r.pe_usage_percentage()) is float for r in rows)


def test_identical_readings_give_zero_over_zero(sim, dev):
    patch_record(sim, [(1_700_000_000, 0, 123, 45), (1_700_000_000, 1, 0, 0)])
    observer = smi.create_observer_with_opt(make_opt([dev], interval=0))
    rows = observer.get_core_utilization(dev)
    assert [(r.pe_usage_percentage(), r.core(), r.time_window_mil()) for r in rows] == [(0.0, 0, 0), (0.0, 1, 0)]


def test_unrepresentable_timestamp_is_the_internal_failure(sim, dev, internal_failure):
    patch_record(sim, [(2**63, 0, 0, 0)])
    observer = smi.create_observer_with_opt(make_opt([dev], interval=0))
    internal_failure(observer.get_core_utilization, None, dev)


# ---- errors during creation ----


@pytest.mark.parametrize(
    "fail_after",
    [0, 1],
    ids=["first-pass", "second-pass"],
)
def test_native_error_during_creation(sim, devices, workers_before, fail_after):
    threads = thread_count()
    sim.set_status(FN, 4, sim.handle(1), after=fail_after)
    with pytest.raises(RuntimeError) as info:
        smi.create_observer_with_opt(make_opt(devices[:3], interval=100))
    assert type(info.value) is RuntimeError
    assert info.value.args == ("Device not found error",)
    assert thread_count() == threads
    assert worker_count() == workers_before
    # The pass stopped at the failing device and nothing samples afterwards.
    time.sleep(0.3)
    assert sim.call_count(FN, handle=sim.handle(2)) == fail_after


def test_unknown_status_during_creation_is_the_internal_failure(sim, devices, internal_failure, workers_before):
    threads = thread_count()
    sim.set_status(FN, 18, after=1)
    internal_failure(smi.create_observer_with_opt, "unknown error code", make_opt(devices[:1], interval=100))
    assert thread_count() == threads
    assert worker_count() == workers_before


def test_default_observer_reports_listing_errors(sim):
    threads = thread_count()
    sim.set_status("get_device_handles", 3)
    with pytest.raises(RuntimeError, match="^Max buffer size exceeded error$"):
        smi.create_default_observer()
    assert thread_count() == threads


# ---- worker threads ----


def test_workers_one_per_available_cpu_named(sim, dev, workers_before):
    threads = thread_count()
    observer = smi.create_observer_with_opt(make_opt([dev], interval=100))
    assert worker_count() == workers_before + cpus()
    assert thread_count() == threads + cpus()
    del observer
    assert worker_count() == workers_before
    assert thread_count() == threads


def test_workers_follow_the_affinity_mask(sim, dev, workers_before):
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(saved)})
    try:
        observer = smi.create_observer_with_opt(make_opt([dev], interval=100))
    finally:
        os.sched_setaffinity(0, saved)
    assert worker_count() == workers_before + 1
    assert observed(observer, dev)


def test_release_during_a_slow_pass_waits_for_its_threads(sim, devices, workers_before):
    first, second = sim.handle(0), sim.handle(1)
    threads = thread_count()
    doomed = smi.create_observer_with_opt(make_opt([devices[0]], interval=100))
    assert sim.call_count(FN, handle=first) == 2
    survivor = smi.create_observer_with_opt(make_opt([devices[1]], interval=100))
    assert sim.call_count(FN, handle=second) == 2
    assert thread_count() == threads + 2 * cpus()

    slow_ns = 500_000_000
    sim.set_delay(FN, slow_ns // 1000, handle=first)
    slow_call = sim.call_count(FN, handle=first)  # the index of the next call, which is slow
    assert eventually(lambda: sim.call_count(FN, handle=first) > slow_call)
    del doomed
    released = time.monotonic_ns()
    # The release waited for the slow pass and for the threads.
    assert released >= sim.call_times(FN, handle=first)[slow_call] + slow_ns
    assert thread_count() == threads + cpus()
    assert worker_count() == workers_before + cpus()

    sim.set_delay(FN, 0, handle=first)
    sampled = sim.call_count(FN, handle=second)
    assert eventually(lambda: sim.call_count(FN, handle=second) >= sampled + 2)
    assert sim.call_count(FN, handle=first) == slow_call + 1
    assert observed(survivor, devices[1])
