"""PCIe information and the relations between two devices (P2P access, link type)."""

from __future__ import annotations

import gc

import pytest

import velmora_smi_py as smi

DEVICE_INFO = "get_pcie_device_info"
LINK_INFO = "get_pcie_link_info"
SRIOV = "get_sriov_info"
ROOT = "get_pcie_root_complex_info"
SWITCH = "get_pcie_switch_info"
QUERIES = [DEVICE_INFO, LINK_INFO, SRIOV, ROOT, SWITCH]
P2P = "get_p2p_accessible"
LINK_TYPE = "get_device_to_device_link_type"


def switch_fields(s):
    return None if s is None else (s.domain(), s.bus(), s.device(), s.function())


# -- pcie_info: the five native queries -------------------------------------------------------------


def test_pcie_info_makes_five_calls_in_order(sim, dev):
    info = dev.pcie_info()
    assert type(info) is smi.PcieInfo
    handle = sim.handle(0)
    assert [sim.call_count(fn, handle) for fn in QUERIES] == [1, 1, 1, 1, 1]
    times = [sim.call_times(fn, handle) for fn in QUERIES]
    assert all(len(t) == 1 for t in times)
    starts = [t[0] for t in times]
    assert starts == sorted(starts) and len(set(starts)) == 5


@pytest.mark.parametrize("failing", range(5), ids=QUERIES)
def test_pcie_info_stops_at_the_first_failure(sim, dev, failing):
    sim.set_status(QUERIES[failing], 4)
    with pytest.raises(RuntimeError) as info:
        dev.pcie_info()
    assert type(info.value) is RuntimeError and info.value.args == ("Device not found error",)
    assert [sim.call_count(fn) for fn in QUERIES] == [1] * (failing + 1) + [0] * (4 - failing)


def test_a_failing_link_query_skips_the_rest(sim, dev):
    sim.set_status(LINK_INFO, 4)
    with pytest.raises(RuntimeError, match="^Device not found error$"):
        dev.pcie_info()
    assert sim.call_count(SRIOV) == 0 and sim.call_count(ROOT) == 0 and sim.call_count(SWITCH) == 0


def test_a_failing_switch_query_is_an_error_not_an_absent_switch(sim, dev):
    sim.set_status(SWITCH, 4)
    with pytest.raises(RuntimeError, match="^Device not found error$"):
        dev.pcie_info()


def test_pcie_info_internal_failure_at_any_query(sim, dev, internal_failure):
    sim.set_status(SRIOV, 200)
    internal_failure(dev.pcie_info, "unknown error code")
    assert sim.call_count(ROOT) == 0


def test_pcie_device_info_fields(sim, dev):
    sim.patch_fmt(DEVICE_INFO, 0, "HHHBBB", 0xFFFF, 0xFFFE, 0xFFFD, 0xFF, 0xFE, 0xFD)
    d = dev.pcie_info().device_info()
    assert type(d) is smi.PcieDeviceInfo
    assert (d.device_id(), d.vendor_id(), d.subsystem_id(), d.revision_id(), d.class_id(), d.sub_class_id()) == (
        65535,
        65534,
        65533,
        255,
        254,
        253,
    )


def test_pcie_device_info_field_offsets(sim, dev):
    sim.patch_fmt(DEVICE_INFO, 0, "HHHBBB", 0x0102, 0x0304, 0x0506, 7, 8, 9)
    d = dev.pcie_info().device_info()
    assert (d.device_id(), d.vendor_id(), d.subsystem_id(), d.revision_id(), d.class_id(), d.sub_class_id()) == (
        0x0102,
        0x0304,
        0x0506,
        7,
        8,
        9,
    )


