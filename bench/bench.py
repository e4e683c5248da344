"""Benchmark: the cost of each call beside the interpreter's floor and a ctypes binding.

Every figure is measured in this one run, and the targets are ratios between
figures of the same run, since the machines are shared and noisy.

    python bench/bench.py              the full table
    python bench/bench.py --quick      fewer repetitions
    python bench/bench.py --callgrind  also count instructions per call under valgrind
"""

from __future__ import annotations

import argparse
import ctypes
import gc
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import timeit
from pathlib import Path

import velmora_smi_py as smi

ROOT = Path(__file__).resolve().parents[1]


def loaded_library() -> Path:
    for line in Path("/proc/self/maps").read_text().splitlines():
        if line.endswith("/libvelmora_smi.so"):
            return Path(line.split(None, 5)[5])
    raise RuntimeError("libvelmora_smi.so is not loaded")


def per_call_ns(stmt: str, env: dict, number: int, repeat: int) -> float:
    """Median over `repeat` runs of the time per call, in nanoseconds."""
    timer = timeit.Timer(stmt, globals=env)
    timer.timeit(max(1, number // 10))  # warm-up
    gc.disable()
    try:
        runs = timer.repeat(repeat=repeat, number=number)
    finally:
        gc.enable()
    return statistics.median(runs) / number * 1e9


# --- the ctypes path: the same native calls, bound the way other accelerator
# libraries' Python bindings commonly are -------------------------------------

class CtypesDeviceInfo(ctypes.Structure):
    _fields_ = [("index", ctypes.c_uint32), ("arch", ctypes.c_uint32), ("core_num", ctypes.c_uint32),
                ("numa_node", ctypes.c_int32), ("name", ctypes.c_char * 96), ("serial", ctypes.c_char * 96),
                ("uuid", ctypes.c_char * 96), ("bdf", ctypes.c_char * 96), ("major", ctypes.c_uint16),
                ("minor", ctypes.c_uint16), ("firmware", ctypes.c_uint8 * 204)]


class CtypesHandles(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint32), ("handles", ctypes.c_uint32 * 64)]


assert ctypes.sizeof(CtypesDeviceInfo) == 608 and ctypes.sizeof(CtypesHandles) == 260


class CtypesSmi:
    def __init__(self, path: Path) -> None:
        lib = ctypes.CDLL(str(path))
        u32 = ctypes.c_uint32
        self._liveness = lib.velmora_smi_get_device_liveness
        self._liveness.argtypes, self._liveness.restype = [u32, ctypes.POINTER(ctypes.c_uint8)], u32
        self._power = lib.velmora_smi_get_device_power_consumption
        self._power.argtypes, self._power.restype = [u32, ctypes.POINTER(ctypes.c_double)], u32
        self._info = lib.velmora_smi_get_device_info
        self._info.argtypes, self._info.restype = [u32, ctypes.POINTER(CtypesDeviceInfo)], u32
        self._handles = lib.velmora_smi_get_device_handles
        self._handles.argtypes, self._handles.restype = [ctypes.POINTER(CtypesHandles)], u32

    @staticmethod
    def _check(status: int) -> None:
        if status:
            raise RuntimeError(f"status {status}")

    def liveness(self, handle: int) -> bool:
        out = ctypes.c_uint8(0)
        self._check(self._liveness(handle, ctypes.byref(out)))
        return bool(out.value & 1)

    def power_consumption(self, handle: int) -> float:
        out = ctypes.c_double(0.0)
        self._check(self._power(handle, ctypes.byref(out)))
        return out.value

    def device_name(self, handle: int) -> str:
        out = CtypesDeviceInfo()
        self._check(self._info(handle, ctypes.byref(out)))
        return out.name.decode("utf-8", "replace")

    def list_devices(self) -> list[int]:
        out = CtypesHandles()
        self._check(self._handles(ctypes.byref(out)))
        return list(out.handles[: out.count])


# --- native cost alone ----------------------------------------------------------

def native_costs(lib: Path) -> dict[str, float]:
    """ns per native call from a small C++ program linked to the same library."""
    cxx = shutil.which("g++")
    if cxx is None:
        return {}
    with tempfile.TemporaryDirectory() as tmp:
        exe = Path(tmp) / "native_bench"
        subprocess.run([cxx, "-std=c++20", "-O2", f"-I{ROOT}", str(ROOT / "bench" / "native_bench.cpp"), str(lib),
                        f"-Wl,-rpath,{lib.parent}", "-o", str(exe)], check=True)
        out = subprocess.run([str(exe), "200000"], check=True, capture_output=True, text=True).stdout
    return {name: float(ns) for name, ns in (line.split() for line in out.splitlines())}


# --- observer figures -----------------------------------------------------------

def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def rss_bytes() -> int:
    return int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def observer_figures(sim_lib: ctypes.CDLL, quick: bool) -> list[tuple[str, str]]:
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
    fn = b"velmora_smi_get_device_performance_counter"
    sim_lib.velmora_sim_set_delay(fn, 0xFFFFFFFF, 20_000)
    time.sleep(0.12)  # the next pass starts within 50 ms and lasts 80 ms
    t0 = time.perf_counter()
    del obs
    busy_release = time.perf_counter() - t0
    sim_lib.velmora_sim_set_delay(fn, 0xFFFFFFFF, 0)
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
    rows.append(("threads per observer", f"{(thread_count() - before_threads) / len(many):.1f} "
                                          f"(CPUs available: {len(os.sched_getaffinity(0))})"))
    rows.append(("resident memory per observer", f"{(rss_bytes() - before_rss) / len(many) / 1024:.0f} KiB"))
    del many
    return rows


def import_time(quick: bool) -> float:
    runs = 5 if quick else 15

    def run(code: str) -> float:
        t0 = time.perf_counter()
        subprocess.run([sys.executable, "-c", code], check=True)
        return time.perf_counter() - t0

    with_module = statistics.median(run("import velmora_smi_py") for _ in range(runs))
    bare = statistics.median(run("pass") for _ in range(runs))
    return (with_module - bare) * 1e3


# --- instruction counts -------------------------------------------------------

CALLGRIND_SCRIPT = textwrap.dedent("""
    import sys, ctypes, velmora_smi_py as smi
    sys.path.insert(0, {bench!r})
    from bench import CtypesSmi, loaded_library
    smi.init()
    dev = smi.list_devices()[0]
    cts = CtypesSmi(loaded_library())
    handle = cts.list_devices()[0]
    x = 5
    n = int(sys.argv[2])
    stmt = {{"loop": lambda: None, "bit_length": lambda: x.bit_length(), "liveness": lambda: dev.liveness(),
             "ctypes_liveness": lambda: cts.liveness(handle)}}[sys.argv[1]]
    for _ in range(n):
        stmt()
""")


def instructions(name: str, n: int, tmp: Path) -> int:
    script = tmp / "cg.py"
    script.write_text(CALLGRIND_SCRIPT.format(bench=str(ROOT / "bench")))
    out = tmp / f"cg.{name}.{n}"
    env = dict(os.environ, PYTHONHASHSEED="0")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, str(script),
                    name, str(n)], check=True, capture_output=True, env=env)
    for line in out.read_text().splitlines():
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    raise RuntimeError("no totals in callgrind output")


