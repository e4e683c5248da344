"""Benchmark of the velmora-smi command: a one-shot run beside starting the interpreter and importing
the module. The command reads the cards in a reading process it starts by fork; the same run with the
reading process started by spawn (a fresh interpreter) is shown beside it, as the figure that chose fork.

Each round runs every case once, one after the other in a fresh process, and each case's time is
divided by the baseline's time of the same round, so that the load of a shared machine moves both
sides alike; the table shows the medians of those ratios and their spread. With --callgrind it also
counts the instructions of one run of each under valgrind, which noise does not move.

    python bench/bench_cli.py              the full table
    python bench/bench_cli.py --quick      fewer rounds
    python bench/bench_cli.py --callgrind  also count instructions
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGET = 2.0  # a one-shot run: at most this many times the baseline
QUERY = "index,temperature.soc,power.draw,memory.used"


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


def instructions(argv: list[str], env: dict[str, str], tmp: Path, command: bool = True) -> int:
    """Instructions of one run under callgrind. The command's reading deadline is raised: a reading
    process under valgrind can take longer than the default 10 s on a loaded machine."""
    out = tmp / "callgrind.out"
    if command:
        argv = [*argv, "--timeout", "600"]
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", *argv], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(env, PYTHONHASHSEED="0"))  # fmt: skip
    for line in out.read_text().splitlines():
        if line.startswith(("summary:", "totals:")):
            return int(line.split()[1])
    raise RuntimeError("no totals in callgrind output")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--callgrind", action="store_true")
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
        # The one-shot views, judged at 4 cards: the table (with its utilization window), --json
        # without the window, and a --query for scripts.
        views = [
            ("(table)", []),
            ("--json --sample 0", ["--json", "--sample", "0"]),
            ("--query (4 fields) --format csv", ["--query", QUERY, "--format", "csv"]),
        ]
        cases = [(f"velmora-smi {label} on {cards} cards", command() + view, fleets[cards], cards == 4)
                 for label, view in views for cards in (4, 64)]  # fmt: skip
        # Not targets: what the window adds to the table (wall time only), and --json with the window.
        cases += [(f"velmora-smi {' '.join(view)} on 4 cards", command() + view, fleets[4], False)
                  for view in (["--sample", "0"], ["--json"])]  # fmt: skip
        # Not targets: the table with the reading process forked and spawned, run alike through -c.
        for start in ("fork", "spawn"):
            code = f"from velmora_smi_tools import cli; cli.READER_START = {start!r}; cli.run()"
            cases.append((f"velmora-smi on 4 cards, reader by {start} (-c)", [sys.executable, "-c", code],
                          fleets[4], False))  # fmt: skip

        for _, argv, case_env, _ in [(*baseline, False)] + cases:  # warm the file cache
            run_once(argv, case_env)
        base_runs: list[tuple[float, float]] = []
        runs: dict[str, list[tuple[float, float]]] = {name: [] for name, _, _, _ in cases}
        for _ in range(rounds):
            base_runs.append(run_once(baseline[1], baseline[2]))
            for name, argv, case_env, _ in cases:
                runs[name].append(run_once(argv, case_env))
        counts: dict[str, int] = {}
        if args.callgrind and shutil.which("valgrind"):
            counts[baseline[0]] = instructions(baseline[1], baseline[2], Path(tmp), command=False)
            for name, argv, case_env, _ in cases:
                counts[name] = instructions(argv, case_env, Path(tmp))

    print(f"Python {sys.version.split()[0]}, {len(os.sched_getaffinity(0))} of {os.cpu_count()} CPUs; {rounds} interleaved rounds, medians; "
          f"ratios per round to the baseline of the same round\n")  # fmt: skip
    base_wall = statistics.median(w for w, _ in base_runs) * 1e3
    base_cpu = statistics.median(c for _, c in base_runs) * 1e3
    print(f"baseline: {baseline[0]}  wall {base_wall:.1f} ms, CPU {base_cpu:.1f} ms"
          + (f", {counts[baseline[0]] / 1e6:.1f} M instructions" if counts else "") + "\n")  # fmt: skip
    header = (f"{'case':<57}{'wall ms':>9}{'x base':>8}{'spread':>12}{'CPU ms':>9}{'x base':>8}{'spread':>12}"
              + (f"{'M instr':>9}{'x base':>8}" if counts else "") + f"{'target':>8}{'met':>5}")  # fmt: skip
    print(header)
    print("-" * len(header))
    for name, _, _, judged in cases:
        wall = [w / b[0] for (w, _), b in zip(runs[name], base_runs)]
        cpu = [c / b[1] for (_, c), b in zip(runs[name], base_runs)]
        cells = []
        for i, ratios in ((0, wall), (1, cpu)):
            ms = statistics.median(r[i] for r in runs[name]) * 1e3
            cells += [f"{ms:>9.1f}", f"{statistics.median(ratios):>8.2f}", f"{min(ratios):>6.2f}-{max(ratios):<5.2f}"]
        if counts:
            cells += [f"{counts[name] / 1e6:>9.1f}", f"{counts[name] / counts[baseline[0]]:>8.2f}"]
        verdict = ("yes" if statistics.median(cpu) <= TARGET else "NO") if judged else "-"
        print(f"{name:<57}{''.join(cells)}{f'{TARGET:.1f}x' if judged else '-':>8}{verdict:>5}")
    table, bare = (statistics.median(w for w, _ in runs[name]) * 1e3 for name in
                   ("velmora-smi (table) on 4 cards", "velmora-smi --sample 0 on 4 cards"))  # fmt: skip
    print(f"\nthe utilization window (--sample 100) adds {table - bare:.1f} ms of wall time to the table")
    print(
        f"target: the CPU time of a one-shot run at most {TARGET:g} x the baseline's (wall time waits for a "
        "busy machine's CPUs, which weighs more on the longer run)"
    )
    print(
        "CPU time is the run's and its reading process's (reaped by it); instructions count the run's own "
        "process only, without the reading process"
    )


if __name__ == "__main__":
    main()
