"""velmora-smi-exporter, the installed command over scenario files: what /metrics contains (a
golden family-and-label file per scenario), overlapping scrapes, the HTTP server under hostile
clients, start and stop, a library that cannot be loaded, and the fleet files."""

from __future__ import annotations

import gzip
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.request
from dataclasses import dataclass
from pathlib import Path

import pytest
import yaml
from prometheus_client.parser import text_string_to_metric_families

import velmora_smi_py
from exporter_process import Exporter, exporter_command, pid_alive, promtool
from helpers import default_sigint

REPO = Path(__file__).resolve().parents[2]
DEPLOY = REPO / "deploy"
GOLDEN = Path(__file__).resolve().parent / "golden" / "exporter"
CARDS = 4
UPDATE_GOLDEN = os.environ.get("VELMORA_UPDATE_GOLDEN") == "1"


def samples(text: str) -> dict[str, list]:
    """Samples of an exposition by sample name."""
    found: dict[str, list] = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found.setdefault(sample.name, []).append(sample)
    return found


def by_index(found: dict[str, list], name: str) -> dict[str, float]:
    return {s.labels["index"]: s.value for s in found.get(name, [])}


def promtool_lint(text: str) -> None:
    checked = subprocess.run([promtool(), "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr  # no lint finding either


# What /metrics contains ---------------------------------------------------------------------------

# Families of the processes (this one's and the reader's): not the cards'.
PROCESS_FAMILIES = re.compile(r"(process|python|velmora_exporter_worker_process)_")
# Values that move from one scrape to the next: written as "*".
MOVING = re.compile(r"velmora_npu_read_duration_seconds|velmora_exporter_collect_duration_seconds"
                    r"|velmora_npu_core_(task_)?cycles_total|velmora_npu_core_occupied"
                    r"|velmora_npu_power_watts|velmora_npu_memory_used_bytes")  # fmt: skip
# The temperatures are pinned instead, two values told apart: a swapped sensor shows.
PINNED_TEMPERATURE = "patch get_device_temperature * 0 " + struct.pack("<dd", 81.5, 31.25).hex() + "\n"


def golden_lines(text: str) -> list[str]:
    """The cards' and the exporter's samples, one line each, sorted: name, every label, and the
    value (masked where it moves)."""
    lines = []
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            if PROCESS_FAMILIES.match(sample.name):
                continue
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            value = "*" if MOVING.match(sample.name) else repr(sample.value)
            lines.append(f"{sample.name}{{{labels}}} {value}")
    return sorted(lines)


@dataclass(frozen=True)
class Step:
    """One scrape of a golden scenario. With `scenario`, the scenario file is rewritten and the
    reading process killed first: its replacement loads the stand-in with the new file."""

    note: str
    scenario: str | None = None


@dataclass(frozen=True)
class Golden:
    scenario: str
    steps: tuple[Step, ...]
    args: tuple[str, ...] = ()


GOLDEN_SCENARIOS = {
    # Card 1's temperature read fails from the second collection on: its last temperature is not
    # exported again; the card is down; its failures are counted by kind, and accumulate.
    "failed_read": Golden(
        "status get_device_temperature 1 5 after 1",
        (Step("all read"), Step("card 1 lost its temperature"), Step("and again")),
    ),
    # The list of disabled cards cannot be read: the cards are read all the same, the failure is
    # counted each time, and /healthz says degraded.
    "library_error": Golden("status get_disabled_devices * 7", (Step("first failure"), Step("second failure"))),
    # Card 1 hangs in its counter read past the deadline: it is down as timed out, with no read
    # time; the others are read.
    "timeout": Golden(
        "delay get_device_performance_counter 1 30000000",
        (Step("card 1 overruns, another process reads cards 2 and 3"), Step("card 1 is read last now")),
        ("--collect.timeout", "1"),
    ),
    # The fleet changes under the exporter: card 3 leaves the list (it stays, down, under its
    # labels), card 0 is disabled (shown as disabled, not as down), and the cards at positions 0
    # to 1 are other cards now.
    # Then the list itself fails: every card seen stays visible, down under its labels (the disabled
    # one still counted as disabled, from the last list of disabled cards read). Then the list of
    # disabled cards fails: the disabled card is still not shown down.
    "fleet_changes": Golden(
        "",
        (
            Step("four cards"),
            Step("card 3 gone, card 0 disabled", "devices 3\ndisable 0\n"),
            Step("the list fails", "devices 3\ndisable 0\nstatus get_device_handles * 6\n"),
            Step("the list of disabled cards fails", "devices 3\ndisable 0\nstatus get_disabled_devices * 7\n"),
        ),
        ("--cards.expected", "4"),
    ),
    # Card 0 is disabled and card 2's identity cannot be read: card 2 is named by its position,
    # which no other card's labels can be.
    "unidentified": Golden("disable 0\nstatus get_device_info 2 5\n", (Step("card 2 unnamed"),)),
    # Card 2's identity was read once, then no more: it keeps the labels it had.
    "identity_lost": Golden("", (Step("four cards"), Step("card 2 lost", "status get_device_info 2 5\n"))),
    # The library does not list its cards.
    "no_listing": Golden("status get_device_handles * 6", (Step("not listed"),)),
}


def scrape_golden(exporter: Exporter) -> tuple[str, dict]:
    status, content_type, text = exporter.get()
    assert status == 200 and content_type.startswith("text/plain"), (status, content_type)
    promtool_lint(text)
    code, health = exporter.health()
    assert (code == 200) == (health["status"] != "failing"), (code, health)
    return text, health


def replace_reader(exporter: Exporter) -> None:
    pid = exporter.reader_pid()
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while pid_alive(pid):
        assert time.monotonic() < deadline
        time.sleep(0.02)


@pytest.mark.parametrize("name", list(GOLDEN_SCENARIOS))
def test_metrics_match_the_golden_file(name, tmp_path):
    golden = GOLDEN_SCENARIOS[name]
    scenario = tmp_path / "fleet.scenario"
    scenario.write_text(PINNED_TEMPERATURE + golden.scenario + "\n")
    exporter = Exporter(*golden.args, scenario=scenario)
    written = []
    try:
        for number, step in enumerate(golden.steps, 1):
            if step.scenario is not None:
                scenario.write_text(PINNED_TEMPERATURE + step.scenario)
                replace_reader(exporter)
            text, health = scrape_golden(exporter)
            written.append(f"# step {number}: {step.note}; /healthz {health['status']}\n")
            written.extend(line + "\n" for line in golden_lines(text))
    finally:
        code, err = exporter.stop()
    assert code == 0 and "Traceback" not in err, err
    path = GOLDEN / f"{name}.txt"
    if UPDATE_GOLDEN:
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(written))
    assert "".join(written) == path.read_text()


def test_labels_are_the_same_for_every_series_of_a_family_and_never_repeat(tmp_path):
    """Over every golden file: one label set per family, no series twice, no empty label value."""
    for path in sorted(GOLDEN.glob("*.txt")):
        label_names: dict[str, set[str]] = {}
        seen: set[str] = set()
        for line in path.read_text().splitlines():
            if line.startswith("# step"):
                seen.clear()
                continue
            series = line.rsplit(" ", 1)[0]
            assert series not in seen, f"{path.name}: {series} twice"
            seen.add(series)
            name, labels = series.split("{", 1)
            pairs = re.findall(r'(\w+)="([^"]*)"', labels)
            assert all(value for _, value in pairs), f"{path.name}: empty label in {series}"
            names = {key for key, _ in pairs}
            assert label_names.setdefault(name, names) == names, f"{path.name}: {name} with {names}"


def test_overlapping_scrapes_share_one_collection_and_nothing_is_killed(scenario):
    """A slow card well inside the deadline; three scrapes overlap it, as an HA pair and an
    operator's curl do: every one has every card up, and no reading process is replaced."""
    exporter = Exporter("--collect.timeout", "4", scenario=scenario("delay get_device_performance_counter 1 1500000"))
    try:
        results: list[dict] = []
        errors: list[BaseException] = []

        def scrape() -> None:
            try:
                results.append(samples(exporter.get()[2]))
            except BaseException as error:  # reported below
                errors.append(error)

        for _ in range(2):
            threads = [threading.Thread(target=scrape) for _ in range(3)]
            for thread in threads:
                thread.start()
                time.sleep(0.5)
            for thread in threads:
                thread.join(30)
        assert not errors, errors
        assert len(results) == 6
        for found in results:
            assert by_index(found, "velmora_npu_up") == {str(i): 1 for i in range(CARDS)}
            assert found["velmora_exporter_collect_success"][0].value == 1
            assert {s.labels["reason"]: s.value for s in found["velmora_exporter_workers_replaced_total"]} == {
                "timeout": 0,
                "worker_died": 0,
            }
            assert "velmora_npu_read_errors_total" not in found
    finally:
        exporter.kill()


def test_after_a_reading_process_died_the_next_one_lives_on(scenario):
    """A replacement started on a request's thread used to die with that thread: every later
    scrape then replaced the reading process again."""
    exporter = Exporter(scenario=scenario(""))
    try:
        replace_reader(exporter)
        for _ in range(6):
            found = samples(exporter.get()[2])
            assert by_index(found, "velmora_npu_up") == {str(i): 1 for i in range(CARDS)}
        assert {s.labels["reason"]: s.value for s in found["velmora_exporter_workers_replaced_total"]} == {
            "timeout": 0,
            "worker_died": 1,
        }
        pid = exporter.reader_pid()
        time.sleep(0.5)
        assert pid_alive(pid) and exporter.reader_pid() == pid
    finally:
        exporter.kill()


def test_fifty_concurrent_scrape_loops_all_get_every_card(scenario):
    exporter = Exporter(scenario=scenario("delay get_device_temperature * 20000"))
    try:
        start = threading.Barrier(50)
        bad: list[str] = []

        def loop() -> None:
            start.wait()
            for _ in range(4):
                try:
                    status, _, text = exporter.get()
                    ups = by_index(samples(text), "velmora_npu_up")
                    if status != 200 or ups != {str(i): 1 for i in range(CARDS)}:
                        bad.append(f"{status}: {ups}")
                except Exception as error:  # counted as a bad answer
                    bad.append(repr(error))

        threads = [threading.Thread(target=loop) for _ in range(50)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(120)
        assert not bad, bad[:5]
    finally:
        exporter.kill()


def test_openmetrics_and_gzip_on_request():
    exporter = Exporter()
    try:
        request = urllib.request.Request(exporter.base + exporter.path, headers={
            "Accept": "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5",
            "Accept-Encoding": "gzip"})  # fmt: skip
        with urllib.request.urlopen(request, timeout=30) as response:
            assert response.headers["Content-Type"].startswith("application/openmetrics-text")
            assert response.headers["Content-Encoding"] == "gzip"
            text = gzip.decompress(response.read()).decode()
        assert text.endswith("# EOF\n")
        assert 'velmora_npu_up{bdf="' in text and "velmora_npu_failed_reads_total{" in text
    finally:
        exporter.kill()


# Health and deadlines --------------------------------------------------------------------------

HEALTH = {
    "ok": ("", (), 200, "ok", None),
    "no_card": ("devices 0", (), 200, "degraded", "the host lists no card"),
    "hung_card": (
        "delay get_device_temperature 1 30000000",
        ("--collect.timeout", "1"),
        200,
        "degraded",
        "1 of 4 cards down: 1; the collection did not finish (timeout)",
    ),
    "failed_read": ("status get_device_power_consumption 2 5", (), 200, "degraded", "1 of 4 cards down: 2"),
    "not_listed": ("status get_device_handles * 6", (), 503, "failing", "list: "),
    "not_initialised": ("status init * 8", (), 503, "failing", "init: "),
}


@pytest.mark.parametrize("name", list(HEALTH))
def test_healthz_fails_only_when_the_cards_cannot_be_had(scenario, name):
    text, args, code, status, reason = HEALTH[name]
    exporter = Exporter(*args, scenario=scenario(text))
    try:
        exporter.get()
        got, report = exporter.health()
        assert (got, report["status"]) == (code, status), report
        assert report.get("reason") is None if reason is None else report["reason"].startswith(reason), report
    finally:
        exporter.kill()


def test_metrics_of_a_scrape_come_back_within_the_scrapers_timeout(scenario):
    """With the default deadline (5 s) and a hung card, a scrape that says it times out after 2 s
    is answered in time, with every other card."""
    exporter = Exporter(scenario=scenario("delay get_device_temperature 1 30000000"))
    try:
        for _ in range(2):
            request = urllib.request.Request(exporter.base + exporter.path,
                                             headers={"X-Prometheus-Scrape-Timeout-Seconds": "2"})  # fmt: skip
            started = time.monotonic()
            with urllib.request.urlopen(request, timeout=30) as response:
                found = samples(response.read().decode())
            assert time.monotonic() - started < 2.0
            assert by_index(found, "velmora_npu_up") == {"0": 1, "1": 0, "2": 1, "3": 1}
    finally:
        exporter.kill()


@pytest.mark.parametrize("expected", ["0", "4"])
def test_the_expected_card_count_is_exported_even_when_zero(expected):
    exporter = Exporter("--cards.expected", expected)
    try:
        assert samples(exporter.get()[2])["velmora_exporter_cards_expected"][0].value == int(expected)
    finally:
        exporter.kill()


def test_the_collection_timeout_bounds_a_scrape(scenario):
    exporter = Exporter("--collect.timeout", "0.8", scenario=scenario("delay get_device_temperature * 30000000"))
    try:
        started = time.monotonic()
        found = samples(exporter.get()[2])
        assert time.monotonic() - started < 1.3
        assert found["velmora_exporter_collect_timeout_seconds"][0].value == 0.8
        assert set(by_index(found, "velmora_npu_up").values()) == {0}
    finally:
        exporter.kill()


def test_scrapes_in_both_formats_share_one_collection_and_count_it_once(scenario):
    """Card 2's power read fails; a text scrape and an OpenMetrics scrape sent together share one
    collection, whose failure is counted once."""
    exporter = Exporter(scenario=scenario("status get_device_power_consumption 2 5\n"
                                          "delay get_device_temperature * 100000"))  # fmt: skip
    openmetrics = "application/openmetrics-text;version=1.0.0"
    try:
        for pair in (1, 2, 3):
            barrier = threading.Barrier(2)
            bodies: dict[str, str] = {}

            def scrape(accept: str) -> None:
                request = urllib.request.Request(exporter.base + exporter.path, headers={"Accept": accept})
                barrier.wait()
                with urllib.request.urlopen(request, timeout=30) as response:
                    bodies[accept] = response.read().decode()

            threads = [threading.Thread(target=scrape, args=(a,)) for a in ("text/plain", openmetrics)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
            assert bodies[openmetrics].endswith("# EOF\n") and not bodies["text/plain"].endswith("# EOF\n")
            for body in bodies.values():
                failed = by_index(samples(body), "velmora_npu_failed_reads_total")
                assert failed["2"] == pair and failed["0"] == 0, failed
    finally:
        exporter.kill()


def test_a_scrape_that_arrived_during_a_collection_shares_it_and_a_later_one_gets_its_own(scenario):
    """Scrape B has begun to arrive when scrape A comes and is answered; B's turn comes only after
    A's collection ended, and it gets that collection (card 2's failed power read counted once, the
    same bytes). Scrape C, sent afterwards, gets a collection of its own."""
    exporter = Exporter(scenario=scenario("status get_device_power_consumption 2 5\n"
                                          "delay get_device_temperature * 50000"))  # fmt: skip

    def failed(body: bytes) -> float:
        text = body.partition(b"\r\n\r\n")[2].decode()
        return by_index(samples(text), "velmora_npu_failed_reads_total")["2"]

    try:
        before = failed(raw_request(exporter.port, b"GET /metrics HTTP/1.0\r\n\r\n"))
        with socket.create_connection(("127.0.0.1", exporter.port), timeout=30) as late:
            late.sendall(b"GET /metrics HTTP/1.0\r\n")  # B has begun to arrive
            time.sleep(0.1)
            first = raw_request(exporter.port, b"GET /metrics HTTP/1.0\r\n\r\n")  # A: 0.2 s a collection
            late.sendall(b"\r\n")
            chunks = []
            while chunk := late.recv(65536):
                chunks.append(chunk)
        shared = b"".join(chunks)
        assert failed(first) == before + 1
        assert failed(shared) == before + 1
        assert shared.partition(b"\r\n\r\n")[2] == first.partition(b"\r\n\r\n")[2]
        assert failed(raw_request(exporter.port, b"GET /metrics HTTP/1.0\r\n\r\n")) == before + 2  # C
    finally:
        exporter.kill()


def test_reading_processes_that_do_not_end_are_exported_and_given_as_the_health_reason(velmora_sim, tmp_path,
                                                                                         monkeypatch):  # fmt: skip
    from velmora_smi_tools import reader as reader_module
    from velmora_smi_tools.exporter import health
    from velmora_smi_tools.exporter_metrics import CardCollector, FleetState

    scenario_file = tmp_path / "wedged.scenario"
    scenario_file.write_text("delay get_device_handles * 30000000\n")
    velmora_sim.load_scenario(scenario_file)
    monkeypatch.setattr(reader_module, "_KILL_SIGNAL", signal.SIGSTOP)  # killed, but never gone
    reader = reader_module.Reader(0.3, start="fork")
    try:
        state = FleetState()
        collector = CardCollector(lambda: reader.collect(("power",)), state, 0.3, lambda: dict(reader.replaced),
                                  stuck=lambda: reader.stuck)  # fmt: skip
        for _ in range(3):
            families = {family.name: family for family in collector.collect()}
        assert families["velmora_exporter_workers_stuck"].samples[0].value == 2
        healthy, report = health(state, reader)
        assert not healthy and report["status"] == "failing"
        assert report["reason"].startswith("list: 2 killed reading processes have not ended (stuck in the driver)")
    finally:
        for process in list(reader._gone):
            os.kill(process.pid, signal.SIGKILL)
        reader.close()


def test_without_prometheus_client_it_says_which_extra_to_install(tmp_path):
    import velmora_smi_tools

    shutil.copytree(Path(velmora_smi_tools.__file__).parent, tmp_path / "velmora_smi_tools")
    env = dict(os.environ, PYTHONPATH=str(tmp_path))
    done = subprocess.run([sys.executable, "-S", "-c", "import sys; from velmora_smi_tools.exporter import main; "
                           "sys.exit(main(['--web.listen-address', '127.0.0.1:0']))"], env=env, capture_output=True,
                          text=True, timeout=60)  # fmt: skip
    assert done.returncode == 1
    assert done.stderr == ("velmora-smi-exporter: prometheus_client is not installed: install the exporter extra, "
                           "pip install 'velmora_smi_py[exporter]'\n")  # fmt: skip


# A library that cannot be loaded ----------------------------------------------------------------


def test_a_library_that_cannot_be_loaded_is_served_as_a_failure(tmp_path):
    """An installed copy of the package without its native library: the exporter serves, its
    collection fails visibly and is counted, and /healthz answers 503 with the reason."""
    root = tmp_path / "site"
    shutil.copytree(Path(velmora_smi_py.__file__).parent, root / "velmora_smi_py")
    import velmora_smi_tools

    shutil.copytree(Path(velmora_smi_tools.__file__).parent, root / "velmora_smi_tools")
    env = dict(os.environ, PYTHONPATH=str(root))
    broken = subprocess.run([sys.executable, "-c", "import velmora_smi_py"], env=env, capture_output=True, text=True)
    assert broken.returncode != 0 and "ImportError" in broken.stderr  # the copy really cannot load
    exporter = Exporter(env=env, command=[sys.executable, "-c", "import sys; from velmora_smi_tools.exporter import "
                                          "main; sys.exit(main())"])  # fmt: skip
    try:
        for scrape in (1, 2):
            status, _, text = exporter.get()
            assert status == 200
            found = samples(text)
            assert found["velmora_exporter_listing_success"][0].value == 0
            assert found["velmora_exporter_collections_failed_total"][0].value == scrape
            assert sum(s.value for s in found["velmora_exporter_library_errors_total"]) == scrape
            assert "velmora_npu_up" not in found
        status, health = exporter.health()
        assert status == 503 and health["status"] == "failing"
        assert "libvelmora_smi" in health["reason"], health
    finally:
        code, err = exporter.stop()
    assert code == 0 and "Traceback" not in err, err


def test_a_library_installed_after_start_is_listed_within_two_scrapes(tmp_path):
    from conftest import install_without_library

    root = tmp_path / "site"
    env = install_without_library(root)
    exporter = Exporter("--collect.timeout", "1", env=env, command=[
        sys.executable, "-c", "import sys; from velmora_smi_tools.exporter import main; sys.exit(main())"])  # fmt: skip
    try:
        assert samples(exporter.get()[2])["velmora_exporter_listing_success"][0].value == 0
        assert exporter.health()[0] == 503
        for lib in (Path(velmora_smi_py.__file__).parent.parent / "velmora_smi_py.libs").glob("libvelmora_smi*.so*"):
            shutil.copy(lib, root / "velmora_smi_py.libs")
        time.sleep(1.0)  # a scrape interval, at least the deadline
        listed = [samples(exporter.get()[2])["velmora_exporter_listing_success"][0].value for _ in range(2)]
        assert listed[-1] == 1, listed
        assert by_index(samples(exporter.get()[2]), "velmora_npu_up") == {str(i): 1 for i in range(CARDS)}
        assert exporter.health()[1]["status"] == "ok"
    finally:
        code, err = exporter.stop()
    assert code == 0 and "Traceback" not in err, err


# The HTTP server ---------------------------------------------------------------------------------


def raw_request(port: int, request: bytes, timeout: float = 30) -> bytes:
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
        conn.sendall(request)
        chunks = []
        while chunk := conn.recv(65536):
            chunks.append(chunk)
    return b"".join(chunks)


@pytest.fixture(scope="module")
def served():
    exporter = Exporter()
    yield exporter
    code, err = exporter.stop()
    assert code == 0 and "Traceback" not in err, err


@pytest.mark.parametrize("path,status", [("/", 200), ("/healthz", 200), ("/metrics", 200), ("/nothing", 404)],
                         ids=["landing", "healthz", "metrics", "unknown"])  # fmt: skip
def test_head_answers_carry_no_body(served, path, status):
    answer = raw_request(served.port, f"HEAD {path} HTTP/1.0\r\n\r\n".encode())
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.split(b" ")[1] == str(status).encode(), head
    assert body == b""
    # The length a GET would have.
    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
    get = raw_request(served.port, f"GET {path} HTTP/1.0\r\n\r\n".encode()).partition(b"\r\n\r\n")[2]
    assert length > 0 and (path == "/metrics" or length == len(get))


def test_requests_one_after_another_add_no_thread(served):
    """A serving thread waits for the next request once it has answered one: requests one after
    another, or a few at a time, leave the exporter with as many threads as the most it served at once."""

    def threads() -> int:
        return len(os.listdir(f"/proc/{served.proc.pid}/task"))

    def scrape() -> None:
        assert raw_request(served.port, b"GET / HTTP/1.0\r\n\r\n").startswith(b"HTTP/1.0 200")

    scrape()
    before = threads()
    for _ in range(30):
        scrape()
    assert threads() == before
    for _ in range(10):
        pair = [threading.Thread(target=scrape) for _ in range(2)]
        for thread in pair:
            thread.start()
        for thread in pair:
            thread.join(30)
    assert threads() <= before + 1


def test_slow_clients_are_cut_off_and_threads_are_capped(served):
    """Clients sending a header byte a second are cut off after the header deadline (10 s); 200
    silent connections at once neither raise the exporter's threads past the cap nor keep a
    scrape out for a second, and they are cut off too."""
    threads_before = len(os.listdir(f"/proc/{served.proc.pid}/task"))
    trickle = socket.create_connection(("127.0.0.1", served.port))
    silent = [socket.create_connection(("127.0.0.1", served.port)) for _ in range(200)]
    try:
        scrape_started = time.monotonic()
        status, _, text = served.get(timeout=30)
        assert time.monotonic() - scrape_started < 1.0
        assert status == 200 and "velmora_npu_up{" in text
        started = time.monotonic()
        cut = None
        for byte in b"GET /metrics HTTP/1.0\r\nX-Slow: " + b"a" * 100:
            try:
                trickle.sendall(bytes([byte]))
                if trickle.recv(1, socket.MSG_DONTWAIT) == b"":
                    cut = time.monotonic() - started
                    break
            except BlockingIOError:
                pass
            except OSError:
                cut = time.monotonic() - started
                break
            time.sleep(1.0)
            threads = len(os.listdir(f"/proc/{served.proc.pid}/task"))
            assert threads <= threads_before + 64 + 2, threads
        assert cut is not None and 9 <= cut <= 14, cut
        status, _, text = served.get(timeout=30)
        assert status == 200 and "velmora_npu_up{" in text
        time.sleep(1.0)
        for conn in silent:
            conn.settimeout(5)
            assert conn.recv(1) == b""  # cut off
    finally:
        trickle.close()
        for conn in silent:
            conn.close()


def test_idle_connections_and_failed_handshakes_leave_no_traceback(certificates):
    exporter = Exporter("--web.tls-cert-file", str(certificates / "server.crt"),
                        "--web.tls-key-file", str(certificates / "server.key"))  # fmt: skip
    try:
        idle = [socket.create_connection(("127.0.0.1", exporter.port)) for _ in range(5)]
        for _ in range(5):  # not TLS at all
            raw_request(exporter.port, b"GET /metrics HTTP/1.0\r\n\r\n")
        time.sleep(12)  # past the header deadline
        for conn in idle:
            conn.close()
        client = ssl.create_default_context(cafile=str(certificates / "ca.crt"))
        assert exporter.get("/healthz", context=client)[0] == 200
    finally:
        code, err = exporter.stop()
    assert code == 0
    assert "Traceback" not in err and len(err.splitlines()) <= 2, err


USAGE_ERRORS = [
    ("no_port", ["--web.listen-address", "127.0.0.1"]),
    ("bad_port", ["--web.listen-address", "127.0.0.1:99999"]),
    ("relative_path", ["--web.telemetry-path", "metrics"]),
    ("healthz_path", ["--web.telemetry-path", "/healthz"]),
    ("zero_timeout", ["--collect.timeout", "0"]),
    ("infinite_timeout", ["--collect.timeout", "inf"]),
    ("huge_timeout", ["--collect.timeout", "1e10"]),
    ("nan_timeout", ["--collect.timeout", "nan"]),
    ("negative_expected", ["--cards.expected", "-1"]),
    ("cert_without_key", ["--web.tls-cert-file", "x.pem"]),
    ("client_ca_without_cert", ["--web.tls-client-ca-file", "ca.pem"]),
]


@pytest.mark.parametrize("args", [a for _, a in USAGE_ERRORS], ids=[i for i, _ in USAGE_ERRORS])
def test_usage_errors_exit_2_with_one_line(args):
    result = subprocess.run([*exporter_command(), *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr and result.stderr.splitlines()[-1].startswith(
        "velmora-smi-exporter: error:"
    )


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["sigterm", "sigint", "sighup"])
@pytest.mark.parametrize("after", [0.15, 0.3, 0.5])
def test_a_stop_early_in_start_up_exits_cleanly(signum, after):
    proc = subprocess.Popen([*exporter_command(), "--web.listen-address", "127.0.0.1:0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=default_sigint)  # fmt: skip
    time.sleep(after)
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert "Traceback" not in err and err.strip().endswith("velmora-smi-exporter: stopped"), err


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["sigterm", "sigint", "sighup"])
def test_a_stop_caught_before_the_exporter_is_imported_ends_it_cleanly(signum):
    """The command catches the stop signals at its first line, before the exporter and its imports:
    a stop that arrives then is not lost, and the exporter ends without serving."""
    code = ("import os, sys; from velmora_smi_tools import exporter_command; "
            f"os.kill(os.getpid(), {int(signum)}); sys.argv[1:] = ['--web.listen-address', '127.0.0.1:0']; "
            "sys.exit(exporter_command.main())")  # fmt: skip
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          preexec_fn=default_sigint)  # fmt: skip
    assert done.returncode == 0, done.stderr
    assert done.stderr == "velmora-smi-exporter: stopped\n"


def test_serves_and_stops_cleanly_and_only_the_reader_loads_the_library():
    exporter = Exporter()
    try:
        status, content_type, text = exporter.get()
        assert status == 200 and content_type.startswith("text/plain")
        assert by_index(samples(text), "velmora_npu_up") == {str(i): 1 for i in range(CARDS)}
        reader = exporter.reader_pid()
        assert "libvelmora_smi" not in Path(f"/proc/{exporter.proc.pid}/maps").read_text()
        assert "libvelmora_smi" in Path(f"/proc/{reader}/maps").read_text()
    finally:
        code, err = exporter.stop()
    assert code == 0, err
    assert err.strip().endswith("velmora-smi-exporter: stopped") and "Traceback" not in err
    assert not pid_alive(reader)


def test_exporter_reports_a_port_in_use():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = subprocess.run([*exporter_command(), "--web.listen-address", f"127.0.0.1:{port}"],
                                capture_output=True, text=True, timeout=60)  # fmt: skip
    assert result.returncode == 1
    assert result.stderr.startswith(f"velmora-smi-exporter: cannot serve on 127.0.0.1:{port}: ")
    assert len(result.stderr.splitlines()) == 1


def openssl(*args: str, cwd: Path) -> None:
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


@pytest.fixture
def certificates(tmp_path) -> Path:
    """A CA, a server certificate for 127.0.0.1 and a client certificate, all signed by the CA."""
    assert shutil.which("openssl"), "openssl is not installed"
    # With the extensions that strict verification (the default from Python 3.13 on) asks for.
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.crt", "-days", "1", "-subj", "/CN=test ca",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=tmp_path)  # fmt: skip
    common = "authorityKeyIdentifier=keyid,issuer\nsubjectKeyIdentifier=hash\nkeyUsage=critical,digitalSignature\n"
    (tmp_path / "server.ext").write_text(common + "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n")
    (tmp_path / "client.ext").write_text(common + "extendedKeyUsage=clientAuth\n")
    for name in ("server", "client"):
        openssl("req", *key, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=tmp_path)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", f"{name}.crt", "-days", "1", "-extfile", f"{name}.ext", cwd=tmp_path)  # fmt: skip
    return tmp_path


def test_tls_with_client_certificates(certificates):
    exporter = Exporter("--web.tls-cert-file", str(certificates / "server.crt"),
                        "--web.tls-key-file", str(certificates / "server.key"),
                        "--web.tls-client-ca-file", str(certificates / "ca.crt"))  # fmt: skip
    try:
        assert exporter.base.startswith("https://")
        client = ssl.create_default_context(cafile=str(certificates / "ca.crt"))
        client.load_cert_chain(str(certificates / "client.crt"), str(certificates / "client.key"))
        status, _, text = exporter.get(context=client)
        assert status == 200 and "velmora_npu_up{" in text

        # Without a client certificate the handshake fails, and the server keeps serving.
        anonymous = ssl.create_default_context(cafile=str(certificates / "ca.crt"))
        with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
            exporter.get(context=anonymous)
        # A client that connects and says nothing holds up no other client.
        with socket.create_connection(("127.0.0.1", exporter.port)):
            assert exporter.get("/healthz", context=client, timeout=10)[0] == 200
    finally:
        code, err = exporter.stop()
    assert code == 0, err
    assert "Traceback" not in err, err


def test_exporter_modules_pass_mypy_strict(tmp_path):
    modules = [
        str(REPO / "src" / "velmora_smi_tools" / f"{name}.py")
        for name in ("exporter", "exporter_command", "exporter_metrics", "exporter_processes", "cdi")
    ]
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), *modules],
                            capture_output=True, text=True, timeout=600, cwd=tmp_path)  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr


# Fleet files -----------------------------------------------------------------------------------


def run_tool(*args: str, cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120, cwd=cwd)


def test_alert_rules_pass_their_unit_tests():
    rules = DEPLOY / "prometheus"
    checked = run_tool(promtool(), "check", "rules", "velmora-npu.rules.yml", cwd=rules)
    assert checked.returncode == 0 and "SUCCESS: 10 rules found" in checked.stdout, checked.stdout + checked.stderr
    tested = run_tool(promtool(), "test", "rules", "velmora-npu.rules.test.yml", cwd=rules)
    assert tested.returncode == 0 and "SUCCESS" in tested.stdout, tested.stdout + tested.stderr


def test_prometheus_configuration_is_valid():
    checked = run_tool(promtool(), "check", "config", str(DEPLOY / "prometheus" / "prometheus.yml"))
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_systemd_unit_verifies_with_the_installed_command(tmp_path):
    tool = shutil.which("systemd-analyze")
    assert tool, "systemd-analyze is not installed (Debian package 'systemd')"
    unit = (DEPLOY / "systemd" / "velmora-smi-exporter.service").read_text()
    assert "ExecStart=/opt/velmora-smi-exporter/bin/velmora-smi-exporter " in unit
    local = tmp_path / "velmora-smi-exporter.service"
    local.write_text(unit.replace("/opt/velmora-smi-exporter/bin/velmora-smi-exporter", exporter_command()[0]))
    verified = run_tool(tool, "verify", str(local))
    # Unknown or misspelt settings are only warned about: any output is a finding.
    assert verified.returncode == 0 and verified.stdout + verified.stderr == "", verified.stdout + verified.stderr
    for setting in ("NoNewPrivileges=yes", "ProtectSystem=strict", "DynamicUser=yes", "CapabilityBoundingSet=\n",
                    "KillMode=mixed"):  # fmt: skip
        assert setting in unit


def test_daemonset_and_its_scrape_configuration_agree():
    documents = list(yaml.safe_load_all((DEPLOY / "kubernetes" / "velmora-smi-exporter.yaml").read_text()))
    daemonset = next(d for d in documents if d["kind"] == "DaemonSet")
    pod = daemonset["spec"]["template"]
    assert daemonset["spec"]["selector"]["matchLabels"].items() <= pod["metadata"]["labels"].items()
    (container,) = pod["spec"]["containers"]
    args = dict((*a.removeprefix("--").split("=", 1), "")[:2] for a in container["args"])
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}
    assert args["web.listen-address"] == f":{ports['metrics']}"
    assert container["readinessProbe"]["httpGet"]["path"] == "/healthz"
    context = container["securityContext"]
    assert context["allowPrivilegeEscalation"] is False and context["readOnlyRootFilesystem"] is True
    # Root only for reading other processes' descriptors, with those two capabilities and no other.
    assert "--collect.processes" in container["args"] and pod["spec"]["hostPID"] is True
    assert context["capabilities"] == {"drop": ["ALL"], "add": ["SYS_PTRACE", "DAC_READ_SEARCH"]}
    assert not any(v.get("hostPath", {}).get("path") == "/dev" for v in pod["spec"].get("volumes", ()))
    # Prometheus's scrape timeout is above the collection deadline, and the pod outlives a stop.
    config = yaml.safe_load((DEPLOY / "kubernetes" / "prometheus-scrape-config.yml").read_text())
    assert float(config["global"]["scrape_timeout"].rstrip("s")) > float(args["collect.timeout"])
    assert pod["spec"]["terminationGracePeriodSeconds"] > float(args["collect.timeout"])
    (job,) = config["scrape_configs"]
    assert job["kubernetes_sd_configs"][0]["namespaces"]["names"] == [daemonset["metadata"]["namespace"]]
    keep = next(r for r in job["relabel_configs"] if r["action"] == "keep")
    label = "__meta_kubernetes_pod_label_app_kubernetes_io_name"
    assert keep["source_labels"] == [label, "__meta_kubernetes_pod_container_port_name"]
    assert keep["regex"] == f"{pod['metadata']['labels']['app.kubernetes.io/name']};metrics"


