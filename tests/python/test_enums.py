"""The enumerations Arch, GovernorProfile, LinkType and CoreStatus, and the
conversions from native codes into them."""

from __future__ import annotations

import operator

import pytest

import velmora_smi_py as smi

# class, member name, int value, repr, str
MEMBERS = [
    (smi.Arch, "Zarvik", 0, "Arch.Zarvik", "zarvik"),
    (smi.Arch, "Tesk", 1, "Arch.Tesk", "tesk"),
    (smi.Arch, "TeskMax", 2, "Arch.TeskMax", "tesk_max"),
    (smi.Arch, "TeskS", 3, "Arch.TeskS", "tesk_s"),
    (smi.Arch, "TeskPlus", 4, "Arch.TeskPlus", "tesk+"),
    (smi.GovernorProfile, "Performance", 0, "GovernorProfile.Performance", "Performance"),
    (smi.GovernorProfile, "PowerSave", 1, "GovernorProfile.PowerSave", "PowerSave"),
    (smi.LinkType, "Unknown", 0, "LinkType.Unknown", "Unknown"),
    (smi.LinkType, "Interconnect", 10, "LinkType.Interconnect", "Interconnect"),
    (smi.LinkType, "Cpu", 20, "LinkType.Cpu", "Cpu"),
    (smi.LinkType, "Bridge", 30, "LinkType.Bridge", "Bridge"),
    (smi.LinkType, "Noc", 70, "LinkType.Noc", "Noc"),
    (smi.CoreStatus, "Available", 0, "CoreStatus.Available", "available"),
    (smi.CoreStatus, "Occupied", 1, "CoreStatus.Occupied", "occupied"),
]
MEMBER_IDS = [f"{cls.__name__}.{name}" for cls, name, *_ in MEMBERS]
ENUMS = [smi.Arch, smi.GovernorProfile, smi.LinkType, smi.CoreStatus]
ENUM_IDS = [c.__name__ for c in ENUMS]


def members_of(cls):
    return [getattr(cls, name) for c, name, *_ in MEMBERS if c is cls]


@pytest.mark.parametrize("cls,name,value,text_repr,text_str", MEMBERS, ids=MEMBER_IDS)
def test_member_texts_value_and_truth(cls, name, value, text_repr, text_str):
    member = getattr(cls, name)
    assert type(member) is cls
    assert getattr(cls, name) is member  # one object, created once
    assert repr(member) == text_repr
    assert str(member) == text_str
    assert f"{member}" == text_str
    assert int(member) == value and type(int(member)) is int
    assert bool(member) is True  # value 0 included
    assert member == getattr(cls, name) and not (member != getattr(cls, name))


@pytest.mark.parametrize("cls", ENUMS, ids=ENUM_IDS)
def test_class_holds_exactly_its_members(cls):
    names = [name for c, name, *_ in MEMBERS if c is cls]
    public = [k for k in vars(cls) if not k.startswith("_")]
    assert sorted(public) == sorted(names)


@pytest.mark.parametrize("cls", ENUMS, ids=ENUM_IDS)
def test_equality_only_within_one_class(cls):
    members = members_of(cls)
    for a in members:
        for b in members:
            assert (a == b) is (a is b)
            assert (a != b) is (a is not b)
        assert (a == int(a)) is False and (a != int(a)) is True
        assert (int(a) == a) is False
        assert (a == str(a)) is False
        assert (a == None) is False  # noqa: E711
    # Members of other classes never equal these, even at the same value.
    for other in ENUMS:
        if other is cls:
            continue
        for a in members:
            for b in members_of(other):
                assert (a == b) is False and (a != b) is True


def test_equal_values_in_different_classes_differ():
    assert (smi.CoreStatus.Available == smi.GovernorProfile.Performance) is False
    assert (smi.Arch.Zarvik == smi.LinkType.Unknown) is False
    assert (smi.Arch.Zarvik == 0) is False
    assert smi.CoreStatus.Occupied != smi.GovernorProfile.PowerSave


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge], ids=lambda o: o.__name__)
@pytest.mark.parametrize("cls", ENUMS, ids=ENUM_IDS)
def test_no_ordering(cls, op):
    first, second = members_of(cls)[:2]
    with pytest.raises(TypeError):
        op(first, second)
    with pytest.raises(TypeError):
        op(first, first)
    with pytest.raises(TypeError):
        op(first, 0)


