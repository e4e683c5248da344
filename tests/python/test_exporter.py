"""examples/exporter.py: the collector in this process against the stand-in's
controls, and the whole exporter as a subprocess scraped over loopback and
checked with promtool."""

from __future__ import annotations

import importlib.util
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from collections.abc import Iterator
from pathlib import Path

import pytest
from prometheus_client.parser import text_string_to_metric_families

import velmora_smi_py as smi

REPO = Path(__file__).resolve().parents[2]
EXPORTER = REPO / "examples" / "exporter.py"
BDF = re.compile(r"^[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]$")
CARDS = 4
CORES = 8
MEMORY_KINDS = {"dram", "dram_shared", "sram", "instruction"}


def load_exporter():
    spec = importlib.util.spec_from_file_location("velmora_exporter", EXPORTER)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


exporter = load_exporter()


def samples_by_family(families) -> dict[str, list]:
    return {f.name: list(f.samples) for f in families}


def cards_in(samples) -> set[str]:
    return {s.labels["index"] for s in samples}


# The collector, in this process --------------------------------------------------


@pytest.fixture
def collect(sim):
    """Runs one scrape's collect() on a fresh thread, as the HTTP server does."""
    observer = smi.create_default_observer()
    collector = exporter.CardCollector(observer)

    def run() -> dict[str, list]:
        box: dict[str, object] = {}

        def scrape() -> None:
            try:
                box["families"] = list(collector.collect())
            except BaseException as error:  # the internal failure included
                box["error"] = error

        thread = threading.Thread(target=scrape)
        thread.start()
        thread.join(timeout=60)
        assert not thread.is_alive(), "collect() did not return"
        assert "error" not in box, f"collect() raised {box.get('error')!r}"
        return samples_by_family(box["families"])

    yield run
    del collector, observer


def test_scrape_on_another_thread_reads_every_card(collect, devices):
    families = collect()
    expected_bdfs = {str(d.device_info().index()): d.device_info().bdf() for d in devices}
    for name in ("velmora_npu_info", "velmora_npu_alive", "velmora_npu_power_watts",
                 "velmora_npu_memory_clock_hertz"):
        assert {s.labels["index"]: s.labels["bdf"] for s in families[name]} == expected_bdfs, name
    assert {(s.labels["index"], s.labels["core"]) for s in families["velmora_npu_core_clock_hertz"]} == {
        (str(i), str(c)) for i in range(CARDS) for c in range(CORES)}
    assert {(s.labels["index"], s.labels["kind"]) for s in families["velmora_npu_memory_total_bytes"]} == {
        (str(i), k) for i in range(CARDS) for k in MEMORY_KINDS}
    assert families["velmora_exporter_read_errors"][0].value == 0


def test_a_scrape_uses_its_own_devices_and_keeps_none(collect, sim):
    before = sim.call_count("get_device_handles")
    collect()
    collect()
    # Each scrape lists the cards itself: Device objects cannot cross threads.
    assert sim.call_count("get_device_handles") - before == 2


# One failing read of card 1: that value is left out, the rest of the scrape
# goes on, and the failure is counted.
FAILING_READS = [
    ("get_device_power_consumption", ["velmora_npu_power_watts"]),
    ("get_device_temperature", ["velmora_npu_temperature_celsius"]),
    ("get_core_frequency", ["velmora_npu_core_clock_hertz"]),
    ("get_memory_frequency", ["velmora_npu_memory_clock_hertz"]),
    ("get_memory_utilization", ["velmora_npu_memory_used_bytes", "velmora_npu_memory_total_bytes"]),
    ("get_device_liveness", ["velmora_npu_alive"]),
]


@pytest.mark.parametrize("function,missing", FAILING_READS, ids=[f for f, _ in FAILING_READS])
def test_a_failed_read_leaves_out_that_value_only(collect, sim, capfd, function, missing):
    sim.set_status(function, 6, handle=sim.handle(1))
    capfd.readouterr()
    families = collect()
    for name, samples in families.items():
        if name in missing:
            assert cards_in(samples) == {"0", "2", "3"}, name
        elif name.startswith("velmora_npu_"):
            assert cards_in(samples) == {"0", "1", "2", "3"}, name
    assert families["velmora_exporter_read_errors"][0].value == 1
    assert "npu1 (" in capfd.readouterr().err
    # The count is kept across scrapes.
    assert collect()["velmora_exporter_read_errors"][0].value == 2


def test_a_failed_listing_serves_an_empty_scrape(collect, sim, capfd):
    sim.set_status("get_device_handles", 6)
    families = collect()
    assert all(not samples for name, samples in families.items() if name.startswith("velmora_npu_"))
    assert "listing the cards" in capfd.readouterr().err


# The exporter as a process -------------------------------------------------------


def read_line(proc: subprocess.Popen, deadline: float) -> str:
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            return proc.stdout.readline()
        if proc.poll() is not None:
            break
    raise AssertionError(f"no line from the exporter (exit code {proc.poll()}): {proc.stderr.read() if proc.poll() is not None else ''}")


