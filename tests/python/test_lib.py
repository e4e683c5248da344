"""Library-level operations (init, device lists, enabling and disabling cards,
the driver version) and the VersionInfo class."""

from __future__ import annotations

import re

import pytest

import velmora_smi_py as smi

HANDLES = "get_device_handles"
DISABLED = "get_disabled_devices"
BY_BDF = "get_device_handle_by_bdf"
SLOT = 96


def slot_offset(i: int) -> int:
    return 4 + SLOT * i


def card_indices(devices) -> list[int]:
    return [d.device_info().index() for d in devices]


# -- init -----------------------------------------------------------------------------------------


def test_init_returns_none_and_calls_the_library_each_time(sim):
    before = sim.call_count("init")
    assert smi.init() is None
    assert smi.init() is None
    assert sim.call_count("init") == before + 2


def test_init_makes_the_library_usable(sim):
    sim.reset()
    with pytest.raises(RuntimeError, match="^Uninitialized error$"):
        smi.list_disabled_devices()
    smi.init()
    assert smi.list_disabled_devices() == []
    assert len(smi.list_devices()) == 4


# -- list_devices ---------------------------------------------------------------------------------


def test_list_devices_gives_one_device_per_card(sim):
    devices = smi.list_devices()
    assert type(devices) is list and len(devices) == 4
    assert all(type(d) is smi.Device for d in devices)
    assert card_indices(devices) == [0, 1, 2, 3]
    assert sim.call_count(HANDLES) == 1


@pytest.mark.parametrize("count", [0, 1, 63, 64], ids=lambda c: f"count{c}")
def test_list_devices_follows_the_fleet_size(sim, count):
    sim.set_device_count(count)
    devices = smi.list_devices()
    assert len(devices) == count
    assert card_indices(devices) == list(range(count))


def test_list_devices_keeps_the_native_order(sim):
    # The library lists the handles in an order of its own; it is kept, not sorted.
    order = [2, 0, 3, 1]
    sim.patch_fmt(HANDLES, 4, "IIII", *(sim.handle(i) for i in order))
    assert card_indices(smi.list_devices()) == order


def test_list_devices_reads_only_the_counted_slots(sim):
    sim.patch_fmt(HANDLES, 0, "I", 2)
    sim.patch_fmt(HANDLES, 4, "III", sim.handle(3), sim.handle(1), sim.handle(0))
    assert card_indices(smi.list_devices()) == [3, 1]


# -- list_disabled_devices ------------------------------------------------------------------------


def test_disabling_and_enabling_a_card(sim, devices):
    bdf = devices[1].device_info().bdf()
    assert smi.list_disabled_devices() == []
    assert smi.disable_device(bdf) is None
    assert smi.list_disabled_devices() == [bdf]
    assert card_indices(smi.list_devices()) == [0, 2, 3]
    assert smi.enable_device(bdf) is None
    assert smi.list_disabled_devices() == []
    assert card_indices(smi.list_devices()) == [0, 1, 2, 3]


def test_list_disabled_devices_lists_every_disabled_card(sim, devices):
    bdfs = [d.device_info().bdf() for d in devices]
    for bdf in (bdfs[3], bdfs[0]):
        smi.disable_device(bdf)
    result = smi.list_disabled_devices()
    assert type(result) is list and all(type(b) is str for b in result)
    assert sorted(result) == sorted([bdfs[0], bdfs[3]])


@pytest.mark.parametrize(
    "slots,expected",
    [
        ([b"0000:15:00.0\x00"], ["0000:15:00.0"]),
        ([b"ab\xffcd\x00"], ["ab\ufffdcd"]),
        ([b"\x00tail ignored"], [""]),
        ([b"\xff\x00"], ["\ufffd"]),
        ([b"caf\xc3\xa9\x00"], ["caf\u00e9"]),
        ([b"a\x00", b"\x00", b"c\x00"], ["a", "", "c"]),
    ],
    ids=["plain", "invalid-byte", "leading-nul", "only-invalid", "utf8", "three-slots"],
)
def test_list_disabled_devices_texts(sim, slots, expected):
    sim.patch_fmt(DISABLED, 0, "I", len(slots))
    for i, data in enumerate(slots):
        sim.patch(DISABLED, slot_offset(i), data)
    assert smi.list_disabled_devices() == expected


