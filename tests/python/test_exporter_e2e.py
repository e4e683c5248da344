"""End to end: two of Debian's Prometheus servers on loopback, an HA pair, scrape the same four
exporters: one healthy, one with a slow card (inside the deadline), one with a lost card and one
with a card whose counter read hangs past the collection deadline; the checks go through the
servers' HTTP API, with the fleet's alert rules loaded and the dashboard's queries run."""

from __future__ import annotations

import datetime
import json
import math
import os
import re
import shutil
import struct
import subprocess
import time
import urllib.parse
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from exporter_process import Exporter, free_port

REPO = Path(__file__).resolve().parents[2]
DEPLOY = REPO / "deploy"
JOB = "velmora-npu"
SCRAPE_INTERVAL = 2.0
# Below the scrape timeout (1.5 s), so that the exporter with the hung card still answers in time.
DEADLINE = 1.0
RATE_WINDOW = "10s"

SCENARIOS = {
    "healthy": "",
    "slow": "delay get_device_performance_counter 1 500000",  # card 1: half the deadline, every scrape
    "lost": "status get_device_temperature 1 5",  # card 1: "Device lost error"
    "hung": "delay get_device_performance_counter 2 30000000",  # card 2: its counters take 30 s
}
EXPECTED_DOWN = {"healthy": set(), "slow": set(), "lost": {"1"}, "hung": {"2"}}
# The scenarios whose cards never change state: over the whole run, no scrape by either server
# may show one of their healthy cards down, nor the exporter itself.
STEADY = ("healthy", "slow", "lost")

# The stand-in's load model: core `core` of card `card` is busy mean + swing * sin(omega t + phase)
# of the time, t being seconds since the library was loaded (in the exporter's worker).
MEAN_LOAD = (0.50, 0.42, 0.52, 0.24)
LOAD_SWING = (0.40, 0.36, 0.42, 0.22)
PERFORMANCE_CLOCK_HZ = 1.6e9


def load_shape(card: int, core: int) -> tuple[float, float, float, float]:
    period = 37.0 + 11.0 * (card % 5)
    return MEAN_LOAD[card % 4], LOAD_SWING[card % 4] - 0.005 * core, 2 * math.pi / period, 1.7 * card + 0.25 * core


def busy_share(card: int, core: int, t0: float, t1: float) -> float:
    """Mean of the model's load over [t0, t1]."""
    mean, swing, omega, phase = load_shape(card, core)
    return mean + swing / omega * (math.cos(omega * t0 + phase) - math.cos(omega * t1 + phase)) / (t1 - t0)


class Prometheus:
    def __init__(self, tmp_path: Path, targets: dict[str, str], interval: float = SCRAPE_INTERVAL,
                 timeout: str = "1500ms") -> None:  # fmt: skip
        tmp_path.mkdir()
        self.port = free_port()
        self.base = f"http://127.0.0.1:{self.port}"
        config = {
            "global": {"scrape_interval": f"{interval:g}s", "scrape_timeout": timeout,
                       "evaluation_interval": "1s"},
            "rule_files": [str(DEPLOY / "prometheus" / "velmora-npu.rules.yml")],
            "scrape_configs": [{"job_name": JOB, "static_configs": [
                {"targets": [address], "labels": {"scenario": name}} for name, address in targets.items()]}],
        }  # fmt: skip
        config_file = tmp_path / "prometheus.yml"
        config_file.write_text(json.dumps(config))  # JSON is YAML
        binary = shutil.which("prometheus")
        assert binary, "prometheus is not installed (Debian package 'prometheus')"
        self.log = (tmp_path / "prometheus.log").open("w")
        self.proc = subprocess.Popen([binary, f"--config.file={config_file}", f"--storage.tsdb.path={tmp_path / 'data'}",
                                      f"--web.listen-address=127.0.0.1:{self.port}"],
                                     stdout=self.log, stderr=subprocess.STDOUT)  # fmt: skip
        self.log_path = tmp_path / "prometheus.log"
        eventually(lambda: self._ready(), 60, "Prometheus did not become ready")

    def _ready(self) -> bool:
        assert self.proc.poll() is None, self.log_path.read_text()
        try:
            with urllib.request.urlopen(self.base + "/-/ready", timeout=5) as response:
                return response.status == 200
        except OSError:
            return False

    def api(self, path: str, **params: Any) -> Any:
        url = f"{self.base}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=30) as response:
            body = json.load(response)
        assert body["status"] == "success", body
        return body["data"]

    def query(self, expr: str, at: float | None = None) -> list[dict[str, Any]]:
        params: dict[str, Any] = {"query": expr}
        if at is not None:
            params["time"] = at
        return self.api("query", **params)["result"]

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(30)
        self.log.close()


