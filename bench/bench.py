"""Benchmark: velmora_smi_py beside peer bindings of the same library, the
interpreter's floor and the native calls alone.

Every timing comes from interleaved rounds in this one process: each round runs
one batch of every contender in a fresh random order, and the figures are the
per-round ratios (median and interquartile range), so a burst of load on the
shared machine moves every contender of a round alike.

    python bench/bench.py              the full run
    python bench/bench.py --quick      fewer rounds
    python bench/bench.py --callgrind  also count instructions per call under valgrind

The peers (ctypes, cffi in API mode, Cython, pybind11, nanobind; sources in
bench/peers/) are built on first use against the libvelmora_smi.so that
velmora_smi_py loads, and checked to drive that one library.
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import importlib
import json
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from collections import defaultdict
from dataclasses import dataclass, field
from pathlib import Path

import velmora_smi_py as smi
from velmora_smi_py.testing import Simulator, library_path

ROOT = Path(__file__).resolve().parents[1]
PEERS = ROOT / "bench" / "peers"
sys.path.insert(0, str(PEERS))

ANY = 0xFFFFFFFF
CALL_TIMES_CAP = 4096  # VELMORA_SIM_CALL_TIMES_CAP: calls of a key past it get no time stamp
OURS = "velmora_smi_py"
PEER_NAMES = ("ctypes", "cffi", "cython", "pybind11", "nanobind")
FLOOR = "floor x.bit_length()"
SMALL_OBJECT = "float(y)"
SCALE_SIZES = (1, 4, 16, 64)


def mapped_libraries() -> set[str]:
    return {
        line.split(None, 5)[5]
        for line in Path("/proc/self/maps").read_text().splitlines()
        if line.endswith("/libvelmora_smi.so")
    }


def quartiles(values: list[float]) -> tuple[float, float, float]:
    if len(values) < 2:
        return values[0], values[0], values[0]
    q1, q2, q3 = statistics.quantiles(values, n=4, method="inclusive")
    return q1, q2, q3


# --- statements and interleaved rounds -------------------------------------------


@dataclass
class Stmt:
    """A statement timed in a loop whose names are the loop function's locals."""

    code: str
    names: dict = field(default_factory=dict)
    natives: tuple[str, ...] = ()  # native functions it calls on card 0 (or handleless)
    objects: int = 0  # Python objects it creates, for the budget

    def loop(self):
        params = "".join(f", {name}={name}" for name in self.names)
        source = f"def run(__n{params}):\n    for _ in range(__n):\n        {self.code}\n"
        scope: dict = dict(self.names)
        exec(compile(source, f"<{self.code}>", "exec"), scope)
        return scope["run"]


def batch_size(run, target_s: float) -> int:
    n = 8
    while True:
        t0 = time.thread_time()
        run(n)
        elapsed = time.thread_time() - t0
        if elapsed >= target_s / 4 or n >= 1 << 22:
            return max(1, int(n * target_s / max(elapsed, 1e-9)))
        n *= 4


def interleaved(
    stmts: dict[str, Stmt], rounds: int, target_s: float = 0.001, before: dict | None = None
) -> dict[str, list[float]]:
    """ns per call of every statement, one batch each per round, in shuffled order.
    `before[name]()`, if given, runs untimed before that statement's batch. A batch
    is timed by this thread's CPU time, which the time spent waiting for a CPU on
    a busy machine does not inflate."""
    before = before or {}
    runs = {name: stmt.loop() for name, stmt in stmts.items()}
    sizes = {}
    for name, run in runs.items():
        before.get(name, lambda: None)()
        sizes[name] = batch_size(run, target_s)
    times: dict[str, list[float]] = {name: [] for name in stmts}
    order = list(stmts)
    gc.collect()
    gc.disable()
    try:
        for _ in range(rounds):
            random.shuffle(order)
            for name in order:
                before.get(name, lambda: None)()
                n = sizes[name]
                t0 = time.thread_time_ns()
                runs[name](n)
                times[name].append((time.thread_time_ns() - t0) / n)
    finally:
        gc.enable()
    return times


def ratios(times: dict[str, list[float]], of: str, to: str) -> list[float]:
    return [a / b for a, b in zip(times[of], times[to])]


def fmt_ratio(values: list[float]) -> str:
    q1, q2, q3 = quartiles(values)
    return f"{q2:5.2f} ({q1:.2f}-{q3:.2f})"


# --- the setup shared by the timing run and the callgrind run ----------------------


