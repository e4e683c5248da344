"""Benchmark of the velmora-smi command: a one-shot run beside starting the interpreter and importing
the module.

Each round runs every case once, one after the other in a fresh process, and each case's time is
divided by the baseline's time of the same round, so that the load of a shared machine moves both
sides alike; the table shows the medians of those ratios and their spread.

    python bench/bench_cli.py            the full table
    python bench/bench_cli.py --quick    fewer rounds
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGET = 2.0  # at most this many times the baseline


def command() -> list[str]:
    """The installed command, or the module run as a script where it is not installed beside Python."""
    script = Path(sys.executable).with_name("velmora-smi")
    return [str(script)] if script.exists() else [sys.executable, "-m", "velmora_smi_py"]


def run_once(argv: list[str], env: dict[str, str]) -> tuple[float, float]:
    """Wall time and CPU time (user + system) of one run, in seconds."""
    started = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - started
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed with status {process.returncode}")
    return elapsed, usage.ru_utime + usage.ru_stime


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    rounds = 7 if args.quick else 21

    env = {k: v for k, v in os.environ.items() if k != "VELMORA_SIM_SCENARIO"}
    with tempfile.TemporaryDirectory() as tmp:
        fleets = {}
        for cards in (4, 64):
            path = Path(tmp) / f"fleet{cards}.txt"
            path.write_text(f"devices {cards}\n")
            fleets[cards] = dict(env, VELMORA_SIM_SCENARIO=str(path))
        baseline = ("python -c 'import velmora_smi_py'", [sys.executable, "-c", "import velmora_smi_py"], fleets[4])
        cases = [(f"velmora-smi{view and ' ' + view} on {cards} cards", command() + ([view] if view else []),
                  fleets[cards]) for view in ("", "--json") for cards in (4, 64)]  # fmt: skip

        for _, argv, case_env in [baseline] + cases:  # warm the file cache
            run_once(argv, case_env)
        base_runs: list[tuple[float, float]] = []
        runs: dict[str, list[tuple[float, float]]] = {name: [] for name, _, _ in cases}
        for _ in range(rounds):
            base_runs.append(run_once(baseline[1], baseline[2]))
            for name, argv, case_env in cases:
                runs[name].append(run_once(argv, case_env))

    print(f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs; {rounds} interleaved rounds, medians; "
          f"ratios per round to the baseline of the same round\n")  # fmt: skip
    base_wall = statistics.median(w for w, _ in base_runs) * 1e3
    base_cpu = statistics.median(c for _, c in base_runs) * 1e3
    print(f"baseline: {baseline[0]}  wall {base_wall:.1f} ms, CPU {base_cpu:.1f} ms\n")
    header = (f"{'case':<34}{'wall ms':>9}{'x base':>8}{'spread':>12}{'CPU ms':>9}{'x base':>8}{'spread':>12}"
              f"{'target':>8}{'met':>5}")  # fmt: skip
    print(header)
    print("-" * len(header))
    for name, _, _ in cases:
        wall = [w / b[0] for (w, _), b in zip(runs[name], base_runs)]
        cpu = [c / b[1] for (_, c), b in zip(runs[name], base_runs)]
        cells = []
        for i, ratios in ((0, wall), (1, cpu)):
            cells += [f"{statistics.median(r[i] for r in runs[name]) * 1e3:>9.1f}", f"{statistics.median(ratios):>8.2f}",
                      f"{min(ratios):>6.2f}-{max(ratios):<5.2f}"]  # fmt: skip
        met = statistics.median(cpu) <= TARGET
        print(f"{name:<34}{''.join(cells)}{TARGET:>7.1f}x{'yes' if met else 'NO':>5}")
    print(f"\ntarget: the CPU time of a one-shot run at most {TARGET:g} x the baseline's (wall time waits for a "
          "busy machine's CPUs, which weighs more on the longer run)")


if __name__ == "__main__":
    main()
