"""Native statuses becoming RuntimeError or the internal failure."""

from __future__ import annotations

import pytest

import velmora_smi_py as smi

MESSAGES = [
    "Invalid argument error", "Null pointer error", "Max buffer size exceeded error", "Device not found error",
    "Device lost error", "Device busy error", "Io error", "Permission denied error", "Unknown arch error",
    "Incompatible driver error", "Unexpected value error", "Parse error", "Unknown error", "Internal error",
    "Uninitialized error", "Context error", "Not supported error",
]


@pytest.mark.parametrize("status,message", list(enumerate(MESSAGES, start=1)), ids=lambda v: str(v))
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
    assert all(m.endswith(" error") for m in MESSAGES)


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