class Setup:
    def __init__(self, peers_dir: Path) -> None:
        smi.init()
        self.lib_path = library_path()
        self.sim = Simulator()
        sys.path.insert(0, str(peers_dir))
        self.peers = {name: importlib.import_module(f"peer_{name}") for name in PEER_NAMES}
        self.peers["ctypes"].load(str(self.lib_path))
        self.devices = smi.list_devices()
        self.dev = self.devices[0]
        # A long interval: no sampling pass runs while calls are measured.
        opt = smi.create_observer_option()
        opt.set_interval(3_600_000)
        self.observer = smi.create_observer_with_opt(opt)

    def call_count(self, native: str, handle: int) -> int:
        return self.sim.call_count(native, handle)

    def key_handle(self, native: str) -> int:
        return ANY if native in HANDLELESS else self.sim.handle(0)

    def past_call_times_cap(self, stmt: Stmt) -> None:
        """Runs `stmt` until every native key it calls has had its time-stamped calls."""
        run = stmt.loop()
        while any(self.call_count(fn, self.key_handle(fn)) <= CALL_TIMES_CAP for fn in stmt.natives):
            run(512)

    def contenders(self) -> dict[str, dict[str, Stmt]]:
        """Per call kind: our module, each peer and the floor."""
        kinds: dict[str, dict[str, Stmt]] = {
            "liveness(handle) -> bool": {
                OURS: Stmt("dev.liveness()", {"dev": self.dev}, ("velmora_smi_get_device_liveness",))
            },
            "device_temperature(handle)": {
                OURS: Stmt("dev.device_temperature()", {"dev": self.dev}, ("velmora_smi_get_device_temperature",))
            },
            "list_devices()": {
                OURS: Stmt("list_devices()", {"list_devices": smi.list_devices}, ("velmora_smi_get_device_handles",))
            },
        }
        for name, peer in self.peers.items():
            handle = peer.list_devices()[0]
            for kind, call in zip(kinds, (peer.liveness, peer.device_temperature, peer.list_devices)):
                ours = kinds[kind][OURS]
                code, names = ("f()", {"f": call}) if kind == "list_devices()" else ("f(h)", {"f": call, "h": handle})
                kinds[kind][name] = Stmt(code, names, ours.natives)
        for stmts in kinds.values():
            stmts[FLOOR] = Stmt("x.bit_length()", {"x": 5})
        return kinds

    def queries(self) -> dict[str, Stmt]:
        """Every query of our module, with what it calls natively and the objects it creates."""
        dev, other, observer = self.dev, self.devices[1], self.observer
        files = len(dev.device_files())
        pe = len(dev.core_frequency().pe_frequency())
        blocks = len(dev.memory_utilization().dram().memory())
        cores = len(observer.get_core_utilization(dev))
        d = {"dev": dev}
        table = [
            ("driver_info()", {"driver_info": smi.driver_info}, ("get_driver_info",), 1),
            ("list_devices()", {"list_devices": smi.list_devices}, ("get_device_handles",), 1 + len(self.devices)),
            (
                "list_disabled_devices()",
                {"list_disabled_devices": smi.list_disabled_devices},
                ("get_disabled_devices",),
                1,
            ),
            ("dev.device_info()", d, ("get_device_info",), 1),
            ("dev.device_info().name()", d, ("get_device_info",), 2),
            ("dev.device_files()", d, ("get_device_files",), 1 + files),
            ("dev.core_status()", d, ("get_device_core_status",), 1),
            ("dev.liveness()", d, ("get_device_liveness",), 0),
            ("dev.core_frequency()", d, ("get_core_frequency",), 1),
            ("dev.core_frequency().pe_frequency()", d, ("get_core_frequency",), 2 + pe),
            ("dev.memory_frequency()", d, ("get_memory_frequency",), 1),
            ("dev.device_performance_counter()", d, ("get_device_performance_counter",), 1),
            ("dev.power_consumption()", d, ("get_device_power_consumption",), 1),
            ("dev.device_temperature()", d, ("get_device_temperature",), 1),
            (
                "dev.device_to_device_link_type(other)",
                {"dev": dev, "other": other},
                ("get_device_to_device_link_type",),
                1,
            ),
            ("dev.p2p_accessible(other)", {"dev": dev, "other": other}, ("get_p2p_accessible",), 0),
            ("dev.governor_profile()", d, ("get_governor_profile",), 1),
            (
                "dev.pcie_info()",
                d,
                (
                    "get_pcie_device_info",
                    "get_pcie_link_info",
                    "get_sriov_info",
                    "get_pcie_root_complex_info",
                    "get_pcie_switch_info",
                ),
                1,
            ),
            ("dev.throttle_reason()", d, ("get_throttle_reason",), 1),
            ("dev.memory_utilization()", d, ("get_memory_utilization",), 1),
            ("dev.memory_utilization().dram().memory()", d, ("get_memory_utilization",), 3 + blocks),
            ("observer.get_core_utilization(dev)", {"observer": observer, "dev": dev}, (), 1 + cores),
        ]
        return {
            code: Stmt(code, names, tuple(f"velmora_smi_{fn}" for fn in natives), objects)
            for code, names, natives, objects in table
        }