@pytest.mark.parametrize("cls", ENUMS, ids=ENUM_IDS)
def test_members_are_unhashable(cls):
    for member in members_of(cls):
        with pytest.raises(TypeError):
            hash(member)
        with pytest.raises(TypeError):
            {member}
        with pytest.raises(TypeError):
            {member: 1}


@pytest.mark.parametrize("cls", ENUMS, ids=ENUM_IDS)
def test_members_are_not_indexes(cls):
    member = members_of(cls)[-1]
    for use in (hex, operator.index, lambda m: ([0] * 100)[m], lambda m: range(m), lambda m: "abc" * m):
        with pytest.raises(TypeError):
            use(member)


@pytest.mark.parametrize("cls", ENUMS, ids=ENUM_IDS)
def test_no_iteration_and_no_name_or_value(cls):
    with pytest.raises(TypeError):
        iter(cls)
    with pytest.raises(TypeError):
        list(cls)
    member = members_of(cls)[0]
    with pytest.raises(TypeError):
        iter(member)
    for attribute in ("name", "value", "_name_", "_value_"):
        assert not hasattr(member, attribute)
        assert not hasattr(cls, attribute)


def test_members_take_no_attributes():
    with pytest.raises((AttributeError, TypeError)):
        smi.Arch.Tesk.extra = 1
    with pytest.raises((AttributeError, TypeError)):
        smi.GovernorProfile.PowerSave.value = 1


# -- conversions from native codes ----------------------------------------------------------------

ARCH_CODES = [(0, "Zarvik"), (1, "Tesk"), (2, "TeskMax"), (3, "TeskS"), (4, "TeskPlus")]


@pytest.mark.parametrize("code,name", ARCH_CODES, ids=[n for _, n in ARCH_CODES])
def test_arch_code_becomes_its_member(sim, dev, code, name):
    sim.patch_fmt("get_device_info", 4, "I", code)
    arch = dev.device_info().arch()
    assert type(arch) is smi.Arch
    assert arch == getattr(smi.Arch, name)
    assert int(arch) == code


@pytest.mark.parametrize("code", [5, 255, 256, 260, 0xFFFFFFFF], ids=hex)
def test_unknown_arch_fails_only_the_arch_accessor(sim, dev, internal_failure, code):
    sim.patch_fmt("get_device_info", 4, "I", code)
    sim.patch_fmt("get_device_info", 0, "I", 9)
    info = dev.device_info()  # the record itself is fine
    internal_failure(info.arch, "unknown arch")
    assert info.index() == 9
    assert isinstance(info.name(), str) and isinstance(info.firmware_version().major(), int)
    internal_failure(info.arch, "unknown arch")  # every call, not just the first


GOVERNOR_CODES = [
    (1, "PowerSave"),
    (0, "Performance"),
    (2, "Performance"),
    (7, "Performance"),
    (255, "Performance"),
    (257, "Performance"),
    (0xFFFFFFFF, "Performance"),
]


@pytest.mark.parametrize("code,name", GOVERNOR_CODES, ids=[f"{c}-{n}" for c, n in GOVERNOR_CODES])
def test_governor_code_reading_is_lenient(sim, dev, code, name):
    sim.patch_fmt("get_governor_profile", 0, "I", code)
    profile = dev.governor_profile()
    assert type(profile) is smi.GovernorProfile
    assert profile == getattr(smi.GovernorProfile, name)


LINK_CODES = [(0, "Unknown"), (10, "Interconnect"), (20, "Cpu"), (30, "Bridge"), (70, "Noc")]