@pytest.mark.parametrize(
    "gen,width,speed,max_width,max_speed",
    [
        (4, 16, 16.0, 16, 32.0),
        (5, 8, 32.0, 16, 32.0),
        (255, 4294967295, 2.5, 4294967294, 64.0),
        (0, 0, 0.0, 0, 0.0),
    ],
    ids=["gen4", "gen5", "extremes", "zeros"],
)
def test_pcie_link_info_fields(sim, dev, gen, width, speed, max_width, max_speed):
    sim.patch_fmt(LINK_INFO, 0, "B", gen)
    sim.patch_fmt(LINK_INFO, 4, "Id", width, speed)
    sim.patch_fmt(LINK_INFO, 16, "I", max_width)
    sim.patch_fmt(LINK_INFO, 24, "d", max_speed)
    link = dev.pcie_info().link_info()
    assert type(link) is smi.PcieLinkInfo
    assert link.pcie_gen_status() == gen
    assert link.link_width_status() == width
    assert link.link_speed_status() == speed and type(link.link_speed_status()) is float
    assert link.max_link_width_capability() == max_width
    assert link.max_link_speed_capability() == max_speed and type(link.max_link_speed_capability()) is float


def test_pcie_gen_status_is_one_byte(sim, dev):
    # The bytes after it are padding: whatever is there stays out of the value.
    sim.patch(LINK_INFO, 0, b"\x03\xff\xff\xff")
    assert dev.pcie_info().link_info().pcie_gen_status() == 3


@pytest.mark.parametrize("total,enabled", [(16, 4), (0, 0), (4294967295, 4294967294)], ids=str)
def test_sriov_info_fields(sim, dev, total, enabled):
    sim.patch_fmt(SRIOV, 0, "II", total, enabled)
    s = dev.pcie_info().sriov_info()
    assert type(s) is smi.SriovInfo
    assert (s.sriov_total_vfs(), s.sriov_enabled_vfs()) == (total, enabled)


@pytest.mark.parametrize("domain,bus", [(0xFFFF, 0xFF), (0, 0), (0x1234, 0x56)], ids=str)
def test_root_complex_info_fields(sim, dev, domain, bus):
    sim.patch_fmt(ROOT, 0, "HB", domain, bus)
    r = dev.pcie_info().root_complex_info()
    assert type(r) is smi.PcieRootComplexInfo
    assert (r.domain(), r.bus()) == (domain, bus)


@pytest.mark.parametrize(
    "fields,expected",
    [
        ((0xFFFF, 0xFF, 0xFF, 0xFF), None),
        ((0xFFFF, 0, 0xFF, 0xFF), (0xFFFF, 0, 0xFF, 0xFF)),
        ((0xFFFF, 0xFF, 0, 0xFF), (0xFFFF, 0xFF, 0, 0xFF)),
        ((0xFFFF, 0xFF, 0xFF, 0), (0xFFFF, 0xFF, 0xFF, 0)),
        ((0xFFFE, 0xFF, 0xFF, 0xFF), (0xFFFE, 0xFF, 0xFF, 0xFF)),
        ((0x00FF, 0xFF, 0xFF, 0xFF), (0x00FF, 0xFF, 0xFF, 0xFF)),
        ((0xFFFF, 0, 0, 0), (0xFFFF, 0, 0, 0)),
        ((0, 0, 0, 0), (0, 0, 0, 0)),
        ((0x0001, 0x16, 0x1F, 0x07), (1, 0x16, 0x1F, 7)),
    ],
    ids=[
        "absent",
        "bus-0",
        "device-0",
        "function-0",
        "domain-fffe",
        "domain-00ff",
        "only-domain",
        "all-zero",
        "typical",
    ],
)
def test_switch_info_present_or_absent(sim, dev, fields, expected):
    sim.patch_fmt(SWITCH, 0, "HBBB", *fields)
    info = dev.pcie_info()
    assert switch_fields(info.switch_info()) == expected
    if expected is not None:
        assert type(info.switch_info()) is smi.PcieSwitchInfo


def test_pcie_info_accessors_return_new_objects(sim, dev):
    info = dev.pcie_info()
    for accessor in ("device_info", "link_info", "sriov_info", "root_complex_info", "switch_info"):
        a, b = getattr(info, accessor)(), getattr(info, accessor)()
        assert a is not None
        assert a is not b and (a == b) is False, accessor
    assert switch_fields(info.switch_info()) == switch_fields(info.switch_info())
    assert dev.pcie_info() is not info


