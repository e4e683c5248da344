"""velmora-smi-exporter: the rendering of collections, the reading worker under its deadline
(real worker processes over scenario files), the command as a subprocess, and the fleet files."""

from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import yaml
from conftest import write_scenario
from exporter_process import Exporter, exporter_command, pid_alive, promtool
from prometheus_client.parser import text_string_to_metric_families

from velmora_smi_tools.exporter_metrics import (
    CARD_METRICS,
    Exposition,
    card_chunks,
    card_identities,
    card_identity,
    card_prefix,
)
from velmora_smi_tools.exporter_worker import CARD_READ, CardReading, Collection, Supervisor

REPO = Path(__file__).resolve().parents[2]
DEPLOY = REPO / "deploy"
CARDS = 4
VOCABULARY = {"throttle_reasons": ["idle", "thermal_slowdown"], "governor_profiles": ["Performance", "PowerSave"]}


def samples(text: str) -> dict[str, list]:
    """Samples of an exposition by sample name."""
    found: dict[str, list] = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found.setdefault(sample.name, []).append(sample)
    return found


def by_index(found: dict[str, list], name: str) -> dict[str, float]:
    return {s.labels["index"]: s.value for s in found.get(name, [])}


# Rendering ------------------------------------------------------------------------------------


def reading(position: int, identity: tuple[int, str, str] | None, values: dict, errors: dict | None = None,
            finished: bool = True) -> CardReading:
    """A card as the worker reports it, its values rendered as the worker renders them."""
    index, bdf, uuid = identity or (None, None, None)
    prefix = card_prefix(*card_identity(index, bdf, uuid, position))
    chunks = card_chunks(values, prefix, VOCABULARY) if finished else ()
    return CardReading(position, index, bdf, uuid, errors or {}, 0.01, chunks)


