"""The exporter's metrics: one prometheus_client collector over the collections of the reader, and
what the exporter keeps from one collection to the next (counters, the identity each card last
had, the cards seen since start).

Nothing here reads a card or imports the module: every value comes from the collection being
rendered, so every value of a scrape was read for that scrape, and a read that failed exports
nothing. prometheus_client renders everything (text format or OpenMetrics, as the scraper asks).
"""

from __future__ import annotations

import threading
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from typing import Any

from prometheus_client.metrics_core import Metric
from prometheus_client.samples import Sample

from velmora_smi_tools.snapshot import GOVERNOR_PROFILES, THROTTLE_REASONS, CardSnapshot, FleetSnapshot, card_name

# Every per-card series has the labels index, bdf and uuid, then the metric's own. A card whose
# identity could not be read, with none to fall back on, has index "posN" (its place in the
# list, which is all that is known of it) and this bdf and uuid.
UNKNOWN = "unknown"
MHZ = 1_000_000
GT_PER_S = 1e9

# Per-card metrics ------------------------------------------------------------------------------

# The samples of one metric from one read's value: (values of the metric's own labels, value).
Points = Callable[[Any], Iterable[tuple[tuple[str, ...], float]]]


@dataclass(frozen=True)
class CardMetric:
    """One per-card metric family, made from one read's value. ``name`` is the family's name as
    prometheus_client takes it: counters without "_total", info metrics without "_info"."""

    name: str
    kind: str  # "gauge", "counter" or "info"
    doc: str
    labels: tuple[str, ...]
    read: str
    points: Points


def _one(fn: Callable[[Any], float]) -> Points:
    return lambda v: (((), fn(v)),)


def _per_core(key: str, scale: int = 1) -> Points:
    return lambda items: [((str(i["core"]),), i[key] * scale) for i in items]


def _memory(key: str) -> Points:
    return lambda kinds: [((kind,), sum(b[key] for b in blocks)) for kind, blocks in kinds.items()]


def _link(key: str, scale: float = 1) -> Points:
    return _one(lambda pcie: pcie["link_info"][key] * scale)


def _info(*fields: Callable[[Any], Any]) -> Points:
    return lambda v: ((tuple(str(fn(v)) for fn in fields), 1),)


def _version(version: dict[str, Any]) -> tuple[str, str]:
    """(version, build) of a version value: ("2.4.1", "8c41d7e"), a pre-release as "2.4.1-rc1"."""
    text = f"{version['major']}.{version['minor']}.{version['patch']}"
    if version["prerelease"]:
        text += f"-{version['prerelease']}"
    return text, version["metadata"] or UNKNOWN


CARD_METRICS: tuple[CardMetric, ...] = (
    CardMetric("velmora_npu", "info", "Identity of the card.", ("name", "serial", "numa_node", "cores"),
               "device_info", _info(lambda v: v["name"], lambda v: v["serial"], lambda v: v["numa_node"],
                                    lambda v: v["core_num"])),
    CardMetric("velmora_npu_arch", "info", "Architecture of the card.", ("arch",), "arch", _info(lambda v: v)),
    CardMetric("velmora_npu_firmware", "info", "Firmware version of the card, and its build.", ("version", "build"),
               "device_info", lambda v: ((_version(v["firmware_version"]), 1),)),
    CardMetric("velmora_npu_alive", "gauge", "1 when the card reports itself alive, 0 when it does not.", (),
               "liveness", _one(lambda v: 1 if v else 0)),
    CardMetric("velmora_npu_core_occupied", "gauge", "1 when the core is occupied, 0 when it is available.",
               ("core",), "core_status",
               lambda v: [((str(pe["core"]),), 1 if pe["status"] == "occupied" else 0) for pe in v]),
    CardMetric("velmora_npu_core_clock_hertz", "gauge", "Clock of each core.", ("core",), "core_frequency",
               _per_core("frequency", MHZ)),
    CardMetric("velmora_npu_memory_clock_hertz", "gauge", "Memory clock of the card.", (), "memory_frequency",
               _one(lambda v: v * MHZ)),
    CardMetric("velmora_npu_temperature_celsius", "gauge",
               "Temperature of the card: the hottest SoC sensor (soc_peak) and the board (ambient).", ("sensor",),
               "temperature", lambda v: ((("soc_peak",), v["soc_peak"]), (("ambient",), v["ambient"]))),
    CardMetric("velmora_npu_power_watts", "gauge", "Power drawn by the card.", (), "power", _one(float)),
    CardMetric("velmora_npu_throttled", "gauge", "1 while the card is throttled for the reason, 0 otherwise.",
               ("reason",), "throttle_reason",
               lambda v: [((reason,), 1 if reason in v["reasons"] else 0) for reason in THROTTLE_REASONS]),
    CardMetric("velmora_npu_governor_profile", "gauge", "1 for the card's governor profile, 0 for the others.",
               ("profile",), "governor", lambda v: [((p,), 1 if p == v else 0) for p in GOVERNOR_PROFILES]),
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
               ("state",), "pcie", lambda v: ((("enabled",), v["sriov_info"]["sriov_enabled_vfs"]),
                                              (("total",), v["sriov_info"]["sriov_total_vfs"]))),
    CardMetric("velmora_npu_core_cycles", "counter", "Cycles elapsed on each core.", ("core",), "counters",
               _per_core("cycle_count")),
    CardMetric("velmora_npu_core_task_cycles", "counter", "Cycles each core spent executing tasks.", ("core",),
               "counters", _per_core("task_execution_cycle")),
)  # fmt: skip