@pytest.mark.parametrize("code,name", LINK_CODES, ids=[n for _, n in LINK_CODES])
def test_link_code_becomes_its_member(sim, devices, code, name):
    sim.patch_fmt("get_device_to_device_link_type", 0, "I", code)
    link = devices[0].device_to_device_link_type(devices[1])
    assert type(link) is smi.LinkType
    assert link == getattr(smi.LinkType, name)


@pytest.mark.parametrize("code", [1, 40, 71, 256 + 70, 0xFFFFFFFF], ids=hex)
def test_unknown_link_code_is_the_internal_failure(sim, devices, internal_failure, code):
    sim.patch_fmt("get_device_to_device_link_type", 0, "I", code)
    internal_failure(devices[0].device_to_device_link_type, "unknown linktype", devices[1])


@pytest.mark.parametrize("code,name", [(0, "Available"), (1, "Occupied")], ids=["Available", "Occupied"])
def test_core_status_code_becomes_its_member(sim, dev, code, name):
    sim.patch_fmt("get_device_core_status", 0, "I", 1)
    sim.patch_fmt("get_device_core_status", 4, "II", 3, code)
    [entry] = dev.core_status().pe_status()
    assert entry.core() == 3
    assert type(entry.status()) is smi.CoreStatus
    assert entry.status() == getattr(smi.CoreStatus, name)


@pytest.mark.parametrize("code", [2, 256, 257, 0xFFFFFFFF], ids=hex)
def test_unknown_core_status_fails_only_that_entry(sim, dev, internal_failure, code):
    sim.patch_fmt("get_device_core_status", 0, "I", 3)
    sim.patch_fmt("get_device_core_status", 4, "IIIIII", 10, 1, 11, code, 12, 0)
    first, bad, last = dev.core_status().pe_status()
    assert bad.core() == 11
    internal_failure(bad.status, "unknown core status")
    assert first.status() == smi.CoreStatus.Occupied
    assert last.status() == smi.CoreStatus.Available


# -- the profile argument -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value,type_name",
    [
        (1, "int"),
        (0, "int"),
        (None, "NoneType"),
        ("PowerSave", "str"),
        (1.0, "float"),
        (smi.Arch.Tesk, "Arch"),
        (smi.CoreStatus.Occupied, "CoreStatus"),
        (smi.GovernorProfile, "type"),
    ],
    ids=["int1", "int0", "None", "str", "float", "Arch", "CoreStatus", "class"],
)
def test_set_governor_profile_takes_only_a_member(sim, dev, value, type_name):
    with pytest.raises(TypeError) as info:
        dev.set_governor_profile(value)
    assert str(info.value) == f"argument 'profile': '{type_name}' object cannot be converted to 'GovernorProfile'"
    with pytest.raises(TypeError) as info:
        dev.set_governor_profile(profile=value)
    assert str(info.value) == f"argument 'profile': '{type_name}' object cannot be converted to 'GovernorProfile'"
    assert sim.call_count("set_governor_profile") == 0


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_set_governor_profile_passes_the_member_code(sim, dev, by_keyword):
    handle = sim.handle(0)

    def set_profile(profile):
        return dev.set_governor_profile(profile=profile) if by_keyword else dev.set_governor_profile(profile)

    assert dev.governor_profile() == smi.GovernorProfile.Performance
    assert set_profile(smi.GovernorProfile.PowerSave) is None
    assert sim.call_count("set_governor_profile", handle) == 1
    assert dev.governor_profile() == smi.GovernorProfile.PowerSave
    assert set_profile(smi.GovernorProfile.Performance) is None
    assert sim.call_count("set_governor_profile", handle) == 2
    assert dev.governor_profile() == smi.GovernorProfile.Performance


def test_set_governor_profile_reports_the_native_status(sim, dev):
    sim.set_status("set_governor_profile", 17)
    with pytest.raises(RuntimeError, match="^Not supported error$"):
        dev.set_governor_profile(smi.GovernorProfile.PowerSave)
    assert sim.call_count("set_governor_profile") == 1
    sim.set_status("set_governor_profile", 0)
    dev.set_governor_profile(smi.GovernorProfile.PowerSave)
    assert dev.governor_profile() == smi.GovernorProfile.PowerSave
