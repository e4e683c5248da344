"""The three benchmark calls bound with ctypes: prototypes set once, records as
Structure subclasses, statuses checked inline."""

from __future__ import annotations

import ctypes

from pure import Handle, status_error

MAX_DEVICES = 64


class NativeDeviceHandles(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("handles", ctypes.c_uint32 * MAX_DEVICES)]


class DeviceTemperature(ctypes.Structure):
    _fields_ = [("_soc_peak", ctypes.c_double), ("_ambient", ctypes.c_double)]

    def soc_peak(self) -> float:
        return self._soc_peak

    def ambient(self) -> float:
        return self._ambient


_get_handles = _get_liveness = _get_temperature = None


def load(path: str) -> None:
    """Binds the functions of the libvelmora_smi at `path`."""
    global _get_handles, _get_liveness, _get_temperature
    lib = ctypes.CDLL(path)
    u32 = ctypes.c_uint32
    _get_handles = lib.velmora_smi_get_device_handles
    _get_handles.argtypes, _get_handles.restype = [ctypes.POINTER(NativeDeviceHandles)], u32
    _get_liveness = lib.velmora_smi_get_device_liveness
    _get_liveness.argtypes, _get_liveness.restype = [u32, ctypes.POINTER(ctypes.c_uint8)], u32
    _get_temperature = lib.velmora_smi_get_device_temperature
    _get_temperature.argtypes, _get_temperature.restype = [u32, ctypes.POINTER(DeviceTemperature)], u32


def liveness(handle: Handle) -> bool:
    out = ctypes.c_uint8()
    status = _get_liveness(handle.value, ctypes.byref(out))
    if status:
        raise status_error(status)
    return bool(out.value & 1)


def device_temperature(handle: Handle) -> DeviceTemperature:
    out = DeviceTemperature()
    status = _get_temperature(handle.value, ctypes.byref(out))
    if status:
        raise status_error(status)
    return out


def list_devices() -> list[Handle]:
    raw = NativeDeviceHandles()
    status = _get_handles(ctypes.byref(raw))
    if status:
        raise status_error(status)
    if raw.count > MAX_DEVICES:
        raise RuntimeError("handle count past the record's capacity")
    return [Handle(value) for value in raw.handles[: raw.count]]