# The reads the exporter asks of each card: those its metrics are made from.
READS: tuple[str, ...] = tuple(dict.fromkeys(metric.read for metric in CARD_METRICS))


def sample_name(metric: CardMetric) -> str:
    """The name of the metric's samples: counters end in "_total", info metrics in "_info"."""
    return metric.name + {"counter": "_total", "info": "_info"}.get(metric.kind, "")


# What is kept across collections ---------------------------------------------------------------

Labels = tuple[str, str, str]  # (index, bdf, uuid)


@dataclass
class CardView:
    """One card of a scrape: how it is remembered (``key``: its UUID, else its PCI address, else
    "#position"), its labels, its reading (None for a card no longer listed) and whether it is up."""

    key: str
    labels: Labels
    reading: CardSnapshot | None
    up: bool


@dataclass
class ScrapeView:
    """What the scrapes of one collection export: every card with its labels, and the totals."""

    collection: FleetSnapshot
    cards: list[CardView]
    failed_reads: dict[str, int]  # card key -> reads failed since start
    read_errors: dict[tuple[str, str, str], int]  # (card key, read, kind) -> count
    library_errors: dict[tuple[str, str], int]  # (read, kind) -> count
    labels: dict[str, Labels]  # card key -> its labels now
    failed_collections: int


def _identity(card: CardSnapshot) -> tuple[str, Labels] | None:
    """(key, labels) of a card whose identity was read; None when it was not."""
    if card.index is None:
        return None
    key = card.uuid or card.bdf or f"index {card.index}"
    return key, (str(card.index), card.bdf or UNKNOWN, card.uuid or UNKNOWN)


def position_labels(position: int) -> Labels:
    """The labels of a card known by nothing but its position in the list."""
    return card_name(None, position), UNKNOWN, UNKNOWN


