"""A card's identity: DeviceInfo, its device files, its core statuses and liveness."""

from __future__ import annotations

import pytest

import velmora_smi_py as smi

INFO = "get_device_info"
FILES = "get_device_files"
STATUS = "get_device_core_status"
TEXT_FIELDS = [("name", 16), ("serial", 112), ("uuid", 208), ("bdf", 304)]
TEXT_IDS = [n for n, _ in TEXT_FIELDS]


# -- DeviceInfo -----------------------------------------------------------------------------------


def test_each_device_reports_its_own_record(sim, devices):
    infos = [d.device_info() for d in devices]
    assert [i.index() for i in infos] == [0, 1, 2, 3]
    assert all(type(i) is smi.DeviceInfo for i in infos)
    assert len({i.serial() for i in infos}) == 4 and len({i.uuid() for i in infos}) == 4
    assert len({i.bdf() for i in infos}) == 4
    assert all(i.name() for i in infos)
    assert all(type(i.arch()) is smi.Arch for i in infos)


def test_device_info_is_a_new_object_each_call(sim, dev):
    first, second = dev.device_info(), dev.device_info()
    assert first is not second and (first == second) is False
    assert first.firmware_version() is not first.firmware_version()
    assert sim.call_count(INFO, sim.handle(0)) == 2


def test_the_bdf_is_the_address_the_library_takes(sim, devices):
    bdf = devices[2].device_info().bdf()
    smi.disable_device(bdf)
    assert smi.list_disabled_devices() == [bdf]
    with pytest.raises(RuntimeError, match="^Device not found error$"):
        devices[2].device_info()


@pytest.mark.parametrize(
    "offset,fmt,value,accessor",
    [
        (0, "I", 0, "index"),
        (0, "I", 4294967295, "index"),
        (8, "I", 0, "core_num"),
        (8, "I", 4294967295, "core_num"),
        (12, "i", -1, "numa_node"),
        (12, "i", -2147483648, "numa_node"),
        (12, "i", 2147483647, "numa_node"),
        (12, "i", 0, "numa_node"),
        (400, "H", 65535, "major"),
        (400, "H", 0, "major"),
        (402, "H", 65535, "minor"),
        (402, "H", 1, "minor"),
    ],
    ids=lambda v: str(v) if not isinstance(v, int) or v > 100 or v < 0 else None,
)
def test_numeric_fields(sim, dev, offset, fmt, value, accessor):
    sim.patch_fmt(INFO, offset, fmt, value)
    result = getattr(dev.device_info(), accessor)()
    assert type(result) is int
    assert result == value


def test_numeric_fields_sit_at_their_offsets(sim, dev):
    # Distinct values in every numeric field at once: any offset slip shows.
    sim.patch_fmt(INFO, 0, "IIIi", 0x01020304, 3, 0x0A0B0C0D, -7)
    sim.patch_fmt(INFO, 400, "HH", 0xBEEF, 0x1234)
    info = dev.device_info()
    assert info.index() == 0x01020304
    assert info.arch() == smi.Arch.TeskS
    assert info.core_num() == 0x0A0B0C0D
    assert info.numa_node() == -7
    assert info.major() == 0xBEEF
    assert info.minor() == 0x1234


@pytest.mark.parametrize("field,offset", TEXT_FIELDS, ids=TEXT_IDS)
@pytest.mark.parametrize(
    "data,expected",
    [
        (b"abc\xff\x00", "abc\ufffd"),
        (b"\x00abc", ""),
        (b"Velmora \xc3\xa9\x00junk", "Velmora \u00e9"),
        (b"\xe2\x82\x00", "\ufffd"),
        (b"\xf0\x9f\x98\x80!\x00", "\U0001f600!"),
        (b"a\x80\x80b\x00", "a\ufffd\ufffdb"),
    ],
    ids=["invalid-byte", "leading-nul", "utf8", "truncated-sequence", "four-byte", "two-invalid"],
)
def test_text_fields(sim, dev, field, offset, data, expected):
    sim.patch(INFO, offset, data)
    assert getattr(dev.device_info(), field)() == expected


@pytest.mark.parametrize("field,offset", TEXT_FIELDS, ids=TEXT_IDS)
def test_a_full_text_field_ends_at_its_width(sim, dev, field, offset):
    before = {name: getattr(dev.device_info(), name)() for name, _ in TEXT_FIELDS}
    sim.patch(INFO, offset, b"A" * 96)
    info = dev.device_info()
    assert getattr(info, field)() == "A" * 96
    for name, _ in TEXT_FIELDS:
        if name != field:
            assert getattr(info, name)() == before[name], name


