"""velmora-smi's renderers and its refreshing views, in this process: the renderers are pure
functions of snapshots, and a watch runs over the reading side's Session on the simulator."""

from __future__ import annotations

import io
import os
from types import SimpleNamespace

import pytest

from velmora_smi_tools import cli, cli_csv, cli_json, cli_render, processes, protocol, reading
from velmora_smi_tools.cli_args import DEFAULTS
from velmora_smi_tools.reader import card_of, take_fleet
from velmora_smi_tools.snapshot import CARD_READ, CardSnapshot, FleetSnapshot, ReadError

LOST = "Device lost error"
BDF = "0000:18:00.0"


def card(position: int = 0, **values) -> CardSnapshot:
    info = {"index": position, "name": "Velmora NPU Tesk+ 48G", "serial": "S", "uuid": "U", "bdf": BDF,
            "core_num": 8, "numa_node": 0, "major": 1, "minor": 0,
            "firmware_version": {"text": "2.4.1, 8c41d7e", "major": 2, "minor": 4, "patch": 1, "prerelease": "",
                                 "metadata": "8c41d7e"}}  # fmt: skip
    return CardSnapshot(position, position, BDF, "U", {"device_info": info, **values})


def fleet(*cards: CardSnapshot, **kwargs) -> FleetSnapshot:
    return FleetSnapshot(simulated=False, driver={"text": "1.0"}, cards=list(cards), disabled=[], count=len(cards),
                         **kwargs)  # fmt: skip


THROTTLED = {"mask": 0xFE, "reasons": ["thermal_slowdown", "app_power_cap", "app_clock_cap", "hw_clock_cap",
                                       "hw_bus_limit", "hw_power_cap", "other_reason"]}  # fmt: skip
BUSY = {"temperature": {"soc_peak": 104.25, "ambient": 45.0}, "power": 1234.5, "throttle_reason": THROTTLED,
        "core_frequency": [{"core": 0, "frequency": 1600}], "liveness": True, "governor": "PowerSave",
        "memory": {"dram": [{"core": [0], "in_use_bytes": 2**40, "total_bytes": 2**41}]}, "arch": "tesk+",
        "pcie": {"link_info": {"pcie_gen_status": 5, "link_width_status": 16}}}  # fmt: skip
UTILIZATION = {0: [{"core": 0, "pe_usage_percentage": 100.0, "time_window_mil": 0}]}


def test_the_table_keeps_within_80_columns_and_wide_shows_everything():
    usual = card(0, **dict(BUSY, temperature={"soc_peak": 84.5, "ambient": 30.0}, power=212.5,
                           memory={"dram": [{"core": [0], "in_use_bytes": 2**34, "total_bytes": 2**35}]},
                           throttle_reason={"mask": 2, "reasons": ["thermal_slowdown"]}))  # fmt: skip
    usual.values["device_info"]["name"] = "Velmora NPU Tesk+ 48G with a name much longer than any column"
    narrow = cli_render.render_table(fleet(usual), UTILIZATION)
    table = narrow.splitlines()[1:4]
    assert max(len(line) for line in table) <= 80, "\n".join(table)
    assert "Tesk+ 48G with~" in narrow and "100%" in narrow and "thermal~" in narrow  # cut to fit
    assert "Velmora NPU" not in narrow and "18:00.0" in narrow and "0000:18:00.0" not in narrow
    # Values far past the usual keep every column, cut as far as the cells allow.
    extreme = card(0, **BUSY)
    extreme.values["device_info"]["name"] = usual.values["device_info"]["name"]
    extreme.index = 4294967295
    titles = cli_render.render_table(fleet(extreme), UTILIZATION).splitlines()[1].split()
    assert titles == ["#", "Name", "Address", "Temp", "Power", "Memory", "Util", "Throttle", "Alive"]
    wide = cli_render.render_table(fleet(extreme), UTILIZATION, wide=True)
    assert ",".join(THROTTLED["reasons"]) in wide and extreme.values["device_info"]["name"] in wide
    assert "PowerSave" in wide and "PowerSave" not in narrow and "0000:18:00.0" in wide and "1600 MHz" in wide


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")], ids=["nan", "inf", "-inf"])
def test_values_that_are_not_numbers_show_as_not_available(value):
    odd = card(0, temperature={"soc_peak": value, "ambient": value}, power=value)
    row = cli_render.render_table(fleet(odd)).splitlines()[-1].split()
    assert row[-3:-1] == ["N/A", "N/A"] or row.count("N/A") == 2
    assert cli_render.render_query_csv(fleet(odd), ["temperature.soc", "temperature.ambient", "power.draw"]) == (
        "temperature.soc [C],temperature.ambient [C],power.draw [W]\nN/A,N/A,N/A"
    )
    document = cli_json.json_document(fleet(odd), ("temperature", "power"))
    assert '"soc_peak":null' in cli_json.render_json(document) and '"power":null' in cli_json.render_json(document)