def eventually(check: Any, timeout: float, message: str) -> Any:
    deadline = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        assert time.monotonic() < deadline, message() if callable(message) else message
        time.sleep(0.5)


@pytest.fixture(scope="module")
def pair(tmp_path_factory) -> Iterator[tuple[Prometheus, Prometheus, dict[str, str], float]]:
    """The exporters and two Prometheus servers scraping them all; yields the servers,
    {scenario: instance} and the time the second server started."""
    tmp_path = tmp_path_factory.mktemp("e2e")
    exporters: dict[str, Exporter] = {}
    servers: list[Prometheus] = []
    # The healthy fleet also exports the processes using its cards: this one holds card 0's one
    # device file (its count at offset 0, its path at 4 + 8).
    held = tmp_path / "velmora0"
    held.write_text("")
    holding = held.open()
    processes = (f"patch get_device_files 0 0 {struct.pack('<I', 1).hex()}\n"
                 f"patch get_device_files 0 12 {(str(held) + chr(0)).encode().hex()}\n")  # fmt: skip
    try:
        for name, text in SCENARIOS.items():
            scenario = tmp_path / f"{name}.scenario"
            scenario.write_text(text + "\n" + (processes if name == "healthy" else ""))
            exporters[name] = Exporter(
                "--collect.timeout",
                f"{DEADLINE:g}",
                "--cards.expected",
                "4",
                *(("--collect.processes",) if name == "healthy" else ()),
                scenario=scenario,
            )
        instances = {name: f"127.0.0.1:{e.port}" for name, e in exporters.items()}
        for server in ("a", "b"):
            servers.append(Prometheus(tmp_path / server, instances))
        yield servers[0], servers[1], instances, time.time()
    finally:
        for prometheus in servers:
            prometheus.stop()
        for exporter in exporters.values():
            exporter.kill()
        holding.close()


@pytest.fixture(scope="module")
def fleet(pair) -> tuple[Prometheus, dict[str, str]]:
    """The first server of the pair, and {scenario: instance}."""
    return pair[0], pair[2]


def up_by_card(prometheus: Prometheus) -> dict[str, dict[str, str]]:
    """{scenario: {index: value}} of velmora_npu_up now."""
    found: dict[str, dict[str, str]] = {}
    for series in prometheus.query("velmora_npu_up"):
        found.setdefault(series["metric"]["scenario"], {})[series["metric"]["index"]] = series["value"][1]
    return found


def test_targets_up_and_only_the_lost_and_hung_cards_down(fleet):
    prometheus, instances = fleet
    expected = {name: {str(i): "0" if str(i) in EXPECTED_DOWN[name] else "1" for i in range(4)} for name in SCENARIOS}
    # The hung card holds up no other card, from the first scrape on: another process reads them.
    eventually(
        lambda: up_by_card(prometheus) == expected,
        60,
        lambda: f"velmora_npu_up is {up_by_card(prometheus)}, expected {expected}",
    )
    targets = prometheus.api("targets")["activeTargets"]
    assert {t["labels"]["instance"]: t["health"] for t in targets} == {i: "up" for i in instances.values()}, targets

    def errors(expr: str) -> set[tuple[str, str, str, str]]:
        return {(s["metric"]["scenario"], s["metric"]["index"], s["metric"]["read"], s["metric"]["kind"])
                for s in prometheus.query(expr)}  # fmt: skip

    assert errors("velmora_npu_read_errors_total") >= {
        ("lost", "1", "temperature", "device_lost"),
        ("hung", "2", "card", "timeout"),
    }
    assert {s[:2] for s in errors("velmora_npu_read_errors_total")} <= {("lost", "1"), ("hung", "2"), ("hung", "3")}
    replaced = {
        s["metric"]["scenario"]: float(s["value"][1])
        for s in prometheus.query('velmora_exporter_workers_replaced_total{reason="timeout"}')
    }
    assert replaced["healthy"] == replaced["slow"] == replaced["lost"] == 0 and replaced["hung"] >= 1