HANDLELESS = {
    "velmora_smi_init",
    "velmora_smi_get_driver_info",
    "velmora_smi_get_device_handles",
    "velmora_smi_get_disabled_devices",
    "velmora_smi_get_device_handle_by_bdf",
}

# The native cost of a query by its statement, as native_bench names it.
NATIVE_KEY = {
    "driver_info()": "driver_info",
    "list_devices()": "list_devices",
    "list_disabled_devices()": "list_disabled_devices",
}


def native_key(code: str) -> str | None:
    if code in NATIVE_KEY:
        return NATIVE_KEY[code]
    m = re.match(r"dev\.(\w+)\(", code)
    return m.group(1) if m else None


def check_one_library(setup: Setup, kinds: dict[str, dict[str, Stmt]]) -> list[str]:
    """Every contender must reach the one libvelmora_smi.so that velmora_smi_py loaded,
    in velmora_smi_py.libs, and agree with our module's answers."""
    lines = []
    if mapped_libraries() != {str(setup.lib_path)} or setup.lib_path.parent.name != "velmora_smi_py.libs":
        raise RuntimeError(
            f"libvelmora_smi.so mapped from {sorted(mapped_libraries())}: "
            "expected only the one bundled with velmora_smi_py"
        )
    for kind, stmts in kinds.items():
        for name, stmt in stmts.items():
            if name == FLOOR:
                continue
            run = stmt.loop()
            before = [setup.call_count(fn, ANY) for fn in stmt.natives]
            run(7)
            after = [setup.call_count(fn, ANY) for fn in stmt.natives]
            if [b - a for a, b in zip(before, after)] != [7] * len(before):
                raise RuntimeError(f"{name} {kind}: 7 calls made {after} - {before} native calls")
    ours = [dev.liveness() for dev in setup.devices]
    for name, peer in setup.peers.items():
        handles = peer.list_devices()
        expected = [setup.sim.handle(i) for i in range(len(setup.devices))]
        if [h.value for h in handles] != expected:
            raise RuntimeError(f"{name}: handles {[h.value for h in handles]}, expected {expected}")
        if [peer.liveness(h) for h in handles] != ours:
            raise RuntimeError(f"{name}: liveness differs from velmora_smi_py's")
        t, mine = peer.device_temperature(handles[0]), setup.dev.device_temperature()
        if abs(t.soc_peak() - mine.soc_peak()) > 1 or abs(t.ambient() - mine.ambient()) > 1:
            raise RuntimeError(f"{name}: temperatures differ from velmora_smi_py's")
    lines.append(f"every contender drives {setup.lib_path}, the one libvelmora_smi.so mapped")
    lines.append("(each call counted by the stand-in's call counter), and agrees with velmora_smi_py's answers")
    return lines


# --- native costs ------------------------------------------------------------------


class NativeBench:
    """bench/native_bench.cpp built against the loaded library and the scheduler's sources."""

    def __init__(self, lib: Path, tmp: Path) -> None:
        self.exe = tmp / "native_bench"
        sources = [str(ROOT / "bench" / "native_bench.cpp"), *map(str, sorted((ROOT / "scheduler").glob("*.cpp")))]
        subprocess.run(
            [
                "g++",
                "-std=c++20",
                "-O2",
                f"-I{ROOT}",
                *sources,
                str(lib),
                f"-Wl,-rpath,{lib.parent}",
                "-pthread",
                "-o",
                str(self.exe),
            ],
            check=True,
        )

    def run(self, *args) -> str:
        return subprocess.run([str(self.exe), *map(str, args)], check=True, capture_output=True, text=True).stdout

    def calls(self, n: int) -> dict[str, float]:
        return {name: float(ns) for name, ns in (line.split() for line in self.run("calls", n).splitlines())}

    def start_passes(self, cards: int, interval_ms: int, ticks: int) -> subprocess.Popen:
        """A periodic timer reading `cards` cards' counters (0: only waking up), started once set
        up; its output's last line is the thread CPU ns per tick."""
        proc = subprocess.Popen(
            [str(self.exe), "passes", str(cards), str(interval_ms), str(ticks)], stdout=subprocess.PIPE, text=True
        )
        if proc.stdout is None or proc.stdout.readline().strip() != "ready":
            raise RuntimeError("native_bench passes did not start")
        return proc

    @staticmethod
    def result(proc: subprocess.Popen) -> float:
        out, _ = proc.communicate()
        if proc.returncode:
            raise RuntimeError(f"native_bench failed with {proc.returncode}")
        return float(out.split()[-1])


