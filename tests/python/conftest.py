"""Shared fixtures: the module, and the stand-in library's test controls.

The controls are reached through ctypes on the very libvelmora_smi.so that the
extension loaded (found in this process's memory map), so every control acts
on the library the module calls.
"""

from __future__ import annotations

import ctypes
import gc
import struct
from pathlib import Path

import pytest

import velmora_smi_py as smi

ANY = 0xFFFFFFFF

# The native library's 27 functions, without their "velmora_smi_" prefix.
NATIVE_FUNCTIONS = [
    "init", "get_driver_info", "get_device_handles", "get_disabled_devices", "get_device_handle_by_bdf",
    "enable_device", "disable_device", "get_device_info", "get_device_files", "get_device_core_status",
    "get_device_liveness", "get_core_frequency", "get_memory_frequency", "get_device_power_consumption",
    "get_device_temperature", "get_throttle_reason", "get_governor_profile", "set_governor_profile",
    "get_memory_utilization", "get_pcie_device_info", "get_pcie_link_info", "get_sriov_info",
    "get_pcie_root_complex_info", "get_pcie_switch_info", "get_p2p_accessible",
    "get_device_to_device_link_type", "get_device_performance_counter",
]  # fmt: skip


def loaded_library_path() -> Path:
    for line in Path("/proc/self/maps").read_text().splitlines():
        if line.endswith("/libvelmora_smi.so"):
            return Path(line.split(None, 5)[5])
    raise RuntimeError("libvelmora_smi.so is not loaded")


class Sim:
    """The stand-in's control functions."""

    def __init__(self) -> None:
        self.path = loaded_library_path()
        lib = ctypes.CDLL(str(self.path))
        u32, u64, cstr = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_char_p
        signatures = {
            "velmora_sim_reset": (None, []),
            "velmora_sim_set_device_count": (ctypes.c_int, [u32]),
            "velmora_sim_handle": (u32, [u32]),
            "velmora_sim_set_status": (ctypes.c_int, [cstr, u32, u32]),
            "velmora_sim_set_status_after": (ctypes.c_int, [cstr, u32, u32, u64]),
            "velmora_sim_set_delay": (ctypes.c_int, [cstr, u32, u32]),
            "velmora_sim_patch": (ctypes.c_int, [cstr, u32, u32, ctypes.c_void_p, u32]),
            "velmora_sim_call_count": (u64, [cstr, u32]),
            "velmora_sim_call_times": (u32, [cstr, u32, ctypes.POINTER(u64), u32]),
        }
        for name, (restype, argtypes) in signatures.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        self.lib = lib

    @staticmethod
    def _fn(function: str) -> bytes:
        return function if isinstance(function, bytes) else ("velmora_smi_" + function).encode()

    def reset(self) -> None:
        self.lib.velmora_sim_reset()

    def set_device_count(self, count: int) -> None:
        assert self.lib.velmora_sim_set_device_count(count) == 0

    def handle(self, index: int) -> int:
        return self.lib.velmora_sim_handle(index)

    def set_status(self, function: str, status: int, handle: int = ANY) -> None:
        assert self.lib.velmora_sim_set_status(self._fn(function), handle, status) == 0

    def set_status_after(self, function: str, status: int, calls: int, handle: int = ANY) -> None:
        assert self.lib.velmora_sim_set_status_after(self._fn(function), handle, status, calls) == 0

    def set_delay(self, function: str, micros: int, handle: int = ANY) -> None:
        assert self.lib.velmora_sim_set_delay(self._fn(function), handle, micros) == 0

    def patch(self, function: str, offset: int, data: bytes, handle: int = ANY) -> None:
        buf = ctypes.create_string_buffer(data, len(data))
        assert self.lib.velmora_sim_patch(self._fn(function), handle, offset, buf, len(data)) == 0

    def patch_fmt(self, function: str, offset: int, fmt: str, *values, handle: int = ANY) -> None:
        """Patches little-endian values packed with struct format `fmt` at `offset`."""
        self.patch(function, offset, struct.pack("<" + fmt, *values), handle)

    def call_count(self, function: str, handle: int = ANY) -> int:
        return self.lib.velmora_sim_call_count(self._fn(function), handle)

    def call_times(self, function: str, handle: int = ANY) -> list[int]:
        total = self.lib.velmora_sim_call_times(self._fn(function), handle, None, 0)
        buf = (ctypes.c_uint64 * max(total, 1))()
        self.lib.velmora_sim_call_times(self._fn(function), handle, buf, total)
        return list(buf[: min(total, 4096)])


_SIM: Sim | None = None


@pytest.fixture
def sim() -> Sim:
    """The stand-in, reset to its default fleet and initialised."""
    global _SIM
    if _SIM is None:
        _SIM = Sim()
    _SIM.reset()
    smi.init()
    yield _SIM
    # Cycles holding Device objects are freed here, on their own thread, not
    # later by a collection that happens to run on another one.
    gc.collect()
    _SIM.reset()


@pytest.fixture
def devices(sim):
    return smi.list_devices()


@pytest.fixture
def dev(devices):
    return devices[0]


class InternalFailureCheck:
    """Asserts that a call ends in the internal-failure exception."""

    def __init__(self, capfd) -> None:
        self.capfd = capfd

    def __call__(self, fn, message: str | None = None, *args, **kwargs) -> BaseException:
        self.capfd.readouterr()
        with pytest.raises(BaseException) as info:
            fn(*args, **kwargs)
        exc = info.value
        assert not isinstance(exc, Exception), f"expected the internal failure, got {exc!r}"
        assert type(exc).__bases__ == (BaseException,)
        assert len(exc.args) == 1 and isinstance(exc.args[0], str)
        if message is not None:
            assert exc.args[0] == message
        err = self.capfd.readouterr().err
        assert exc.args[0] in err, f"diagnostic missing from stderr: {err!r}"
        return exc


@pytest.fixture
def internal_failure(capfd) -> InternalFailureCheck:
    return InternalFailureCheck(capfd)
