# cython: language_level=3, boundscheck=False, wraparound=False, cdivision=True
"""The three benchmark calls bound with Cython: final cdef classes with freelists."""

cimport cython
from libc.stdint cimport uint8_t, uint32_t
from libc.string cimport memset

cdef extern from "smi/native.hpp" namespace "smi::native":
    cdef struct NativeDeviceHandles:
        uint32_t count
        uint32_t handles[64]

    cdef struct NativeDeviceTemperature:
        double soc_peak
        double ambient

    uint32_t velmora_smi_get_device_handles(NativeDeviceHandles *out) nogil
    uint32_t velmora_smi_get_device_liveness(uint32_t handle, uint8_t *out) nogil
    uint32_t velmora_smi_get_device_temperature(uint32_t handle, NativeDeviceTemperature *out) nogil


cdef int check(uint32_t status) except -1:
    if status != 0:
        raise RuntimeError(f"libvelmora_smi status {status}")
    return 0


@cython.final
@cython.freelist(64)
cdef class Handle:
    cdef readonly uint32_t value


@cython.final
@cython.freelist(8)
cdef class DeviceTemperature:
    cdef NativeDeviceTemperature raw

    def soc_peak(self):
        return self.raw.soc_peak

    def ambient(self):
        return self.raw.ambient


def liveness(Handle handle not None):
    cdef uint8_t out = 0
    check(velmora_smi_get_device_liveness(handle.value, &out))
    return (out & 1) != 0


def device_temperature(Handle handle not None):
    cdef DeviceTemperature result = DeviceTemperature.__new__(DeviceTemperature)
    check(velmora_smi_get_device_temperature(handle.value, &result.raw))
    return result


def list_devices():
    cdef NativeDeviceHandles raw
    memset(&raw, 0, sizeof(raw))
    check(velmora_smi_get_device_handles(&raw))
    if raw.count > 64:
        raise RuntimeError("handle count past the record's capacity")
    cdef list devices = []
    cdef Handle handle
    cdef uint32_t i
    for i in range(raw.count):
        handle = Handle.__new__(Handle)
        handle.value = raw.handles[i]
        devices.append(handle)
    return devices