def scrape(url: str, deadline: float) -> str:
    """The exposition at `url`, retrying while the server is not up yet."""
    last: Exception | None = None
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(url, timeout=10) as response:
                assert response.status == 200
                assert response.headers["Content-Type"].startswith("text/plain")
                return response.read().decode()
        except (urllib.error.URLError, ConnectionError) as error:
            last = error
            time.sleep(0.1)
    raise AssertionError(f"{url} did not answer in time: {last!r}")


def listening_addresses(port: int) -> set[str]:
    """Local IPv4/IPv6 addresses (hex, as the kernel prints them) listening on `port`."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            address, port_hex = fields[1].split(":")
            if int(port_hex, 16) == port and fields[3] == "0A":
                found.add(address)
    return found


@pytest.fixture
def running_exporter() -> Iterator[tuple[subprocess.Popen, int]]:
    proc = subprocess.Popen([sys.executable, str(EXPORTER), "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=REPO)
    try:
        line = read_line(proc, time.monotonic() + 60)
        match = re.fullmatch(r"serving http://127\.0\.0\.1:(\d+)/metrics \(Ctrl-C to stop\)\n", line)
        assert match, f"unexpected first line {line!r}"
        yield proc, int(match.group(1))
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate(timeout=30)


def test_exporter_serves_valid_metrics_on_loopback_and_stops_on_ctrl_c(running_exporter):
    proc, port = running_exporter
    assert listening_addresses(port) == {"0100007F"}, "must listen on 127.0.0.1 only"
    text = scrape(f"http://127.0.0.1:{port}/metrics", time.monotonic() + 60)

    families = samples_by_family(text_string_to_metric_families(text))
    bdfs = {s.labels["index"]: s.labels["bdf"] for s in families["velmora_npu_info"]}
    assert sorted(bdfs) == [str(i) for i in range(CARDS)]
    assert all(BDF.match(b) for b in bdfs.values()) and len(set(bdfs.values())) == CARDS

    def by_card(name: str, label: str = "") -> dict[tuple[str, str], float]:
        """{(value of `label`, card index): value} of one family, every sample's bdf checked."""
        values = {}
        for s in families[name]:
            assert bdfs[s.labels["index"]] == s.labels["bdf"], (name, s.labels)
            values[(s.labels.get(label, ""), s.labels["index"])] = s.value
        assert len(values) == len(families[name]), f"{name}: repeated label sets"
        return values

    temperature = by_card("velmora_npu_temperature_celsius", "sensor")
    assert temperature.keys() == {(t, str(i)) for t in ("soc_peak", "ambient") for i in range(CARDS)}
    for i in map(str, range(CARDS)):
        assert 0 < temperature[("ambient", i)] <= temperature[("soc_peak", i)] < 150
    power = by_card("velmora_npu_power_watts")
    assert len(power) == CARDS and all(0 < w < 1000 for w in power.values())
    core_clocks = by_card("velmora_npu_core_clock_hertz", "core")
    assert core_clocks.keys() == {(str(c), str(i)) for c in range(CORES) for i in range(CARDS)}
    assert all(1e8 <= hz <= 1e10 for hz in core_clocks.values())
    memory_clock = by_card("velmora_npu_memory_clock_hertz")
    assert len(memory_clock) == CARDS and all(1e8 <= hz <= 1e11 for hz in memory_clock.values())
    used = by_card("velmora_npu_memory_used_bytes", "kind")
    total = by_card("velmora_npu_memory_total_bytes", "kind")
    assert used.keys() == total.keys() == {(k, str(i)) for k in MEMORY_KINDS for i in range(CARDS)}
    assert all(0 <= used[key] <= total[key] and total[key] > 0 for key in total)
    utilization = by_card("velmora_npu_core_utilization_ratio", "core")
    assert {core for core, _ in utilization} <= {str(c) for c in range(CORES)}
    assert all(0.0 <= r <= 1.0 for r in utilization.values())
    assert [s.value for s in families["velmora_exporter_read_errors"]] == [0]

    # The exposition passes Prometheus' own checker.
    promtool = shutil.which("promtool")
    assert promtool, "promtool is not installed (Debian package 'prometheus')"
    checked = subprocess.run([promtool, "check", "metrics"], input=text, capture_output=True, text=True,
                             timeout=60)
    # Exit code 0 also means no lint finding (names, units, help texts).
    assert checked.returncode == 0, checked.stdout + checked.stderr

    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert out.strip().endswith("stopped")
    assert "Traceback" not in err


def test_exporter_reports_a_port_in_use():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run([sys.executable, str(EXPORTER), "--port", str(port)], capture_output=True,
                                text=True, timeout=60, cwd=REPO)
    assert result.returncode == 1
    assert f"cannot serve on 127.0.0.1:{port}" in result.stderr
    assert "Traceback" not in result.stderr