def test_utilization_is_not_available_when_counters_did_not_advance():
    still = [{"core": 0, "pe_usage_percentage": None, "time_window_mil": 0}]
    text = cli_render.render_query_csv(fleet(card(0, counters=[])), ["index", "utilization"], {0: still})
    assert text.splitlines()[1] == "0,N/A"


# A watch over the Session, in this process ---------------------------------------------------------


class SessionReader:
    """The reader's collect, over reading.Session in this process: the messages it sends, made into
    snapshots as the reader makes them. `before(n)` runs before the n-th collection."""

    def __init__(self, before=lambda n: None) -> None:
        self.session = reading.Session()
        self.before = before
        self.collections = 0

    def collect(self, reads, select=None, *, sample=0.0, timeout=None, resume=True):
        self.before(self.collections)
        self.collections += 1
        messages = []
        self.session.collect(lambda m: messages.append(protocol.encode(m)), 1, reads, select, (), (), (), sample)
        result = FleetSnapshot(simulated=True, taken_at=1_800_000_000.0 + self.collections)
        for m in protocol.messages(b"".join(messages)):
            if m[0] == "fleet":
                take_fleet(result, m)
            elif m[0] == "card":
                result.cards.append(card_of(m))
            elif m[0] == "chosen":
                result.unmatched = m[3]
        return result


class Screen(cli.Output):
    def __init__(self, lines: int = 24) -> None:
        super().__init__(io.TextIOWrapper(io.BytesIO()))
        self.texts: list[str] = []
        self.screen = lines

    def write(self, text: str) -> None:
        self.texts.append(text)

    def lines(self) -> int:
        return self.screen


def watch(reader, **options) -> tuple[int, Screen]:
    args = SimpleNamespace(**{**DEFAULTS, "watch": 0.01, **options})
    out = Screen(options.pop("lines", 24) if "lines" in options else 24)
    return cli._watch(args, reader, out), out


def test_a_watch_recovers_after_the_library_lost_its_initialisation(velmora_sim):
    reader = SessionReader(before=lambda n: velmora_sim.reset() if n == 3 else None)  # a driver reload
    status, out = watch(reader, json=True, count=4)
    assert status == 0
    import json

    documents = [json.loads(text) for text in out.texts]
    assert len(documents) == 4
    for document in documents:
        assert document["errors"] == {} and [c["index"] for c in document["cards"]] == [0, 1, 2, 3]
        assert all(c["errors"] == {} for c in document["cards"])
    assert velmora_sim.call_count("init") == 1  # the reset forgot the first one


def test_the_monitor_repeats_its_header_every_screenful_and_keeps_going_when_reads_fail(velmora_sim):
    def before(n: int) -> None:
        if n == 4:  # the cards cannot be listed for a while
            velmora_sim.set_status("get_device_handles", 5)
        if n == 6:
            velmora_sim.set_status("get_device_handles", 0)

    status, out = watch(SessionReader(before), monitor=True, count=12)
    lines = "\n".join(out.texts).splitlines()
    headers = [i for i, line in enumerate(lines) if line.startswith("# time")]
    assert headers[0] == 0 and all(b - a <= 24 for a, b in zip(headers, headers[1:])) and len(headers) >= 3
    rows = [line for line in lines if not line.startswith("#")]
    failed = [line for line in rows if line.endswith(LOST)]
    assert len(failed) == 2 and len(rows) == 10 * 4 + 2  # two refreshes without cards, each said so
    assert status == 3


