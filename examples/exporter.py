"""Prometheus exporter for the Velmora NPU cards of this host.

    python examples/exporter.py [--port 9780]

Serves http://127.0.0.1:PORT/metrics until Ctrl-C (or SIGTERM). `--port 0`
takes any free port; the line printed at start says which.

Every scrape reads the cards afresh. The HTTP server answers each request on
its own thread, and a Device belongs to the thread that listed it, so the
collector lists the cards inside each scrape and drops them before returning.
The one observer, started here, samples per-core utilization in the
background and may be read from any thread.

Needs the `prometheus_client` package.
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading
from collections.abc import Callable, Iterable, Iterator
from types import FrameType
from typing import TYPE_CHECKING, TypeVar

from prometheus_client import start_http_server
from prometheus_client.core import CollectorRegistry, CounterMetricFamily, GaugeMetricFamily, Metric
from prometheus_client.registry import Collector

import velmora_smi_py as smi

if TYPE_CHECKING:
    from velmora_smi_py import Memory

DEFAULT_PORT = 9780
MHZ = 1_000_000
CARD = ["index", "bdf"]
T = TypeVar("T")


def memory_kinds(device: smi.Device) -> Iterator[tuple[str, Memory]]:
    utilization = device.memory_utilization()
    yield "dram", utilization.dram()
    yield "dram_shared", utilization.dram_shared()
    yield "sram", utilization.sram()
    yield "instruction", utilization.instruction()


class CardCollector(Collector):
    """Reads every card on each scrape."""

    def __init__(self, observer: smi.Observer) -> None:
        self.observer = observer
        self._errors_lock = threading.Lock()
        self._read_errors = 0

    def _read(self, what: str, card: list[str], read: Callable[[], T]) -> T | None:
        """read(), or None after reporting a failed read of one value of one card."""
        try:
            return read()
        except RuntimeError as error:
            with self._errors_lock:
                self._read_errors += 1
            print(f"exporter: npu{card[0]} ({card[1]}): {what}: {error}", file=sys.stderr, flush=True)
            return None

    def collect(self) -> Iterable[Metric]:
        info = GaugeMetricFamily("velmora_npu_info", "Identity of the card; the value is always 1.",
                                 labels=CARD + ["name", "arch", "serial", "firmware"])
        alive = GaugeMetricFamily("velmora_npu_alive", "1 when the card answers, 0 when it does not.", labels=CARD)
        temperature = GaugeMetricFamily("velmora_npu_temperature_celsius",
                                        "Temperature of the card: the hottest SoC sensor (soc_peak) and the "
                                        "board sensor (ambient).", labels=CARD + ["sensor"])
        power = GaugeMetricFamily("velmora_npu_power_watts", "Power drawn by the card.", labels=CARD)
        core_clock = GaugeMetricFamily("velmora_npu_core_clock_hertz", "Clock of each core.", labels=CARD + ["core"])
        memory_clock = GaugeMetricFamily("velmora_npu_memory_clock_hertz", "Memory clock of the card.", labels=CARD)
        memory_used = GaugeMetricFamily("velmora_npu_memory_used_bytes", "Memory in use, per kind of memory.",
                                        labels=CARD + ["kind"])
        memory_total = GaugeMetricFamily("velmora_npu_memory_total_bytes", "Memory size, per kind of memory.",
                                         labels=CARD + ["kind"])
        utilization = GaugeMetricFamily("velmora_npu_core_utilization_ratio",
                                        "Share of the last sampling window each core spent busy (0 to 1).",
                                        labels=CARD + ["core"])

        try:
            devices = smi.list_devices()
        except RuntimeError as error:
            print(f"exporter: listing the cards: {error}", file=sys.stderr, flush=True)
            devices = []
        for device in devices:
            identity = device.device_info()
            card = [str(identity.index()), identity.bdf()]
            info.add_metric(card + [identity.name(), str(identity.arch()), identity.serial(),
                                    str(identity.firmware_version())], 1)
            live = self._read("liveness", card, device.liveness)
            if live is not None:
                alive.add_metric(card, 1 if live else 0)
            reading = self._read("temperature", card, device.device_temperature)
            if reading is not None:
                temperature.add_metric(card + ["soc_peak"], reading.soc_peak())
                temperature.add_metric(card + ["ambient"], reading.ambient())
            watts = self._read("power", card, device.power_consumption)
            if watts is not None:
                power.add_metric(card, watts)
            clocks = self._read("core clocks", card, device.core_frequency)
            if clocks is not None:
                for pe in clocks.pe_frequency():
                    core_clock.add_metric(card + [str(pe.core())], pe.frequency() * MHZ)
            clock = self._read("memory clock", card, device.memory_frequency)
            if clock is not None:
                memory_clock.add_metric(card, clock.frequency() * MHZ)
            kinds = self._read("memory", card, lambda: list(memory_kinds(device)))
            for kind, memory in kinds or []:
                blocks = memory.memory()
                memory_used.add_metric(card + [kind], sum(b.in_use_bytes() for b in blocks))
                memory_total.add_metric(card + [kind], sum(b.total_bytes() for b in blocks))
            cores = self._read("utilization", card, lambda: self.observer.get_core_utilization(device))
            for core in cores or []:
                utilization.add_metric(card + [str(core.core())], core.pe_usage_percentage() / 100)
        # No Device outlives the scrape: they go here, on the thread that listed them.
        del devices

        errors = CounterMetricFamily("velmora_exporter_read_errors", "Reads of a card that failed since start.")
        with self._errors_lock:
            errors.add_metric([], self._read_errors)
        return [info, alive, temperature, power, core_clock, memory_clock, memory_used, memory_total,
                utilization, errors]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Prometheus exporter for the Velmora NPU cards of this host.")
    parser.add_argument("--port", type=int, default=DEFAULT_PORT,
                        help=f"port to serve on, on 127.0.0.1 (default {DEFAULT_PORT}; 0 for any free port)")
    args = parser.parse_args(argv)

    stop = threading.Event()

    def request_stop(signum: int, frame: FrameType | None) -> None:
        stop.set()

    signal.signal(signal.SIGINT, request_stop)
    signal.signal(signal.SIGTERM, request_stop)

    try:
        smi.init()
        observer = smi.create_default_observer()
    except RuntimeError as error:
        print(f"exporter: {error}", file=sys.stderr)
        return 1
    registry = CollectorRegistry(auto_describe=False)
    registry.register(CardCollector(observer))
    try:
        server, thread = start_http_server(args.port, addr="127.0.0.1", registry=registry)
    except OSError as error:
        print(f"exporter: cannot serve on 127.0.0.1:{args.port}: {error}", file=sys.stderr)
        return 1
    port = server.server_address[1]
    print(f"serving http://127.0.0.1:{port}/metrics (Ctrl-C to stop)", flush=True)
    try:
        while not stop.wait(1.0):
            pass
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
