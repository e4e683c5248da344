"""The three benchmark calls bound with cffi in API mode: records allocated with
ffi.new (zero-filled), statuses checked inline."""

from __future__ import annotations

from _peer_cffi import ffi, lib
from pure import Handle, status_error

MAX_DEVICES = 64


class DeviceTemperature:
    __slots__ = ("_raw",)

    def __init__(self, raw) -> None:
        self._raw = raw

    def soc_peak(self) -> float:
        return self._raw.soc_peak

    def ambient(self) -> float:
        return self._raw.ambient


def liveness(handle: Handle) -> bool:
    out = ffi.new("uint8_t *")
    status = lib.velmora_smi_get_device_liveness(handle.value, out)
    if status:
        raise status_error(status)
    return bool(out[0] & 1)


def device_temperature(handle: Handle) -> DeviceTemperature:
    out = ffi.new("NativeDeviceTemperature *")
    status = lib.velmora_smi_get_device_temperature(handle.value, out)
    if status:
        raise status_error(status)
    return DeviceTemperature(out)


def list_devices() -> list[Handle]:
    raw = ffi.new("NativeDeviceHandles *")
    status = lib.velmora_smi_get_device_handles(raw)
    if status:
        raise status_error(status)
    if raw.count > MAX_DEVICES:
        raise RuntimeError("handle count past the record's capacity")
    return [Handle(value) for value in ffi.unpack(raw.handles, raw.count)]