# --- sections of the report ----------------------------------------------------------


def peers_section(
    setup: Setup, kinds: dict[str, dict[str, Stmt]], rounds: int, instructions: dict[str, dict[str, float]] | None
) -> None:
    print(f"Peers: the same three calls bound with each tool; {rounds} interleaved rounds per call kind.")
    print("x ours: contender's time / velmora_smi_py's time in the same round, median (interquartile range);")
    print("above 1.00 the contender is slower.\n")
    for kind, stmts in kinds.items():
        for stmt in stmts.values():
            setup.past_call_times_cap(stmt)
        times = interleaved(stmts, rounds)
        header = f"{kind:28} {'ns/call':>8} {'x ours':>17}" + (f" {'instr/call':>11}" if instructions else "")
        print(header)
        print("-" * len(header))
        rows = sorted(stmts, key=lambda n: (n == FLOOR, statistics.median(ratios(times, n, OURS))))
        for name in rows:
            ns = statistics.median(times[name])
            line = f"  {name:26} {ns:8.1f} {fmt_ratio(ratios(times, name, OURS)):>17}"
            if instructions:
                line += f" {instructions[kind].get(name, float('nan')):11.0f}"
            print(line)
        best = min(
            (n for n in stmts if n not in (OURS, FLOOR)), key=lambda n: statistics.median(ratios(times, n, OURS))
        )
        mine_vs_best = ratios(times, OURS, best)
        verdict = "yes" if statistics.median(mine_vs_best) <= 1.0 else "NO"
        extra = ""
        if instructions:
            fewer = instructions[kind][OURS] <= instructions[kind][best]
            extra = (
                f"; instructions {instructions[kind][OURS]:.0f} vs {instructions[kind][best]:.0f} "
                f"({'no more' if fewer else 'MORE'})"
            )
        print(
            f"  fastest: {verdict} (velmora_smi_py / {best}, the best peer: {fmt_ratio(mine_vs_best).strip()}{extra})\n"
        )


def queries_section(
    setup: Setup, rounds: int, native: dict[str, float], own: dict[str, tuple[float, float, list]] | None
) -> None:
    stmts = setup.queries()
    for stmt in stmts.values():
        setup.past_call_times_cap(stmt)
    floor_stmts = {FLOOR: Stmt("x.bit_length()", {"x": 5}), SMALL_OBJECT: Stmt("float(y)", {"y": 2.5})}
    times = interleaved({**stmts, **floor_stmts}, rounds)
    print(f"Every query of velmora_smi_py beside the floor; {rounds} interleaved rounds.")
    print(
        f"interpreter floor: trivial built-in call x.bit_length() {statistics.median(times[FLOOR]):.1f} ns, "
        f"small built-in object float(y) {statistics.median(times[SMALL_OBJECT]):.1f} ns"
    )
    print("x floor: time / x.bit_length()'s in the same round; native: the native calls alone (C++);")
    print("x budget: time / (2 x (objects x float(y) + native)), or / (3 x floor) for a call creating nothing\n")
    header = f"{'call':42} {'ns/call':>8} {'x floor':>17} {'native':>7} {'x budget':>8}"
    if own:
        header += f" {'instr':>7} {'native':>7} {'own':>6}"
    print(header)
    print("-" * len(header))
    over = 0
    for code, stmt in stmts.items():
        ns = statistics.median(times[code])
        native_ns = native.get(native_key(code) or "", 0.0)
        budget = [
            3 * f if not stmt.objects else 2 * (stmt.objects * o + native_ns)
            for f, o in zip(times[FLOOR], times[SMALL_OBJECT])
        ]
        x_budget = statistics.median(t / b for t, b in zip(times[code], budget))
        over += x_budget > 1
        line = f"{code:42} {ns:8.1f} {fmt_ratio(ratios(times, code, FLOOR)):>17} {native_ns:7.1f} {x_budget:8.2f}"
        if own:
            total, native_instr, _ = own[code]
            line += f" {total:7.0f} {native_instr:7.0f} {total - native_instr:6.0f}"
        print(line)
    print(f"\n{over} of {len(stmts)} calls over budget")
    if own:
        print(
            "\ninstructions (callgrind) per call: total, of the native calls, own (total - native); the largest "
            "items of our own work\n(self instructions per call by function, the empty loop's subtracted):"
        )
        for code, (_, _, items) in own.items():
            text = ", ".join(f"{name} {count:.0f}" for name, count in items)
            print(f"  {code:42} {text}")
    print()


