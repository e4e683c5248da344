"""Command-line view of the Velmora NPU cards of this host.

    python examples/smi.py              one table of all cards and the driver version
    python examples/smi.py --watch      the table plus per-core utilization, refreshed until Ctrl-C
    python examples/smi.py --json       the same data as JSON, for scripts
    python examples/smi.py --topology   the link-type matrix between cards
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from typing import Any

import velmora_smi_py as smi

COLUMNS = [
    ("#", "index"), ("Name", "name"), ("Arch", "arch"), ("Address", "bdf"), ("Firmware", "firmware"),
    ("Temp", "temperature"), ("Power", "power"), ("Core clk", "core_clock"), ("Memory used/total", "memory"),
    ("PCIe", "pcie"), ("Governor", "governor"), ("Alive", "alive"),
]


def _gib(n: int) -> str:
    return f"{n / 2**30:.1f}"


def card_row(index: int, dev: smi.Device) -> dict[str, Any]:
    """Everything the table shows about one card, as plain values."""
    info = dev.device_info()
    temperature = dev.device_temperature()
    clocks = [pe.frequency() for pe in dev.core_frequency().pe_frequency()]
    dram = dev.memory_utilization().dram().memory()
    used = sum(block.in_use_bytes() for block in dram)
    total = sum(block.total_bytes() for block in dram)
    link = dev.pcie_info().link_info()
    return {
        "index": index,
        "name": info.name(),
        "arch": str(info.arch()),
        "bdf": info.bdf(),
        "firmware": str(info.firmware_version()),
        "temperature_c": round(temperature.soc_peak(), 1),
        "ambient_c": round(temperature.ambient(), 1),
        "power_w": round(dev.power_consumption(), 1),
        "core_clock_mhz": max(clocks) if clocks else 0,
        "memory_used_bytes": used,
        "memory_total_bytes": total,
        "pcie_gen": link.pcie_gen_status(),
        "pcie_width": link.link_width_status(),
        "governor": str(dev.governor_profile()),
        "throttle_reason": dev.throttle_reason(),
        "alive": dev.liveness(),
    }


def display_cells(row: dict[str, Any]) -> dict[str, str]:
    return {
        "index": str(row["index"]),
        "name": row["name"],
        "arch": row["arch"],
        "bdf": row["bdf"],
        "firmware": row["firmware"].rstrip(", "),
        "temperature": f"{row['temperature_c']:.1f}C",
        "power": f"{row['power_w']:.1f}W",
        "core_clock": f"{row['core_clock_mhz']} MHz",
        "memory": f"{_gib(row['memory_used_bytes'])}/{_gib(row['memory_total_bytes'])} GiB",
        "pcie": f"Gen{row['pcie_gen']} x{row['pcie_width']}",
        "governor": row["governor"],
        "alive": "yes" if row["alive"] else "NO",
    }


def render_table(rows: list[dict[str, Any]]) -> str:
    cells = [display_cells(r) for r in rows]
    widths = {key: max([len(title)] + [len(c[key]) for c in cells]) for title, key in COLUMNS}
    header = "  ".join(title.ljust(widths[key]) for title, key in COLUMNS)
    lines = [header, "-" * len(header)]
    lines += ["  ".join(c[key].ljust(widths[key]) for _, key in COLUMNS) for c in cells]
    return "\n".join(lines)


def topology(devices: list[smi.Device]) -> list[list[str]]:
    return [[str(a.device_to_device_link_type(b)) for b in devices] for a in devices]


def render_topology(devices: list[smi.Device]) -> str:
    matrix = topology(devices)
    width = max([len(cell) for row in matrix for cell in row] + [5])
    head = " " * 6 + "".join(f"npu{j}".ljust(width + 2) for j in range(len(devices)))
    lines = [head]
    for i, row in enumerate(matrix):
        lines.append(f"npu{i}".ljust(6) + "".join(cell.ljust(width + 2) for cell in row))
    return "\n".join(lines)


def render_utilization(observer: smi.Observer, devices: list[smi.Device]) -> str:
    lines = []
    for i, dev in enumerate(devices):
        cores = observer.get_core_utilization(dev)
        bars = " ".join(f"{u.core()}:{u.pe_usage_percentage():5.1f}%" for u in cores)
        lines.append(f"npu{i}  {bars}")
    return "\n".join(lines)


def snapshot() -> tuple[list[smi.Device], list[dict[str, Any]]]:
    devices = smi.list_devices()
    return devices, [card_row(i, dev) for i, dev in enumerate(devices)]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Show the Velmora NPU cards of this host.")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--watch", action="store_true", help="refresh with per-core utilization until Ctrl-C")
    mode.add_argument("--json", action="store_true", help="print the data as JSON")
    mode.add_argument("--topology", action="store_true", help="print the link-type matrix between cards")
    parser.add_argument("--interval", type=float, default=1.0, help="refresh period of --watch, seconds")
    parser.add_argument("--count", type=int, default=0, help="stop --watch after this many refreshes")
    args = parser.parse_args(argv)

    try:
        smi.init()
        driver = str(smi.driver_info())
        devices, rows = snapshot()
        if args.json:
            print(json.dumps({"driver": driver, "devices": rows,
                              "topology": topology(devices),
                              "disabled": smi.list_disabled_devices()}, indent=2))
        elif args.topology:
            print(render_topology(devices))
        elif args.watch:
            observer = smi.create_default_observer()
            refreshes = 0
            while True:
                devices, rows = snapshot()
                print("\x1b[2J\x1b[H" if sys.stdout.isatty() else "", end="")
                print(f"driver {driver}    {time.strftime('%H:%M:%S')}\n{render_table(rows)}\n")
                print(render_utilization(observer, devices), flush=True)
                refreshes += 1
                if args.count and refreshes >= args.count:
                    break
                time.sleep(args.interval)
        else:
            print(f"driver {driver}\n{render_table(rows)}")
    except KeyboardInterrupt:
        return 130
    except RuntimeError as error:
        print(f"smi: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