def test_parts_outlive_the_pcie_info(sim, dev):
    sim.patch_fmt(SWITCH, 0, "HBBB", 3, 4, 5, 6)
    sim.patch_fmt(DEVICE_INFO, 0, "H", 0xABCD)
    info = dev.pcie_info()
    switch, device = info.switch_info(), info.device_info()
    del info
    gc.collect()
    for _ in range(3):
        dev.pcie_info()  # reuse freed memory, if any was freed too early
    assert switch_fields(switch) == (3, 4, 5, 6)
    assert device.device_id() == 0xABCD


# -- two devices ------------------------------------------------------------------------------------


def test_p2p_and_link_type_take_the_target_by_keyword(sim, devices):
    a, b = devices[0], devices[1]
    assert a.p2p_accessible(target=b) == a.p2p_accessible(b)
    assert a.device_to_device_link_type(target=b) == a.device_to_device_link_type(b)
    assert sim.call_count(P2P, sim.handle(0)) == 2
    assert sim.call_count(LINK_TYPE, sim.handle(0)) == 2


@pytest.mark.parametrize(
    "function,call",
    [
        (P2P, lambda a, b: a.p2p_accessible(b)),
        (LINK_TYPE, lambda a, b: a.device_to_device_link_type(b)),
    ],
    ids=["p2p", "link_type"],
)
def test_the_first_device_keys_the_call(sim, devices, function, call):
    sim.set_status(function, 5, handle=sim.handle(1))
    call(devices[0], devices[1])  # keyed by device 0: not affected
    with pytest.raises(RuntimeError, match="^Device lost error$"):
        call(devices[1], devices[0])
    assert sim.call_count(function, sim.handle(0)) == 1
    assert sim.call_count(function, sim.handle(1)) == 1


@pytest.mark.parametrize(
    "byte,expected", [(0, False), (1, True), (2, False), (3, True), (0xFF, True)], ids=["0", "1", "2", "3", "0xff"]
)
def test_p2p_byte_lowest_bit(sim, devices, byte, expected):
    sim.patch(P2P, 0, bytes([byte]))
    assert devices[0].p2p_accessible(devices[3]) is expected


def test_link_type_noc_and_unknown_code(sim, devices, internal_failure):
    sim.patch_fmt(LINK_TYPE, 0, "I", 70)
    assert devices[0].device_to_device_link_type(devices[1]) == smi.LinkType.Noc
    sim.patch_fmt(LINK_TYPE, 0, "I", 40)
    internal_failure(devices[0].device_to_device_link_type, "unknown linktype", devices[1])


def test_p2p_with_a_str_target(sim, dev):
    with pytest.raises(TypeError) as info:
        dev.p2p_accessible("0000:15:00.0")
    assert str(info.value).startswith("argument 'target': ")
    assert str(info.value) == "argument 'target': 'str' object cannot be converted to 'Device'"
    assert sim.call_count(P2P) == 0


def test_topology_follows_the_switches(sim, devices):
    """Cards 0 and 1 share a switch, cards 2 and 3 another one."""
    switches = [switch_fields(d.pcie_info().switch_info()) for d in devices]
    assert switches[0] == switches[1] and switches[2] == switches[3]
    assert switches[0] != switches[2]
    assert None not in switches

    def link(a, b):
        return devices[a].device_to_device_link_type(devices[b])

    def p2p(a, b):
        return devices[a].p2p_accessible(devices[b])

    same_switch, other_switch, itself = link(0, 1), link(0, 2), link(0, 0)
    assert all(type(x) is smi.LinkType for x in (same_switch, other_switch, itself))
    assert same_switch != other_switch and itself != other_switch
    # Symmetric, and alike for every pair in the same relation.
    assert link(1, 0) == link(2, 3) == link(3, 2) == same_switch
    assert link(0, 3) == link(1, 2) == link(3, 0) == other_switch
    assert all(link(i, i) == itself for i in range(4))
    assert p2p(0, 1) is True and p2p(1, 0) is True and p2p(2, 3) is True
    assert p2p(0, 2) is False and p2p(3, 1) is False
