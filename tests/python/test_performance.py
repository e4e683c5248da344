"""Performance counters: DevicePerformanceCounter and PePerformanceCounter."""

from __future__ import annotations

import datetime
import os
import time

import pytest

import velmora_smi_py as smi
from helpers import on_thread

FN = "get_device_performance_counter"

# Record layout, by literal offset.
PE_COUNT = 0
ENTRIES = 8
ENTRY_SIZE = 32
TIMESTAMP, CORE, CYCLE, TASK = 0, 8, 16, 24


def entry_at(index: int) -> int:
    return ENTRIES + ENTRY_SIZE * index


def patch_entry(sim, index: int, timestamp: int, core: int, cycles: int, task: int) -> None:
    at = entry_at(index)
    sim.patch_fmt(FN, at + TIMESTAMP, "Q", timestamp)
    sim.patch_fmt(FN, at + CORE, "I", core)
    sim.patch_fmt(FN, at + CYCLE, "Q", cycles)
    sim.patch_fmt(FN, at + TASK, "Q", task)


def patch_entries(sim, entries) -> None:
    sim.patch_fmt(FN, PE_COUNT, "I", len(entries))
    for i, values in enumerate(entries):
        patch_entry(sim, i, *values)


def fields(pe) -> tuple:
    return (pe.timestamp(), pe.core(), pe.cycle_count(), pe.task_execution_cycle())


# ---- classes ----


# ---- entries ----


def test_entries_in_record_order(sim, dev):
    entries = [(1_700_000_000 + i, 100 + 7 * i, 10_000 * (i + 1), 1_000 * i) for i in range(5)]
    patch_entries(sim, entries)
    counter = dev.device_performance_counter()
    assert type(counter) is smi.DevicePerformanceCounter
    pes = counter.pe_performance_counters()
    assert type(pes) is list
    assert all(type(pe) is smi.PePerformanceCounter for pe in pes)
    got = [(pe.core(), pe.cycle_count(), pe.task_execution_cycle()) for pe in pes]
    assert got == [(core, cycles, task) for _, core, cycles, task in entries]
    assert [pe.timestamp() for pe in pes] == [datetime.datetime.fromtimestamp(float(e[0])) for e in entries]


def test_unpatched_device_reports_its_cores(dev):
    pes = dev.device_performance_counter().pe_performance_counters()
    assert len(pes) > 0
    assert [pe.core() for pe in pes] == list(range(len(pes)))
    for pe in pes:
        assert 0 <= pe.task_execution_cycle() <= pe.cycle_count()
    # The stand-in stamps its readings with the wall clock.
    assert abs(pes[0].timestamp() - datetime.datetime.now()) < datetime.timedelta(seconds=60)


@pytest.mark.parametrize("count", [0, 1, 63, 64], ids=lambda c: f"pe_count={c}")
def test_entry_count(sim, dev, count):
    sim.patch_fmt(FN, PE_COUNT, "I", count)
    if count:
        patch_entry(sim, count - 1, 42, 0xC0DE, 7, 3)
    pes = dev.device_performance_counter().pe_performance_counters()
    assert len(pes) == count
    if count:
        assert (pes[-1].core(), pes[-1].cycle_count(), pes[-1].task_execution_cycle()) == (0xC0DE, 7, 3)


def test_entries_beyond_the_count_are_not_returned(sim, dev):
    sim.patch_fmt(FN, PE_COUNT, "I", 2)
    patch_entry(sim, 2, 1, 0xBAD, 1, 1)
    pes = dev.device_performance_counter().pe_performance_counters()
    assert len(pes) == 2
    assert 0xBAD not in [pe.core() for pe in pes]


def test_each_call_builds_new_objects(sim, dev):
    patch_entries(sim, [(1_600_000_000, 1, 20, 10), (1_600_000_001, 2, 40, 30)])
    counter = dev.device_performance_counter()
    assert dev.device_performance_counter() is not counter
    first = counter.pe_performance_counters()
    second = counter.pe_performance_counters()
    assert first is not second
    assert all(a is not b for a, b in zip(first, second))
    assert [fields(pe) for pe in first] == [fields(pe) for pe in second]