def test_a_refresh_that_cannot_keep_the_interval_says_why():
    slow = fleet(card(0, **BUSY), duration_s=2.5)
    slow.cards[0].duration_s = 2.4
    notes = cli_render.slow_notes(slow, 1.0)
    assert notes == ["slow: card 0 took 2.4 s to read",
                     "refreshing every 1 s is not possible: the reading took 2.5 s"]  # fmt: skip
    assert cli_render.slow_notes(fleet(card(0)), 1.0) == []


def test_monitor_line_of_a_card_not_read():
    hung = CardSnapshot(1, 1, BDF, "U", errors={CARD_READ: ReadError("timeout", "timed out (deadline 1 s)")})
    [line] = cli_render.render_monitor(fleet(hung), None)
    assert line.endswith("  1  timed out (deadline 1 s)")


# Processes ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cgroup,expected", [
    ("0::/user.slice/user-1000.slice/session-2.scope\n", None),
    ("0::/system.slice/docker-" + "ab" * 32 + ".scope\n", "container " + "ab" * 6),
    ("0::/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod0a1b2c3d_1111_2222_3333_444455556666.slice/"
     "cri-containerd-" + "cd" * 32 + ".scope\n",
     "pod 0a1b2c3d-1111-2222-3333-444455556666 container " + "cd" * 6),
    ("12:memory:/docker/" + "ef" * 32 + "\n", "container " + "ef" * 6),
], ids=["session", "docker", "kubernetes", "cgroup-v1"])  # fmt: skip
def test_container_from_cgroup(cgroup, expected):
    assert processes.container(cgroup) == expected


def test_processes_holding_a_device_file(tmp_path):
    held = tmp_path / "velmora0pe0"
    held.write_text("")
    other = tmp_path / "velmora0pe1"
    other.write_text("")
    with open(held):
        found = processes.card_processes([card(0, device_files=[{"path": str(held), "cores": [0]},
                                                                {"path": str(other), "cores": [1]}])])  # fmt: skip
    [process] = found[0]["processes"]
    assert process["pid"] == os.getpid() and "pytest" in process["command"]
    import pwd

    assert process["user"] == pwd.getpwuid(os.getuid()).pw_name


def test_processes_that_could_not_be_looked_at_are_counted(tmp_path, monkeypatch):
    proc = tmp_path / "proc"
    for pid, target in (("7", "/dev/velmora0pe0"), ("8", "/dev/null"), ("9", "/dev/velmora0pe0")):
        (proc / pid / "fd").mkdir(parents=True)
        (proc / pid / "fd" / "3").symlink_to(target)
        (proc / pid / "cmdline").write_bytes(b"worker\0--card\0000\0")
    monkeypatch.setattr(processes, "PROC", str(proc))
    listdir = os.listdir

    def not_ours(path):
        if str(path).endswith("/9/fd"):
            raise PermissionError(13, "Permission denied")
        return listdir(path)

    monkeypatch.setattr(processes.os, "listdir", not_ours)
    found = processes.card_processes([card(0, device_files=[{"path": "/dev/velmora0pe0", "cores": [0]}])])
    assert [(p["pid"], p["command"]) for p in found[0]["processes"]] == [(7, "worker --card 0")]
    assert found[0]["hidden"] == 1
    text = cli_render.render_processes(fleet(card(0)), found)
    assert "1 processes of other users could not be looked at (run as root to see them)" in text
    assert [line.split()[:2] for line in text.splitlines() if line.startswith("npu0")] == [["npu0", "7"]]


@pytest.mark.parametrize("value", [
    {"a": [1, -2, 3.5, 1e300, 2**64, True, False, None, "", "q\"\\/\n\t\x00\x1f\x7f"]},
    ["Velmora NPU ü €", "\U0001f600", "\ufffd", "\uffff", "\U00010000", "\U0010ffff", {"nested": {"x": [[], {}]}}],
    [0.1, -0.0, 1.0, 123456789.125, 5e-324],
], ids=["scalars-and-escapes", "non-ascii", "floats"])  # fmt: skip
def test_json_is_what_the_json_package_reads_back(value):
    import json

    text = cli_json.render_json(value)
    assert text.isascii() and json.loads(text) == value
    assert text == json.dumps(value, separators=(",", ":"))


