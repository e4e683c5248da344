"""Demo: every card of the host, how they are linked, disabling and enabling one,
and a few seconds of live per-core utilization from a background observer."""

from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import velmora_smi_py as smi  # noqa: E402
from smi import render_table, render_topology, render_utilization, snapshot  # noqa: E402


def main(seconds: float = 3.0) -> None:
    smi.init()
    print(f"velmora_smi_py {smi.__version__}, driver {smi.driver_info()}\n")
    devices, rows = snapshot()
    print(render_table(rows))
    print("\nLink types between cards:")
    print(render_topology(devices))

    if devices:
        bdf = devices[-1].device_info().bdf()
        smi.disable_device(bdf)
        print(f"\nDisabled {bdf}: {len(smi.list_devices())} cards listed, disabled: {smi.list_disabled_devices()}")
        smi.enable_device(bdf)
        print(f"Enabled {bdf}:  {len(smi.list_devices())} cards listed, disabled: {smi.list_disabled_devices()}")

    devices = smi.list_devices()
    observer = smi.create_default_observer()
    print(f"\nPer-core utilization, sampled every 500 ms (Ctrl-C to stop):")
    try:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(1.0)
            print(render_utilization(observer, devices), end="\n\n", flush=True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