class FleetState:
    """Everything the exporter keeps from one collection to the next; safe to use from many
    threads. Each collection is counted once, however many scrapes share it (``view``)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        # Guarded by _lock:
        self._view: ScrapeView | None = None  # the view of the collection last seen
        self._known: dict[str, Labels] = {}  # every card identified since start, by key
        self._at_position: dict[int, str] = {}  # the key of the card last identified at each position
        self._failed_reads: dict[str, int] = {}
        self._read_errors: dict[tuple[str, str, str], int] = {}
        self._library_errors: dict[tuple[str, str], int] = {}
        self._failed_collections = 0
        self._disabled: set[str] = set()  # PCI addresses of the disabled cards, as last read

    @property
    def last(self) -> ScrapeView | None:
        """The view of the last collection, None before the first."""
        return self._view

    def view(self, collection: FleetSnapshot) -> ScrapeView:
        """What the scrapes of `collection` export; it is counted into the totals the first time."""
        with self._lock:
            if self._view is not None and self._view.collection is collection:
                return self._view
            cards = self._name_cards(collection)
            for read, (kind, _) in collection.errors.items():
                self._library_errors[(read, kind)] = self._library_errors.get((read, kind), 0) + 1
            if not collection.complete or collection.count is None:
                self._failed_collections += 1
            for card in cards:
                self._failed_reads.setdefault(card.key, 0)
                if card.reading is not None and card.reading.errors:
                    self._failed_reads[card.key] += len(card.reading.errors)
                    for read, (kind, _) in card.reading.errors.items():
                        key = (card.key, read, kind)
                        self._read_errors[key] = self._read_errors.get(key, 0) + 1
            labels = dict(self._known)
            labels.update((card.key, card.labels) for card in cards)
            self._view = ScrapeView(collection, cards, dict(self._failed_reads), dict(self._read_errors),
                                    dict(self._library_errors), labels, self._failed_collections)  # fmt: skip
            return self._view

    def _name_cards(self, collection: FleetSnapshot) -> list[CardView]:
        """The cards of `collection` with their labels, then the cards seen before that are not
        listed now (down, under the labels they last had; a disabled card is not down, it is
        shown as disabled). Called with the lock held."""
        readings = collection.cards if collection.count is not None else []
        named: list[tuple[str, Labels] | None] = [_identity(card) for card in readings]
        taken: set[Labels] = set()
        claimed: set[str] = set()
        for i, ident in enumerate(named):
            if ident is None:
                continue
            if ident[1] in taken or ident[0] in claimed:
                named[i] = None  # a second card with one identity: told apart by its position
            else:
                taken.add(ident[1])
                claimed.add(ident[0])
        # A card whose identity cannot be read now keeps the one last seen at its position,
        # unless a card identified now has it (the list changed under it).
        for i, card in enumerate(readings):
            if named[i] is None:
                key = self._at_position.get(card.position)
                if key is not None and key not in claimed and self._known[key] not in taken:
                    named[i] = (key, self._known[key])
                    claimed.add(key)
                else:
                    named[i] = (f"#{card.position}", position_labels(card.position))
        views = []
        for card, ident in zip(readings, named):
            assert ident is not None
            key, labels = ident
            if ident == _identity(card):
                self._known[key] = labels  # its labels may have changed (a new index): the key follows the card
                self._at_position[card.position] = key
            views.append(CardView(key, labels, card, up=not card.errors))
        if collection.disabled is not None:
            self._disabled = set(collection.disabled)  # when the list fails, the last one read stands
        for key, labels in self._known.items():
            if key not in claimed and labels[1] not in self._disabled:
                views.append(CardView(key, labels, None, up=False))
        return views


# The collector ---------------------------------------------------------------------------------


class CardCollector:
    """The exporter's collector, registered once: each ``collect()`` takes a collection from
    `collect` (shared with the scrapes that overlap it) and yields the families of the cards and
    of the exporter. `replaced`: reading processes replaced so far, by reason; `expected`: the
    cards this host should list, if known."""

    def __init__(self, collect: Callable[[], FleetSnapshot], state: FleetState, timeout: float,
                 replaced: Callable[[], dict[str, int]], expected: int | None = None,
                 stuck: Callable[[], int] = lambda: 0) -> None:  # fmt: skip
        self._collect = collect
        self.state = state
        self.timeout = timeout
        self.replaced = replaced
        self.expected = expected
        self.stuck = stuck

    def collect(self) -> Iterator[Metric]:
        view = self.state.view(self._collect())
        yield from fleet_families(view, self.timeout, self.replaced(), self.expected, self.stuck())
        yield from card_families(view)


# The per-card families by the read they are made from: {read: [(family index, metric, sample name), ...]}.
_BY_READ: dict[str, list[tuple[int, CardMetric, str]]] = {}
for _i, _metric in enumerate(CARD_METRICS):
    _BY_READ.setdefault(_metric.read, []).append((_i, _metric, sample_name(_metric)))


def card_families(view: ScrapeView) -> Iterator[Metric]:
    up = Metric("velmora_npu_up", "1 when every read of the card succeeded in this scrape; 0 when one failed or did "
                "not finish, and for a card seen since start that is no longer listed.", "gauge")  # fmt: skip
    duration = Metric("velmora_npu_read_duration_seconds", "Time reading the card took in this scrape.", "gauge")
    families = [Metric(m.name, m.doc, m.kind) for m in CARD_METRICS]
    for card in view.cards:
        index, bdf, uuid = card.labels
        base = {"index": index, "bdf": bdf, "uuid": uuid}
        up.samples.append(Sample("velmora_npu_up", base, 1 if card.up else 0))
        reading = card.reading
        if reading is None:
            continue
        if reading.read:
            duration.samples.append(Sample("velmora_npu_read_duration_seconds", base, reading.duration_s))
        values, errors = reading.values, reading.errors
        for read, metrics in _BY_READ.items():
            value = values.get(read)
            if value is None or read in errors:
                continue
            for i, metric, name in metrics:
                samples, own = families[i].samples, metric.labels
                for extra, number in metric.points(value):
                    labels = base.copy()
                    labels.update(zip(own, extra))
                    samples.append(Sample(name, labels, number))
    failed = Metric("velmora_npu_failed_reads", "Reads of the card that failed since the exporter started, whatever "
                    "their kind; present at 0 from the first scrape.", "counter")  # fmt: skip
    for key, count in view.failed_reads.items():
        index, bdf, uuid = view.labels[key]
        failed.samples.append(Sample("velmora_npu_failed_reads_total", {"index": index, "bdf": bdf, "uuid": uuid},
                                     count))  # fmt: skip
    errors_family = Metric("velmora_npu_read_errors", "Reads of the card that failed, by read and kind of error: "
                           "the library's error kind, or timeout or worker_died for a card not read to the end "
                           '(read "card").', "counter")  # fmt: skip
    for (key, read, kind), count in view.read_errors.items():
        index, bdf, uuid = view.labels[key]
        errors_family.samples.append(Sample("velmora_npu_read_errors_total", {
            "index": index, "bdf": bdf, "uuid": uuid, "read": read, "kind": kind}, count))  # fmt: skip
    yield from (up, duration, *families, failed, errors_family)


def fleet_families(view: ScrapeView, timeout: float, replaced: dict[str, int],
                   expected: int | None, stuck: int = 0) -> Iterator[Metric]:  # fmt: skip
    collection = view.collection
    listed = collection.count is not None
    library = Metric("velmora_npu_library", "The native library the cards are read through; simulated is true for "
                     "the stand-in.", "info")  # fmt: skip
    if collection.simulated is not None:
        library.samples.append(Sample("velmora_npu_library_info",
                                      {"simulated": "true" if collection.simulated else "false"}, 1))  # fmt: skip
    driver = Metric("velmora_npu_driver", "Version of the driver, and its build.", "info")
    if collection.driver is not None:
        version, build = _version(collection.driver)
        driver.samples.append(Sample("velmora_npu_driver_info", {"version": version, "build": build}, 1))
    disabled = Metric("velmora_npu_disabled", "1 for each disabled card.", "gauge")
    for bdf in collection.disabled or ():
        disabled.samples.append(Sample("velmora_npu_disabled", {"bdf": bdf}, 1))
    library_errors = Metric("velmora_exporter_library_errors", "Library-level reads that failed (load, init, driver, "
                            "list, disabled), by kind of error.", "counter")  # fmt: skip
    for (read, kind), count in view.library_errors.items():
        library_errors.samples.append(Sample("velmora_exporter_library_errors_total", {"read": read, "kind": kind},
                                             count))  # fmt: skip
    failed = Metric("velmora_exporter_collections_failed", "Collections that did not list the cards or did not "
                    "finish before the deadline.", "counter")  # fmt: skip
    failed.samples.append(Sample("velmora_exporter_collections_failed_total", {}, view.failed_collections))
    cards = Metric("velmora_exporter_cards_listed", "Cards the library listed in this scrape.", "gauge")
    if collection.count is not None:
        cards.samples.append(Sample("velmora_exporter_cards_listed", {}, collection.count))
    workers = Metric("velmora_exporter_workers_replaced", "Reading processes replaced, because one overran a "
                     "deadline (timeout) or died (worker_died).", "counter")  # fmt: skip
    for reason in ("timeout", "worker_died"):
        workers.samples.append(Sample("velmora_exporter_workers_replaced_total", {"reason": reason},
                                      replaced.get(reason, 0)))  # fmt: skip
    yield from (library, driver, disabled, library_errors)
    yield _gauge("velmora_exporter_listing_success", "1 when the cards were listed in this scrape.", 1 if listed else 0)
    yield _gauge("velmora_exporter_collect_success", "1 when the reader finished this scrape's collection before "
                 "the deadline, whatever its reads met.", 1 if collection.complete else 0)  # fmt: skip
    yield failed
    yield _gauge(
        "velmora_exporter_collect_duration_seconds", "Time this scrape's collection took.", collection.duration_s
    )
    yield _gauge("velmora_exporter_collect_timeout_seconds", "Deadline of a collection.", timeout)
    yield cards
    if expected is not None:
        yield _gauge("velmora_exporter_cards_expected", "Cards this host should list (--cards.expected).", expected)
    yield workers
    yield _gauge("velmora_exporter_workers_stuck", "Reading processes killed that have not ended (stuck in the "
                 "driver); at 2, no new one is started.", stuck)  # fmt: skip


def _gauge(name: str, doc: str, value: float) -> Metric:
    family = Metric(name, doc, "gauge")
    family.samples.append(Sample(name, {}, value))
    return family