def scale_section(setup: Setup, rounds: int, native_bench: NativeBench, quick: bool) -> None:
    sim = setup.sim
    every_query = [code for code in setup.queries() if code.startswith("dev.") and "()." not in code]
    sweep_code = "for dev in devices:\n" + "".join(
        f"            {code.replace('(other)', '(devices[0])')}\n" for code in every_query
    )

    def sized(n: int):
        return lambda: sim.set_device_count(n)

    stmts, before = {}, {}
    rss0 = rss_bytes()
    for n in SCALE_SIZES:
        sim.set_device_count(n)
        devices = smi.list_devices()
        if n == 64:
            sweep = Stmt(
                sweep_code,
                {"devices": devices},
                tuple(sorted({fn for code in every_query for fn in setup.queries()[code].natives})),
            )
            sweep.loop()(1)
            first_sweep_kib = (rss_bytes() - rss0) / 1024
            # Every card's calls past their time stamps, as card 0's are by now.
            run = sweep.loop()
            while any(setup.call_count(fn, sim.handle(63)) <= CALL_TIMES_CAP for fn in sweep.natives):
                run(64)
        stmts[f"list_devices() {n}"] = Stmt("list_devices()", {"list_devices": smi.list_devices})
        stmts[f"sweep {n}"] = Stmt(sweep_code, {"devices": devices, "observer": setup.observer})
        before[f"list_devices() {n}"] = before[f"sweep {n}"] = sized(n)
    times = interleaved(stmts, rounds, target_s=0.002, before=before)
    sim.set_device_count(4)

    print(
        f"Scale: {rounds} interleaved rounds over the fleet sizes; a sweep calls every query of Device on every card."
    )
    header = (
        f"{'cards':>5}  {'list_devices() ns':>17} {'per card':>8} {'vs 1 card':>9}   "
        f"{'sweep us':>8} {'per card':>8} {'vs 1 card':>9}"
    )
    print(header)
    print("-" * len(header))
    for n in SCALE_SIZES:
        cells = []
        for what in ("list_devices()", "sweep"):
            per_card = [t / n for t in times[f"{what} {n}"]]
            vs_one = statistics.median(p / t for p, t in zip(per_card, times[f"{what} 1"]))
            unit = 1 if what == "list_devices()" else 1000
            cells.append((statistics.median(times[f"{what} {n}"]) / unit, statistics.median(per_card) / unit, vs_one))
        (l_ns, l_card, l_vs), (s_us, s_card, s_vs) = cells
        print(f"{n:5}  {l_ns:17.1f} {l_card:8.1f} {l_vs:9.2f}   {s_us:8.1f} {s_card:8.2f} {s_vs:9.2f}")
    print(f"\nresident memory added by the first sweep of 64 cards: {first_sweep_kib:.0f} KiB\n")

    # Observer passes: CPU time of the observer's worker threads per sampling
    # pass, in rounds that run beside two C++ timers on the same interval.
    interval, window, rounds = 10, (0.3 if quick else 0.5), (3 if quick else 5)
    print(
        f"Observer sampling every {interval} ms: CPU of its worker threads per pass. Beside it, in the same "
        f"{rounds} rounds of"
    )
    print(
        f"{window} s, two C++ timers on the observer's scheduler: one that only wakes up, one that also makes "
        "the pass's"
    )
    print("native reads. native = reads - wake-up; own = pass - reads. Medians over the rounds.")
    header = (
        f"{'cards':>5} {'pass us':>8} {'per card':>8}   {'wake-up':>8} {'+ reads':>8} {'native':>8} "
        f"{'own':>8} {'own/card':>8}"
    )
    print(header)
    print("-" * len(header))
    counter = "get_device_performance_counter"
    ticks = int((0.15 + window) * 1000 / interval)
    for n in SCALE_SIZES:
        sim.set_device_count(n)
        passes, wakeups, reads = [], [], []
        for _ in range(rounds):
            timers = [native_bench.start_passes(0, interval, ticks), native_bench.start_passes(n, interval, ticks)]
            before_tids = set(os.listdir("/proc/self/task"))
            opt = smi.create_observer_option()
            opt.set_interval(interval)
            observer = smi.create_observer_with_opt(opt)
            workers = list(set(os.listdir("/proc/self/task")) - before_tids)
            time.sleep(3 * interval / 1000)
            calls0, cpu0 = setup.call_count(counter, ANY), threads_cpu_ns(workers)
            time.sleep(window)
            calls1, cpu1 = setup.call_count(counter, ANY), threads_cpu_ns(workers)
            del observer
            passes.append((cpu1 - cpu0) / ((calls1 - calls0) / n) / 1000)
            wakeups.append(native_bench.result(timers[0]) / 1000)
            reads.append(native_bench.result(timers[1]) / 1000)
        own = statistics.median(p - r for p, r in zip(passes, reads))
        native = statistics.median(r - w for r, w in zip(reads, wakeups))
        per_pass = statistics.median(passes)
        print(
            f"{n:5} {per_pass:8.1f} {per_pass / n:8.2f}   {statistics.median(wakeups):8.1f} "
            f"{statistics.median(reads):8.1f} {native:8.1f} {own:8.1f} {own / n:8.2f}"
        )
    sim.set_device_count(4)
    print()


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def threads_cpu_ns(tids: list[str]) -> int:
    """CPU time of the given threads of this process (schedstat: nanoseconds on a CPU)."""
    total = 0
    for tid in tids:
        try:
            total += int(Path(f"/proc/self/task/{tid}/schedstat").read_text().split()[0])
        except FileNotFoundError:
            pass
    return total