def rendered(exposition: Exposition, collection: Collection) -> dict[str, list]:
    text = exposition.render(collection, {"timeout": 1}, 5.0)
    checked = subprocess.run([promtool(), "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    return samples(text)


def test_rendering_reports_only_what_was_read_and_counts_failures_across_scrapes():
    good = reading(0, (0, "b0", "u0"), {"power": 100.5, "temperature": {"soc_peak": 70.0, "ambient": 30.0},
                                        "throttle_reason": {"mask": 2, "reasons": ["thermal_slowdown"]},
                                        "arch": 'odd "arch"\\ \n'})
    failed = reading(1, (1, "b1", "u1"), {"power": 90.0}, {"temperature": ("runtime", "Device lost error")})
    unfinished = reading(2, (2, "b2", "u2"), {}, {CARD_READ: ("timeout", "not read")}, finished=False)
    collection = Collection("timeout", 0.0, listed=True, simulated=True, cards=[good, failed, unfinished])
    exposition = Exposition()
    found = rendered(exposition, collection)

    assert by_index(found, "velmora_npu_up") == {"0": 1, "1": 0, "2": 0}
    assert by_index(found, "velmora_npu_power_watts") == {"0": 100.5, "1": 90.0}
    assert {(s.labels["index"], s.labels["sensor"]) for s in found["velmora_npu_temperature_celsius"]} == {
        ("0", "soc_peak"), ("0", "ambient")}
    assert {s.labels["reason"]: s.value for s in found["velmora_npu_throttled"]} == {"idle": 0,
                                                                                      "thermal_slowdown": 1}
    errors = {(s.labels["index"], s.labels["read"], s.labels["kind"]): s.value
              for s in found["velmora_npu_read_errors_total"]}
    assert errors == {("1", "temperature", "runtime"): 1, ("2", CARD_READ, "timeout"): 1}
    assert found["velmora_exporter_collect_success"][0].value == 0
    assert found["velmora_exporter_listing_success"][0].value == 1
    assert found["velmora_npu_library_info"][0].labels["simulated"] == "true"
    assert found["velmora_npu_arch_info"][0].labels["arch"] == 'odd "arch"\\ \n'

    # The next scrape reads card 1 fine: its value is back, its failures stay counted.
    failed.errors.clear()
    found = rendered(exposition, collection)
    assert by_index(found, "velmora_npu_up")["1"] == 1
    errors = {(s.labels["index"], s.labels["read"]): s.value for s in found["velmora_npu_read_errors_total"]}
    assert errors == {("1", "temperature"): 1, ("2", CARD_READ): 2}


def test_cards_without_identity_or_with_a_repeated_one_keep_distinct_labels():
    values = {"power": 50.0}
    cards = [reading(0, (5, "b", "u"), values), reading(1, None, values), reading(2, (5, "b", "u"), values),
             reading(3, None, values)]  # fmt: skip
    collection = Collection("complete", 0.0, listed=True, cards=cards)
    identities = [("5", "b", "u"), ("1", "", ""), ("2", "", ""), ("3", "", "")]
    assert card_identities(collection) == identities
    # Every metric of the renamed card follows it; the exposition has no repeated series.
    found = rendered(Exposition(), collection)
    for name in ("velmora_npu_up", "velmora_npu_power_watts"):
        assert [(s.labels["index"], s.labels["bdf"], s.labels["uuid"]) for s in found[name]] == identities, name


# The reading worker ----------------------------------------------------------------------------


@pytest.fixture
def supervisor_for(tmp_path, monkeypatch):
    """Makes a Supervisor whose worker loads the stand-in with a scenario, and waits until the
    worker is ready, so that start-up does not count against the first deadline."""
    made: list[Supervisor] = []

    def make(text: str, timeout: float = 10.0) -> Supervisor:
        monkeypatch.setenv("VELMORA_SIM_SCENARIO", str(write_scenario(tmp_path, text)))
        supervisor = Supervisor(timeout)
        made.append(supervisor)
        supervisor.start()
        wait_ready(supervisor)
        return supervisor

    yield make
    for supervisor in made:
        supervisor.close()


def wait_ready(supervisor: Supervisor, timeout: float = 60) -> None:
    deadline = time.monotonic() + timeout
    while supervisor.health()["state"] != "idle":
        assert time.monotonic() < deadline, f"worker not ready: {supervisor.health()}"
        time.sleep(0.05)


def wait_gone(pid: int, timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while pid_alive(pid):
        assert time.monotonic() < deadline, f"process {pid} is still there"
        time.sleep(0.02)


def up_by_index(collection: Collection) -> dict[int, bool]:
    return {card.index: card.up for card in collection.cards}


# One failing read of card 1: that read alone is missing, the card is down, every other card and
# every other read of card 1 is reported.
FAILING_READS = [
    ("lost_temperature", "status get_device_temperature 1 5", "temperature", ("runtime", "Device lost error")),
    ("unknown_arch", "patch get_device_info 1 4 09000000", "arch", ("internal", "unknown arch")),
    ("liveness", "status get_device_liveness 1 6", "liveness", ("runtime", None)),
    ("counters", "status get_device_performance_counter 1 5", "counters", ("runtime", "Device lost error")),
]


@pytest.mark.parametrize("scenario,read,error", [c[1:] for c in FAILING_READS], ids=[c[0] for c in FAILING_READS])
def test_a_failed_read_downs_its_card_only(supervisor_for, scenario, read, error):
    supervisor = supervisor_for(scenario)
    collection = supervisor.collect()
    assert collection.complete and collection.listed
    assert up_by_index(collection) == {0: True, 1: False, 2: True, 3: True}
    bad = collection.cards[1]
    assert list(bad.errors) == [read]
    kind, message = bad.errors[read]
    assert kind == error[0] and (error[1] is None or message == error[1])
    # The card's metrics from that read are missing, all its others are there, as for the others.
    for metric, chunk in zip(CARD_METRICS, bad.chunks):
        assert (chunk == "") == (metric.read == read), metric.name
        assert all(card.chunks[CARD_METRICS.index(metric)] for card in collection.cards if card is not bad)
    assert bad.index == 1 and bad.bdf and f'bdf="{bad.bdf}"' in bad.chunks[0]


def test_a_failed_listing_is_reported_not_an_empty_fleet(supervisor_for):
    supervisor = supervisor_for("status get_device_handles * 6")
    collection = supervisor.collect()
    assert collection.complete and not collection.listed and collection.cards == []
    assert collection.errors["list"][0] == "runtime"


# Card 1 hangs past the deadline: in its counter read (card 0 was read before; card 3, never reached,
# is still named) or in the read of its identity (no card is named in that first collection, and card
# 1 not for as long as the read hangs).
HUNG_READS = [
    ("counters", "delay get_device_performance_counter 1 30000000", [True, False, False, False], [0, 1, 2, 3],
     [0, 1, 2, 3]),
    ("identity", "delay get_device_info 1 30000000", [False, False, False, False], [None, None, None, None],
     [0, None, 2, 3]),
]  # fmt: skip


@pytest.mark.parametrize("scenario,first_up,first_indexes,indexes", [c[1:] for c in HUNG_READS],
                         ids=[c[0] for c in HUNG_READS])  # fmt: skip
def test_a_hung_card_costs_one_deadline_and_is_read_last_from_then_on(supervisor_for, scenario, first_up,
                                                                        first_indexes, indexes):  # fmt: skip
    supervisor = supervisor_for(scenario, timeout=1.0)
    started = time.monotonic()
    first = supervisor.collect()
    took = time.monotonic() - started
    assert first.outcome == "timeout" and first.listed
    assert 1.0 <= took < 5.0
    assert [card.up for card in first.cards] == first_up
    assert [card.index for card in first.cards] == first_indexes
    assert first.cards[1].errors == {CARD_READ: ("timeout", "not read within the deadline of 1 s")}
    assert supervisor.replaced["timeout"] == 1
    wait_ready(supervisor)
    first_pid = supervisor.health()["pid"]
    second = supervisor.collect()
    assert second.outcome == "timeout"
    assert [card.up for card in second.cards] == [True, False, True, True]
    assert [card.index for card in second.cards] == indexes
    assert supervisor.replaced["timeout"] == 2
    assert supervisor.health()["pid"] != first_pid
    wait_gone(first_pid)


def test_a_scrape_waiting_on_another_keeps_its_own_deadline(supervisor_for):
    supervisor = supervisor_for("delay get_device_performance_counter 1 30000000", timeout=1.0)
    first: list[Collection] = []
    holder = threading.Thread(target=lambda: first.append(supervisor.collect()))
    holder.start()
    time.sleep(0.2)
    started = time.monotonic()
    waiting = supervisor.collect()
    assert time.monotonic() - started < 1.5
    holder.join()
    assert first[0].outcome == "timeout"
    assert waiting.outcome in ("busy", "timeout")  # depending on when the first released the worker

    # A collection that never gets the worker in time reports that, and no cards.
    with supervisor._lock:
        started = time.monotonic()
        waiting = supervisor.collect()
        assert 1.0 <= time.monotonic() - started < 1.5
    assert waiting.outcome == "busy" and not waiting.listed and waiting.cards == []
    assert waiting.errors["list"][0] == "timeout"


def test_a_dead_worker_is_restarted(supervisor_for):
    supervisor = supervisor_for("")
    pid = supervisor.health()["pid"]
    os.kill(pid, signal.SIGKILL)
    wait_gone(pid)
    collection = supervisor.collect()
    assert collection.complete and all(card.up for card in collection.cards)
    assert supervisor.replaced == {"timeout": 0, "worker_died": 1}
    assert supervisor.health()["pid"] != pid


def test_a_worker_dying_mid_collection_fails_the_cards_it_did_not_finish(supervisor_for):
    supervisor = supervisor_for("delay get_device_performance_counter 2 20000000", timeout=15.0)
    pid = supervisor.health()["pid"]
    threading.Timer(1.0, os.kill, (pid, signal.SIGKILL)).start()
    collection = supervisor.collect()
    assert collection.outcome == "worker_died"
    assert up_by_index(collection) == {0: True, 1: True, 2: False, 3: False}
    assert collection.cards[3].errors[CARD_READ][0] == "worker_died"
    assert supervisor.replaced == {"timeout": 0, "worker_died": 1}


# The command -----------------------------------------------------------------------------------


def mapped_libraries(pid: int) -> str:
    return Path(f"/proc/{pid}/maps").read_text()


def test_exporter_serves_valid_metrics_and_stops_cleanly_on_sigterm(tmp_path):
    exporter = Exporter()
    try:
        status, content_type, text = exporter.get()
        assert status == 200 and content_type.startswith("text/plain")
        found = samples(text)
        assert by_index(found, "velmora_npu_up") == {str(i): 1 for i in range(CARDS)}
        identity = {s.labels["index"]: (s.labels["bdf"], s.labels["uuid"]) for s in found["velmora_npu_up"]}
        for name in ("velmora_npu_info", "velmora_npu_power_watts", "velmora_npu_alive"):
            assert {s.labels["index"]: (s.labels["bdf"], s.labels["uuid"]) for s in found[name]} == identity, name
        cycles = {(s.labels["index"], s.labels["core"]) for s in found["velmora_npu_core_cycles_total"]}
        assert cycles == {(str(i), str(c)) for i in range(CARDS) for c in range(8)}
        assert all(s.value == 1.6e9 for s in found["velmora_npu_core_clock_hertz"])
        assert {s.labels["reason"] for s in found["velmora_npu_throttled"]} >= {"thermal_slowdown", "hw_power_cap"}
        assert found["velmora_npu_library_info"][0].labels["simulated"] == "true"
        assert found["velmora_npu_driver_info"][0].labels == {"version": "1.12.3", "build": "b5e0a94"}
        assert found["velmora_exporter_collect_success"][0].value == 1
        assert found["process_cpu_seconds_total"] and found["velmora_exporter_worker_process_cpu_seconds_total"]

        checked = subprocess.run([promtool(), "check", "metrics"], input=text, capture_output=True, text=True,
                                 timeout=60)  # fmt: skip
        assert checked.returncode == 0, checked.stdout + checked.stderr  # no lint finding either

        # Only the worker loads the native library.
        assert "libvelmora_smi" not in mapped_libraries(exporter.proc.pid)
        assert "libvelmora_smi" in mapped_libraries(exporter.worker_pid)

        status, content_type, body = exporter.get("/healthz")
        assert status == 200 and content_type == "application/json"
        health = json.loads(body)
        assert health["status"] == "ok" and health["worker"]["state"] == "idle"
        assert health["worker"]["pid"] == exporter.worker_pid
        assert health["last_collection"]["cards_up"] == CARDS
        assert exporter.get("/")[0] == 200
        assert exporter.get("/nothing")[0] == 404
    finally:
        code, err = exporter.stop()
    assert code == 0, err
    assert err.strip().endswith("velmora-smi-exporter: stopped") and "Traceback" not in err
    assert not pid_alive(exporter.worker_pid)


def test_healthz_reports_a_library_that_cannot_list_its_cards(scenario):
    exporter = Exporter("--web.telemetry-path", "/npu", scenario=scenario("status get_device_handles * 6"))
    try:
        status, _, text = exporter.get()
        assert exporter.path == "/npu" and status == 200
        found = samples(text)
        assert found["velmora_exporter_listing_success"][0].value == 0
        assert "velmora_npu_up" not in found
        assert {(s.labels["read"], s.labels["kind"]) for s in found["velmora_exporter_library_errors_total"]} == {
            ("list", "runtime")}
        status, _, body = exporter.get("/healthz")
        health = json.loads(body)
        assert status == 503 and health["status"] == "failing"
        assert health["last_collection"]["errors"]["list"]["kind"] == "runtime"
        assert exporter.get("/metrics")[0] == 404
    finally:
        exporter.kill()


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


USAGE_ERRORS = [
    ("no_port", ["--web.listen-address", "127.0.0.1"]),
    ("bad_port", ["--web.listen-address", "127.0.0.1:99999"]),
    ("relative_path", ["--web.telemetry-path", "metrics"]),
    ("healthz_path", ["--web.telemetry-path", "/healthz"]),
    ("zero_timeout", ["--collect.timeout", "0"]),
    ("cert_without_key", ["--web.tls-cert-file", "x.pem"]),
    ("client_ca_without_cert", ["--web.tls-client-ca-file", "ca.pem"]),
]


@pytest.mark.parametrize("args", [a for _, a in USAGE_ERRORS], ids=[i for i, _ in USAGE_ERRORS])
def test_usage_errors_exit_2_without_a_traceback(args):
    result = subprocess.run([*exporter_command(), *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr and "error:" in result.stderr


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


def test_exporter_modules_pass_mypy_strict(tmp_path):
    modules = [str(REPO / "src" / "velmora_smi_py" / "tools" / f"{name}.py")
               for name in ("exporter", "exporter_worker", "exporter_metrics")]  # fmt: skip
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), *modules],
                            capture_output=True, text=True, timeout=600, cwd=tmp_path)  # fmt: skip
    assert result.returncode == 0, result.stdout + result.stderr


# Fleet files -----------------------------------------------------------------------------------


def run_tool(*args: str, cwd: Path | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(list(args), capture_output=True, text=True, timeout=120, cwd=cwd)


def test_alert_rules_pass_their_unit_tests():
    rules = DEPLOY / "prometheus"
    checked = run_tool(promtool(), "check", "rules", "velmora-npu.rules.yml", cwd=rules)
    assert checked.returncode == 0 and "SUCCESS: 7 rules found" in checked.stdout, checked.stdout + checked.stderr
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
    args = dict(a.removeprefix("--").split("=", 1) for a in container["args"])
    ports = {p["name"]: p["containerPort"] for p in container["ports"]}
    assert args["web.listen-address"] == f":{ports['metrics']}"
    assert container["readinessProbe"]["httpGet"]["path"] == "/healthz"
    assert container["securityContext"]["allowPrivilegeEscalation"] is False
    assert pod["spec"]["securityContext"]["runAsNonRoot"] is True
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
