"""The velmora-smi command, run as an operator runs it: a separate process over a scenario file.

Outputs that the tests compare whole are in golden/ beside this file, their moving values masked;
VELMORA_SMI_UPDATE_GOLDEN=1 rewrites them from the runs (then read the difference before keeping it).
"""

from __future__ import annotations

import csv
import io
import json
import math
import os
import pwd
import re
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path

import jsonschema
import pytest

from conftest import NATIVE_FUNCTIONS, install_without_library
from helpers import default_sigint
from velmora_smi_tools import snapshot

REPO = Path(__file__).resolve().parents[2]
GOLDEN = Path(__file__).resolve().parent / "golden"
SCHEMA = json.loads((REPO / "src" / "velmora_smi_tools" / "smi.schema.json").read_text())
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)
SCRIPT = Path(sys.executable).with_name("velmora-smi")

# Functions that act on one card (the others act on the library as a whole).
CARD_FUNCTIONS = NATIVE_FUNCTIONS[7:]
LOST = "Device lost error"

# The default fleet's cards, as the stand-in sets them up.
BDF = ["0000:18:00.0", "0000:19:00.0", "0000:38:00.0", "0000:39:00.0"]


def lost_card(card: int) -> str:
    return "".join(f"status {fn} {card} 5\n" for fn in CARD_FUNCTIONS)


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "velmora_smi_py", *args]


