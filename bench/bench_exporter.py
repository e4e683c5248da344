"""Benchmark of velmora-smi-exporter: the cost of a scrape by number of cards (4, 16 and 64
simulated cards, and 4 cards of which one hangs past a 0.5 s deadline), the CPU of a pair of
scrapes sent together against one scrape (4, 16 and 64 cards, the exporter's process and its
reading process together), and, in this process, the
two halves of a 64-card scrape: the reading process's work (its collection, beside the bare module
calls it makes) and the serving side's (the exporter's collector, and prometheus_client rendering
the text).

Each round scrapes every exporter, in an order that rotates from round to round, then measures the
in-process figures; each figure of a round is the best of three tries. Figures are compared within
a round and the table shows their medians and spread over the rounds, since the machine is shared.

    python bench/bench_exporter.py            21 rounds
    python bench/bench_exporter.py --quick    5 rounds
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from collections.abc import Callable
from pathlib import Path
from typing import Any

from prometheus_client import CollectorRegistry, generate_latest

import velmora_smi_py as smi
from velmora_smi_py.testing import Simulator
from velmora_smi_tools import protocol
from velmora_smi_tools.exporter_metrics import READS, CardCollector, FleetState
from velmora_smi_tools.reader import card_of, take_fleet
from velmora_smi_tools.reading import Session
from velmora_smi_tools.snapshot import CardSnapshot, FleetSnapshot

HUNG_DEADLINE = 0.5
TRIES = 3
SIZES = (4, 16, 64)
# What a 64-card scrape cost before the exporter's metrics went through prometheus_client alone.
TARGET_64_MS = 17.6
# Scrapes (and pairs) whose CPU is measured together, by number of cards: the kernel counts in ticks.
CPU_SCRAPES = {4: 150, 16: 60, 64: 20}
PAIR_TARGET = 1.3


def exporter_command() -> list[str]:
    script = Path(sys.executable).with_name("velmora-smi-exporter")
    return [str(script)] if script.exists() else [sys.executable, "-m", "velmora_smi_tools.exporter"]


class Exporter:
    def __init__(self, scenario: str, directory: Path, *args: str) -> None:
        path = directory / f"{abs(hash(scenario))}.scenario"
        path.write_text(scenario + "\n")
        env = dict(os.environ, VELMORA_SIM_SCENARIO=str(path))
        self.proc = subprocess.Popen(
            [*exporter_command(), "--web.listen-address", "127.0.0.1:0", *args],
            stderr=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            text=True,
            env=env,
        )
        line = self.proc.stderr.readline() if self.proc.stderr else ""
        if "serving http://" not in line:
            raise RuntimeError(f"exporter did not start: {line}")
        self.base = line.split("serving ")[1].split("/metrics")[0]

    def get(self, path: str) -> bytes:
        try:
            with urllib.request.urlopen(self.base + path, timeout=60) as response:
                return bytes(response.read())
        except urllib.error.HTTPError as error:
            return bytes(error.read())

    def scrape(self) -> float:
        started = time.perf_counter()
        self.get("/metrics")
        return time.perf_counter() - started

    def wait_idle(self) -> None:
        """Until the reading process is up and waiting (a replaced one takes a moment to start)."""
        deadline = time.monotonic() + 60
        while json.loads(self.get("/healthz"))["reader"]["state"] != "idle":
            if time.monotonic() > deadline:
                raise RuntimeError("the reading process did not become ready")
            time.sleep(0.02)

    def reader_pid(self) -> int:
        return int(json.loads(self.get("/healthz"))["reader"]["pid"])

    def cpu_s(self, reader: int) -> float:
        """CPU time of the exporter and of its reading process `reader` so far, dead threads included."""
        ticks = 0
        for pid in (self.proc.pid, reader):
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
        return ticks / os.sysconf("SC_CLK_TCK")

    def scrape_pairs(self, pairs: int) -> None:
        """`pairs` times two scrapes sent together, as an HA pair of servers does."""
        for _ in range(pairs):
            barrier = threading.Barrier(2)

            def one() -> None:
                barrier.wait()
                self.get("/metrics")

            threads = [threading.Thread(target=one) for _ in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.communicate(timeout=30)


def module_calls(dev: smi.Device) -> None:
    """The module calls the exporter's reads make for one card, with nothing built from them."""
    for info in (dev.device_info(), dev.device_info()):
        info.index(), info.name(), info.serial(), info.uuid(), info.bdf(), info.core_num(), info.numa_node()
        info.major(), info.minor()
        version = info.firmware_version()
        str(version), version.major(), version.minor(), version.patch(), version.prerelease(), version.metadata()
    str(info.arch())
    for s in dev.core_status().pe_status():
        s.core(), str(s.status())
    dev.liveness()
    for pe in dev.core_frequency().pe_frequency():
        pe.core(), pe.frequency()
    dev.memory_frequency().frequency()
    t = dev.device_temperature()
    t.soc_peak(), t.ambient()
    dev.power_consumption()
    dev.throttle_reason()
    str(dev.governor_profile())
    usage = dev.memory_utilization()
    for memory in (usage.dram(), usage.dram_shared(), usage.sram(), usage.instruction()):
        for b in memory.memory():
            b.core(), b.in_use_bytes(), b.total_bytes()
    pcie = dev.pcie_info()
    link, sriov = pcie.link_info(), pcie.sriov_info()
    link.pcie_gen_status(), link.link_width_status(), link.link_speed_status()
    link.max_link_width_capability(), link.max_link_speed_capability()
    sriov.sriov_total_vfs(), sriov.sriov_enabled_vfs()
    for pc in dev.device_performance_counter().pe_performance_counters():
        pc.core(), pc.timestamp(), pc.cycle_count(), pc.task_execution_cycle()


