"""The exporter's metrics: rendering one collection as Prometheus metric families.

Nothing here reads a card; every value comes from the collection it renders, so every value of a
scrape was read for that scrape. Names are in base units after the Prometheus naming conventions.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, InfoMetricFamily
from prometheus_client.metrics_core import Metric

from velmora_smi_py.tools.exporter_worker import CARD_READ, TIMEOUT, WORKER_DIED, Collection

CARD_LABELS = ("index", "bdf", "uuid")
MHZ = 1e6
GT_PER_S = 1e9

Samples = Iterable[tuple[tuple[str, ...], float]]


@dataclass(frozen=True)
class CardMetric:
    """One per-card metric family, made from one read's value; ``samples`` gives the extra label
    values and the value of each sample, from the read's value and the worker's vocabulary."""

    name: str
    kind: str  # "gauge", "counter" (name without "_total") or "info" (name without "_info")
    doc: str
    labels: tuple[str, ...]
    read: str
    samples: Callable[[Any, dict[str, list[str]]], Samples]


def _per_core(key: str, scale: float = 1) -> Callable[[Any, Any], Samples]:
    return lambda items, _: [((str(item["core"]),), item[key] * scale) for item in items]


def _memory(key: str) -> Callable[[Any, Any], Samples]:
    return lambda kinds, _: [((kind,), sum(block[key] for block in blocks)) for kind, blocks in kinds.items()]


def _link(key: str, scale: float = 1) -> Callable[[Any, Any], Samples]:
    return lambda pcie, _: [((), pcie["link_info"][key] * scale)]


def _version_labels(version: dict[str, Any]) -> tuple[str, str]:
    text = f"{version['major']}.{version['minor']}.{version['patch']}"
    if version["prerelease"]:
        text += f"-{version['prerelease']}"
    return text, version["metadata"]


CARD_METRICS: tuple[CardMetric, ...] = (
    CardMetric("velmora_npu", "info", "Identity of the card.", ("name", "serial", "numa_node", "cores"),
               "device_info", lambda v, _: [((v["name"], v["serial"], str(v["numa_node"]), str(v["core_num"])), 1)]),
    CardMetric("velmora_npu_arch", "info", "Architecture of the card.", ("arch",), "arch", lambda v, _: [((v,), 1)]),
    CardMetric("velmora_npu_firmware", "info", "Firmware version of the card, and its build.", ("version", "build"),
               "device_info", lambda v, _: [(_version_labels(v["firmware_version"]), 1)]),
    CardMetric("velmora_npu_alive", "gauge", "1 when the card reports itself alive, 0 when it does not.", (),
               "liveness", lambda v, _: [((), 1 if v else 0)]),
    CardMetric("velmora_npu_core_occupied", "gauge", "1 when the core is occupied, 0 when it is available.",
               ("core",), "core_status",
               lambda v, _: [((str(pe["core"]),), 1 if pe["status"] == "occupied" else 0) for pe in v]),
    CardMetric("velmora_npu_core_clock_hertz", "gauge", "Clock of each core.", ("core",), "core_frequency",
               _per_core("frequency", MHZ)),
    CardMetric("velmora_npu_memory_clock_hertz", "gauge", "Memory clock of the card.", (), "memory_frequency",
               lambda v, _: [((), v * MHZ)]),
    CardMetric("velmora_npu_temperature_celsius", "gauge",
               "Temperature of the card: the hottest SoC sensor (soc_peak) and the board (ambient).", ("sensor",),
               "temperature", lambda v, _: [(("soc_peak",), v["soc_peak"]), (("ambient",), v["ambient"])]),
    CardMetric("velmora_npu_power_watts", "gauge", "Power drawn by the card.", (), "power", lambda v, _: [((), v)]),
    CardMetric("velmora_npu_throttled", "gauge", "1 while the card is throttled for the reason, 0 otherwise.",
               ("reason",), "throttle_reason",
               lambda v, vocabulary: [((r,), 1 if r in v["reasons"] else 0) for r in vocabulary["throttle_reasons"]]),
    CardMetric("velmora_npu_governor_profile", "gauge", "1 for the card's governor profile, 0 for the others.",
               ("profile",), "governor",
               lambda v, vocabulary: [((p,), 1 if p == v else 0) for p in vocabulary["governor_profiles"]]),
    CardMetric("velmora_npu_memory_used_bytes", "gauge", "Memory in use, per kind of memory.", ("kind",), "memory",
               _memory("in_use_bytes")),
    CardMetric("velmora_npu_memory_total_bytes", "gauge", "Memory size, per kind of memory.", ("kind",), "memory",
               _memory("total_bytes")),
    CardMetric("velmora_npu_pcie_link_generation", "gauge", "PCIe generation the link runs at.", (), "pcie",
               _link("pcie_gen_status")),
    CardMetric("velmora_npu_pcie_link_width_lanes", "gauge", "Lanes the PCIe link runs with.", (), "pcie",
               _link("link_width_status")),
    CardMetric("velmora_npu_pcie_link_max_width_lanes", "gauge", "Lanes the PCIe link is capable of.", (), "pcie",
               _link("max_link_width_capability")),
    CardMetric("velmora_npu_pcie_link_speed_transfers_per_second", "gauge", "Speed the PCIe link runs at, per lane.",
               (), "pcie", _link("link_speed_status", GT_PER_S)),
    CardMetric("velmora_npu_pcie_link_max_speed_transfers_per_second", "gauge",
               "Speed the PCIe link is capable of, per lane.", (), "pcie", _link("max_link_speed_capability", GT_PER_S)),
    CardMetric("velmora_npu_sriov_virtual_functions", "gauge", "SR-IOV virtual functions, enabled and supported.",
               ("state",), "pcie", lambda v, _: [(("enabled",), v["sriov_info"]["sriov_enabled_vfs"]),
                                                 (("total",), v["sriov_info"]["sriov_total_vfs"])]),
    CardMetric("velmora_npu_core_cycles", "counter", "Cycles elapsed on each core.", ("core",), "counters",
               _per_core("cycle_count")),
    CardMetric("velmora_npu_core_task_cycles", "counter", "Cycles each core spent executing tasks.", ("core",),
               "counters", _per_core("task_execution_cycle")),
)  # fmt: skip


Family = CounterMetricFamily | GaugeMetricFamily | InfoMetricFamily


def _family(name: str, kind: str, doc: str, labels: Sequence[str]) -> Family:
    if kind == "counter":
        return CounterMetricFamily(name, doc, labels=labels)
    if kind == "info":
        return InfoMetricFamily(name, doc, labels=labels)
    return GaugeMetricFamily(name, doc, labels=labels)


def _add(family: Family, labels: Sequence[str], value: float) -> None:
    if isinstance(family, InfoMetricFamily):
        family.add_metric(list(labels), {})
    else:
        family.add_metric(list(labels), value)


def card_identities(collection: Collection) -> list[tuple[str, str, str]]:
    """The (index, bdf, uuid) labels of each card of `collection`. A card whose identity could not
    be read is named by its position in the list, with empty bdf and uuid; so is a card whose
    labels another card already has (a library reporting one identity twice)."""
    seen: set[tuple[str, str, str]] = set()
    identities = []
    for card in collection.cards:
        labels = (str(card.index if card.index is not None else card.position), card.bdf or "", card.uuid or "")
        if labels in seen:
            labels = (str(card.position), "", "")
        seen.add(labels)
        identities.append(labels)
    return identities


class Exposition:
    """Renders collections, keeping the totals that count across them."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._card_errors: dict[tuple[str, ...], int] = {}
        self._library_errors: dict[tuple[str, str], int] = {}

    def families(self, collection: Collection, vocabulary: dict[str, list[str]], replaced: dict[str, int],
                 timeout: float) -> Iterator[Metric]:  # fmt: skip
        identities = card_identities(collection)
        with self._lock:
            for labels, card in zip(identities, collection.cards):
                for read, (kind, _) in card.errors.items():
                    key: tuple[str, ...] = (*labels, read, kind)
                    self._card_errors[key] = self._card_errors.get(key, 0) + 1
            for read, (kind, _) in collection.errors.items():
                self._library_errors[(read, kind)] = self._library_errors.get((read, kind), 0) + 1
            card_errors = dict(self._card_errors)
            library_errors = dict(self._library_errors)

        up = GaugeMetricFamily("velmora_npu_up", "1 when every read of the card succeeded in this scrape, else 0.",
                               labels=CARD_LABELS)  # fmt: skip
        duration = GaugeMetricFamily("velmora_npu_read_duration_seconds", "Time reading the card took in this scrape.",
                                     labels=CARD_LABELS)  # fmt: skip
        families = {m.name: _family(m.name, m.kind, m.doc, CARD_LABELS + m.labels) for m in CARD_METRICS}
        for labels, card in zip(identities, collection.cards):
            up.add_metric(labels, 1 if card.up else 0)
            if CARD_READ not in card.errors:
                duration.add_metric(labels, card.duration_s)
            for metric in CARD_METRICS:
                value = card.values.get(metric.read)
                if value is None:
                    continue
                family = families[metric.name]
                for extra, sample in metric.samples(value, vocabulary):
                    _add(family, labels + extra, sample)
        yield up
        yield duration
        yield from families.values()

        errors = CounterMetricFamily("velmora_npu_read_errors", "Reads of a card that failed, by read and kind of "
                                     f"error; a card not finished is counted as read {CARD_READ!r}.",
                                     labels=CARD_LABELS + ("read", "kind"))  # fmt: skip
        for key, count in card_errors.items():
            errors.add_metric(key, count)
        yield errors

        yield from self._fleet_families(collection, library_errors)
        yield from self._exporter_families(collection, replaced, timeout)

    @staticmethod
    def _fleet_families(collection: Collection, library_errors: dict[tuple[str, str], int]) -> Iterator[Metric]:
        library = InfoMetricFamily("velmora_npu_library", "The native library the cards are read through; "
                                   "simulated is true for the stand-in.", labels=("simulated",))  # fmt: skip
        if collection.simulated is not None:
            library.add_metric(["true" if collection.simulated else "false"], {})
        yield library
        driver = InfoMetricFamily("velmora_npu_driver", "Version of the driver, and its build.",
                                  labels=("version", "build"))
        if collection.driver is not None:
            driver.add_metric(list(_version_labels(collection.driver)), {})
        yield driver
        disabled = GaugeMetricFamily("velmora_npu_disabled", "1 for each disabled card.", labels=("bdf",))
        for bdf in collection.disabled or ():
            disabled.add_metric([bdf], 1)
        yield disabled
        errors = CounterMetricFamily("velmora_exporter_library_errors", "Library-level reads that failed (init, "
                                     "driver, list, disabled), by kind of error.", labels=("read", "kind"))  # fmt: skip
        for key, count in library_errors.items():
            errors.add_metric(key, count)
        yield errors

    @staticmethod
    def _exporter_families(collection: Collection, replaced: dict[str, int], timeout: float) -> Iterator[Metric]:
        yield GaugeMetricFamily("velmora_exporter_listing_success", "1 when the cards were listed in this scrape.",
                                value=1 if collection.listed else 0)
        yield GaugeMetricFamily("velmora_exporter_collect_success", "1 when the reading worker finished this "
                                "scrape's collection before the deadline, whatever its reads met.",
                                value=1 if collection.complete else 0)  # fmt: skip
        yield GaugeMetricFamily("velmora_exporter_collect_duration_seconds", "Time this scrape's collection took.",
                                value=collection.duration_s)
        yield GaugeMetricFamily("velmora_exporter_collect_timeout_seconds", "Deadline of a collection.", value=timeout)
        workers = CounterMetricFamily("velmora_exporter_workers_replaced", "Reading workers replaced, because one "
                                      "overran a deadline (timeout) or died (worker_died).", labels=("reason",))
        for reason in (TIMEOUT, WORKER_DIED):
            workers.add_metric([reason], replaced.get(reason, 0))
        yield workers