def environment(scenario: Path | None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_SIM_SCENARIO"}
    if scenario is not None:
        env["VELMORA_SIM_SCENARIO"] = str(scenario)
    return env


def smi(*args: str, scenario: Path | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    done = subprocess.run(command(*args), capture_output=True, text=True, timeout=timeout, env=environment(scenario))
    assert "Traceback" not in done.stderr, done.stderr
    return done


def installed(*args: str, scenario: Path | None = None, env: dict[str, str] | None = None,
              timeout: float = 60) -> subprocess.CompletedProcess:  # fmt: skip
    """A run of the installed velmora-smi script."""
    done = subprocess.run([str(SCRIPT), *args], capture_output=True, text=True, timeout=timeout,
                          env=env if env is not None else environment(scenario))  # fmt: skip
    assert "Traceback" not in done.stderr, done.stderr
    return done


# The moving values of each kind of output, and the table's column layout, which follows their widths.
MOVING = {
    "table": [(re.compile(r"\d+\.\d(?=C\b)"), "#"), (re.compile(r"\d+\.\d(?=W\b)"), "#"),
              (re.compile(r"\d+\.\d(?=/\d)"), "#"), (re.compile(r"\b\d+(\.\d)?%"), "#%"),
              (re.compile(r"\d+\.\d(?= s\b)"), "#"), (re.compile(r"^-+$", re.M), "-"),
              (re.compile(r"(?<=\S) {2,}(?=\S)"), " | "), (re.compile(r" +$", re.M), "")],
    "query": [(re.compile(r"\d+\.\d (?=[KMG]?i?B\b)"), "# "), (re.compile(r"\d+\.\d%"), "#%"),
              (re.compile(r"(?<=pid )\d+ +: .*"), "#"), (re.compile(r"/tmp/\S+"), "TMP")],
}  # fmt: skip
# Moving columns of CSV, and keys of JSON.
MOVING_COLUMNS = {"memory.used [GiB]", "utilization [%]", "timestamp"}
MOVING_KEYS = {"taken_at", "in_use_bytes", "counters", "pe_usage_percentage", "time_window_mil"}


def masked(text: str, kind: str) -> str:
    if kind == "csv":
        rows = list(csv.reader(io.StringIO(text)))
        moving = [i for i, title in enumerate(rows[0]) if title in MOVING_COLUMNS]
        for row in rows[1:]:
            for i in moving:
                row[i] = re.sub(r"^\d+(\.\d)?", "#", row[i])
        out = io.StringIO()
        csv.writer(out, lineterminator="\n").writerows(rows)
        return out.getvalue()
    if kind == "json":

        def walk(value):
            if isinstance(value, dict):
                return {k: "#" if k in MOVING_KEYS and v is not None else walk(v) for k, v in value.items()}
            if isinstance(value, list):
                return [walk(v) for v in value]
            return value

        return "".join(json.dumps(walk(json.loads(line)), indent=1) + "\n" for line in text.splitlines())
    for pattern, mask in MOVING[kind]:
        text = pattern.sub(mask, text)
    return text


def check_golden(name: str, text: str, kind: str = "table") -> None:
    """`text`, its moving values masked, is the golden file `name`."""
    text = masked(text, kind)
    path = GOLDEN / f"{name}.txt"
    if os.environ.get("VELMORA_SMI_UPDATE_GOLDEN"):
        path.parent.mkdir(exist_ok=True)
        path.write_text(text)
    assert text == path.read_text(), f"{name}: the output differs from {path}"


def documents(done: subprocess.CompletedProcess) -> list[dict]:
    """The run's JSON documents, one a line, each checked against the schema."""
    found = [json.loads(line, parse_constant=reject) for line in done.stdout.splitlines()]
    for document in found:
        VALIDATOR.validate(document)
    return found


def reject(constant: str):
    raise ValueError(f"not JSON: {constant}")


def table_rows(stdout: str) -> dict[str, list[str]]:
    """The table's rows by their first column (the card number), split on runs of two spaces."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("#  ") or line.startswith("#   ")) + 2
    rows = {}
    for line in lines[start:]:
        if not line.strip():
            break
        cells = [c.strip() for c in line.split("  ") if c.strip()]
        rows[cells[0]] = cells
    return rows


# The command itself ------------------------------------------------------------------------------


def test_installed_console_script_is_the_same_command():
    assert SCRIPT.exists(), "pip install did not install the velmora-smi script"
    by_script = subprocess.run([str(SCRIPT), "--json"], capture_output=True, text=True, timeout=60,
                               env=environment(None))  # fmt: skip
    by_module = smi("--json")
    assert by_script.returncode == by_module.returncode == 0, by_script.stderr
    cards = [[(c["index"], c["bdf"]) for c in d["cards"]] for d in documents(by_script) + documents(by_module)]
    assert cards[0] == cards[1] == list(enumerate(BDF))


def test_importing_the_module_does_not_load_the_tools():
    code = "import sys, velmora_smi_py as m; print(len(m.__all__), sorted(k for k in sys.modules if 'tools' in k))"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.stdout.split(None, 1) == ["45", "[]\n"]


def test_help_documents_every_exit_status():
    done = smi("--help")
    assert done.returncode == 0
    for status in ("0", "1", "2", "3"):
        assert any(line.split()[:1] == [status] for line in done.stdout.splitlines()), status
    for option in ("-q", "--query", "--format", "--json", "--csv", "--topology", "--list-cards", "--processes",
                   "--cdi", "--monitor", "--watch", "--count", "--sample", "--wide", "--id", "--disable", "--enable",
                   "--governor", "--timeout", "--version"):  # fmt: skip
        assert option in done.stdout
    from velmora_smi_tools.cli_query import QUERY_FIELDS

    listed = " ".join(done.stdout.split())  # the help wraps its lines
    assert all(field in listed for field in QUERY_FIELDS)


# Whole outputs -----------------------------------------------------------------------------------

# Throttling moves with the simulated load: pinned to none on every card.
CALM = "patch get_throttle_reason * 0 00000000\n"
SLOW = 30_000_000  # microseconds: a card that hangs, as far as any test waits


def f64(*values: float) -> str:
    return struct.pack(f"<{len(values)}d", *values).hex()


def u32(*values: int) -> str:
    return struct.pack(f"<{len(values)}I", *values).hex()


# Values pinned at the records' offsets, each pair different, so that a swap shows: temperature
# (soc_peak at 0, ambient at 8), power, core status (count at 0, then core and status (1 occupied)
# every 8 bytes from 4), SR-IOV (total VFs at 0, enabled at 4).
PINNED = (CALM + f"patch get_device_temperature * 0 {f64(81.5, 31.25)}\n"
          f"patch get_device_power_consumption * 0 {f64(150.25)}\n"
          f"patch get_device_core_status * 0 {u32(8, *(v for core in range(8) for v in (core, core < 3)))}\n"
          f"patch get_sriov_info * 0 {u32(16, 4)}\n")  # fmt: skip
# Every field of --query.
ALL_FIELDS = ("index,position,name,serial,uuid,pci.bus_id,arch,firmware,numa_node,alive,temperature.soc,"
              "temperature.ambient,power.draw,clocks.core,clocks.memory,memory.used,memory.total,utilization,"
              "cores.occupied,cores.available,pcie.gen,pcie.width,pcie.speed,sriov.total,sriov.enabled,governor,"
              "throttle,errors")  # fmt: skip
NO_COUNTERS_2 = "status get_device_performance_counter 2 5\n"


@pytest.mark.parametrize("name,kind,text,args,status", [
    ("table-healthy", "table", CALM, [], 0),
    ("table-wide", "table", PINNED, ["--wide", "-i", "1"], 0),
    ("table-lost-and-disabled", "table", CALM + "disable 0\n" + "".join(f"status {fn} 2 5\n" for fn in CARD_FUNCTIONS),
     [], 1),
    ("table-hung-card", "table", CALM + f"delay get_device_temperature 2 {SLOW}\n", ["--timeout", "1"], 1),
    ("table-hung-card-selected", "table", CALM + f"delay get_memory_utilization 1 {SLOW}\n",
     ["--timeout", "1", "-i", "1", "-i", "3"], 1),
    ("table-dead-card", "table", CALM + "patch get_device_liveness 3 0 00\n", [], 1),
    ("table-utilization-with-a-card-disabled", "table", CALM + "disable 0\n" + NO_COUNTERS_2, [], 1),
    ("table-slow-card", "table", CALM + "delay get_device_temperature 1 1100000\n", ["--sample", "0"], 0),
    ("query-card", "query", PINNED, ["-q", "-i", "1"], 0),
    ("csv-every-field", "csv", PINNED + "disable 0\n" + NO_COUNTERS_2, ["--query", ALL_FIELDS, "--format", "csv"], 1),
    ("csv-nounits", "csv", PINNED, ["--query", "index,temperature.soc,temperature.ambient,power.draw,sriov.total",
                                    "--format", "csv,noheader,nounits", "-i", "3"], 0),
    ("json-card", "json", PINNED, ["--json", "-i", "2"], 0),
], ids=lambda v: v if isinstance(v, str) and v[:1].isalpha() and "\n" not in v else "")  # fmt: skip
def test_output(scenario, name, kind, text, args, status):
    started = time.monotonic()
    done = installed(*args, scenario=scenario(text))
    assert time.monotonic() - started < 8  # a hung card costs the deadline (1 s), not its 30 s
    assert done.returncode == status, done.stderr
    assert done.stderr == ""
    check_golden(name, done.stdout, kind)


def test_hung_card_in_every_view(scenario):
    path = scenario(f"delay get_device_temperature 2 {SLOW}\n")
    done = installed("--json", "--timeout", "0.5", scenario=path)
    assert done.returncode == 1
    [document] = documents(done)
    hung = document["cards"][2]
    assert (hung["index"], hung["bdf"]) == (2, BDF[2])  # named before it hung
    assert hung["errors"] == {"card": "timed out (deadline 0.5 s)"} and hung["temperature"] is None
    assert all(
        c["errors"] == {} and c["temperature"]["soc_peak"] > 0 for i, c in enumerate(document["cards"]) if i != 2
    )
    for view in (["-q"], ["--csv"]):
        done = installed(*view, "--timeout", "0.5", scenario=path)
        assert done.returncode == 1 and "timed out (deadline 0.5 s)" in done.stdout
        assert done.stdout.count(BDF[3]) == 1 and done.stdout.count(BDF[2]) == 1


def test_a_host_where_the_library_cannot_be_loaded(tmp_path):
    env = install_without_library(tmp_path)
    line = ("velmora-smi: cannot load the library libvelmora_smi: "
            "libvelmora_smi.so: cannot open shared object file: No such file or directory\n")  # fmt: skip
    for args in ([], ["-q"], ["--disable", BDF[0]], ["-l", "0.1"]):
        done = installed(*args, env=env)
        assert (done.returncode, done.stdout, done.stderr) == (3, "", line), args
    # The tools' package runs as a module too; the module's own package cannot, as it needs the library.
    done = subprocess.run([sys.executable, "-m", "velmora_smi_tools"], capture_output=True, text=True, timeout=60,
                          env=env)  # fmt: skip
    assert (done.returncode, done.stderr) == (3, line)
    done = installed("--json", env=env)
    assert done.returncode == 3 and done.stderr == line
    [document] = documents(done)
    assert document["errors"] == {"load": line.split(": ", 2)[2].strip()} and document["simulated"] is None


def test_ctrl_c_during_the_first_counter_read(scenario):
    process = subprocess.Popen([str(SCRIPT), "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment(scenario(f"delay get_device_performance_counter * {SLOW}\n")),
                               start_new_session=True, preexec_fn=default_sigint)  # fmt: skip
    time.sleep(1.5)  # well into card 0's first counter read
    started = time.monotonic()
    os.killpg(process.pid, signal.SIGINT)  # as the terminal does: the command and its reading process
    assert process.wait(timeout=30) == 130
    assert time.monotonic() - started < 5
    assert process.stdout.read() == b"" and process.stderr.read() == b""


# Views of a healthy fleet --------------------------------------------------------------------------


def test_table_of_every_card():
    done = smi("--wide")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "driver 1.12.3, b5e0a94"
    assert lines[1].startswith("simulated cards")
    rows = table_rows(done.stdout)
    assert list(rows) == ["0", "1", "2", "3"]
    assert [row[3] for row in rows.values()] == BDF
    assert all("Gen5 x16" in row and "tesk+" in row and row[-1] == "yes" for row in rows.values())


def test_json_has_every_value_of_every_card():
    done = smi("--json")
    assert done.returncode == 0, done.stderr
    [document] = documents(done)
    assert document["driver"] == "1.12.3, b5e0a94" and document["simulated"] is True
    assert document["errors"] == {} and document["disabled"] == []
    cards = document["cards"]
    assert [c["index"] for c in cards] == [0, 1, 2, 3]
    first = cards[0]
    assert first["errors"] == {} and all(first[read] is not None for read in snapshot.READS)
    assert first["device_info"]["bdf"] == first["bdf"] == BDF[0]
    assert first["pcie"]["link_info"]["pcie_gen_status"] == 5
    assert len(first["core_frequency"]) == len(first["counters"]) == first["device_info"]["core_num"] == 8
    used = sum(b["in_use_bytes"] for b in first["memory"]["dram"])
    assert 0 < used <= sum(b["total_bytes"] for b in first["memory"]["dram"])
    # The peers are named once, by their own index; each card's per-peer values follow their order.
    assert document["peers"] == [{"position": p, "index": p} for p in range(4)]
    assert first["link_types"][0] == "Noc" and len(first["p2p"]) == 4


def test_schema_describes_every_read():
    card = SCHEMA["$defs"]["card"]
    assert set(snapshot.READS) <= set(card["required"])
    assert card["properties"]["errors"]["propertyNames"]["enum"] == [*snapshot.READS, snapshot.CARD_READ]
    assert SCHEMA["properties"]["errors"]["propertyNames"]["enum"] == list(snapshot.FLEET_READS)


def test_query_view_shows_every_group_of_values():
    done = smi("-q", "-i", "2")
    assert done.returncode == 0, done.stderr
    text = done.stdout
    assert "Card 2  (position 2)" in text and "Card 0" not in text
    for label in ("Name", "Serial", "UUID", "PCI address", "Architecture", "Firmware", "Device files",
                  "Core status", "Core clocks", "Memory clock", "DRAM shared", "SRAM", "Instruction",
                  "SoC peak", "Ambient", "Power", "Throttle reasons", "Governor", "Link", "SR-IOV",
                  "Root complex", "Switch", "Link types", "P2P access"):  # fmt: skip
        assert f"\n    {label}" in text or f"\n        {label}" in text, label
    assert "ERROR" not in text


def test_csv_has_a_row_per_card():
    done = smi("--csv")
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert [(r["index"], r["pci.bus_id"]) for r in rows] == [(str(i), bdf) for i, bdf in enumerate(BDF)]
    assert all(r["errors"] == "" and r["pcie.gen"] == "5" and r["temperature.soc [C]"].endswith(" C") for r in rows)


def test_topology_matrix_by_card_index(scenario):
    done = smi("--topology", scenario=scenario("disable 1\n"))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n\n")[0].splitlines()[2:]
    assert lines[0].split() == ["npu0", "npu2", "npu3"]
    cells = {line.split()[0]: line.split()[1:] for line in lines[1:]}
    assert f"disabled: {BDF[1]}" in done.stdout
    assert list(cells) == ["npu0", "npu2", "npu3"]
    assert [cells[name][i] for i, name in enumerate(cells)] == ["Noc"] * 3
    assert all(cells[a][j] == cells[b][i] for i, a in enumerate(cells) for j, b in enumerate(cells))
    legend = dict(line.split(None, 1) for line in done.stdout.split("\n\n")[1].splitlines())
    assert set(legend) == {"Noc", "Interconnect", "Bridge", "Cpu", "Unknown", "ERR"}  # every type it can show
    assert legend["Noc"].startswith("the same card") and "CPU" in legend["Cpu"]


# Faults ----------------------------------------------------------------------------------------------


def test_lost_card_shows_its_error_and_every_other_card(scenario):
    path = scenario(lost_card(2))
    done = smi(scenario=path)
    assert done.returncode == 1
    rows = table_rows(done.stdout)
    assert list(rows) == ["0", "1", "pos2", "3"]  # its index cannot be read: its place in the list instead
    assert set(rows["pos2"][1:]) == {"ERR"}
    assert all("ERR" not in row for key, row in rows.items() if key != "pos2")
    assert f"card pos2: {LOST}" in done.stdout

    done = smi("--json", scenario=path)
    assert done.returncode == 1
    [document] = documents(done)
    lost = document["cards"][2]
    assert lost["index"] is None and set(lost["errors"]) == set(snapshot.READS)
    assert set(lost["errors"].values()) == {LOST} and all(lost[read] is None for read in snapshot.READS)
    for card in document["cards"][:2] + document["cards"][3:]:
        # The other cards can still name their link to the lost one, and keep every other value.
        assert card["errors"] == {} and card["temperature"]["soc_peak"] > 0
        assert document["peers"][2] == {"position": 2, "index": None} and card["link_types"][2] is not None


def test_one_failing_read_fails_only_its_cells(scenario):
    done = smi(scenario=scenario("status get_device_temperature 1 5\n"))
    assert done.returncode == 1
    rows = table_rows(done.stdout)
    assert rows["1"][3] == "ERR" and rows["1"][4].endswith("W")
    assert [rows[k][3].endswith("C") for k in ("0", "2", "3")] == [True] * 3
    assert f"card 1: {LOST} (temperature)" in done.stdout


def test_unknown_arch_code_on_one_card(scenario):
    path = scenario("patch get_device_info 1 4 09000000\n")
    done = smi("--json", scenario=path)
    assert done.returncode == 1
    [document] = documents(done)
    card = document["cards"][1]
    assert card["errors"] == {"arch": "unknown arch"} and card["arch"] is None
    assert card["index"] == 1 and card["device_info"]["name"] and card["temperature"] is not None
    assert [c["arch"] for c in document["cards"]] == ["tesk+", None, "tesk+", "tesk+"]
    assert "unknown arch" in done.stderr  # the module's own diagnostic line, not a traceback

    for view in ([], ["-q"], ["--csv"], ["--topology"]):
        done = smi(*view, scenario=path)
        assert done.returncode == (1 if view != ["--topology"] else 0), view
        assert done.stdout.count("npu3" if view == ["--topology"] else "39:00.0") >= 1


def test_peer_read_failing_for_one_card_keeps_the_others(scenario):
    path = scenario("status get_device_to_device_link_type 0 5 after 2\n")  # card 0's links to 0 and 1 only
    done = smi("--topology", scenario=path)
    assert done.returncode == 1
    matrix = {line.split()[0]: line.split()[1:] for line in done.stdout.splitlines()[3:7]}
    assert matrix["npu0"] == ["Noc", "Bridge", "ERR", "ERR"]
    assert matrix["npu1"][1] == "Noc" and "ERR" not in matrix["npu1"] + matrix["npu2"] + matrix["npu3"]
    [document] = documents(smi("--json", scenario=path))
    assert document["cards"][0]["errors"] == {"link_types": f"card 2: {LOST}; card 3: {LOST}"}
    assert document["cards"][0]["link_types"][2:] == [None, None] and document["peers"][2]["index"] == 2


def test_dead_card_fails_the_run(scenario):
    done = smi(scenario=scenario("patch get_device_liveness 3 0 00\n"))
    assert done.returncode == 1
    assert table_rows(done.stdout)["3"][-1] == "NO"
    assert "card 3: not alive" in done.stdout


def test_disabled_card_keeps_the_others_numbered_by_their_own_index(scenario):
    path = scenario("disable 1\n")
    done = smi(scenario=path)
    assert done.returncode == 0, done.stderr
    rows = table_rows(done.stdout)
    assert list(rows) == ["0", "2", "3"] and [r[2] for r in rows.values()] == [BDF[0][5:], BDF[2][5:], BDF[3][5:]]
    assert f"disabled: {BDF[1]}" in done.stdout
    [document] = documents(smi("--json", scenario=path))
    assert [(c["index"], c["position"]) for c in document["cards"]] == [(0, 0), (2, 1), (3, 2)]
    assert document["disabled"] == [BDF[1]]
    assert [e["index"] for e in document["peers"]] == [0, 2, 3] and len(document["cards"][0]["p2p"]) == 3


@pytest.mark.parametrize("text,args,message", [
    ("status get_device_handles * 15\n", [], "velmora-smi: cannot list the cards: Uninitialized error"),
    ("devices 0\n", [], "velmora-smi: no cards found"),
    ("devices 0\n", ["--csv"], "velmora-smi: no cards found"),
    ("status init * 10\n", ["-q"], "velmora-smi: cannot initialise the library: Incompatible driver error"),
], ids=["failing-list", "no-cards", "no-cards-csv", "init-fails"])  # fmt: skip
def test_no_cards_to_show(scenario, text, args, message):
    done = smi(*args, scenario=scenario(text))
    assert done.returncode == 3
    assert done.stderr.splitlines()[-1] == message
    assert done.stdout == ""


@pytest.mark.parametrize("args", [["-l", "0.1"], ["--json", "-l", "0.1"]], ids=["table", "json"])
def test_watch_without_cards_ends_at_once(scenario, args):
    done = smi(*args, scenario=scenario("status get_device_handles * 15\n"), timeout=30)
    assert done.returncode == 3
    assert done.stderr.splitlines()[-1] == "velmora-smi: cannot list the cards: Uninitialized error"
    assert [d["errors"] for d in documents(done)] == ([{"list": "Uninitialized error"}] if "--json" in args else [])


def test_broken_scenario_is_an_init_failure(scenario):
    done = smi(scenario=scenario("devices many\n"))
    assert done.returncode == 3
    assert done.stderr.splitlines()[-1] == "velmora-smi: cannot initialise the library: Parse error"


def test_json_reports_a_failing_list_in_its_document(scenario):
    done = smi("--json", scenario=scenario("status get_device_handles * 15\n"))
    assert done.returncode == 3
    [document] = documents(done)
    assert document["errors"] == {"list": "Uninitialized error"} and document["cards"] == []


def test_text_the_output_encoding_cannot_show(scenario):
    path = scenario("patch get_device_info 0 16 ff00\n")  # a name that is not UTF-8: U+FFFD
    env = dict(environment(path), PYTHONIOENCODING="ascii")
    done = subprocess.run(command(), capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert table_rows(done.stdout)["0"][1] == "?"


def test_non_finite_values_are_null_in_json(scenario):
    nan = "000000000000f87f"  # a quiet NaN, little-endian f64
    done = smi("--json", scenario=scenario(f"patch get_device_power_consumption 2 0 {nan}\n"))
    assert done.returncode == 0, done.stderr
    [document] = documents(done)  # parsing rejects NaN
    assert document["cards"][2]["power"] is None and document["cards"][1]["power"] > 0
    assert table_rows(smi(scenario=scenario(f"patch get_device_power_consumption 2 0 {nan}\n")).stdout)["2"][4] == "N/A"


# Selection ---------------------------------------------------------------------------------------------


def test_select_by_index_address_and_uuid():
    [document] = documents(smi("--json"))
    uuid = document["cards"][3]["uuid"]
    done = smi("--json", "-i", f"2, {BDF[0].upper()},{uuid}")
    assert done.returncode == 0, done.stderr
    assert [c["index"] for c in documents(done)[0]["cards"]] == [0, 2, 3]
    done = smi("-i", "19:00.0")  # the domain may be left out
    assert list(table_rows(done.stdout)) == ["1"]


def test_selection_uses_the_cards_own_index(scenario):
    done = smi("-i", "3", scenario=scenario("disable 1\n"))
    assert done.returncode == 0, done.stderr
    assert [r[2] for r in table_rows(done.stdout).values()] == [BDF[3][5:]]


def test_unknown_card_is_a_usage_error():
    done = smi("-i", "0,7")
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1] == "velmora-smi: error: no card matches '7' (see velmora-smi --help)"
    assert done.stdout == ""


def test_unidentified_card_is_shown_when_a_selected_card_is_missing(scenario):
    done = smi("-i", "2", scenario=scenario(lost_card(2)))
    assert done.returncode == 1
    assert list(table_rows(done.stdout)) == ["pos2"]
    assert "no card matches '2'" in done.stdout


@pytest.mark.parametrize("args,message", [
    (["--count", "2"], "--count needs -l/--watch"),
    (["-l", "-1"], "argument -l/--watch: must be more than 0 and at most 86400 seconds: '-1'"),
    (["-l", "0"], "argument -l/--watch: must be more than 0 and at most 86400 seconds: '0'"),
    (["-l", "nan"], "argument -l/--watch: must be more than 0 and at most 86400 seconds: 'nan'"),
    (["-l", "soon"], "argument -l/--watch: not a number of seconds: 'soon'"),
    (["--timeout", "inf"], "argument --timeout: must be more than 0 and at most 3600 seconds: 'inf'"),
    (["--timeout", "nan"], "argument --timeout: must be more than 0 and at most 3600 seconds: 'nan'"),
    (["--timeout", "0"], "argument --timeout: must be more than 0 and at most 3600 seconds: '0'"),
    (["--timeout", "-2"], "argument --timeout: must be more than 0 and at most 3600 seconds: '-2'"),
    (["-l", "1", "--count", "0"], "argument --count: must be at least 1: '0'"),
    (["--topology", "-l", "1"], "-l/--watch works with the table, -q, --json, --query, --csv and --monitor only"),
    (["--disable", ""], "--disable takes a PCI address (such as 0000:18:00.0), not ''"),
    (["--enable", "0"], "--enable takes a PCI address (such as 0000:18:00.0), not '0'"),
    (["--format", "csv"], "--format goes with --query"),
    (["--query", "index", "--format", "tsv"], "argument --format: must be csv[,noheader][,nounits]: 'tsv'"),
    (["--query", "index,temp"], "argument --query: unknown field 'temp'"),
    (["--sample", "-1"], "argument --sample: must be from 0 to 10000: '-1'"),
    (["--sample", "2000", "--timeout", "1"], "the window of --sample must be shorter than the deadline of --timeout"),
    (["--sample", "1000", "--timeout", "1"], "the window of --sample must be shorter than the deadline of --timeout"),
    (["-i", "8:00.0"], "no card matches '8:00.0'"),
    (["--timeout", "3601"], "argument --timeout: must be more than 0 and at most 3600 seconds: '3601'"),
    (["-i", "\u00b2"], "no card matches '\u00b2'"),
    (["-i", "1" * 5000], "no card matches '" + "1" * 40 + "'..."),
    (["--json", "--csv"], "argument --csv: not allowed with argument --json"),
    (["--governor", "performance"], "--governor needs the cards to set, with -i"),
    (["--governor", "turbo", "-i", "0"], "argument --governor: invalid choice: 'turbo'"),
    (["--disable", BDF[0], "-i", "0"], "--disable and --enable take the card's PCI address, not -i"),
    (["-i", "0,,1"], "empty card in selection '0,,1'"),
    (["--frobnicate"], "unrecognized arguments: --frobnicate"),
], ids=["count-alone", "negative", "zero", "nan", "text", "timeout-inf", "timeout-nan", "timeout-zero",
        "timeout-negative", "count-zero", "topology-watch", "disable-empty", "enable-not-an-address",
        "format-alone", "format-unknown", "unknown-field", "sample-negative", "sample-past-deadline",
        "sample-at-deadline", "address-suffix", "timeout-past-bound", "superscript-two", "5000-digits", "two-views", "governor-alone",
        "governor-choice", "disable-with-id", "empty-id", "unknown-option"])  # fmt: skip
def test_usage_errors(args, message):
    done = smi(*args)
    assert done.returncode == 2
    [line] = done.stderr.splitlines()  # one line, not the whole usage before it
    assert line.startswith(f"velmora-smi: error: {message}") and line.endswith(" (see velmora-smi --help)")
    assert done.stdout == ""


# Watching ------------------------------------------------------------------------------------------------


def test_watch_table_with_per_core_utilization():
    done = smi("-l", "0.1", "--count", "2", "--wide")
    assert done.returncode == 0, done.stderr
    frames = done.stdout.split("\n\ndriver ")
    assert len(frames) == 2
    for frame in frames:
        utilization = [line for line in frame.splitlines() if line.startswith("npu")]
        assert [line.split()[0] for line in utilization] == ["npu0", "npu1", "npu2", "npu3"]
        cells = [re.findall(r"(\d+): *(\d+\.\d)%", line) for line in utilization]
        assert [[int(core) for core, _ in line] for line in cells] == [list(range(8))] * 4
        assert all(0 <= float(share) <= 100 for line in cells for _, share in line)


def test_watch_json_computes_utilization_from_consecutive_readings():
    done = smi("--json", "-l", "0.1", "--count", "3")
    assert done.returncode == 0, done.stderr
    docs = documents(done)
    assert len(docs) == 3
    for before, after in zip(docs, docs[1:]):
        for old, new in zip(before["cards"], after["cards"]):
            previous = {pe["core"]: pe for pe in old["counters"]}
            for pe, u in zip(new["counters"], new["utilization"]):
                p = previous[pe["core"]]
                assert pe["cycle_count"] > p["cycle_count"]  # a fresh reading every refresh
                tasks = pe["task_execution_cycle"] - p["task_execution_cycle"]
                expected = 100 * tasks / (pe["cycle_count"] - p["cycle_count"])
                assert u["core"] == pe["core"] and math.isclose(u["pe_usage_percentage"], expected)


def test_watch_shows_the_error_of_a_card_whose_counters_fail(scenario):
    # Card 1's counters answer for the reading before the first refresh and the first refresh, then fail.
    path = scenario("status get_device_performance_counter 1 5 after 2\n")
    done = smi("--json", "-l", "0.1", "--count", "3", scenario=path)
    assert done.returncode == 1
    first, second, third = documents(done)
    assert first["cards"][1]["utilization"] is not None and first["cards"][1]["errors"] == {}
    for later in (second, third):
        card = later["cards"][1]
        assert card["utilization"] is None and card["errors"] == {"counters": LOST}
        assert all(c["utilization"] is not None for i, c in enumerate(later["cards"]) if i != 1)
    table = smi("-l", "0.1", "--count", "2", "--wide", scenario=path)
    assert table.returncode == 1
    last_frame = table.stdout.split("\n\ndriver ")[-1]
    assert f"npu1   ERR {LOST}" in last_frame and last_frame.count("%") == 24 + 3  # and a card's share each


def test_watch_query_view_has_utilization():
    done = smi("-q", "-i", "0", "-l", "0.1", "--count", "1")
    assert done.returncode == 0, done.stderr
    [line] = [line for line in done.stdout.splitlines() if line.strip().startswith("Utilization")]
    assert line.count("%") == 8


# Actions ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("given", [BDF[2], BDF[2][5:], BDF[2].upper()[5:]], ids=["whole", "no-domain", "upper"])
def test_disable_reports_the_resulting_state(given):
    done = smi("--disable", given)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == f"{BDF[2]} disabled"  # the address as the library spells it
    assert list(table_rows(done.stdout)) == ["0", "1", "3"]
    assert f"disabled: {BDF[2]}" in done.stdout
    assert "Util" in done.stdout.splitlines()[4] and all(
        row[6].endswith("%") for row in table_rows(done.stdout).values()
    )


def test_an_action_shows_the_state_without_utilization_when_not_sampled():
    done = smi("--governor", "powersave", "-i", "1", "--sample", "0")
    assert done.returncode == 0, done.stderr
    assert "Util" not in done.stdout and "PowerSave" in done.stdout


def test_enable_reports_the_resulting_state(scenario):
    done = smi("--enable", BDF[1], scenario=scenario("disable 1\n"))
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == f"{BDF[1]} enabled"
    assert list(table_rows(done.stdout)) == ["0", "1", "2", "3"]
    assert "disabled:" not in done.stdout


def test_disable_an_unknown_address_fails():
    done = smi("--disable", "0000:99:00.0")
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1].startswith("velmora-smi: cannot disable 0000:99:00.0: ")
    assert list(table_rows(done.stdout)) == ["0", "1", "2", "3"]  # the state, unchanged


def test_governor_is_set_on_the_selected_cards_and_read_back():
    done = smi("--governor", "powersave", "-i", f"1,{BDF[3]}")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:2] == ["card 1: governor set to PowerSave", "card 3: governor set to PowerSave"]
    rows = table_rows(done.stdout)
    assert list(rows) == ["1", "3"] and all("PowerSave" in row for row in rows.values())


def test_governor_failing_on_one_card_still_sets_the_other(scenario):
    done = smi("--governor", "powersave", "-i", "0,1", scenario=scenario("status set_governor_profile 0 5\n"))
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == f"velmora-smi: cannot set the governor of card 0: {LOST}"
    rows = table_rows(done.stdout)
    assert "PowerSave" in rows["1"] and "Performance" in rows["0"]


# Ending early ----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("unbuffered", [False, True], ids=["buffered", "unbuffered"])
@pytest.mark.parametrize("args", [["-l", "0.05"], ["--json"]], ids=["watch", "json"])
def test_closed_pipe_ends_quietly(scenario, args, unbuffered):
    # Unbuffered, a write that the closing reader cuts short must not pass for a complete one.
    env = {k: v for k, v in environment(scenario("devices 64\n")).items() if k != "PYTHONUNBUFFERED"}
    if unbuffered:
        env["PYTHONUNBUFFERED"] = "1"
    reader = subprocess.Popen(command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    assert len(reader.stdout.read(100)) == 100  # far less than a refresh or a document of 64 cards
    reader.stdout.close()
    assert reader.wait(timeout=60) == 141
    assert reader.stderr.read() == b""


def test_ctrl_c_ends_quietly():
    process = subprocess.Popen(command("-l", "0.1"), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment(None), preexec_fn=default_sigint)  # fmt: skip
    assert process.stdout.readline().startswith(b"driver ")
    process.send_signal(signal.SIGINT)
    assert process.wait(timeout=60) == 130
    assert process.stderr.read() == b""


@pytest.mark.parametrize("argv", [
    [], ["-q"], ["--json"], ["--csv"], ["--topology"], ["-L"], ["--monitor"], ["--json", "--sample", "0"],
    ["--query", "index,utilization", "--format", "csv,nounits", "-l", "5", "--count=3"],
    ["-i", "0", "--id=1,2", "-i", "pos3", "--wide", "--timeout", "2.5"], ["--disable", "0000:18:00.0"],
    ["--governor", "powersave", "-i", "1"], ["--monitor", "-l", "1"],
], ids=lambda argv: " ".join(argv) or "no-arguments")  # fmt: skip
def test_runs_that_skip_the_parser_get_what_the_parser_gives(argv, monkeypatch):
    from velmora_smi_tools import cli_args

    fast = vars(cli_args.parse_args(argv))
    monkeypatch.setattr(cli_args, "_parse_simply", lambda argv: None)
    assert fast == vars(cli_args.parse_args(argv))
    assert fast == vars(cli_args.build_parser().parse_args(argv))


@pytest.mark.parametrize(
    "argv",
    [
        ["--json", "--csv"],
        ["-q", "-q"],
        ["--jsn"],
        ["-l", "1"],
        ["-ql", "1"],
        ["--sample", "-1"],
        ["--governor", "turbo", "-i", "0"],
        ["-i"],
        ["--json=1"],
    ],
)
def test_other_command_lines_go_through_the_parser(argv, capsys):
    from velmora_smi_tools import cli_args

    try:
        parsed = vars(cli_args.parse_args(argv))
    except SystemExit as exit_:
        assert exit_.code == 2
        assert capsys.readouterr().err.endswith(" (see velmora-smi --help)\n")
    else:
        assert parsed == vars(cli_args.build_parser().parse_args(argv))


@pytest.mark.parametrize("redirect,message", [
    (">&-", "velmora-smi: cannot write the output: standard output is closed"),
    (">/dev/full", "velmora-smi: cannot write the output: No space left on device"),
], ids=["stdout-closed", "disk-full"])  # fmt: skip
@pytest.mark.parametrize("args", [[], ["--json"], ["--monitor", "--count", "2", "-l", "0.05"]],
                         ids=["table", "json", "monitor"])  # fmt: skip
def test_output_that_cannot_be_written(redirect, message, args):
    done = subprocess.run(["sh", "-c", f'exec "$@" {redirect}', "sh", str(SCRIPT), *args], capture_output=True,
                          text=True, timeout=60, env=environment(None))  # fmt: skip
    assert (done.returncode, done.stderr) == (4, message + "\n")


def test_disabling_the_last_card_succeeds(scenario):
    done = smi("--disable", BDF[0], scenario=scenario("devices 1\n"))
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout.splitlines()[0] == f"{BDF[0]} disabled"
    assert done.stdout.splitlines()[-2:] == [f"disabled: {BDF[0]}", "no cards found"]


def test_repeated_ids_add_up_and_a_card_without_identity_is_chosen_by_position(scenario):
    done = smi("-i", "0", "-i", "3", "--sample", "0")
    assert list(table_rows(done.stdout)) == ["0", "3"]
    done = smi("-i", "pos2", "-i", "1", "--sample", "0", scenario=scenario(lost_card(2)))
    assert done.returncode == 1
    assert list(table_rows(done.stdout)) == ["1", "pos2"]


def test_processes_holding_a_cards_device_file(scenario, tmp_path):
    # Card 1 has one device file (the count at offset 0), whose path (offset 4 + 8) is a file this test holds open.
    held = tmp_path / "velmora1pe0"
    held.write_text("")
    path = scenario(
        f"patch get_device_files 1 0 {u32(1)}\npatch get_device_files 1 12 {(str(held) + chr(0)).encode().hex()}\n"
    )
    with open(held):
        listing = installed("--processes", scenario=path)
        details = installed("-q", "-i", "1", "--sample", "0", scenario=path)
    assert listing.returncode == 0, listing.stderr
    rows = [line.split() for line in listing.stdout.splitlines() if line.startswith("npu")]
    assert [row[:3] for row in rows] == [["npu1", str(os.getpid()), pwd.getpwuid(os.getuid()).pw_name]]
    assert details.returncode == 0, details.stderr
    assert f"\n    Processes                 : 1\n        pid {os.getpid()}" in details.stdout
    without = installed("--processes", scenario=scenario(""))
    assert "no process holds a card's device files" in without.stdout


def test_cdi_file_holds_each_cards_device_files_and_all(scenario, tmp_path):
    files = {str(c["index"]): [f["path"] for f in c["device_files"]] for c in json.loads(smi("--json").stdout)["cards"]}
    done = smi("--cdi")
    assert done.returncode == 0, done.stderr
    cdi = json.loads(done.stdout)
    assert (cdi["cdiVersion"], cdi["kind"]) == ("0.3.0", "velmora.npu/card")
    devices = {d["name"]: [n["path"] for n in d["containerEdits"]["deviceNodes"]] for d in cdi["devices"]}
    assert list(devices) == ["0", "1", "2", "3", "all"]
    assert all(devices[i] == files[i] and files[i] for i in files)
    assert devices["all"] == [p for i in "0123" for p in files[i]]
    # Card 1 with one device file of its own (its count at offset 0, its path at 4 + 8); card 2 unreadable.
    node = tmp_path / "velmora-node1"
    patched = scenario(f"patch get_device_files 1 0 {u32(1)}\n"
                       f"patch get_device_files 1 12 {(str(node) + chr(0)).encode().hex()}\n" + lost_card(2))  # fmt: skip
    done = smi("--cdi", scenario=patched)
    assert done.returncode == 1
    devices = {
        d["name"]: [n["path"] for n in d["containerEdits"]["deviceNodes"]] for d in json.loads(done.stdout)["devices"]
    }
    assert list(devices) == ["0", "1", "3", "all"]
    assert devices["1"] == [str(node)] and devices["all"] == [*files["0"], str(node), *files["3"]]


def test_cdi_is_a_one_shot_view():
    done = smi("--cdi", "-l", "1")
    assert done.returncode == 2 and "-l/--watch works with" in done.stderr


# What a newcomer meets first ---------------------------------------------------------------------


def table_lines(stdout: str) -> list[str]:
    """The table's header, rule and rows."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("#  "))
    return lines[start : lines.index("", start) if "" in lines[start:] else None]


@pytest.mark.parametrize(
    "args", [[], ["--sample", "0"], ["-l", "0.1", "--count", "1"]], ids=["table", "no-util", "watch"]
)
def test_the_default_table_fits_80_columns_and_wide_keeps_every_column(scenario, args):
    path = scenario(CALM + lost_card(1) + "patch get_throttle_reason 2 0 02000000\n")
    narrow = smi(*args, scenario=path)
    assert narrow.returncode == 1, narrow.stderr
    assert max(len(line) for line in table_lines(narrow.stdout)) <= 80, narrow.stdout
    assert "per-core utilization" not in narrow.stdout  # refreshing or not: only with --wide
    wide = smi(*args, "--wide", scenario=path)
    titles = table_lines(wide.stdout)[0].split("  ")
    expected = ["#", "Name", "Arch", "Address", "Firmware", "Temp", "Power", "Core clk", "Memory", "Util", "PCIe",
                "Governor", "Throttle", "Alive"]  # fmt: skip
    if args[:2] == ["--sample", "0"]:
        expected.remove("Util")
    assert [t.strip() for t in titles if t.strip()] == expected
    assert ("per-core utilization" in wide.stdout) == (args[:2] != ["--sample", "0"])


def test_version_goes_to_standard_output_with_the_drivers(tmp_path):
    done = installed("--version")
    assert done.returncode == 0 and done.stderr == ""
    ours, driver = done.stdout.splitlines()
    assert re.fullmatch(r"velmora-smi \d+\.\d+\.\d+\S*", ours)
    assert driver == "driver 1.12.3, b5e0a94 (the stand-in: simulated cards)"
    exporter = subprocess.run([str(SCRIPT.with_name("velmora-smi-exporter")), "--version"], capture_output=True,
                              text=True, timeout=60)  # fmt: skip
    assert exporter.returncode == 0 and exporter.stdout == ours.replace("velmora-smi", "velmora-smi-exporter") + "\n"
    env = install_without_library(tmp_path)
    done = installed("--version", env=env)
    assert done.returncode == 0 and done.stdout.splitlines()[0] == ours
    assert done.stdout.splitlines()[1].startswith("driver unknown: cannot load the library libvelmora_smi: ")


@pytest.mark.parametrize("columns", [80, 60])
def test_help_names_only_defaults_that_say_something_and_wraps_to_the_terminal(columns):
    env = dict(environment(None), COLUMNS=str(columns))
    done = subprocess.run(command("--help"), capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0
    assert "(default: False)" not in done.stdout and "(default: None)" not in done.stdout
    listed = " ".join(done.stdout.split())
    assert "(default: 10.0)" in listed and "(default: 100)" in listed
    laid_out = done.stdout.split("\n\n", 1)[1].split("\nCards are numbered")[0]  # usage and epilog: within 80
    assert max(len(line) for line in laid_out.splitlines()) <= columns
    assert max(len(line) for line in done.stdout.splitlines()) <= 80


UNIDENTIFIED = "status get_device_info 2 5\n"


@pytest.mark.parametrize("args,name", [
    ([], "pos2  "), (["-q"], "Card pos2  (position 2)"), (["-L"], "NPU pos2: cannot tell which card it is"),
    (["--topology"], "pos2  "), (["--monitor", "--count", "1"], " pos2  "),
    (["--wide"], "pos2   0:"), (["--query", "index,pci.bus_id,uuid", "--format", "csv,noheader"], "ERR,ERR,ERR"),
], ids=["table", "details", "list", "topology", "monitor", "per-core", "csv"])  # fmt: skip
def test_a_card_that_cannot_tell_its_identity_has_one_name(scenario, args, name):
    done = smi(*args, scenario=scenario(CALM + UNIDENTIFIED))
    assert done.returncode == 1, done.stderr
    assert name in done.stdout, done.stdout
    for other in ("?2", "position 2:", "card at position", "NPU ?"):
        assert other not in done.stdout
    if args[:1] in ([], ["--topology"], ["--wide"]):
        assert f"card pos2: {LOST}" in done.stdout


def test_a_card_that_cannot_tell_its_identity_is_chosen_by_its_name(scenario):
    path = scenario(CALM + UNIDENTIFIED)
    done = smi("-i", "pos2", "--sample", "0", scenario=path)
    assert done.returncode == 1 and list(table_rows(done.stdout)) == ["pos2"]
    assert "no card matches 'pos1'" in smi("-i", "pos1", scenario=path).stdout  # card 1 has an index: not its name


SCENARIOS = REPO / "examples" / "scenarios"


@pytest.mark.parametrize("name,args,status,says", [
    ("hung-card", ["--timeout", "0.5"], 1, "card 2: timed out (deadline 0.5 s)"),
    ("lost-card", [], 1, f"card pos1: {LOST}"),
    ("slow-card", [], 0, "\nslow: card 1 took 1."),  # both counter readings: 1.5 s
    ("wedged-driver", ["--timeout", "0.5"], 1, "card pos3: timed out (deadline 0.5 s)"),
    ("no-cards", [], 3, "velmora-smi: no cards found"),
    ("lost-and-slow", [], 1, f"card pos3: {LOST}"),
], ids=lambda v: v if isinstance(v, str) and "-" in v else "")  # fmt: skip
def test_example_scenarios_do_what_their_comments_say(name, args, status, says):
    path = SCENARIOS / f"{name}.scenario"
    done = smi(*args, scenario=path)
    assert done.returncode == status, done.stderr
    assert says in done.stdout + done.stderr
    # The simulator's page runs each one it lists, with the command its comment gives.
    page = (REPO / "docs" / "simulator.rst").read_text()
    listed = re.search(r"\.\. scenario-examples:: examples/scenarios\n\n((?:   .*\n)+)", page)
    assert listed and name in [line.split()[0] for line in listed.group(1).splitlines()]
    assert f"examples/scenarios/{name}.scenario" in path.read_text()


def test_the_demo_runs_every_view_and_action_with_utilization():
    done = subprocess.run([sys.executable, str(REPO / "examples" / "demo.py")], capture_output=True, text=True,
                          timeout=120, env=environment(None))  # fmt: skip
    assert done.returncode == 0, done.stderr
    runs = done.stdout.split("$ velmora-smi")[1:]
    assert [run.splitlines()[0].split(" ", 2)[1:2] for run in runs] == [
        [],
        ["--query"],
        ["--topology"],
        ["--disable"],
        ["--enable"],
        ["--monitor"],
    ]
    for run in [runs[0], runs[3], runs[4]]:  # the table, also as the state after an action
        assert table_lines(run)[0].split()[-4:] == ["Memory", "Util", "Throttle", "Alive"]


def test_dev_builds_with_gxx_when_cxx_names_no_program():
    body = re.search(r"^compiler\(\) \{\n.*?^\}\n", (REPO / "dev").read_text(), re.S | re.M).group(0)
    script = f'apt_install() {{ echo "apt: $*"; }}\n{body}CXX=/nonexistent/c++\ncompiler\necho "CXX=${{CXX-unset}}"\n'
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stderr == "dev: CXX=/nonexistent/c++ is not a program on this machine; building with g++ instead\n"
    assert done.stdout.splitlines()[-1] == "CXX=unset"
    assert done.stdout.startswith("apt: g++") == (
        subprocess.run(["sh", "-c", "command -v g++"], capture_output=True).returncode != 0
    )


def test_an_address_without_its_domain_that_names_two_cards_is_a_usage_error(scenario):
    # Card 1 at the bus, device and function of card 0 in another PCI domain (the address at 304).
    path = scenario(f"patch get_device_info 1 304 {b'0001:18:00.0'.hex()}00\n")
    done = smi("--disable", "18:00.0", scenario=path)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr == ("velmora-smi: error: '18:00.0' names 2 cards (0000:18:00.0, 0001:18:00.0): give the PCI "
                           "domain too (see velmora-smi --help)\n")  # fmt: skip
    table = smi("--sample", "0", scenario=path)
    assert [row[2] for row in table_rows(table.stdout).values()] == ["18:00.0", "0001:18:00.0", "38:00.0", "39:00.0"]