def test_a_full_slot_ends_at_its_width(sim):
    sim.patch_fmt(DISABLED, 0, "I", 2)
    sim.patch(DISABLED, slot_offset(0), b"A" * SLOT)
    sim.patch(DISABLED, slot_offset(1), b"BBB\x00")
    assert smi.list_disabled_devices() == ["A" * SLOT, "BBB"]


def test_list_disabled_devices_reads_all_64_slots(sim):
    sim.patch_fmt(DISABLED, 0, "I", 64)
    for i in range(64):
        sim.patch(DISABLED, slot_offset(i), f"slot{i}".encode() + b"\x00")
    assert smi.list_disabled_devices() == [f"slot{i}" for i in range(64)]


# -- enable_device / disable_device ----------------------------------------------------------------

OPERATIONS = [("enable_device", smi.enable_device), ("disable_device", smi.disable_device)]
OPERATION_IDS = [name for name, _ in OPERATIONS]


@pytest.fixture
def bdf1(devices):
    """The address of card 1."""
    return devices[1].device_info().bdf()


@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_the_address_names_the_card(sim, bdf1, by_keyword):
    call = (lambda f, b: f(bdf=b)) if by_keyword else (lambda f, b: f(b))
    call(smi.disable_device, bdf1)
    assert sim.call_count("disable_device", sim.handle(1)) == 1
    assert sim.call_count(BY_BDF) == 1
    assert smi.list_disabled_devices() == [bdf1]
    call(smi.enable_device, bdf1)
    assert sim.call_count("enable_device", sim.handle(1)) == 1
    assert sim.call_count(BY_BDF) == 2
    assert smi.list_disabled_devices() == []


@pytest.mark.parametrize("name,operation", OPERATIONS, ids=OPERATION_IDS)
@pytest.mark.parametrize("bdf", ["0000:15:00.0\x00", "\x00", "a\x00b"], ids=["trailing", "only", "inner"])
def test_an_address_with_a_nul_is_a_parse_error_without_native_calls(sim, bdf1, name, operation, bdf):
    for candidate in (bdf, bdf1 + "\x00", bdf1.replace(":", "\x00", 1)):
        with pytest.raises(RuntimeError) as info:
            operation(candidate)
        assert type(info.value) is RuntimeError and info.value.args == ("Parse error",)
    assert sim.call_count(BY_BDF) == 0
    assert sim.call_count(name) == 0


@pytest.mark.parametrize("name,operation", OPERATIONS, ids=OPERATION_IDS)
@pytest.mark.parametrize(
    "value,type_name",
    [
        (b"0000:15:00.0", "bytes"),
        (7, "int"),
        (None, "NoneType"),
        (["x"], "list"),
        (bytearray(b"x"), "bytearray"),
    ],
    ids=["bytes", "int", "None", "list", "bytearray"],
)
def test_an_address_that_is_not_a_str(sim, name, operation, value, type_name):
    for call in (lambda: operation(value), lambda: operation(bdf=value)):
        with pytest.raises(TypeError) as info:
            call()
        message = str(info.value)
        assert message.startswith("argument 'bdf': ")
        assert f"'{type_name}'" in message
    assert sim.call_count(BY_BDF) == 0 and sim.call_count(name) == 0


@pytest.mark.parametrize("name,operation", OPERATIONS, ids=OPERATION_IDS)
def test_an_address_with_a_lone_surrogate(sim, name, operation):
    with pytest.raises(UnicodeEncodeError):
        operation("0000:15:00.0\ud800")
    assert sim.call_count(BY_BDF) == 0 and sim.call_count(name) == 0


@pytest.mark.parametrize("name,operation", OPERATIONS, ids=OPERATION_IDS)
def test_an_unknown_address_stops_at_the_lookup(sim, name, operation):
    with pytest.raises(RuntimeError) as info:
        operation("ffff:ff:1f.7")
    assert info.value.args == ("Device not found error",)
    assert sim.call_count(BY_BDF) == 1
    assert sim.call_count(name) == 0