def reading_side(session: Session) -> list[bytes]:
    """What the reading process does for one collection: its reads, each message encoded for the pipe."""
    messages: list[bytes] = []
    session.collect(lambda message: messages.append(protocol.encode(message)), 1, READS, None)
    return messages


def fleet_of(messages: list[bytes]) -> FleetSnapshot:
    """The serving side's collection of those messages, as the reader builds it."""
    fleet = FleetSnapshot(simulated=True)
    cards: dict[int, CardSnapshot] = {}
    for message in protocol.messages(b"".join(messages)):
        if message[0] == "fleet":
            take_fleet(fleet, message)
        elif message[0] == "card":
            card = card_of(message)
            cards[card.position] = card
    fleet.cards = [cards[p] for p in sorted(cards)]
    return fleet


def timed(fn: Callable[[], Any]) -> float:
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def spread(values: list[float]) -> str:
    return f"{min(values):.3g}..{max(values):.3g}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    rounds = 5 if parser.parse_args().quick else 21

    sim = Simulator()
    sim.reset()
    sim.set_device_count(64)
    smi.init()
    devices = smi.list_devices()
    session = Session()
    state = FleetState()
    fleet = fleet_of(reading_side(session))
    collector = CardCollector(lambda: fleet, state, 5.0, lambda: {})
    registry = CollectorRegistry(auto_describe=False)
    registry.register(collector)
    samples = sum(len(family.samples) for family in collector.collect())

    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp)
        exporters = {f"{n} cards": Exporter(f"devices {n}", directory) for n in SIZES}
        exporters["4 cards, 1 hung"] = Exporter(
            "delay get_device_performance_counter 1 10000000", directory, "--collect.timeout", f"{HUNG_DEADLINE:g}"
        )
        names = list(exporters)
        try:
            for exporter in exporters.values():  # warm-up; the hung card is read last from now on
                exporter.wait_idle()
                exporter.scrape()
            pair_ratio: dict[int, list[float]] = {n: [] for n in SIZES}
            single_cpu: dict[int, list[float]] = {n: [] for n in SIZES}
            latency: dict[str, list[float]] = {name: [] for name in names}
            floor_s: list[float] = []
            reading_s: list[float] = []
            build_s: list[float] = []
            text_s: list[float] = []
            for round_ in range(rounds):
                order = names[round_ % len(names) :] + names[: round_ % len(names)]
                best: dict[str, float] = {}
                for _ in range(TRIES):
                    for name in order:
                        exporters[name].wait_idle()
                        best[name] = min(best.get(name, math.inf), exporters[name].scrape())
                for name in names:
                    latency[name].append(best[name])
                for n in SIZES:  # a pair of scrapes against one scrape, in CPU of both processes
                    exporter = exporters[f"{n} cards"]
                    exporter.wait_idle()
                    reader = exporter.reader_pid()
                    scrapes = CPU_SCRAPES[n]
                    before = exporter.cpu_s(reader)
                    for _ in range(scrapes):
                        exporter.get("/metrics")
                    single = exporter.cpu_s(reader) - before
                    before = exporter.cpu_s(reader)
                    exporter.scrape_pairs(scrapes)
                    pair = exporter.cpu_s(reader) - before
                    single_cpu[n].append(single / scrapes)
                    pair_ratio[n].append(pair / single)
                gc.collect()
                gc.disable()
                try:
                    floor = reading = build = text = math.inf
                    for _ in range(TRIES):
                        floor = min(floor, timed(lambda: [module_calls(dev) for dev in devices]))
                        messages: list[bytes] = []
                        reading = min(reading, timed(lambda: messages.extend(reading_side(session))))
                        fleet = fleet_of(messages)
                        families: list[Any] = []
                        built = timed(lambda: families.extend(collector.collect()))
                        build = min(build, built)
                        text = min(text, timed(lambda: generate_latest(registry)) - built)
                finally:
                    gc.enable()
                floor_s.append(floor)
                reading_s.append(reading)
                build_s.append(build)
                text_s.append(text)
        finally:
            for exporter in exporters.values():
                exporter.stop()

    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; {rounds} interleaved rounds, medians (spread)\n")
    print(f"{'scrape':<20}{'latency ms':>12}  {'spread ms':>16}")
    print("-" * 50)
    for name in names:
        values = [v * 1e3 for v in latency[name]]
        print(f"{name:<20}{statistics.median(values):>12.2f}  {spread(values):>16}")
    print()
    print("CPU of the exporter and its reading process, scrapes one at a time against as many pairs sent together:")
    for n in SIZES:
        cpu = [v * 1e3 for v in single_cpu[n]]
        print(
            f"  {n:>2} cards: one scrape {statistics.median(cpu):7.2f} ms ({spread(cpu)}), a pair "
            f"{statistics.median(pair_ratio[n]):.2f} x ({spread(pair_ratio[n])})"
        )
    worst = max(statistics.median(pair_ratio[n]) for n in SIZES)
    print(
        f"target: a pair at most {PAIR_TARGET:g} x one scrape: {worst:.2f} x at worst, "
        f"{'met' if worst <= PAIR_TARGET else 'NOT met'}"
    )
    print()
    print(f"in process, 64 cards ({samples} samples a scrape):")
    rows = [
        ("module calls of the reads (floor)", floor_s),
        ("reading process's collection", reading_s),
        ("serving side: the collector's families", build_s),
        ("serving side: prometheus_client's text", text_s),
    ]
    for label, values in rows:
        scaled = [v * 1e3 for v in values]
        print(f"  {label:<44}{statistics.median(scaled):>9.2f} ms ({spread(scaled)})")
    ratio = [(b + t) / r for b, t, r in zip(build_s, text_s, reading_s)]
    print(f"  {'serving side / reading process':<44}{statistics.median(ratio):>9.2f} x  ({spread(ratio)})")
    per_sample = [t / samples * 1e6 for t in text_s]
    print(f"  {'prometheus_client text per sample':<44}{statistics.median(per_sample):>9.2f} us ({spread(per_sample)})")
    cost = statistics.median(latency["64 cards"]) * 1e3
    print()
    print(
        f"target: a 64-card scrape within {TARGET_64_MS:g} ms: {cost:.1f} ms, "
        f"{'met' if cost <= TARGET_64_MS else 'NOT met'}"
    )
    hung = statistics.median([h - f for h, f in zip(latency["4 cards, 1 hung"], latency["4 cards"])]) * 1e3
    print(
        f"target: a hung card adds at most the deadline ({HUNG_DEADLINE * 1e3:g} ms) + 10 %: {hung:.0f} ms, "
        f"{'met' if hung <= HUNG_DEADLINE * 1.1e3 else 'NOT met'}"
    )


if __name__ == "__main__":
    main()
