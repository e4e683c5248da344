"""The exporter's metrics: rendering one collection in the Prometheus text format (0.0.4).

Nothing here reads a card; every value comes from the collection it renders, so every value of a
scrape was read for that scrape. Names are in base units after the Prometheus naming conventions.

The per-card metrics, some seventy samples a card, are written straight to text: building
prometheus_client's metric objects and formatting them costs several times the module calls that
read the card. The few exporter-level families go through prometheus_client.
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

from prometheus_client import CollectorRegistry, generate_latest
from prometheus_client.core import CounterMetricFamily, GaugeMetricFamily, InfoMetricFamily
from prometheus_client.metrics_core import Metric

from velmora_smi_tools.exporter_worker import CARD_READ, TIMEOUT, WORKER_DIED, Collection

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
CARD_LABELS = ("index", "bdf", "uuid")
MHZ = 1_000_000
GT_PER_S = 1e9

# Lines of one card metric: given the start of each line (the metric's name and the card's labels,
# without the closing brace), the read's value and the worker's vocabulary.
Lines = Callable[[str, Any, dict[str, list[str]]], list[str]]


def escape(value: str) -> str:
    """A label value as the text format writes it."""
    return value.replace("\\", "\\\\").replace("\n", "\\n").replace('"', '\\"')


# Values are written with Python's own formatting: integers exactly, floats as repr() does, "inf"
# and "nan" included, which Prometheus's parser reads as it reads "+Inf" and "NaN".


@dataclass(frozen=True)
class CardMetric:
    """One per-card metric family, made from one read's value."""

    name: str  # the samples' name: counters end in "_total", info metrics in "_info"
    kind: str  # "gauge", "counter" or "info"
    doc: str
    labels: tuple[str, ...]
    read: str
    lines: Lines


def _one(fn: Callable[[Any], float]) -> Lines:
    return lambda head, v, _: [f"{head}}} {fn(v)}\n"]


def _per_core(key: str, scale: int = 1) -> Lines:
    if scale == 1:
        return lambda head, items, _: [f'{head},core="{i["core"]}"}} {i[key]}\n' for i in items]
    return lambda head, items, _: [f'{head},core="{i["core"]}"}} {i[key] * scale}\n' for i in items]


def _memory(key: str) -> Lines:
    return lambda head, kinds, _: [f'{head}{_label("kind", kind)}}} {sum([b[key] for b in blocks])}\n'
                                   for kind, blocks in kinds.items()]  # fmt: skip


def _link(key: str, scale: float = 1) -> Lines:
    return _one(lambda pcie: pcie["link_info"][key] * scale)


def _info(**labels: Callable[[Any], Any]) -> Lines:
    fields = list(labels.items())
    return lambda head, v, _: ["".join([head, *[f',{name}="{escape(str(fn(v)))}"' for name, fn in fields], "} 1\n"])]


_LABELS: dict[tuple[str, str], str] = {}


def _label(name: str, value: str) -> str:
    """',name="value"', for label values from a small fixed set (kinds of memory, throttle reasons)."""
    text = _LABELS.get((name, value))
    if text is None:
        text = _LABELS[(name, value)] = f',{name}="{escape(value)}"'
    return text


def _states(label: str, vocabulary_key: str, current: Callable[[Any, str], bool]) -> Lines:
    return lambda head, v, vocabulary: [f"{head}{_label(label, name)}}} {1 if current(v, name) else 0}\n"
                                        for name in vocabulary[vocabulary_key]]  # fmt: skip


def _version(version: dict[str, Any]) -> tuple[str, str]:
    """(version, build) of a version value: ("2.4.1", "8c41d7e"), a pre-release as "2.4.1-rc1"."""
    text = f"{version['major']}.{version['minor']}.{version['patch']}"
    if version["prerelease"]:
        text += f"-{version['prerelease']}"
    return text, version["metadata"]