@pytest.mark.parametrize("name,operation", OPERATIONS, ids=OPERATION_IDS)
@pytest.mark.parametrize(
    "status,message",
    [(6, "Device busy error"), (15, "Uninitialized error"), (1, "Invalid argument error")],
    ids=["busy", "uninit", "invalid"],
)
def test_the_lookup_status_is_reported(sim, bdf1, name, operation, status, message):
    sim.set_status(BY_BDF, status)
    with pytest.raises(RuntimeError) as info:
        operation(bdf1)
    assert info.value.args == (message,)
    assert sim.call_count(name) == 0


@pytest.mark.parametrize("name,operation", OPERATIONS, ids=OPERATION_IDS)
def test_the_action_status_is_reported(sim, bdf1, name, operation):
    sim.set_status(name, 7)
    with pytest.raises(RuntimeError, match="^Io error$"):
        operation(bdf1)
    assert sim.call_count(name, sim.handle(1)) == 1


def test_the_lookup_internal_failure_is_reported(sim, bdf1, internal_failure):
    sim.set_status(BY_BDF, 99)
    internal_failure(smi.disable_device, "unknown error code", bdf1)
    assert sim.call_count("disable_device") == 0


@pytest.mark.parametrize(
    "variant",
    [
        lambda b: b.upper().replace("0000", "0000 "),
        lambda b: " " + b,
        lambda b: b + " ",
        lambda b: b[1:],
        lambda b: b[:-1],
        lambda b: b.replace(".", ":"),
        lambda b: b + "\u00e9",
    ],
    ids=["spaced", "leading-space", "trailing-space", "short-domain", "truncated", "punctuation", "non-ascii"],
)
def test_the_address_is_passed_unchanged(sim, bdf1, variant):
    # The library matches addresses exactly; any change on the way would make a
    # variant match or the exact text miss.
    with pytest.raises(RuntimeError, match="^Device not found error$"):
        smi.disable_device(variant(bdf1))
    assert sim.call_count("disable_device") == 0
    smi.disable_device(bdf1)
    assert smi.list_disabled_devices() == [bdf1]


# The wording of argument errors is the interpreter's own, as for these functions.
def enable_device(bdf):
    pass


def disable_device(bdf):
    pass


REFERENCE = {"enable_device": enable_device, "disable_device": disable_device}


def reference_message(fn, *args, **kwargs) -> str:
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("name,operation", OPERATIONS, ids=OPERATION_IDS)
@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((), {}),
        (("a", "b"), {}),
        (("a",), {"bdf": "a"}),
        ((), {"address": "a"}),
        (("a",), {"handle": 1}),
    ],
    ids=["missing", "surplus", "duplicate", "unknown-keyword", "extra-keyword"],
)
def test_argument_errors_use_the_interpreter_wording(sim, name, operation, args, kwargs):
    expected = reference_message(REFERENCE[name], *args, **kwargs)
    assert reference_message(operation, *args, **kwargs) == expected
    assert sim.call_count(BY_BDF) == 0 and sim.call_count(name) == 0


# -- driver_info and VersionInfo --------------------------------------------------------------------

DRIVER = "get_driver_info"


def patch_version(sim, function, base, major, minor, patch, metadata: bytes, prerelease: bytes):
    sim.patch_fmt(function, base, "III", major, minor, patch)
    sim.patch(function, base + 12, metadata.ljust(96, b"\x00")[:96])
    sim.patch(function, base + 108, prerelease.ljust(96, b"\x00")[:96])


def test_driver_info_is_a_new_version_each_call(sim):
    first, second = smi.driver_info(), smi.driver_info()
    assert type(first) is smi.VersionInfo and type(second) is smi.VersionInfo
    assert first is not second
    assert (first == second) is False and (first != second) is True
    assert first == first
    for accessor in ("major", "minor", "patch", "metadata", "prerelease"):
        assert getattr(first, accessor)() == getattr(second, accessor)()
    assert str(first) == str(second)
    assert sim.call_count(DRIVER) == 2