def test_json_writes_non_finite_numbers_as_null():
    import json

    assert json.loads(cli_json.render_json({"x": [float("nan"), float("inf"), -float("inf"), 1.5]})) == {
        "x": [None, None, None, 1.5]
    }


def test_csv_cells_are_quoted_as_the_csv_module_quotes_them():
    import csv

    cells = ["plain", "2.4.1, 8c41d7e", 'say "hi"', "two\nlines", "", "N/A"]
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerow(cells)
    assert cli_csv.csv_line(cells) + "\n" == out.getvalue()
    # A carriage return ends a row for readers that split lines on it: quoted, as the csv module
    # quotes it with its own line ending.
    cells.append("carriage\rreturn")
    out = io.StringIO()
    csv.writer(out).writerow(cells)
    assert cli_csv.csv_line(cells) + "\r\n" == out.getvalue()
    assert list(csv.reader(io.StringIO(cli_csv.csv_line(cells), newline=""))) == [cells]


MEMORY = {kind: [{"core": [0, 1], "in_use_bytes": 2**30, "total_bytes": 2**31}]
          for kind in ("dram", "dram_shared", "sram", "instruction")}  # fmt: skip


def test_memory_is_shown_in_the_largest_unit_it_fills():
    sized = card(0, memory=dict(MEMORY, sram=[{"core": [0], "in_use_bytes": 2**20 - 1, "total_bytes": 2**20}]))
    text = cli_render.render_query(fleet(sized))
    assert "        DRAM                  : 1.0 GiB used of 2.0 GiB" in text  # exactly 1 GiB is 1.0 GiB
    assert "        SRAM                  : 1024.0 KiB used of 1.0 MiB" in text
    csv = cli_render.render_query_csv(fleet(sized), ["memory.used", "memory.total"])
    assert csv.splitlines()[1] == "1.0 GiB,2.0 GiB"  # used, then total


class TimedReader:
    """A reader that records when each collection starts; the collection `slow` takes `pause` s."""

    def __init__(self, slow: int, pause: float) -> None:
        self.starts: list[float] = []
        self.slow, self.pause = slow, pause

    def collect(self, reads, select=None, *, resume=False, sample=0.0):
        import time

        self.starts.append(time.monotonic())
        if len(self.starts) == self.slow:
            time.sleep(self.pause)
        return fleet(card(0, temperature={"soc_peak": 50.0, "ambient": 30.0}), taken_at=1_800_000_000.0)


def test_a_late_refresh_moves_the_schedule_instead_of_catching_up():
    reader = TimedReader(slow=2, pause=0.5)
    status, out = watch(reader, query=["index", "temperature.soc"], sample=0, watch=0.1, count=6)
    assert status == 0 and len(out.texts) == 6
    gaps = [b - a for a, b in zip(reader.starts, reader.starts[1:])]
    assert gaps[1] >= 0.5 and all(gap >= 0.09 for gap in gaps[2:]), gaps  # no burst after the late one


@pytest.mark.parametrize("form,header,units", [
    (("csv",), True, True), (("csv", "noheader"), False, True), (("csv", "nounits"), True, False),
    (("csv", "noheader", "nounits"), False, False),
], ids=["csv", "noheader", "nounits", "both"])  # fmt: skip
def test_a_refreshing_query_follows_its_format(form, header, units):
    status, out = watch(TimedReader(slow=0, pause=0), query=["index", "temperature.soc"], format=form, sample=0,
                        watch=0.01, count=2)  # fmt: skip
    assert status == 0
    first, second = (text.splitlines() for text in out.texts)
    assert (first[0] == "timestamp,index,temperature.soc [C]") == header and len(first) == 1 + header
    assert len(second) == 1  # the header once, in the first refresh only
    assert second[0].endswith(",0,50.0 C" if units else ",0,50.0")
