"""Benchmark of velmora-smi-exporter: scrape latency by number of cards and with a hung card, and the
exporter's own work per card beside the module calls it makes for that card.

Each round scrapes every exporter once (4, 16 and 64 simulated cards, and 4 cards of which one
hangs in its counter read past a 0.5 s deadline), in an order that rotates from round to round,
and measures in this process, for 64 cards, the module calls the exporter makes and the work it
adds to them. Each figure of a round is the best of three tries; figures are compared within a round
(ratios and differences) and the table shows their medians and spread over the rounds, since the
machine is shared and noisy.

    python bench/bench_exporter.py            the full table, with instruction counts under callgrind
    python bench/bench_exporter.py --quick    fewer rounds, no instruction counts
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import pickle
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from collections.abc import Callable
from pathlib import Path
from typing import Any

import velmora_smi_py as smi
from velmora_smi_py.testing import Simulator
from velmora_smi_tools.exporter_metrics import Exposition, card_chunks, card_identity, card_prefix
from velmora_smi_tools.exporter_worker import READS, CardReading, Collection, _plain_loads, vocabulary
from velmora_smi_tools.snapshot import read_card

HUNG_DEADLINE = 0.5
TRIES = 3
SIZES = (4, 16, 64)
OWN_WORK_TARGET = 5.0  # the exporter's own work per card, in module calls' worth
VOCABULARY = vocabulary()


def exporter_command() -> list[str]:
    script = Path(sys.executable).with_name("velmora-smi-exporter")
    return [str(script)] if script.exists() else [sys.executable, "-m", "velmora_smi_tools.exporter"]


class Exporter:
    def __init__(self, scenario: str, directory: Path, *args: str) -> None:
        path = directory / f"{abs(hash(scenario))}.scenario"
        path.write_text(scenario + "\n")
        env = dict(os.environ, VELMORA_SIM_SCENARIO=str(path))
        self.proc = subprocess.Popen([*exporter_command(), "--web.listen-address", "127.0.0.1:0", *args],
                                     stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True, env=env)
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
        """Until the reading worker is up and waiting (a replaced one takes a moment to start)."""
        deadline = time.monotonic() + 60
        while json.loads(self.get("/healthz"))["worker"]["state"] != "idle":
            if time.monotonic() > deadline:
                raise RuntimeError("the worker did not become ready")
            time.sleep(0.02)

    def stop(self) -> None:
        self.proc.terminate()
        self.proc.communicate(timeout=30)


# The module calls the exporter's reads make for one card: each accessor the reading layer calls,
# with nothing built from the results. The identity of every card is read once more, ahead of the
# cards, so that a card not reached before a deadline is still named.


def module_calls(dev: smi.Device) -> None:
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
    ids, link, sriov, root, switch = (pcie.device_info(), pcie.link_info(), pcie.sriov_info(),
                                      pcie.root_complex_info(), pcie.switch_info())
    ids.device_id(), ids.vendor_id(), ids.subsystem_id(), ids.revision_id(), ids.class_id(), ids.sub_class_id()
    link.pcie_gen_status(), link.link_width_status(), link.link_speed_status()
    link.max_link_width_capability(), link.max_link_speed_capability()
    sriov.sriov_total_vfs(), sriov.sriov_enabled_vfs()
    root.domain(), root.bus()
    if switch is not None:
        switch.domain(), switch.bus(), switch.device(), switch.function()
    for pc in dev.device_performance_counter().pe_performance_counters():
        pc.core(), pc.timestamp(), pc.cycle_count(), pc.task_execution_cycle()


def all_module_calls(devices: list[smi.Device]) -> None:
    for dev in devices:
        module_calls(dev)


def worker_side(devices: list[smi.Device], vocabulary: dict[str, list[str]]) -> list[bytes]:
    """What the worker does for each card: its identity pass, its reads, their text, its report
    pickled as the pipe pickles it."""
    idents = [read_card(dev, position, ()) for position, dev in enumerate(devices)]
    messages = [pickle.dumps(("idents", 1, [(i.position, i.index, i.bdf, i.uuid) for i in idents]))]
    for position, dev in enumerate(devices):
        card = read_card(dev, position, READS)
        errors = {read: (e.kind, e.message) for read, e in card.errors.items()}
        chunks = card_chunks(card.values, card_prefix(*card_identity(card.index, card.bdf, card.uuid, position)),
                             vocabulary)  # fmt: skip
        messages.append(pickle.dumps(("card", 1, position, card.index, card.bdf, card.uuid, errors, card.duration_s,
                                      chunks)))  # fmt: skip
    return messages


def serving_side(messages: list[bytes], exposition: Exposition) -> bytes:
    """What the serving process does with them: unpickle, put the exposition together."""
    cards = {}
    for data in messages:
        message = _plain_loads(data)
        if message[0] == "card":
            cards[message[2]] = CardReading(*message[2:])
    collection = Collection("complete", time.time(), listed=True, simulated=True,
                            cards=[cards[p] for p in sorted(cards)])
    return exposition.render(collection, {"timeout": 0, "worker_died": 0}, 5.0).encode()


def timed(fn: Callable[[], Any]) -> float:
    started = time.perf_counter()
    fn()
    return time.perf_counter() - started


def check_same_native_calls(sim: Simulator, devices: list[smi.Device]) -> None:
    """The floor makes the same native calls as the exporter's reads of a card."""
    functions = ["get_device_info", "get_device_core_status", "get_device_liveness", "get_core_frequency",
                 "get_memory_frequency", "get_device_temperature", "get_device_power_consumption",
                 "get_throttle_reason", "get_governor_profile", "get_memory_utilization", "get_pcie_device_info",
                 "get_pcie_link_info", "get_sriov_info", "get_pcie_root_complex_info", "get_pcie_switch_info",
                 "get_device_performance_counter"]  # fmt: skip

    def counts() -> dict[str, int]:
        return {f: sim.call_count(f) for f in functions}

    before = counts()
    worker_side(devices[:1], VOCABULARY)
    middle = counts()
    module_calls(devices[0])
    after = counts()
    reads = {f: middle[f] - before[f] for f in functions}
    floor = {f: after[f] - middle[f] for f in functions}
    if reads != floor:
        raise RuntimeError(f"the floor does not make the reads' native calls: {reads} != {floor}")