@pytest.mark.parametrize(
    "fields,text",
    [
        ((1, 10, 2, b"abc123", b""), "1.10.2, abc123"),
        ((1, 10, 2, b"abc123", b"rc1"), "1.10.2(rc1), abc123"),
        ((1, 10, 2, b"", b""), "1.10.2, "),
        ((1, 10, 2, b"", b"beta.2"), "1.10.2(beta.2), "),
        ((4294967295, 0, 0, b"m", b""), "4294967295.0.0, m"),
        ((0, 4294967295, 4294967294, b"x", b"\x00rc"), "0.4294967295.4294967294, x"),
        ((3, 2, 1, b"ab\xffcd", b"r\xfe"), "3.2.1(r\ufffd), ab\ufffdcd"),
    ],
    ids=["release", "prerelease", "no-metadata", "prerelease-only", "u32-max", "empty-prerelease", "invalid-utf8"],
)
def test_version_fields_and_text(sim, fields, text):
    major, minor, patch, metadata, prerelease = fields
    patch_version(sim, DRIVER, 0, *fields)
    v = smi.driver_info()
    assert (v.major(), v.minor(), v.patch()) == (major, minor, patch)
    assert v.metadata() == metadata.split(b"\x00")[0].decode(errors="replace")
    assert v.prerelease() == prerelease.split(b"\x00")[0].decode(errors="replace")
    assert str(v) == text


# Invalid UTF-8 becomes one U+FFFD per maximal invalid subpart, wherever the text is read.
DECODING = [
    (b"\xe0\x80", "\ufffd\ufffd"),
    (b"\xf0\x90\x80", "\ufffd"),
    (b"\xed\xa0\x80", "\ufffd\ufffd\ufffd"),
    (b"\xc0\xaf", "\ufffd\ufffd"),
    (b"\xe2\x82\xac", "\u20ac"),
    (b"a\xf4\x90\x80\x80b", "a\ufffd\ufffd\ufffd\ufffdb"),
    (b"\xe2(\xa1", "\ufffd(\ufffd"),
    (b"\xf8\x88\x80\x80\x80", "\ufffd" * 5),
    (b"x\xdf", "x\ufffd"),
    (b"\xf4\x8f\xbf\xbf", "\U0010ffff"),
]
DECODING_IDS = [
    "e0-80",
    "truncated-4",
    "surrogate",
    "overlong",
    "euro",
    "above-max",
    "bad-middle",
    "f8",
    "truncated-2",
    "max-code-point",
]


def version_texts(sim, data: bytes) -> list[str]:
    patch_version(sim, DRIVER, 0, 1, 2, 3, data, data)
    v = smi.driver_info()
    return [v.metadata(), v.prerelease(), str(v)]


def disabled_device_texts(sim, data: bytes) -> list[str]:
    sim.patch_fmt(DISABLED, 0, "I", 1)
    sim.patch(DISABLED, slot_offset(0), data + b"\x00")
    return smi.list_disabled_devices()


def device_name_texts(sim, data: bytes) -> list[str]:
    sim.patch("get_device_info", 16, data + b"\x00")
    return [smi.list_devices()[0].device_info().name()]


@pytest.mark.parametrize("data,expected", DECODING, ids=DECODING_IDS)
@pytest.mark.parametrize(
    "read,texts",
    [
        (version_texts, lambda text: [text, text, f"1.2.3({text}), {text}"]),
        (disabled_device_texts, lambda text: [text]),
        (device_name_texts, lambda text: [text]),
    ],
    ids=["version", "disabled-device", "device-name"],
)
def test_invalid_utf8_is_replaced_wherever_text_is_read(sim, read, texts, data, expected):
    assert read(sim, data) == texts(expected)


def test_full_width_version_texts_end_at_their_width(sim):
    patch_version(sim, DRIVER, 0, 1, 2, 3, b"M" * 96, b"P" * 96)
    v = smi.driver_info()
    assert v.metadata() == "M" * 96
    assert v.prerelease() == "P" * 96
    assert str(v) == "1.2.3(" + "P" * 96 + "), " + "M" * 96


def test_version_info_compares_by_identity(sim):
    v = smi.driver_info()
    cls = type(v)
    # Nothing custom: identity equality and hash, the default repr.
    assert cls.__eq__ is object.__eq__ and cls.__ne__ is object.__ne__
    assert cls.__hash__ is object.__hash__
    assert cls.__repr__ is object.__repr__
    assert re.fullmatch(r"<.*VersionInfo object at 0x[0-9a-f]+>", repr(v))