def rss_bytes() -> int:
    return int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def observer_rows(sim: Simulator, quick: bool) -> list[tuple[str, str]]:
    rows: list[tuple[str, str]] = []
    rounds = 3 if quick else 7

    creation, release_idle = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        obs = smi.create_default_observer()
        t1 = time.perf_counter()
        time.sleep(0.05)
        t2 = time.perf_counter()
        del obs
        t3 = time.perf_counter()
        creation.append(t1 - t0)
        release_idle.append(t3 - t2)
    rows.append(("observer creation (two readings 100 ms apart)", f"{statistics.median(creation) * 1e3:.1f} ms"))
    rows.append(("observer release, idle", f"{statistics.median(release_idle) * 1e3:.3f} ms"))

    # Release while a pass is running: every reading takes 20 ms, the pass 80 ms.
    opt = smi.create_observer_option()
    opt.set_interval(50)
    obs = smi.create_observer_with_opt(opt)
    fn = "get_device_performance_counter"
    sim.set_delay(fn, 20_000)
    time.sleep(0.12)  # the next pass starts within 50 ms and lasts 80 ms
    t0 = time.perf_counter()
    del obs
    busy_release = time.perf_counter() - t0
    sim.set_delay(fn, 0)
    rows.append(("observer release, a pass of 4 x 20 ms readings running", f"{busy_release * 1e3:.1f} ms"))

    # CPU used by idle observers (sampling every 500 ms) while this thread sleeps.
    span = 1.0 if quick else 3.0
    c0 = cpu_seconds()
    time.sleep(span)
    baseline = cpu_seconds() - c0
    observers = [smi.create_default_observer() for _ in range(4)]
    c0 = cpu_seconds()
    time.sleep(span)
    with_observers = cpu_seconds() - c0
    per_observer = max(0.0, with_observers - baseline) / len(observers) / span * 100
    rows.append(("CPU of one idle observer (4 cards, 500 ms interval)", f"{per_observer:.4f} % of one CPU"))
    del observers

    before_threads, before_rss = thread_count(), rss_bytes()
    many = [smi.create_default_observer() for _ in range(10)]
    rows.append(
        (
            "threads per observer",
            f"{(thread_count() - before_threads) / len(many):.1f} (CPUs available: {len(os.sched_getaffinity(0))})",
        )
    )
    rows.append(("resident memory per observer", f"{(rss_bytes() - before_rss) / len(many) / 1024:.0f} KiB"))
    del many
    return rows