def test_a_full_bdf_does_not_run_into_the_numbers_after_it(sim, dev):
    sim.patch(INFO, 304, b"B" * 96)
    sim.patch_fmt(INFO, 400, "HH", 0x4343, 0x4444)  # "CCDD" if read as text
    info = dev.device_info()
    assert info.bdf() == "B" * 96
    assert (info.major(), info.minor()) == (0x4343, 0x4444)


def test_firmware_version(sim, dev):
    sim.patch_fmt(INFO, 404, "III", 7, 4294967295, 0)
    sim.patch(INFO, 416, b"fw-meta\x00")
    sim.patch(INFO, 512, b"rc2\x00")
    sim.patch_fmt(INFO, 402, "H", 9)  # just before the version record
    info = dev.device_info()
    v = info.firmware_version()
    assert type(v) is smi.VersionInfo
    assert (v.major(), v.minor(), v.patch()) == (7, 4294967295, 0)
    assert v.metadata() == "fw-meta" and v.prerelease() == "rc2"
    assert str(v) == "7.4294967295.0(rc2), fw-meta"
    assert info.minor() == 9


def test_firmware_version_full_width_texts(sim, dev):
    sim.patch(INFO, 416, b"m" * 96)
    sim.patch(INFO, 512, b"p" * 96)  # the last bytes of the record
    v = dev.device_info().firmware_version()
    assert v.metadata() == "m" * 96 and v.prerelease() == "p" * 96


def test_firmware_version_is_a_new_object_with_equal_contents(sim, dev):
    info = dev.device_info()
    a, b = info.firmware_version(), info.firmware_version()
    assert a is not b and (a == b) is False
    assert (a.major(), a.minor(), a.patch(), a.metadata(), a.prerelease(), str(a)) == (
        b.major(),
        b.minor(),
        b.patch(),
        b.metadata(),
        b.prerelease(),
        str(b),
    )


# -- device files ---------------------------------------------------------------------------------

FILE_SIZE = 264


def file_offset(i: int) -> int:
    return 4 + FILE_SIZE * i


def patch_file(sim, i, first, last, path: bytes):
    sim.patch_fmt(FILES, file_offset(i), "II", first, last)
    sim.patch(FILES, file_offset(i) + 8, path.ljust(256, b"\x00")[:256])


def test_device_files_of_the_default_card(sim, dev):
    files = dev.device_files()
    assert type(files) is list and files
    assert all(type(f) is smi.DeviceFile for f in files)
    assert all(f.path().startswith("/dev/") for f in files)
    assert all(f.cores() for f in files)


def test_device_files_entries_at_their_offsets(sim, dev):
    sim.patch_fmt(FILES, 0, "I", 3)
    patch_file(sim, 0, 0, 7, b"/dev/a")
    patch_file(sim, 1, 3, 3, b"/dev/b")
    patch_file(sim, 2, 5, 6, b"/dev/c")
    files = dev.device_files()
    assert [(f.path(), f.cores()) for f in files] == [("/dev/a", list(range(8))), ("/dev/b", [3]), ("/dev/c", [5, 6])]


@pytest.mark.parametrize("count", [0, 1, 64], ids=lambda c: f"count{c}")
def test_device_files_count(sim, dev, count):
    sim.patch_fmt(FILES, 0, "I", count)
    for i in range(count):
        patch_file(sim, i, i, i + 1, f"/dev/f{i}".encode())
    files = dev.device_files()
    assert [f.path() for f in files] == [f"/dev/f{i}" for i in range(count)]
    assert [f.cores() for f in files] == [[i, i + 1] for i in range(count)]


@pytest.mark.parametrize(
    "first,last,expected",
    [
        (3, 3, [3]),
        (0, 3, [0, 1, 2, 3]),
        (4, 3, []),
        (4294967295, 0, []),
        (4294967293, 4294967295, [4294967293, 4294967294, 4294967295]),
        (4294967295, 4294967295, [4294967295]),
        (0, 0, [0]),
        (100, 163, list(range(100, 164))),
        (0, 127, list(range(128))),
        (4294967168, 4294967295, list(range(4294967168, 4294967296))),
    ],
    ids=[
        "single",
        "range",
        "reversed",
        "max-to-zero",
        "top-of-u32",
        "max-alone",
        "zero",
        "wide",
        "128-cores",
        "128-cores-at-the-top",
    ],
)
def test_device_file_cores(sim, dev, first, last, expected):
    sim.patch_fmt(FILES, 0, "I", 1)
    patch_file(sim, 0, first, last, b"/dev/x")
    [f] = dev.device_files()
    assert f.cores() == expected
    assert f.cores() is not f.cores()


