"""--collect.processes: the processes holding a card's device files, one series each."""

from __future__ import annotations

import struct
import subprocess
import sys

from prometheus_client.parser import text_string_to_metric_families

from exporter_process import Exporter
from velmora_smi_tools import exporter_processes, processes
from velmora_smi_tools.exporter_metrics import CardView
from velmora_smi_tools.snapshot import CardSnapshot


def series(text: str, name: str) -> list:
    return [s for f in text_string_to_metric_families(text) for s in f.samples if s.name == name]


def held_by_card_1(scenario, path) -> object:
    # Card 1's one device file: the count at offset 0, the path at offset 4 + 8.
    return scenario(f"patch get_device_files 1 0 {struct.pack('<I', 1).hex()}\n"
                    f"patch get_device_files 1 12 {(str(path) + chr(0)).encode().hex()}\n")  # fmt: skip


def test_a_process_holding_a_card_is_a_series_until_it_ends(scenario, tmp_path):
    held = tmp_path / "velmora1"
    held.write_text("")
    holder = subprocess.Popen([sys.executable, "-c", "import sys; f = open(sys.argv[1]); print(flush=True); "
                               "sys.stdin.read()", str(held)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)  # fmt: skip
    assert holder.stdout.readline() == "\n"
    exporter = Exporter("--collect.processes", scenario=held_by_card_1(scenario, held))
    try:
        status, _, text = exporter.get()
        assert status == 200
        [sample] = series(text, "velmora_npu_process_info")
        with open(f"/proc/{holder.pid}/cgroup") as file:
            pod, container = processes.cgroup_ids(file.read())
        assert sample.labels == {"index": "1", "bdf": "0000:19:00.0", "uuid": sample.labels["uuid"],
                                 "pid": str(holder.pid), "uid": pod or "", "container_id": container or "",
                                 "command": f"{sys.executable} -c import sys; f = open(sys.argv[1]); print(flush="
                                            f"True); sys.stdin.read() {held}"[:exporter_processes.MAX_COMMAND]}  # fmt: skip
        up = {s.labels["index"]: s.labels["uuid"] for s in series(text, "velmora_npu_up")}
        assert sample.labels["uuid"] == up["1"] and sample.value == 1
        assert [s.value for s in series(text, "velmora_exporter_processes_dropped")] == [0]
        holder.communicate("")
        assert series(exporter.get()[2], "velmora_npu_process_info") == []
    finally:
        holder.kill()
        holder.wait()
        assert exporter.stop()[0] == 0


def test_without_the_option_no_process_is_looked_for(scenario, tmp_path):
    held = tmp_path / "velmora1"
    held.write_text("")
    with open(held):
        exporter = Exporter(scenario=held_by_card_1(scenario, held))
        try:
            text = exporter.get()[2]
        finally:
            exporter.stop()
    assert "velmora_npu_process" not in text and "velmora_exporter_processes" not in text


class LastView:
    def __init__(self, cards: list[CardView]) -> None:
        self.last = type("View", (), {"cards": cards})()


def test_the_series_are_bounded_and_the_exporters_own_reader_is_left_out(monkeypatch):
    card = CardSnapshot(0, 0, "0000:18:00.0", "u0", values={"device_files": [{"path": "/dev/velmora0"}]})
    held = [{"pid": pid, "command": "x" * 1000, "cgroup": ""} for pid in range(1, 602)]
    monkeypatch.setattr(exporter_processes, "card_processes", lambda cards: {0: {"processes": held, "hidden": 3}})
    view = LastView([CardView("u0", ("0", "0000:18:00.0", "u0"), card, True)])
    family, dropped, hidden = exporter_processes.ProcessCollector(view, lambda: {1}).collect()
    assert len(family.samples) == exporter_processes.MAX_SERIES == 512
    assert family.samples[0].labels["pid"] == "2"  # pid 1, the reader, is not a user of the card
    assert {len(s.labels["command"]) for s in family.samples} == {exporter_processes.MAX_COMMAND}
    assert [s.value for s in dropped.samples] == [600 - 512]
    assert [s.value for s in hidden.samples] == [3]


def test_before_the_first_collection_there_is_nothing_to_export():
    family, dropped, hidden = exporter_processes.ProcessCollector(LastView([]), set).collect()
    assert family.samples == [] and dropped.samples[0].value == 0 and hidden.samples[0].value == 0