def import_time(quick: bool) -> float:
    runs = 5 if quick else 15

    def run(code: str) -> float:
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        return time.perf_counter() - t0

    samples = []
    for _ in range(runs):  # interleaved, like everything else
        samples.append(run("import velmora_smi_py") - run("pass"))
    return statistics.median(samples) * 1e3


# --- instruction counts ------------------------------------------------------------
#
# One valgrind process runs every measured loop as a phase, with the phase
# marks of bench/peers/callgrind_phases.c: each loop's instructions go to a dump
# file of their own. The set-up and the warm-ups past the stand-in's
# time-stamped calls run before instrumentation starts; the phases then run on
# a thread started after it, so that callgrind knows that thread's whole call
# stack. A second run with collection switched off inside the native functions
# gives our own work by function.

CALLGRIND_N = 1000
NATIVE_FUNCTIONS = "velmora_smi_*"


def callgrind_phases(setup: Setup, which: str) -> list[tuple[str, Stmt]]:
    phases: list[tuple[str, Stmt]] = [("loop", Stmt("pass"))]
    if which == "all":
        for kind, stmts in setup.contenders().items():
            phases += [(f"{kind}\t{name}", stmt) for name, stmt in stmts.items()]
    return phases + [(f"query\t{code}", stmt) for code, stmt in setup.queries().items()]


def callgrind_child(peers_dir: Path, which: str) -> None:
    """Runs under valgrind: every phase of `which` ("all" or "queries"); prints their names as JSON."""
    marks = ctypes.CDLL(str(peers_dir / "libcallgrind_phases.so"))
    marks.phase_end.argtypes = [ctypes.c_char_p]
    warm = Setup(peers_dir)
    for _, stmt in callgrind_phases(warm, which):
        warm.past_call_times_cap(stmt)
    names: list[str] = []

    def measure() -> None:
        setup = Setup(peers_dir)  # Devices belong to the thread that lists them
        for index, (name, stmt) in enumerate(callgrind_phases(setup, which)):
            run = stmt.loop()
            run(50)
            marks.phase_start()
            run(CALLGRIND_N)
            marks.phase_end(f"phase {index}".encode())
            names.append(name)

    marks.instrument()
    thread = threading.Thread(target=measure)
    thread.start()
    thread.join()
    print(json.dumps(names))


@dataclass
class Profile:
    total: int = 0
    self_cost: dict[str, int] = field(default_factory=lambda: defaultdict(int))
    native: int = 0  # inclusive instructions of calls into velmora_smi_* functions
    objects: dict[str, str] = field(default_factory=dict)  # function -> file of its code


def parse_callgrind(path: Path) -> Profile:
    """Self instructions per function, and the inclusive cost of the calls into native functions."""
    profile = Profile()
    names: dict[str, dict[str, str]] = defaultdict(dict)

    def resolve(kind: str, value: str) -> str:
        m = re.match(r"\((\d+)\)(?: (.*))?", value)
        if not m:
            return value
        if m.group(2) is not None:
            names[kind][m.group(1)] = m.group(2)
        return names[kind].get(m.group(1), value)

    fn, callee, after_calls, obj = "", "", False, ""
    for line in path.read_text(errors="replace").splitlines():
        if not line or line[0] == "#":
            continue
        if line[0].isdigit() or line[0] in "+-*":
            parts = line.split()
            cost = int(parts[1]) if len(parts) > 1 else 0
            if after_calls:
                if callee.startswith("velmora_smi_") and not fn.startswith("velmora_smi_"):
                    profile.native += cost
                after_calls = False
            else:
                profile.self_cost[fn] += cost
                profile.total += cost
            continue
        key, _, value = line.partition("=")
        if key == "ob":
            obj = resolve("ob", value)
        elif key == "cob":
            resolve("ob", value)
        elif key == "fn":
            fn = resolve("fn", value)
            profile.objects.setdefault(fn, obj)
        elif key == "cfn":
            callee = resolve("fn", value)
        elif key == "calls":
            after_calls = True
    return profile


def short_name(name: str, obj: str) -> str:
    """The function's name without argument lists and template arguments, with the
    file it is in unless that is our module."""
    name = re.sub(r"'\d+$", "", name)  # callgrind's recursion suffix
    while True:  # template arguments and argument lists, innermost first
        shorter = re.sub(r"<[^<>]*>|\([^()]*\)", "", name)
        if shorter == name:
            break
        name = shorter
    name = name if len(name) <= 40 else name[:37] + "..."
    base = Path(obj).name
    if base.startswith("velmora_smi_py"):
        return name
    return f"{name} ({re.sub(r'[.]so.*', '', base) or '?'})"


