"""Clocks, thermal readings, power, throttle reasons and the governor profile."""

from __future__ import annotations

import math

import pytest

import velmora_smi_py as smi

CORE_FREQ = "get_core_frequency"
MEM_FREQ = "get_memory_frequency"
TEMP = "get_device_temperature"
POWER = "get_device_power_consumption"
THROTTLE = "get_throttle_reason"
GOVERNOR = "get_governor_profile"
U32_MAX = 4294967295


def patch_pe_frequencies(sim, entries):
    sim.patch_fmt(CORE_FREQ, 0, "I", len(entries))
    for i, (core, frequency) in enumerate(entries):
        sim.patch_fmt(CORE_FREQ, 4 + 8 * i, "II", core, frequency)


def pairs(entries):
    return [(e.core(), e.frequency()) for e in entries]


# -- core and memory clocks -----------------------------------------------------------------------


def test_core_frequency_of_the_default_card(sim, dev):
    cf = dev.core_frequency()
    assert type(cf) is smi.CoreFrequency
    entries = cf.pe_frequency()
    assert entries and all(type(e) is smi.PeFrequency for e in entries)
    assert all(type(e.frequency()) is int and e.frequency() > 0 for e in entries)


@pytest.mark.parametrize(
    "entries",
    [
        [],
        [(0, 1600)],
        [(7, 100), (3, 200), (7, 300), (0, U32_MAX), (U32_MAX, 0)],
        [((i * 37) % 11, 1000 + i) for i in range(64)],
    ],
    ids=["empty", "one", "unsorted-duplicates", "full-64"],
)
def test_pe_frequency_keeps_order_and_duplicates(sim, dev, entries):
    patch_pe_frequencies(sim, entries)
    assert pairs(dev.core_frequency().pe_frequency()) == entries


def test_pe_frequency_gives_new_objects_each_call(sim, dev):
    patch_pe_frequencies(sim, [(1, 10), (2, 20)])
    cf = dev.core_frequency()
    a, b = cf.pe_frequency(), cf.pe_frequency()
    assert a is not b and all(x is not y for x, y in zip(a, b))
    assert pairs(a) == pairs(b) == [(1, 10), (2, 20)]
    assert dev.core_frequency() is not cf


@pytest.mark.parametrize("value", [0, 1, 6400, U32_MAX], ids=str)
def test_memory_frequency(sim, dev, value):
    sim.patch_fmt(MEM_FREQ, 0, "I", value)
    mf = dev.memory_frequency()
    assert type(mf) is smi.MemoryFrequency
    assert mf.frequency() == value and type(mf.frequency()) is int
    assert dev.memory_frequency() is not mf


# -- temperature and power ------------------------------------------------------------------------


@pytest.mark.parametrize(
    "soc_peak,ambient",
    [
        (95.25, 31.5),
        (-12.5, -40.0),
        (0.1, 1e-300),
        (1e308, -1e308),
        (math.inf, -math.inf),
    ],
    ids=["typical", "negative", "fractional", "extreme", "infinite"],
)
def test_device_temperature(sim, dev, soc_peak, ambient):
    sim.patch_fmt(TEMP, 0, "dd", soc_peak, ambient)
    t = dev.device_temperature()
    assert type(t) is smi.DeviceTemperature
    assert type(t.soc_peak()) is float and type(t.ambient()) is float
    assert t.soc_peak() == soc_peak
    assert t.ambient() == ambient


def test_device_temperature_nan_passes_through(sim, dev):
    sim.patch_fmt(TEMP, 8, "d", math.nan)
    t = dev.device_temperature()
    assert math.isnan(t.ambient()) and not math.isnan(t.soc_peak())


def test_device_temperature_of_the_default_card(sim, dev):
    t = dev.device_temperature()
    assert t.soc_peak() >= t.ambient() > 0.0
    assert dev.device_temperature() is not t


@pytest.mark.parametrize("value", [0.0, 123.456, -1.5, 1e-9, 5e300], ids=str)
def test_power_consumption(sim, dev, value):
    sim.patch_fmt(POWER, 0, "d", value)
    got = dev.power_consumption()
    assert type(got) is float and got == value


def test_power_consumption_of_the_default_card(sim, dev):
    assert dev.power_consumption() > 0.0


# -- throttle reasons -----------------------------------------------------------------------------


@pytest.mark.parametrize("bits", [0, 1, 64 | 2, 255, 256, 0x80000000, U32_MAX], ids=hex)
def test_throttle_reason_is_the_raw_bits(sim, dev, bits):
    sim.patch_fmt(THROTTLE, 0, "I", bits)
    got = dev.throttle_reason()
    assert type(got) is int and got == bits


def test_throttle_reason_combines_with_the_constants(sim, dev):
    sim.patch_fmt(THROTTLE, 0, "I", 66)
    reason = dev.throttle_reason()
    assert reason & smi.THROTTLE_REASON_HW_POWER_CAP
    assert reason & smi.THROTTLE_REASON_THERMAL_SLOWDOWN
    assert not reason & smi.THROTTLE_REASON_IDLE
    assert reason == smi.THROTTLE_REASON_HW_POWER_CAP | smi.THROTTLE_REASON_THERMAL_SLOWDOWN


# -- governor -------------------------------------------------------------------------------------


def test_governor_profile_default_and_per_card(sim, devices):
    assert all(d.governor_profile() == smi.GovernorProfile.Performance for d in devices)
    devices[1].set_governor_profile(smi.GovernorProfile.PowerSave)
    assert [d.governor_profile() for d in devices] == [
        smi.GovernorProfile.Performance,
        smi.GovernorProfile.PowerSave,
        smi.GovernorProfile.Performance,
        smi.GovernorProfile.Performance,
    ]
    assert sim.call_count("set_governor_profile", sim.handle(1)) == 1
    assert devices[1].governor_profile() is not devices[1].governor_profile()


# -- a library that succeeds without writing anything -----------------------------------------------

ZERO_RECORDS = [
    (CORE_FREQ, 516, lambda d: d.core_frequency().pe_frequency(), []),
    (MEM_FREQ, 4, lambda d: d.memory_frequency().frequency(), 0),
    (TEMP, 16, lambda d: (d.device_temperature().soc_peak(), d.device_temperature().ambient()), (0.0, 0.0)),
    (POWER, 8, lambda d: d.power_consumption(), 0.0),
    (THROTTLE, 4, lambda d: d.throttle_reason(), 0),
    (GOVERNOR, 4, lambda d: d.governor_profile(), smi.GovernorProfile.Performance),
    ("get_device_liveness", 1, lambda d: d.liveness(), False),
    ("get_device_core_status", 1028, lambda d: d.core_status().pe_status(), []),
    ("get_device_files", 16900, lambda d: d.device_files(), []),
    (
        "get_device_info",
        608,
        lambda d: (
            d.device_info().index(),
            d.device_info().arch(),
            d.device_info().core_num(),
            d.device_info().numa_node(),
            d.device_info().name(),
            d.device_info().serial(),
            d.device_info().uuid(),
            d.device_info().bdf(),
            d.device_info().major(),
            d.device_info().minor(),
            str(d.device_info().firmware_version()),
        ),
        (0, smi.Arch.Zarvik, 0, 0, "", "", "", "", 0, 0, "0.0.0, "),
    ),
]


@pytest.mark.parametrize("function,size,read,expected", ZERO_RECORDS, ids=[r[0] for r in ZERO_RECORDS])
def test_an_all_zero_record_reads_as_zeros(sim, dev, function, size, read, expected):
    sim.patch(function, 0, bytes(size))
    assert read(dev) == expected