# Instruction counts under callgrind, which the load of a shared machine does not move: a run
# repeating the work `n` times, less a run repeating it once, over the cards read in between.
CALLGRIND_SCRIPT = """
import sys
sys.path.insert(0, {bench!r})
import bench_exporter as b
sim = b.Simulator()
sim.reset()
sim.set_device_count(int(sys.argv[3]))
b.smi.init()
devices = b.smi.list_devices()
exposition = b.Exposition()
for _ in range(int(sys.argv[2])):
    if sys.argv[1] == "floor":
        b.all_module_calls(devices)
    else:
        b.serving_side(b.worker_side(devices, b.VOCABULARY), exposition)
"""


def instructions(what: str, n: int, cards: int, directory: Path) -> int:
    script = directory / "callgrind_exporter.py"
    script.write_text(CALLGRIND_SCRIPT.format(bench=str(Path(__file__).resolve().parent)))
    out = directory / f"callgrind.{what}.{n}.{cards}"
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, str(script), what,
                    str(n), str(cards)], check=True, capture_output=True,
                   env=dict(os.environ, PYTHONHASHSEED="0"))  # fmt: skip
    for line in out.read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError("no totals in the callgrind output")


def instructions_per_card(what: str, cards: int, directory: Path) -> float:
    return (instructions(what, 3, cards, directory) - instructions(what, 1, cards, directory)) / (2 * cards)