def callgrind_rows() -> list[tuple[str, str]]:
    if shutil.which("valgrind") is None:
        return [("instruction counts", "valgrind not installed")]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        def per_iteration(name: str) -> float:
            return (instructions(name, 20000, Path(tmp)) - instructions(name, 10000, Path(tmp))) / 10000

        # The loop calling an empty lambda is subtracted: what remains is the call itself.
        loop = per_iteration("loop")
        for name, label in (("bit_length", "x.bit_length()"), ("liveness", "dev.liveness()"),
                            ("ctypes_liveness", "ctypes liveness")):
            rows.append((f"instructions per call (callgrind): {label}", f"{per_iteration(name) - loop:.0f}"))
    return rows


# --- the table ----------------------------------------------------------------

def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--callgrind", action="store_true")
    args = parser.parse_args()
    repeat = 5 if args.quick else 11
    scale = 1 if args.quick else 4

    smi.init()
    devices = smi.list_devices()
    dev = devices[0]
    lib_path = loaded_library()
    cts = CtypesSmi(lib_path)
    handle = cts.list_devices()[0]
    observer = smi.create_default_observer()
    env = {"smi": smi, "dev": dev, "observer": observer, "cts": cts, "handle": handle, "x": 5, "y": 2.5}

    floor_call = per_call_ns("x.bit_length()", env, 50_000 * scale, repeat)
    floor_object = per_call_ns("float(y)", env, 50_000 * scale, repeat)
    native = native_costs(lib_path)

    # (label, statement, objects created, native cost key, ctypes statement)
    calls = [
        ("dev.liveness()", "dev.liveness()", 0, "liveness", "cts.liveness(handle)"),
        ("dev.power_consumption()", "dev.power_consumption()", 1, "power_consumption",
         "cts.power_consumption(handle)"),
        ("dev.device_info().name()", "dev.device_info().name()", 2, "device_info", "cts.device_name(handle)"),
        ("dev.core_frequency().pe_frequency()", "dev.core_frequency().pe_frequency()", 10, "core_frequency", None),
        ("dev.memory_utilization().dram().memory()", "dev.memory_utilization().dram().memory()", 11,
         "memory_utilization", None),
        ("dev.pcie_info()", "dev.pcie_info()", 1, "pcie_info", None),
        ("list_devices()", "smi.list_devices()", 5, "list_devices", "cts.list_devices()"),
        ("observer.get_core_utilization(dev)", "observer.get_core_utilization(dev)", 9, None, None),
    ]

    print(f"Python {sys.version.split()[0]}, {len(os.sched_getaffinity(0))} CPUs; medians of {repeat} runs\n")
    print(f"interpreter floor: trivial built-in call x.bit_length() {floor_call:.1f} ns, "
          f"small built-in object float(y) {floor_object:.1f} ns\n")
    header = (f"{'call':44} {'ns/call':>9} {'x floor':>8} {'native':>8} {'budget':>9} {'in budget':>9} "
              f"{'ctypes':>9} {'ctypes/us':>9}")
    print(header)
    print("-" * len(header))
    for label, stmt, objects, native_key, ctypes_stmt in calls:
        heavy = "memory_utilization" in stmt
        number = (2_000 if heavy else 20_000) * scale
        ours = per_call_ns(stmt, env, number, repeat)
        native_ns = native.get(native_key, 0.0) if native_key else 0.0
        # A call that creates objects may cost at most twice the creation of as
        # many small built-in objects plus its native call.
        budget = 2 * (objects * floor_object + native_ns) if objects else 3 * floor_call
        theirs = per_call_ns(ctypes_stmt, env, number, repeat) if ctypes_stmt else None
        their_cost = f"{theirs:.1f}" if theirs else "-"
        their_ratio = f"{theirs / ours:.1f}" if theirs else "-"
        verdict = "yes" if ours <= budget else "NO"
        print(f"{label:44} {ours:9.1f} {ours / floor_call:8.2f} {native_ns:8.1f} {budget:9.1f} {verdict:>9} "
              f"{their_cost:>9} {their_ratio:>9}")
    print("\nbudget: 3 x floor call for liveness(); otherwise 2 x (objects x small object + native call)\n")

    del observer
    sim = ctypes.CDLL(str(lib_path))
    sim.velmora_sim_set_delay.argtypes = [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32]
    rows = observer_figures(sim, args.quick)
    rows.append(("import time of the module", f"{import_time(args.quick):.1f} ms"))
    if args.callgrind:
        rows += callgrind_rows()
    width = max(len(r[0]) for r in rows)
    for name, value in rows:
        print(f"{name:{width}}  {value}")


if __name__ == "__main__":
    main()
