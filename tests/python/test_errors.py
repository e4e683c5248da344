"""Native statuses becoming RuntimeError or the internal failure, for every
call that reaches the native library, and array counts past their capacity."""

from __future__ import annotations

import pytest

import velmora_smi_py as smi
from helpers import KIND_MESSAGES, QUERIES, no_argument

ANY = 0xFFFFFFFF


@pytest.mark.parametrize("status,message", list(enumerate(KIND_MESSAGES, start=1)), ids=lambda v: str(v))
def test_each_status_becomes_its_runtime_error(sim, dev, status, message):
    sim.set_status("get_device_liveness", status)
    with pytest.raises(RuntimeError) as info:
        dev.liveness()
    assert type(info.value) is RuntimeError
    assert info.value.args == (message,)
    # The object stays usable: a later call succeeds.
    sim.set_status("get_device_liveness", 0)
    assert dev.liveness() is True


def test_messages_end_in_error():
    assert all(m.endswith(" error") for m in KIND_MESSAGES)


@pytest.mark.parametrize("status", [18, 19, 0x7FFFFFFF, 0xFFFFFFFF], ids=hex)
def test_unknown_status_is_the_internal_failure(sim, internal_failure, status):
    sim.set_status("init", status)
    internal_failure(smi.init, "unknown error code")


def test_internal_failure_escapes_except_exception(sim):
    sim.set_status("init", 18)
    caught_by = None
    try:
        try:
            smi.init()
        except Exception:
            caught_by = "Exception"
    except BaseException as e:
        caught_by = "BaseException"
        first = type(e)
    assert caught_by == "BaseException"
    # One class for the whole process, not in the namespace.
    try:
        smi.init()
    except BaseException as e:
        assert type(e) is first
    assert first.__name__ not in smi.__all__ and not hasattr(smi, first.__name__)


def test_status_before_init_is_reported_as_is(sim):
    sim.reset()  # not initialised
    with pytest.raises(RuntimeError, match="^Uninitialized error$"):
        smi.list_devices()
    with pytest.raises(RuntimeError, match="^Uninitialized error$"):
        smi.driver_info()


# Every call that reaches the native library, with a status its native
# function fails with: card 0 (the Device the call is made on), or every
# handle for the functions of the library as a whole.
NATIVE_FAILURES = [(name, function, call, 0, 6) for name, function, call in QUERIES] + [
    ("memory_utilization", "get_memory_utilization", no_argument("memory_utilization"), 0, 3),
    ("device_performance_counter", "get_device_performance_counter", no_argument("device_performance_counter"), 0, 4),
    ("list_devices", "get_device_handles", lambda d, others: smi.list_devices(), None, 5),
    ("list_disabled_devices", "get_disabled_devices", lambda d, others: smi.list_disabled_devices(), None, 8),
    ("driver_info", "get_driver_info", lambda d, others: smi.driver_info(), None, 11),
]


@pytest.mark.parametrize(
    "name,function,call,card,status", NATIVE_FAILURES, ids=[f"{row[0]}-{row[4]}" for row in NATIVE_FAILURES]
)
def test_a_native_failure_is_a_runtime_error_and_the_call_works_again(sim, devices, name, function, call, card, status):
    handle = ANY if card is None else sim.handle(card)
    sim.set_status(function, status, handle=handle)
    with pytest.raises(RuntimeError) as info:
        call(devices[0], [devices[1]])
    assert type(info.value) is RuntimeError and info.value.args == (KIND_MESSAGES[status - 1],)
    if card is not None:
        call(devices[2], [devices[1]])  # other devices are not affected
    sim.set_status(function, 0, handle=handle)
    call(devices[0], [devices[1]])
    if card is not None:
        assert sim.call_count(function, handle) == 2


MEMORY_KINDS = [("dram", 0), ("dram_shared", 17928), ("sram", 35856), ("instruction", 53784)]


def memory_kind(kind):
    return lambda dev: getattr(dev.memory_utilization(), kind)()


# Every array of a native record, where its count sits, its capacity, and how
# the list is read: from the operation's result itself (read None), or by an
# accessor of the object the operation returned, which itself is fine.
ARRAYS = [
    ("list_devices", "get_device_handles", 0, 64, lambda dev: smi.list_devices(), None),
    ("list_disabled_devices", "get_disabled_devices", 0, 64, lambda dev: smi.list_disabled_devices(), None),
    ("device_files", "get_device_files", 0, 64, lambda dev: dev.device_files(), None),
    ("pe_status", "get_device_core_status", 0, 128, lambda dev: dev.core_status(), "pe_status"),
    ("pe_frequency", "get_core_frequency", 0, 64, lambda dev: dev.core_frequency(), "pe_frequency"),
    (
        "pe_performance_counters",
        "get_device_performance_counter",
        0,
        64,
        lambda dev: dev.device_performance_counter(),
        "pe_performance_counters",
    ),
] + [(f"memory-{kind}", "get_memory_utilization", base, 64, memory_kind(kind), "memory") for kind, base in MEMORY_KINDS]
COUNTS = {64: [65, 1000, 0xFFFFFFFF], 128: [129, 0xFFFFFFFF]}
ARRAY_CASES = [(*row, count) for row in ARRAYS for count in COUNTS[row[3]]]


@pytest.mark.parametrize(
    "name,function,offset,capacity,make,read,count",
    ARRAY_CASES,
    ids=[f"{row[0]}-count{row[-1]}" for row in ARRAY_CASES],
)
def test_a_count_past_the_array_is_the_internal_failure(
    sim, dev, internal_failure, name, function, offset, capacity, make, read, count
):
    sim.patch_fmt(function, offset, "I", count)
    message = f"index out of range: the index is {capacity} but the capacity is {capacity}"
    if read is None:
        internal_failure(make, message, dev)
        return
    value = make(dev)
    internal_failure(getattr(value, read), message)
    internal_failure(getattr(value, read), message)  # the object stays, and fails alike
    if name.startswith("memory-"):
        # The failure belongs to that kind of memory: the others read as usual.
        mu = dev.memory_utilization()
        for kind, base in MEMORY_KINDS:
            if base != offset:
                assert getattr(mu, kind)().memory()