def test_utilization_from_counters_follows_the_standins_load_model(fleet):
    prometheus, instances = fleet
    selector = '{scenario="healthy"}'

    # Enough scrapes in the window for rate() (two are needed).
    def scrapes_in_window() -> list[int]:
        return [len(s["values"]) for s in prometheus.query(f"velmora_npu_core_cycles_total{selector}[{RATE_WINDOW}]")]

    eventually(lambda: len(scrapes_in_window()) == 32 and min(scrapes_in_window()) >= 4, 60, "too few scrapes")
    eventually(lambda: prometheus.query(f"velmora_npu_core_cycles_total{selector}[1h]")[0]["values"][0][0]
               < time.time() - 2 * SCRAPE_INTERVAL - 10, 60, "too short a history")  # fmt: skip
    # Both queries at one moment old enough that every scrape before it is stored: a sample stored
    # between them would give them different windows.
    at = time.time() - 2 * SCRAPE_INTERVAL
    utilization = {
        (s["metric"]["index"], s["metric"]["core"]): float(s["value"][1])
        for s in prometheus.query(
            f"rate(velmora_npu_core_task_cycles_total{selector}[{RATE_WINDOW}])"
            f" / rate(velmora_npu_core_cycles_total{selector}[{RATE_WINDOW}])",
            at,
        )
    }
    cycles = {
        (s["metric"]["index"], s["metric"]["core"]): s["values"]
        for s in prometheus.query(f"velmora_npu_core_cycles_total{selector}[{RATE_WINDOW}]", at)
    }
    assert utilization.keys() == cycles.keys() == {(str(i), str(c)) for i in range(4) for c in range(8)}

    for (index, core), share in utilization.items():
        samples = cycles[(index, core)]
        assert len(samples) >= 2
        # Both rates cover the same scrapes, so their ratio is the task cycles over the cycles
        # between the first and last scrape in the window. Under the performance governor the
        # cycle counter is the worker's library uptime times the 1.6 GHz clock, which gives the
        # window's ends in the model's time. The counters are integral cycle counts (a rounding
        # of at most one cycle in over 10^9 per window): what remains is floating-point error, far
        # below the 10^-6 allowed.
        t0, t1 = float(samples[0][1]) / PERFORMANCE_CLOCK_HZ, float(samples[-1][1]) / PERFORMANCE_CLOCK_HZ
        expected = busy_share(int(index), int(core), t0, t1)
        assert share == pytest.approx(expected, abs=1e-6), (index, core, t0, t1)

    clocks = {float(s["value"][1]) for s in prometheus.query(f"velmora_npu_core_clock_hertz{selector}")}
    assert clocks == {PERFORMANCE_CLOCK_HZ}

    # Against Prometheus's own clock, over all the scrapes so far: the counters advance at the core
    # clock the card reports. A reading lags its scrape's time stamp by the time the exporter takes
    # to start collecting, which on a loaded 2-CPU machine reached 0.4 s; over the 10 s or more
    # covered that is up to 4 %, and 10 % is allowed.
    for series in prometheus.query(f"velmora_npu_core_cycles_total{selector}[1h]", at):
        (t0, c0), (t1, c1) = series["values"][0], series["values"][-1]
        assert t1 - t0 >= 10
        assert (float(c1) - float(c0)) / (t1 - t0) == pytest.approx(PERFORMANCE_CLOCK_HZ, rel=0.1)


