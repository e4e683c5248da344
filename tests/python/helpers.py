"""Helpers shared by the test files (and the scripts some tests run in a
subprocess): the messages of the error kinds, threads, polling and observers."""

from __future__ import annotations

import collections.abc
import os
import re
import signal
import threading
import time

import velmora_smi_py as smi


def default_sigint() -> None:
    """For subprocess's preexec_fn: Ctrl-C as a terminal's child has it. A pytest started as the
    background job of a non-interactive shell has SIGINT ignored, and its children would inherit
    that and never see the signal a test sends."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


# The message of each error kind, for native statuses 1 to 17 in order.
KIND_MESSAGES = (
    "Invalid argument error", "Null pointer error", "Max buffer size exceeded error", "Device not found error",
    "Device lost error", "Device busy error", "Io error", "Permission denied error", "Unknown arch error",
    "Incompatible driver error", "Unexpected value error", "Parse error", "Unknown error", "Internal error",
    "Uninitialized error", "Context error", "Not supported error",
)  # fmt: skip
# The messages of the internal failure other than an index past an array.
INTERNAL_MESSAGES = (
    "unknown error code", "unknown arch", "unknown core status", "unknown linktype",
    "overflow when adding duration to instant",
)  # fmt: skip
INDEX_MESSAGE = re.compile(r"index out of range: the index is (\d+) but the capacity is (\d+)")


def thread_count() -> int:
    """Threads of this process, the interpreter's and the observers' alike."""
    return len(os.listdir("/proc/self/task"))


def eventually(predicate, timeout: float = 10.0) -> bool:
    """Whether `predicate` holds within `timeout` seconds, polling."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return predicate()
        time.sleep(0.002)
    return True


def on_thread(fn):
    """Runs fn on a new thread and returns its result, or raises its exception here."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # the internal failure included
            outcome["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join(30)
    assert not t.is_alive()
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome.pop("value")


def make_opt(devices, interval: int = 500):
    opt = smi.create_observer_option()
    opt.set_devices(devices)
    opt.set_interval(interval)
    return opt


def observer_over(devices, interval: int):
    return smi.create_observer_with_opt(make_opt(devices, interval))


def no_argument(name):
    return lambda d, others: getattr(d, name)()


# Every query of a Device: its method, the native function it calls, and a call
# of it on a Device with other Devices for the target.
QUERIES = [
    ("device_info", "get_device_info", no_argument("device_info")),
    ("device_files", "get_device_files", no_argument("device_files")),
    ("core_status", "get_device_core_status", no_argument("core_status")),
    ("liveness", "get_device_liveness", no_argument("liveness")),
    ("core_frequency", "get_core_frequency", no_argument("core_frequency")),
    ("memory_frequency", "get_memory_frequency", no_argument("memory_frequency")),
    ("power_consumption", "get_device_power_consumption", no_argument("power_consumption")),
    ("device_temperature", "get_device_temperature", no_argument("device_temperature")),
    ("throttle_reason", "get_throttle_reason", no_argument("throttle_reason")),
    ("governor_profile", "get_governor_profile", no_argument("governor_profile")),
    (
        "set_governor_profile",
        "set_governor_profile",
        lambda d, others: d.set_governor_profile(smi.GovernorProfile.Performance),
    ),
    ("memory_utilization", "get_memory_utilization", no_argument("memory_utilization")),
    ("pcie_info", "get_pcie_device_info", no_argument("pcie_info")),
    ("p2p_accessible", "get_p2p_accessible", lambda d, others: d.p2p_accessible(others[0])),
    (
        "device_to_device_link_type",
        "get_device_to_device_link_type",
        lambda d, others: d.device_to_device_link_type(target=others[0]),
    ),
    ("device_performance_counter", "get_device_performance_counter", no_argument("device_performance_counter")),
]
QUERY_IDS = [q[0] for q in QUERIES]


class Items(collections.abc.Sequence):
    """A sequence written in Python whose iterator comes from `iterate(items)`."""

    def __init__(self, items, iterate):
        self.items, self.iterate = items, iterate

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return self.iterate(self.items)


class WatchedIterator:
    """An iterator over `items` that calls `on_release()` when it is released."""

    def __init__(self, items, on_release):
        self.it, self.on_release = iter(items), on_release

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.it)

    def __del__(self):
        self.on_release()