CARD_METRICS: tuple[CardMetric, ...] = (
    CardMetric("velmora_npu_info", "info", "Identity of the card.", ("name", "serial", "numa_node", "cores"),
               "device_info", _info(name=lambda v: v["name"], serial=lambda v: v["serial"],
                                    numa_node=lambda v: v["numa_node"], cores=lambda v: v["core_num"])),
    CardMetric("velmora_npu_arch_info", "info", "Architecture of the card.", ("arch",), "arch",
               _info(arch=lambda v: v)),
    CardMetric("velmora_npu_firmware_info", "info", "Firmware version of the card, and its build.",
               ("version", "build"), "device_info", _info(version=lambda v: _version(v["firmware_version"])[0],
                                                          build=lambda v: _version(v["firmware_version"])[1])),
    CardMetric("velmora_npu_alive", "gauge", "1 when the card reports itself alive, 0 when it does not.", (),
               "liveness", _one(lambda v: 1 if v else 0)),
    CardMetric("velmora_npu_core_occupied", "gauge", "1 when the core is occupied, 0 when it is available.",
               ("core",), "core_status",
               lambda head, v, _: [f'{head},core="{pe["core"]}"}} {1 if pe["status"] == "occupied" else 0}\n'
                                   for pe in v]),
    CardMetric("velmora_npu_core_clock_hertz", "gauge", "Clock of each core.", ("core",), "core_frequency",
               _per_core("frequency", MHZ)),
    CardMetric("velmora_npu_memory_clock_hertz", "gauge", "Memory clock of the card.", (), "memory_frequency",
               _one(lambda v: v * MHZ)),
    CardMetric("velmora_npu_temperature_celsius", "gauge",
               "Temperature of the card: the hottest SoC sensor (soc_peak) and the board (ambient).", ("sensor",),
               "temperature", lambda head, v, _: [f'{head},sensor="soc_peak"}} {v["soc_peak"]}\n',
                                                  f'{head},sensor="ambient"}} {v["ambient"]}\n']),
    CardMetric("velmora_npu_power_watts", "gauge", "Power drawn by the card.", (), "power", _one(float)),
    CardMetric("velmora_npu_throttled", "gauge", "1 while the card is throttled for the reason, 0 otherwise.",
               ("reason",), "throttle_reason", _states("reason", "throttle_reasons", lambda v, r: r in v["reasons"])),
    CardMetric("velmora_npu_governor_profile", "gauge", "1 for the card's governor profile, 0 for the others.",
               ("profile",), "governor", _states("profile", "governor_profiles", lambda v, p: p == v)),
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
               ("state",), "pcie", lambda head, v, _: [f'{head},state="enabled"}} {v["sriov_info"]["sriov_enabled_vfs"]}\n',
                                                       f'{head},state="total"}} {v["sriov_info"]["sriov_total_vfs"]}\n']),
    CardMetric("velmora_npu_core_cycles_total", "counter", "Cycles elapsed on each core.", ("core",), "counters",
               _per_core("cycle_count")),
    CardMetric("velmora_npu_core_task_cycles_total", "counter", "Cycles each core spent executing tasks.", ("core",),
               "counters", _per_core("task_execution_cycle")),
)  # fmt: skip

UP = CardMetric("velmora_npu_up", "gauge", "1 when every read of the card succeeded in this scrape, else 0.", (), "",
                _one(int))
READ_DURATION = CardMetric("velmora_npu_read_duration_seconds", "gauge", "Time reading the card took in this scrape.",
                           (), "", _one(float))
READ_ERRORS = CardMetric("velmora_npu_read_errors_total", "counter", "Reads of a card that failed, by read and kind "
                         f"of error; a card not finished is counted as read {CARD_READ!r}.", ("read", "kind"), "",
                         lambda head, v, _: [])  # fmt: skip


def _header(metric: CardMetric) -> str:
    return f"# HELP {metric.name} {metric.doc}\n# TYPE {metric.name} {'gauge' if metric.kind == 'info' else metric.kind}\n"


def card_prefix(index: str, bdf: str, uuid: str) -> str:
    """The start of a card's label set: '{index="0",bdf="...",uuid="..."' (no closing brace)."""
    return f'{{index="{escape(index)}",bdf="{escape(bdf)}",uuid="{escape(uuid)}"'


def card_identity(index: int | None, bdf: str | None, uuid: str | None, position: int) -> tuple[str, str, str]:
    """A card's (index, bdf, uuid) labels; named by its position in the list, with empty bdf and
    uuid, while its identity could not be read."""
    return str(index if index is not None else position), bdf or "", uuid or ""


# CARD_METRICS by the read they are made from: {read: [their indexes in CARD_METRICS]}.
_BY_READ: dict[str, list[int]] = {}
for _i, _metric in enumerate(CARD_METRICS):
    _BY_READ.setdefault(_metric.read, []).append(_i)