def metric_names(expr: str) -> set[str]:
    names = set(re.findall(r"\bvelmora_[a-z_]+\b", expr))
    return names | {"up"} if re.search(r"\bup\{", expr) else names


def test_every_alert_rule_evaluates_and_card_down_is_pending_for_the_bad_cards(fleet):
    prometheus, instances = fleet

    def rules() -> list[dict[str, Any]]:
        return [r for g in prometheus.api("rules")["groups"] for r in g["rules"]]

    # Every target scraped once, then every rule evaluated after that.
    eventually(lambda: len(prometheus.query("velmora_exporter_collect_success")) == len(instances), 60,
               "no first scrape of every exporter")  # fmt: skip
    scraped = time.time()

    def evaluated_since(rule: dict[str, Any]) -> bool:
        stamp = rule["lastEvaluation"]
        if stamp.startswith("0001"):
            return False
        whole, _, fraction = stamp.rstrip("Z").partition(".")
        moment = datetime.datetime.fromisoformat(whole).replace(tzinfo=datetime.timezone.utc).timestamp()
        return moment + float(f"0.{fraction or 0}") > scraped

    eventually(lambda: all(evaluated_since(r) for r in rules()), 60, "rules not evaluated since the first scrape")
    assert len(rules()) == 10
    for rule in rules():
        assert rule["health"] == "ok", rule
        if rule["name"] in ("VelmoraNpuNoCards", "VelmoraExporterAbsent"):
            assert rule["state"] == "inactive", rule  # every exporter lists cards, and the job has its targets
        for name in metric_names(rule["query"]):
            assert prometheus.query(f"count({name})"), f"{rule['name']}: no series {name}"

    def pending_down() -> set[tuple[str, str]]:
        return {(a["labels"]["scenario"], a["labels"]["index"]) for a in prometheus.api("alerts")["alerts"]
                if a["labels"]["alertname"] == "VelmoraNpuDown" and a["state"] == "pending"}  # fmt: skip

    expected = {(name, index) for name, down in EXPECTED_DOWN.items() for index in down}
    eventually(lambda: pending_down() == expected, 60, lambda: f"pending: {pending_down()}")


def test_every_dashboard_query_evaluates_to_data(fleet):
    prometheus, instances = fleet
    dashboard = json.loads((DEPLOY / "grafana" / "velmora-npu-dashboard.json").read_text())
    substitutions = {"$__rate_interval": RATE_WINDOW, "$instance": ".*", "$job": ".*", "${datasource}": ""}

    def substituted(expr: str) -> str:
        for variable, value in substitutions.items():
            expr = expr.replace(variable, value)
        assert "$" not in expr, expr
        return expr

    queries = [(p["title"], t["expr"]) for p in dashboard["panels"] for t in p["targets"]]
    assert len(queries) >= 20
    eventually(lambda: prometheus.query(f"rate(velmora_npu_core_cycles_total[{RATE_WINDOW}])"), 60, "no rates yet")
    for title, expr in queries:
        assert prometheus.query(substituted(expr)), f"panel {title!r}: no data for {expr}"

    for variable in dashboard["templating"]["list"]:
        if variable["type"] != "query":
            continue
        match = re.fullmatch(r"label_values\((.+), (\w+)\)", variable["query"]["query"])
        assert match, variable
        selector, label = substituted(match.group(1)), match.group(2)
        found = {s["metric"].get(label) for s in prometheus.query(selector)}
        assert found and None not in found, (variable["name"], found)
    assert {s["metric"]["instance"] for s in prometheus.query("velmora_exporter_collect_success")} == set(
        instances.values()
    )