@pytest.mark.parametrize(
    "first,last",
    [(0, 128), (0, 4294967295), (4294967167, 4294967295)],
    ids=["129-cores", "whole-u32", "129-cores-at-the-top"],
)
def test_device_file_range_longer_than_a_card_has_cores(sim, dev, internal_failure, first, last):
    # No card has more cores than its core status record holds (128); a longer
    # range is broken native data, not a list of up to 2**32 cores.
    sim.patch_fmt(FILES, 0, "I", 1)
    patch_file(sim, 0, first, last, b"/dev/x")
    [f] = dev.device_files()
    internal_failure(f.cores, "index out of range: the index is 128 but the capacity is 128")
    assert f.path() == "/dev/x"


@pytest.mark.parametrize(
    "path,expected",
    [
        (b"/dev/velmora9\x00", "/dev/velmora9"),
        (b"/dev/\xffx\x00", "/dev/\ufffdx"),
        (b"\x00/dev/x", ""),
        (b"/dev/\xc3\xa9\x00", "/dev/\u00e9"),
        (b"p" * 256, "p" * 256),
    ],
    ids=["plain", "invalid-byte", "leading-nul", "utf8", "full-width"],
)
def test_device_file_path(sim, dev, path, expected):
    sim.patch_fmt(FILES, 0, "I", 2)
    patch_file(sim, 0, 0, 0, path)
    patch_file(sim, 1, 1, 1, b"/next")
    first, second = dev.device_files()
    assert first.path() == expected
    assert second.path() == "/next"


# -- core status ----------------------------------------------------------------------------------


def patch_statuses(sim, entries):
    sim.patch_fmt(STATUS, 0, "I", len(entries))
    for i, (core, status) in enumerate(entries):
        sim.patch_fmt(STATUS, 4 + 8 * i, "II", core, status)


def test_core_status_of_the_default_card(sim, dev):
    statuses = dev.core_status()
    assert type(statuses) is smi.CoreStatuses
    entries = statuses.pe_status()
    assert entries and all(type(e) is smi.PeStatus for e in entries)
    assert [e.core() for e in entries] == list(range(len(entries)))
    assert all(e.status() in (smi.CoreStatus.Available, smi.CoreStatus.Occupied) for e in entries)


def test_core_status_entries_in_native_order(sim, dev):
    entries = [(9, 1), (2, 0), (9, 0), (4294967295, 1)]
    patch_statuses(sim, entries)
    got = dev.core_status().pe_status()
    assert [(e.core(), e.status()) for e in got] == [
        (9, smi.CoreStatus.Occupied),
        (2, smi.CoreStatus.Available),
        (9, smi.CoreStatus.Available),
        (4294967295, smi.CoreStatus.Occupied),
    ]


@pytest.mark.parametrize("count", [0, 1, 128], ids=lambda c: f"count{c}")
def test_core_status_count(sim, dev, count):
    patch_statuses(sim, [(1000 + i, i % 2) for i in range(count)])
    got = dev.core_status().pe_status()
    assert [e.core() for e in got] == [1000 + i for i in range(count)]
    assert [int(e.status()) for e in got] == [i % 2 for i in range(count)]


def test_core_status_objects_are_new_each_call(sim, dev):
    statuses = dev.core_status()
    a, b = statuses.pe_status(), statuses.pe_status()
    assert a is not b
    assert all(x is not y for x, y in zip(a, b))
    assert [(x.core(), x.status()) for x in a] == [(y.core(), y.status()) for y in b]


# -- liveness -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "byte,alive",
    [(1, True), (0, False), (3, True), (2, False), (0xFF, True), (0xFE, False)],
    ids=lambda v: hex(v) if isinstance(v, int) and not isinstance(v, bool) else str(v),
)
def test_liveness_is_the_lowest_bit(sim, dev, byte, alive):
    sim.patch("get_device_liveness", 0, bytes([byte]))
    assert dev.liveness() is alive


def test_liveness_of_each_card(sim, devices):
    sim.patch("get_device_liveness", 0, b"\x00", handle=sim.handle(2))
    assert [d.liveness() for d in devices] == [True, True, False, True]