# ---- field values ----


@pytest.mark.parametrize(
    "field,offset,fmt,value",
    [
        ("core", CORE, "I", 2**31),
        ("core", CORE, "I", 2**32 - 1),
        ("cycle_count", CYCLE, "Q", 2**63),
        ("cycle_count", CYCLE, "Q", 2**64 - 1),
        ("task_execution_cycle", TASK, "Q", 2**63),
        ("task_execution_cycle", TASK, "Q", 2**64 - 1),
    ],
    ids=lambda v: str(v),
)
def test_large_fields_stay_positive(sim, dev, field, offset, fmt, value):
    sim.patch_fmt(FN, PE_COUNT, "I", 1)
    sim.patch_fmt(FN, entry_at(0) + offset, fmt, value)
    pe = dev.device_performance_counter().pe_performance_counters()[0]
    got = getattr(pe, field)()
    assert type(got) is int
    assert got == value


@pytest.fixture
def local_zone():
    """A fixed local zone half an hour off any whole hour, restored afterwards."""
    saved = os.environ.get("TZ")
    os.environ["TZ"] = "XYZ-5:30"
    time.tzset()
    yield
    if saved is None:
        del os.environ["TZ"]
    else:
        os.environ["TZ"] = saved
    time.tzset()


def timestamp_of(sim, dev, seconds: int):
    sim.patch_fmt(FN, PE_COUNT, "I", 1)
    sim.patch_fmt(FN, entry_at(0) + TIMESTAMP, "Q", seconds)
    return dev.device_performance_counter().pe_performance_counters()[0].timestamp


@pytest.mark.parametrize(
    "seconds",
    [0, 1, 86_399, 1_700_000_000, 253_402_214_400, 2**31, 2**32],
    ids=lambda s: f"{s}s",
)
def test_timestamp_is_naive_local_time(sim, dev, local_zone, seconds):
    got = timestamp_of(sim, dev, seconds)()
    assert type(got) is datetime.datetime
    assert got.tzinfo is None
    assert got.microsecond == 0
    assert got == datetime.datetime.fromtimestamp(float(seconds))
    # Local, not UTC: the zone is 5:30 east.
    assert got - datetime.datetime(1970, 1, 1) == datetime.timedelta(seconds=seconds, hours=5, minutes=30)


def test_epoch_in_the_default_zone(sim, dev):
    assert timestamp_of(sim, dev, 0)() == datetime.datetime.fromtimestamp(0)


@pytest.mark.parametrize(
    "seconds",
    [300_000_000_000, 2**62, 2**63 - 1],
    ids=["past-year-9999", "2**62", "2**63-1"],
)
def test_timestamp_out_of_datetime_range_raises_what_datetime_raises(sim, dev, seconds):
    with pytest.raises(Exception) as expected:
        datetime.datetime.fromtimestamp(float(seconds))
    method = timestamp_of(sim, dev, seconds)
    with pytest.raises(Exception) as info:
        method()
    assert type(info.value) is type(expected.value)
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("seconds", [2**63, 2**64 - 1], ids=["2**63", "2**64-1"])
def test_unrepresentable_timestamp_is_the_internal_failure(sim, dev, internal_failure, seconds):
    internal_failure(timestamp_of(sim, dev, seconds))


# ---- threads ----


def test_objects_work_on_another_thread(sim, dev):
    patch_entries(sim, [(1_650_000_000, 3, 900, 300), (1_650_000_005, 4, 800, 200)])
    counter = dev.device_performance_counter()
    expected = [fields(pe) for pe in counter.pe_performance_counters()]
    # Made here, used there.
    assert on_thread(lambda: [fields(pe) for pe in counter.pe_performance_counters()]) == expected
    pes = counter.pe_performance_counters()
    assert on_thread(lambda: [fields(pe) for pe in pes]) == expected
    # Made there, used here.
    made = on_thread(counter.pe_performance_counters)
    assert [fields(pe) for pe in made] == expected