# What a card's reads were last written as: {read: (card labels, value, texts of its metrics)}.
Memo = dict[str, tuple[str, Any, list[str]]]


def card_chunks(values: dict[str, Any], prefix: str, vocabulary: dict[str, list[str]],
                memo: Memo | None = None) -> tuple[str, ...]:  # fmt: skip
    """The text of a card's values, one chunk per family of CARD_METRICS (empty for a failed read);
    made in the worker, as soon as the card is read. With `memo` (one per card, kept from one
    collection to the next), a read whose value equals the one last written reuses that text:
    most of a card's values (identity, PCIe link, clocks) do not change from scrape to scrape."""
    chunks = [""] * len(CARD_METRICS)
    for read, indexes in _BY_READ.items():
        value = values.get(read)
        if value is None:
            continue
        last = memo.get(read) if memo is not None else None
        if last is not None and last[0] == prefix and last[1] == value:
            texts = last[2]
        else:
            texts = ["".join(CARD_METRICS[i].lines(CARD_METRICS[i].name + prefix, value, vocabulary)) for i in indexes]
            if memo is not None:
                memo[read] = (prefix, value, texts)
        for i, text in zip(indexes, texts):
            chunks[i] = text
    return tuple(chunks)


def card_identities(collection: Collection) -> list[tuple[str, str, str]]:
    """The (index, bdf, uuid) labels of each card of `collection` (``card_identity``); a card whose
    labels another card already has (a library reporting one identity twice) is named by its
    position instead."""
    seen: set[tuple[str, str, str]] = set()
    identities = []
    for card in collection.cards:
        labels = card_identity(card.index, card.bdf, card.uuid, card.position)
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

    def render(self, collection: Collection, replaced: dict[str, int], timeout: float) -> str:
        """The text of every metric of `collection`; counts its failures into the totals."""
        identities = card_identities(collection)
        with self._lock:
            for labels, card in zip(identities, collection.cards):
                for read, (kind, _) in card.errors.items():
                    key = (*labels, read, kind)
                    self._card_errors[key] = self._card_errors.get(key, 0) + 1
            for read, (kind, _) in collection.errors.items():
                self._library_errors[(read, kind)] = self._library_errors.get((read, kind), 0) + 1
            card_errors = dict(self._card_errors)
            library_errors = dict(self._library_errors)

        families = [*self._fleet_families(collection, library_errors), *self._exporter_families(
            collection, replaced, timeout)]  # fmt: skip
        registry = CollectorRegistry(auto_describe=False)
        registry.register(_Families(families))
        return generate_latest(registry).decode() + self._card_text(collection, identities, card_errors)

    @staticmethod
    def _card_text(collection: Collection, identities: list[tuple[str, str, str]],
                   card_errors: dict[tuple[str, ...], int]) -> str:  # fmt: skip
        up, duration, errors = [_header(UP)], [_header(READ_DURATION)], [_header(READ_ERRORS)]
        families = [[_header(metric)] for metric in CARD_METRICS]
        for labels, card in zip(identities, collection.cards):
            prefix = card_prefix(*labels)
            up.append(f"velmora_npu_up{prefix}}} {1 if card.up else 0}\n")
            if CARD_READ not in card.errors:
                duration.append(f"velmora_npu_read_duration_seconds{prefix}}} {card.duration_s}\n")
            chunks = card.chunks
            named = card_identity(card.index, card.bdf, card.uuid, card.position)
            if named != labels:  # renamed, as another card has its labels
                chunks = tuple(chunk.replace(card_prefix(*named), prefix) for chunk in chunks)
            for family, chunk in zip(families, chunks):
                family.append(chunk)
        for (index, bdf, uuid, read, kind), count in card_errors.items():
            errors.append(f'velmora_npu_read_errors_total{card_prefix(index, bdf, uuid)},read="{escape(read)}",'
                          f'kind="{escape(kind)}"}} {count}\n')  # fmt: skip
        return "".join([*up, *duration, *(line for family in families for line in family), *errors])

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
            driver.add_metric(list(_version(collection.driver)), {})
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


class _Families:
    def __init__(self, families: list[Metric]) -> None:
        self.families = families

    def collect(self) -> list[Metric]:
        return self.families
