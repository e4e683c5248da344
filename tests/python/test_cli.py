"""The command-line view examples/smi.py, run as a person would run it."""

from __future__ import annotations

import json
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CLI = REPO / "examples" / "smi.py"
TESTS = Path(__file__).resolve().parent


def run_cli(*args: str, fail: tuple[str, int] | None = None) -> subprocess.CompletedProcess:
    """Runs the tool; with `fail`, the stand-in first makes that native function return that status."""
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = [{str(TESTS)!r}, {str(CLI.parent)!r}]
        from velmora_smi_py.testing import Simulator
        import smi as cli
        sim = Simulator()
        fail = {fail!r}
        if fail:
            sim.set_status(*fail)
        sys.argv = ["smi.py", *{list(args)!r}]
        sys.exit(cli.main())
    """)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)


def test_table_of_every_card():
    done = run_cli()
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("driver 1.12.3")
    header = lines[1].split()
    for column in ("Name", "Arch", "Address", "Firmware", "Temp", "Power", "PCIe", "Governor", "Alive"):
        assert column in header
    rows = lines[3:]
    assert len(rows) == 4
    assert [r.split()[0] for r in rows] == ["0", "1", "2", "3"]
    assert all("Gen5 x16" in r and "tesk+" in r for r in rows)


def test_json_for_scripts():
    done = run_cli("--json")
    assert done.returncode == 0, done.stderr
    data = json.loads(done.stdout)
    assert [d["index"] for d in data["devices"]] == [0, 1, 2, 3]
    assert len({d["bdf"] for d in data["devices"]}) == 4
    first = data["devices"][0]
    assert first["pcie_gen"] == 5 and first["pcie_width"] == 16
    assert 0 < first["memory_used_bytes"] <= first["memory_total_bytes"]
    assert first["governor"] in ("Performance", "PowerSave") and first["alive"] is True
    topology = data["topology"]
    assert [topology[i][i] for i in range(4)] == ["Noc"] * 4
    assert all(topology[i][j] == topology[j][i] for i in range(4) for j in range(4))
    assert data["disabled"] == []


def test_topology_matrix():
    done = run_cli("--topology")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["npu0", "npu1", "npu2", "npu3"]
    cells = [line.split()[1:] for line in lines[1:]]
    assert [cells[i][i] for i in range(4)] == ["Noc"] * 4


def test_watch_adds_per_core_utilization():
    done = run_cli("--watch", "--count", "2", "--interval", "0.1")
    assert done.returncode == 0, done.stderr
    utilization = [line for line in done.stdout.splitlines() if line.startswith("npu")]
    assert len(utilization) == 8  # four cards, two refreshes
    # Each line: the card, then its eight cores as "core: percent%".
    assert all(len(re.findall(r"\b\d+: *\d+\.\d%", line)) == 8 for line in utilization)


@pytest.mark.parametrize("fail,message", [
    (("get_device_handles", 15), "smi: Uninitialized error"),
    (("get_device_temperature", 5), "smi: Device lost error"),
], ids=["not-initialised", "card-fails"])
def test_errors_are_one_clear_line(fail, message):
    done = run_cli(fail=fail)
    assert done.returncode == 1
    assert done.stderr == message + "\n"  # no traceback