def callgrind_run(peers_dir: Path, which: str, *options: str) -> tuple[list[str], list[Profile]]:
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "cg.out"
        env = dict(os.environ, PYTHONHASHSEED="0")
        result = subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--instr-atstart=no",
                f"--callgrind-out-file={out}",
                *options,
                sys.executable,
                __file__,
                "--callgrind-child",
                str(peers_dir),
                which,
            ],
            check=True,
            capture_output=True,
            text=True,
            env=env,
        )
        names = json.loads(result.stdout.strip().splitlines()[-1])
        profiles = {}
        for dump in Path(tmp).glob("cg.out.*"):
            m = re.search(r"^desc: Trigger: Client Request: phase (\d+)$", dump.read_text(errors="replace"), re.M)
            if m:
                profiles[int(m.group(1))] = parse_callgrind(dump)
    return names, [profiles[i] for i in range(len(names))]


def callgrind_figures(peers_dir: Path) -> tuple[dict[str, dict[str, float]], dict[str, tuple[float, float, list]]]:
    """Instructions per call: per call kind and contender; per query (total, native, largest own items)."""
    names, profiles = callgrind_run(peers_dir, "all")
    # --toggle-collect alone would start with collection off.
    own_names, own_profiles = callgrind_run(
        peers_dir, "queries", f"--toggle-collect={NATIVE_FUNCTIONS}", "--collect-atstart=yes"
    )
    own_loop = own_profiles[0]
    own_by_query = dict(zip(own_names, own_profiles))
    loop = profiles[0]
    per_kind: dict[str, dict[str, float]] = defaultdict(dict)
    per_query: dict[str, tuple[float, float, list]] = {}
    for name, profile in zip(names[1:], profiles[1:]):
        total = (profile.total - loop.total) / CALLGRIND_N
        group, _, label = name.partition("\t")
        if group != "query":
            per_kind[group][label] = total
            continue
        own = own_by_query[name]
        items: dict[str, float] = defaultdict(float)
        for fn in set(own.self_cost) | set(own_loop.self_cost):
            obj = own.objects.get(fn) or own_loop.objects.get(fn, "")
            items[short_name(fn, obj)] += (own.self_cost.get(fn, 0) - own_loop.self_cost.get(fn, 0)) / CALLGRIND_N
        largest = sorted(((n, c) for n, c in items.items() if c >= 1), key=lambda kv: -kv[1])[:5]
        per_query[label] = (total, profile.native / CALLGRIND_N, largest)
    return per_kind, per_query


# --- main ------------------------------------------------------------------------------


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--callgrind", action="store_true", help="also count instructions under valgrind")
    parser.add_argument("--callgrind-child", nargs=2, metavar=("PEERS_DIR", "WHICH"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.callgrind_child:
        callgrind_child(Path(args.callgrind_child[0]), args.callgrind_child[1])
        return

    from build import build_peers  # bench/peers/build.py

    smi.init()
    peers_dir = build_peers(library_path())
    setup = Setup(peers_dir)
    kinds = setup.contenders()
    rounds = 15 if args.quick else 51

    print(
        f"Python {sys.version.split()[0]}, {len(os.sched_getaffinity(0))} CPUs, "
        f"{os.getloadavg()[0]:.1f} load average at the start\n"
    )
    for line in check_one_library(setup, kinds):
        print(line)
    print()

    per_kind = per_query = None
    if args.callgrind:
        if shutil.which("valgrind") is None:
            print("valgrind is not installed: no instruction counts\n")
        else:
            per_kind, per_query = callgrind_figures(peers_dir)

    peers_section(setup, kinds, rounds, per_kind)
    with tempfile.TemporaryDirectory() as tmp:
        native_bench = NativeBench(setup.lib_path, Path(tmp))
        native = native_bench.calls(20_000 if args.quick else 100_000)
        queries_section(setup, rounds, native, per_query)
        scale_section(setup, 9 if args.quick else 31, native_bench, args.quick)

    del setup.observer
    rows = observer_rows(setup.sim, args.quick)
    rows.append(("import time of the module", f"{import_time(args.quick):.1f} ms"))
    width = max(len(r[0]) for r in rows)
    for name, value in rows:
        print(f"{name:{width}}  {value}")


if __name__ == "__main__":
    main()