def spread(values: list[float]) -> str:
    return f"{min(values):.3g}..{max(values):.3g}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds, no instruction counts")
    quick = parser.parse_args().quick
    rounds = 5 if quick else 21

    sim = Simulator()
    sim.reset()
    sim.set_device_count(64)
    smi.init()
    devices = smi.list_devices()
    check_same_native_calls(sim, devices)
    exposition = Exposition()

    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp)
        exporters = {f"{n} cards": Exporter(f"devices {n}", directory) for n in SIZES}
        exporters["4 cards, 1 hung"] = Exporter("delay get_device_performance_counter 1 10000000", directory,
                                                "--collect.timeout", f"{HUNG_DEADLINE:g}")
        names = list(exporters)
        try:
            for exporter in exporters.values():  # warm-up; the hung card is read last from now on
                exporter.wait_idle()
                exporter.scrape()
            latency: dict[str, list[float]] = {name: [] for name in names}
            floor_s: list[float] = []
            own_s: list[float] = []
            for round_ in range(rounds):
                # Each figure of a round is the best of a few tries, which sheds the pauses that
                # other work on a shared machine puts into single runs.
                order = names[round_ % len(names):] + names[:round_ % len(names)]
                best: dict[str, float] = {}
                for _ in range(TRIES):
                    for name in order:
                        exporters[name].wait_idle()
                        best[name] = min(best.get(name, math.inf), exporters[name].scrape())
                for name in names:
                    latency[name].append(best[name])
                    exporters[name].wait_idle()  # a replacement worker starting would take CPU from what follows
                gc.collect()
                gc.disable()
                try:
                    floor = worker = serving = math.inf
                    for _ in range(TRIES):
                        floor = min(floor, timed(lambda: all_module_calls(devices)))
                        messages: list[bytes] = []
                        worker = min(worker, timed(lambda: messages.extend(worker_side(devices, VOCABULARY))))
                        serving = min(serving, timed(lambda: serving_side(messages, exposition)))
                finally:
                    gc.enable()
                floor_s.append(floor / len(devices))
                own_s.append((worker - floor + serving) / len(devices))
        finally:
            for exporter in exporters.values():
                exporter.stop()

    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; {rounds} interleaved rounds, medians (spread)\n")
    print(f"{'scrape':<20}{'latency ms':>12}  {'spread ms':>16}")
    print("-" * 50)
    for name in names:
        values = [v * 1e3 for v in latency[name]]
        print(f"{name:<20}{statistics.median(values):>12.2f}  {spread(values):>16}")

    def per_round(fn: Callable[[int], float]) -> list[float]:
        return [fn(r) for r in range(rounds)]

    t = {n: latency[f"{n} cards"] for n in SIZES}
    slope_16 = per_round(lambda r: (t[16][r] - t[4][r]) / 12)
    slope_64 = per_round(lambda r: (t[64][r] - t[16][r]) / 48)
    growth = [b / a for a, b in zip(slope_16, slope_64) if a > 0]
    hung_extra = per_round(lambda r: latency["4 cards, 1 hung"][r] - t[4][r])
    end_to_end = per_round(lambda r: (t[64][r] - t[4][r]) / 60)
    ratio = [o / f for o, f in zip(own_s, floor_s)]
    e2e_ratio = [(e - f) / f for e, f in zip(end_to_end, floor_s)]
    print()
    rows = [
        ("cost per card, 4 to 16 cards", slope_16, 1e6, "us"),
        ("cost per card, 16 to 64 cards", slope_64, 1e6, "us"),
        ("per-card cost 16-64 / 4-16 (linear: ~1)", growth, 1, ""),
        (f"hung card adds (deadline {HUNG_DEADLINE * 1e3:g} ms)", hung_extra, 1e3, "ms"),
        ("module calls per card (floor)", floor_s, 1e6, "us"),
        ("exporter's own work per card, in process (*)", own_s, 1e6, "us"),
        ("  own work / module calls", ratio, 1, "x"),
        ("end to end per card (64 vs 4 cards)", end_to_end, 1e6, "us"),
        ("  (end to end - module calls) / module calls", e2e_ratio, 1, "x"),
    ]
    for label, values, scale, unit in rows:
        scaled = [v * scale for v in values]
        print(f"{label:<48}{statistics.median(scaled):>10.3g} {unit:<3}({spread(scaled)})")
    print("(*) every value written afresh; the exporter reuses the text of values that did not change")
    judged, grown = "in time", "in time, scrapes"
    if not quick and shutil.which("valgrind"):
        with tempfile.TemporaryDirectory() as tmp:
            floor_i = instructions_per_card("floor", 16, Path(tmp))
            exporter_i = {cards: instructions_per_card("exporter", cards, Path(tmp)) for cards in (16, 64)}
        print(f"{'instructions per card (callgrind), module calls':<48}{floor_i:>10.0f}")
        for cards, count in exporter_i.items():
            print(f"{f'instructions per card (callgrind), exporter, {cards} cards (*)':<48}{count:>10.0f}")
        own_i = (exporter_i[16] - floor_i) / floor_i
        print(f"{'  own work / module calls, in instructions':<48}{own_i:>10.2f} x")
        print(f"{'  per card, 64 cards / 16 cards, in instructions':<48}{exporter_i[64] / exporter_i[16]:>10.2f}")
        # The figures the load does not move are the ones judged.
        ratio, judged = [own_i], "in instructions"
        growth, grown = [exporter_i[64] / exporter_i[16]], "in instructions, in process"
    print()
    print(f"targets: growth no worse than linear; own work within {OWN_WORK_TARGET:g}x the module calls; "
          f"a hung card adds at most the deadline")
    print(f"  own work / module calls {statistics.median(ratio):.2f}x ({judged}): "
          f"{'met' if statistics.median(ratio) <= OWN_WORK_TARGET else 'NOT met'}")
    print(f"  per-card cost, more cards / fewer, {statistics.median(growth):.2f} ({grown}): "
          f"{'met' if statistics.median(growth) <= 1.25 else 'NOT met'} (at most 1.25)")
    print(f"  hung card adds {statistics.median(hung_extra) * 1e3:.0f} ms: "
          f"{'met' if statistics.median(hung_extra) <= HUNG_DEADLINE * 1.1 else 'NOT met'} (deadline + 10 %)")


if __name__ == "__main__":
    main()