def test_cdi_unit_verifies_and_writes_the_spec_the_command_prints(tmp_path):
    tool = shutil.which("systemd-analyze")
    assert tool, "systemd-analyze is not installed (Debian package 'systemd')"
    smi = str(Path(sys.executable).with_name("velmora-smi"))
    unit = (DEPLOY / "systemd" / "velmora-npu-cdi.service").read_text()
    local = tmp_path / "velmora-npu-cdi.service"
    local.write_text(unit.replace("/opt/velmora-smi-exporter/bin/velmora-smi", smi))
    verified = run_tool(tool, "verify", str(local))
    assert verified.returncode == 0 and verified.stdout + verified.stderr == "", verified.stdout + verified.stderr
    # Its command, run with a folder of the test's own in place of /etc/cdi: the CDI file, whole.
    command = re.search(r"^ExecStart=/bin/sh -ec '(.*)'$", local.read_text(), re.M).group(1)
    folder = tmp_path / "cdi"
    done = subprocess.run(["/bin/sh", "-ec", command.replace("/etc/cdi", str(folder))], capture_output=True,
                          text=True, timeout=60)  # fmt: skip
    assert done.returncode == 0, done.stderr
    printed = subprocess.run([smi, "--cdi"], capture_output=True, text=True, timeout=60).stdout
    assert [p.name for p in folder.iterdir()] == ["velmora-npu.json"]
    assert (folder / "velmora-npu.json").read_text() == printed and '"name": "all"' in printed