def test_an_ha_pair_sees_no_false_down_over_the_run(pair):
    """Both servers scrape every exporter every 2 s, independently, so their scrapes overlap each
    other's: over the whole run, neither saw a steady exporter fail a scrape, a healthy card of
    it down, a failed read on it or its reading process replaced; the slow card was slow."""
    first, second, instances, started = pair
    # At least 30 s of both servers scraping (the other tests of the module took some of it).
    time.sleep(max(0.0, started + 30 - time.time()))
    window = f"{int(time.time() - started) + 5}s"
    steady = f'scenario=~"{"|".join(STEADY)}"'
    expected = {(name, str(i)): 0.0 if str(i) in EXPECTED_DOWN[name] else 1.0 for name in STEADY for i in range(4)}
    for prometheus in (first, second):

        def over_run(expr: str) -> dict[tuple[str, ...], float]:
            return {tuple(s["metric"].get(k, "") for k in ("scenario", "index")): float(s["value"][1])
                    for s in prometheus.query(expr)}  # fmt: skip

        scrapes = over_run(f"count_over_time(velmora_npu_up{{{steady}}}[{window}])")
        assert len(scrapes) == len(expected) and min(scrapes.values()) >= 12, scrapes
        # min_over_time: a healthy card down in a single scrape would show as 0.
        assert over_run(f"min_over_time(velmora_npu_up{{{steady}}}[{window}])") == expected
        assert over_run(f"max_over_time(velmora_npu_up{{{steady}}}[{window}])") == expected
        assert set(over_run(f"min_over_time(up{{{steady}}}[{window}])").values()) == {1.0}
        assert set(over_run(f"min_over_time(velmora_exporter_collect_success{{{steady}}}[{window}])").values()) == {1.0}
        replaced = over_run(f"max_over_time(velmora_exporter_workers_replaced_total{{{steady}}}[{window}])")
        assert set(replaced.values()) == {0.0}, replaced
        errors = {
            s["metric"]["scenario"]: s["metric"]["read"]
            for s in prometheus.query(f"velmora_npu_read_errors_total{{{steady}}}")
        }
        assert errors == {"lost": "temperature"}, errors
        slowest = over_run(f'max_over_time(velmora_exporter_collect_duration_seconds{{scenario="slow"}}[{window}])')
        assert 0.5 <= slowest[("slow", "")] < DEADLINE, slowest


@pytest.mark.skipif(os.environ.get("VELMORA_E2E_HA") != "1", reason="run once, by the main interpreter's suite "
                    "(VELMORA_E2E_HA=1)")  # fmt: skip
def test_an_ha_pair_at_a_five_second_interval_never_fails_a_scrape_of_an_exporter_with_a_hung_card(tmp_path):
    """Default flags (a 5 s deadline) and a hung card; two servers scrape every 5 s with their
    timeout at the interval, as Prometheus caps it: every scrape of both answers in time, with
    every healthy card up."""
    scenario = tmp_path / "hung.scenario"
    scenario.write_text("delay get_device_temperature 1 30000000\n")
    exporter = Exporter(scenario=scenario)
    servers: list[Prometheus] = []
    try:
        instances = {"hung": f"127.0.0.1:{exporter.port}"}
        started = time.time()
        servers = [Prometheus(tmp_path / name, instances, interval=5.0, timeout="5s") for name in ("a", "b")]
        time.sleep(max(0.0, started + 27 - time.time()))
        window = f"{int(time.time() - started) + 5}s"
        for prometheus in servers:

            def over_run(expr: str) -> dict[str, float]:
                return {s["metric"].get("index", ""): float(s["value"][1]) for s in prometheus.query(expr)}

            assert min(over_run(f"count_over_time(up[{window}])").values()) >= 3
            assert over_run(f"min_over_time(up[{window}])") == {"": 1.0}  # no failed scrape
            assert over_run(f"max_over_time(scrape_duration_seconds[{window}])")[""] < 5.0
            assert over_run(f"min_over_time(velmora_npu_up[{window}])") == {"0": 1.0, "1": 0.0, "2": 1.0, "3": 1.0}
            assert over_run(f'max_over_time(velmora_npu_up{{index="1"}}[{window}])') == {"1": 0.0}
    finally:
        for prometheus in servers:
            prometheus.stop()
        exporter.kill()
