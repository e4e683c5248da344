"""One reading pass over the cards of this host, into plain, picklable snapshots.

The command line and the exporter render these snapshots; neither calls the module for values of
its own. A pass reads everything fresh; nothing is kept from one pass to the next.

Every card is read through a fixed set of named reads (``READS``). A read either yields a plain
value (dicts, lists, ints, floats, strings, bools and None only, so that it converts to JSON and
crosses a process pipe as is) or records the error it met; one failing read never stops the other
reads of the card, nor the other cards.

A failed read has no entry in ``values`` (except the partly failed per-peer reads below) and
one in ``errors``.

Value shapes, per read name (dict keys are the names of the module's accessors they come from):

``device_info``
    ``{"index": int, "name": str, "serial": str, "uuid": str, "bdf": str, "core_num": int,
    "numa_node": int, "major": int, "minor": int, "firmware_version": VERSION}`` where VERSION is
    ``{"text": str, "major": int, "minor": int, "patch": int, "prerelease": str, "metadata": str}``
    (``text`` is the version's usual text form, e.g. ``"2.4.1, 8c41d7e"``). The card's identity
    (``CardSnapshot.index``, ``bdf``, ``uuid``) comes from this read, so it is made whatever
    ``reads`` asks for.
``arch``
    ``str``: the architecture's text form, e.g. ``"tesk+"``. A separate read from ``device_info``
    (made on the same native record) so that an unknown architecture code loses only this value.
``device_files``
    ``[{"path": str, "cores": [int, ...]}, ...]``
``core_status``
    ``[{"core": int, "status": "available" | "occupied"}, ...]``
``liveness``
    ``bool``
``core_frequency``
    ``[{"core": int, "frequency": int}, ...]``: MHz per PE core.
``memory_frequency``
    ``int``: MHz.
``temperature``
    ``{"soc_peak": float, "ambient": float}``: degrees Celsius.
``power``
    ``float``: as the library reports it (watts).
``throttle_reason``
    ``{"mask": int, "reasons": [str, ...]}``: the bit set and the names of its known bits in bit
    order, lower case without the prefix (``"idle"``, ``"thermal_slowdown"``, ``"app_power_cap"``,
    ``"app_clock_cap"``, ``"hw_clock_cap"``, ``"hw_bus_limit"``, ``"hw_power_cap"``,
    ``"other_reason"``); an empty list for no throttling. Bits without a name appear only in
    ``mask``.
``governor``
    ``"Performance" | "PowerSave"``
``memory``
    ``{"dram": BLOCKS, "dram_shared": BLOCKS, "sram": BLOCKS, "instruction": BLOCKS}`` where BLOCKS
    is ``[{"core": [int, ...], "in_use_bytes": int, "total_bytes": int}, ...]``.
``pcie``
    ``{"device_info": {"device_id", "vendor_id", "subsystem_id", "revision_id", "class_id",
    "sub_class_id"}, "link_info": {"pcie_gen_status": int, "link_width_status": int,
    "link_speed_status": float, "max_link_width_capability": int, "max_link_speed_capability":
    float}, "sriov_info": {"sriov_total_vfs": int, "sriov_enabled_vfs": int},
    "root_complex_info": {"domain": int, "bus": int}, "switch_info": {"domain": int, "bus": int,
    "device": int, "function": int} | None}`` (the ids are ints).
``p2p``
    ``[PEER, ...]`` with ``"p2p_accessible": bool``, one entry per listed card, itself included.
``link_types``
    ``[PEER, ...]`` with ``"link_type": str`` (e.g. ``"Noc"``, ``"Bridge"``), one entry per listed
    card, itself included.
    A PEER entry is ``{"position": int, "index": int | None, ...}``: the other card's position in
    the list and its own index (None when its identity could not be read). When the read fails
    for some peers only, their entries carry ``"error": str`` instead of the value, the other
    entries keep theirs, and ``errors`` holds the read with a message naming the failed peers
    ("card 2: Device lost error; card 3: Device lost error"). When it fails alike for every peer,
    the read has no value and its error is the plain message, as for any other read.
``counters``
    ``[{"core": int, "timestamp": int, "cycle_count": int, "task_execution_cycle": int}, ...]``:
    the raw per-core counters; ``timestamp`` in whole seconds since the Unix epoch. Utilization
    is computed from two such readings by ``core_utilization``.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterable, Sequence

import velmora_smi_py as smi
from velmora_smi_py.testing import is_simulated

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing
    from typing import Any

READS: tuple[str, ...] = (
    "device_info", "arch", "device_files", "core_status", "liveness", "core_frequency",
    "memory_frequency", "temperature", "power", "throttle_reason", "governor", "memory", "pcie",
    "p2p", "link_types", "counters",
)  # fmt: skip

# Reads made against every other card.
PEER_READS = frozenset({"p2p", "link_types"})

# Library-level reads of a FleetSnapshot's `errors`.
FLEET_READS: tuple[str, ...] = ("init", "driver", "list", "disabled")

# Names of the throttle-reason bits, lower case without the prefix, in bit order.
THROTTLE_REASONS: tuple[tuple[str, int], ...] = tuple(
    (name.removeprefix("THROTTLE_REASON_").lower(), getattr(smi, name))
    for name in smi.__all__
    if name.startswith("THROTTLE_REASON_") and getattr(smi, name)
)

MEMORY_KINDS = ("dram", "dram_shared", "sram", "instruction")


class _Record:
    """Plain value classes (a command starts noticeably faster without dataclasses): fields by
    position or keyword, equal when of the same class with equal fields, a repr that shows them,
    and instances that pickle as they are."""

    _fields: tuple[str, ...] = ()
    __hash__ = None  # type: ignore[assignment]  # mutable

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self._fields)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({', '.join(f'{n}={getattr(self, n)!r}' for n in self._fields)})"


class ReadError(_Record):
    """Why one read failed.

    ``kind``: "runtime" (the library reported an error: ``RuntimeError``), "internal" (the module's
    internal failure: the library broke its contract), "timeout" (the read did not finish in time:
    set by callers that run reads under a deadline) or "unknown" (any other exception).
    ``message``: the error's own text, e.g. "Device lost error" or "unknown arch".
    """

    _fields = ("read", "kind", "message")

    def __init__(self, read: str, kind: str, message: str) -> None:
        self.read = read
        self.kind = kind
        self.message = message


class CardSnapshot(_Record):
    """One card as one pass read it.

    ``position``: its place in ``list_devices()``; ``index``, ``bdf``, ``uuid``: its identity, None
    when ``device_info`` failed; ``values``: read name -> value (shapes in the module docstring);
    ``errors``: read name -> ``ReadError`` for each read that failed; ``duration_s``: time taken.
    """

    _fields = ("position", "index", "bdf", "uuid", "values", "errors", "duration_s")

    def __init__(self, position: int, index: int | None = None, bdf: str | None = None, uuid: str | None = None,
                 values: dict[str, Any] | None = None, errors: dict[str, ReadError] | None = None,
                 duration_s: float = 0.0) -> None:  # fmt: skip
        self.position = position
        self.index = index
        self.bdf = bdf
        self.uuid = uuid
        self.values: dict[str, Any] = {} if values is None else values
        self.errors: dict[str, ReadError] = {} if errors is None else errors
        self.duration_s = duration_s

    @property
    def ok(self) -> bool:
        """True when every read of the card succeeded."""
        return not self.errors

    @property
    def label(self) -> str:
        """How to name the card to a person: "card 3", or its position while its index is unknown."""
        return card_label(self.index, self.position)


class FleetSnapshot(_Record):
    """Every selected card, and the library-level reads.

    ``simulated``: the loaded library is the stand-in; ``driver``: the driver version's text form,
    None when it failed; ``disabled``: PCI addresses of the disabled cards, None when that failed;
    ``cards``: in list order; ``errors``: library-level read ("init", "driver", "list",
    "disabled") -> ``ReadError``; ``unmatched``: selection terms that matched no card;
    ``taken_at``: ``time.time()`` at the start; ``duration_s``: time the pass took.
    """

    _fields = ("simulated", "driver", "cards", "errors", "taken_at", "duration_s", "disabled", "unmatched")

    def __init__(self, simulated: bool, driver: str | None = None, cards: list[CardSnapshot] | None = None,
                 errors: dict[str, ReadError] | None = None, taken_at: float = 0.0, duration_s: float = 0.0,
                 disabled: list[str] | None = None, unmatched: list[str] | None = None) -> None:  # fmt: skip
        self.simulated = simulated
        self.driver = driver
        self.cards: list[CardSnapshot] = [] if cards is None else cards
        self.errors: dict[str, ReadError] = {} if errors is None else errors
        self.taken_at = taken_at
        self.duration_s = duration_s
        self.disabled = disabled
        self.unmatched: list[str] = [] if unmatched is None else unmatched

    @property
    def ok(self) -> bool:
        """True when every library-level read and every read of every card succeeded."""
        return not self.errors and all(card.ok for card in self.cards)


def card_label(index: int | None, position: int) -> str:
    """How to name a card to a person: "card 3", or "card at position 3" while its index is unknown."""
    return f"card {index}" if index is not None else f"card at position {position}"


class _PartialRead(Exception):
    """A per-peer read that failed for some peers (``value`` holds the others) or, with ``value``
    None, for all of them alike."""

    def __init__(self, value: Any, error: ReadError) -> None:
        super().__init__(error.message)
        self.value = value
        self.error = error


def is_internal_failure(error: BaseException) -> bool:
    """The module's internal-failure exception: derived directly from BaseException."""
    return type(error).__bases__ == (BaseException,) and not isinstance(
        error, (KeyboardInterrupt, SystemExit, GeneratorExit)
    )


def read_error(read: str, error: BaseException) -> ReadError:
    """The ReadError for `error`; re-raises what must not be caught (Ctrl-C, exit, anything else
    outside ``Exception`` but the internal failure)."""
    if isinstance(error, RuntimeError):
        return ReadError(read, "runtime", str(error))
    if is_internal_failure(error):
        return ReadError(read, "internal", str(error.args[0]) if error.args else type(error).__name__)
    if isinstance(error, Exception):
        return ReadError(read, "unknown", f"{type(error).__name__}: {error}")
    raise error


def _attempt(read: str, fn: Callable[[], Any]) -> tuple[Any, ReadError | None]:
    try:
        return fn(), None
    except BaseException as error:  # classified; Ctrl-C and exit are raised again
        return None, read_error(read, error)


# Values of the module's objects ----------------------------------------------------------------


def version_value(version: smi.VersionInfo) -> dict[str, Any]:
    return {"text": str(version), "major": version.major(), "minor": version.minor(),
            "patch": version.patch(), "prerelease": version.prerelease(), "metadata": version.metadata()}  # fmt: skip


def _device_info_value(info: smi.DeviceInfo) -> dict[str, Any]:
    return {"index": info.index(), "name": info.name(), "serial": info.serial(), "uuid": info.uuid(),
            "bdf": info.bdf(), "core_num": info.core_num(), "numa_node": info.numa_node(),
            "major": info.major(), "minor": info.minor(),
            "firmware_version": version_value(info.firmware_version())}  # fmt: skip


def _memory_value(dev: smi.Device) -> dict[str, Any]:
    usage = dev.memory_utilization()
    return {kind: [{"core": b.core(), "in_use_bytes": b.in_use_bytes(), "total_bytes": b.total_bytes()}
                   for b in getattr(usage, kind)().memory()]
            for kind in MEMORY_KINDS}  # fmt: skip


def _pcie_value(dev: smi.Device) -> dict[str, Any]:
    pcie = dev.pcie_info()
    ids, link, sriov = pcie.device_info(), pcie.link_info(), pcie.sriov_info()
    root, switch = pcie.root_complex_info(), pcie.switch_info()
    return {
        "device_info": {"device_id": ids.device_id(), "vendor_id": ids.vendor_id(),
                        "subsystem_id": ids.subsystem_id(), "revision_id": ids.revision_id(),
                        "class_id": ids.class_id(), "sub_class_id": ids.sub_class_id()},
        "link_info": {"pcie_gen_status": link.pcie_gen_status(), "link_width_status": link.link_width_status(),
                      "link_speed_status": link.link_speed_status(),
                      "max_link_width_capability": link.max_link_width_capability(),
                      "max_link_speed_capability": link.max_link_speed_capability()},
        "sriov_info": {"sriov_total_vfs": sriov.sriov_total_vfs(), "sriov_enabled_vfs": sriov.sriov_enabled_vfs()},
        "root_complex_info": {"domain": root.domain(), "bus": root.bus()},
        "switch_info": None if switch is None else {"domain": switch.domain(), "bus": switch.bus(),
                                                    "device": switch.device(), "function": switch.function()},
    }  # fmt: skip


def _temperature_value(temperature: smi.DeviceTemperature) -> dict[str, Any]:
    return {"soc_peak": temperature.soc_peak(), "ambient": temperature.ambient()}


def _throttle_value(mask: int) -> dict[str, Any]:
    return {"mask": mask, "reasons": [name for name, bit in THROTTLE_REASONS if mask & bit]}


def _counters_value(dev: smi.Device) -> list[dict[str, Any]]:
    return [{"core": pe.core(), "timestamp": int(pe.timestamp().timestamp()), "cycle_count": pe.cycle_count(),
             "task_execution_cycle": pe.task_execution_cycle()}
            for pe in dev.device_performance_counter().pe_performance_counters()]  # fmt: skip


class _Card:
    """What the reads of one card share during one pass: the device, its native identity record
    (read once per pass) and the other cards."""

    def __init__(self, device: smi.Device, peers: Sequence[smi.Device], peer_indexes: Sequence[int | None]):
        self.device = device
        self.peers = peers
        self.peer_indexes = peer_indexes
        self.info: smi.DeviceInfo | BaseException | None = None

    def device_info(self) -> smi.DeviceInfo:
        if self.info is None:
            try:
                self.info = self.device.device_info()
            except BaseException as error:
                if not isinstance(error, (KeyboardInterrupt, SystemExit)):
                    self.info = error  # the next read that needs it fails alike, without another call
                raise
        if isinstance(self.info, BaseException):
            raise self.info
        return self.info

    def per_peer(self, read: str, key: str, fn: Callable[[smi.Device, smi.Device], Any]) -> list[dict[str, Any]]:
        entries: list[dict[str, Any]] = []
        failures: list[tuple[str, ReadError]] = []
        device, indexes = self.device, self.peer_indexes
        for position, peer in enumerate(self.peers):
            index = indexes[position] if position < len(indexes) else None
            entry: dict[str, Any] = {"position": position, "index": index}
            try:
                entry[key] = fn(device, peer)
            except BaseException as exc:  # classified; Ctrl-C and exit are raised again
                error = read_error(read, exc)
                entry["error"] = error.message
                failures.append((card_label(index, position), error))
            entries.append(entry)
        if not failures:
            return entries
        first = failures[0][1]
        if len(failures) == len(entries) and all(e.message == first.message for _, e in failures):
            raise _PartialRead(None, first)  # the read failed as a whole
        message = "; ".join(f"{label}: {e.message}" for label, e in failures)
        raise _PartialRead(entries, ReadError(read, first.kind, message))


_READERS: dict[str, Callable[[_Card], Any]] = {
    "device_info": lambda c: _device_info_value(c.device_info()),
    "arch": lambda c: str(c.device_info().arch()),
    "device_files": lambda c: [{"path": f.path(), "cores": f.cores()} for f in c.device.device_files()],
    "core_status": lambda c: [{"core": s.core(), "status": str(s.status())}
                              for s in c.device.core_status().pe_status()],
    "liveness": lambda c: c.device.liveness(),
    "core_frequency": lambda c: [{"core": pe.core(), "frequency": pe.frequency()}
                                 for pe in c.device.core_frequency().pe_frequency()],
    "memory_frequency": lambda c: c.device.memory_frequency().frequency(),
    "temperature": lambda c: _temperature_value(c.device.device_temperature()),
    "power": lambda c: c.device.power_consumption(),
    "throttle_reason": lambda c: _throttle_value(c.device.throttle_reason()),
    "governor": lambda c: str(c.device.governor_profile()),
    "memory": lambda c: _memory_value(c.device),
    "pcie": lambda c: _pcie_value(c.device),
    "p2p": lambda c: c.per_peer("p2p", "p2p_accessible", lambda dev, peer: dev.p2p_accessible(peer)),
    "link_types": lambda c: c.per_peer("link_types", "link_type",
                                       lambda dev, peer: str(dev.device_to_device_link_type(peer))),
    "counters": lambda c: _counters_value(c.device),
}  # fmt: skip
assert tuple(_READERS) == READS


def _check_reads(reads: Iterable[str]) -> list[str]:
    wanted = set(reads)
    unknown = wanted - set(READS)
    if unknown:
        raise ValueError(f"unknown reads: {', '.join(sorted(unknown))}")
    wanted.add("device_info")  # the card's identity
    return [name for name in READS if name in wanted]


def _read(card: _Card, snapshot: CardSnapshot, names: Iterable[str]) -> None:
    for name in names:
        try:
            snapshot.values[name] = _READERS[name](card)
        except _PartialRead as partial:
            if partial.value is not None:
                snapshot.values[name] = partial.value
            snapshot.errors[name] = partial.error
        except BaseException as error:  # classified; Ctrl-C and exit are raised again
            snapshot.errors[name] = read_error(name, error)
    identity = snapshot.values.get("device_info")
    if identity is not None:
        snapshot.index, snapshot.bdf, snapshot.uuid = identity["index"], identity["bdf"], identity["uuid"]


def read_card(device: smi.Device, position: int, reads: Iterable[str] = READS, peers: Sequence[smi.Device] = (),
              *, peer_indexes: Sequence[int | None] = ()) -> CardSnapshot:  # fmt: skip
    """Reads one card. ``peers``: the cards that ``p2p`` and ``link_types`` are read against
    (normally every listed card, this one included); ``peer_indexes``: their indexes, if known,
    for the PEER entries. ``device_info`` is always read. Raises ValueError for an unknown read
    name; every failure of a read is recorded in the snapshot instead."""
    names = _check_reads(reads)
    started = time.perf_counter()
    snapshot = CardSnapshot(position)
    _read(_Card(device, peers, peer_indexes), snapshot, names)
    snapshot.duration_s = time.perf_counter() - started
    return snapshot


def parse_selection(select: str) -> list[str]:
    """The terms of a selection: card indexes, PCI addresses or UUIDs, comma-separated.
    Raises ValueError for an empty term."""
    terms = [term.strip() for term in select.split(",")]
    if not all(terms):
        raise ValueError(f"empty card in selection {select!r}")
    return terms


def _same_address(term: str, bdf: str) -> bool:
    """PCI addresses compare without case and with the domain optional ("01:00.0" = "0000:01:00.0")."""
    term, bdf = term.lower(), bdf.lower()
    return term == bdf or (term.count(":") == 1 and bdf.split(":", 1)[-1] == term)


def matches(term: str, index: int | None, bdf: str | None, uuid: str | None) -> bool:
    """Whether selection term `term` names the card with this identity."""
    if term.isdigit():
        return index is not None and int(term) == index
    return (bdf is not None and _same_address(term, bdf)) or (uuid is not None and term.lower() == uuid.lower())


def select_cards(cards: Sequence[CardSnapshot], terms: Sequence[str]) -> tuple[list[int], list[str]]:
    """The positions of the cards (snapshots with their identity read) that any of ``terms``
    names, and the terms that name none of them. While some term names no card, the cards whose
    identity could not be read are selected too, since one of them may be the card it names."""
    named = [any(matches(t, c.index, c.bdf, c.uuid) for t in terms) for c in cards]
    unmatched = [t for t in terms if not any(matches(t, c.index, c.bdf, c.uuid) for c in cards)]
    chosen = [c.position for c, hit in zip(cards, named) if hit or (unmatched and c.index is None)]
    return chosen, unmatched


def read_fleet(select: str | None = None, reads: Iterable[str] = READS,
               on_card: Callable[[CardSnapshot], None] | None = None, *,
               init: bool = True) -> FleetSnapshot:  # fmt: skip
    """Reads the library-level values and every listed card (or the cards that ``select`` names:
    indexes, PCI addresses or UUIDs, comma-separated), in list order; ``on_card`` is called with
    each card's snapshot as soon as it is read. With ``init``, ``init()`` is called first.

    A card whose identity cannot be read is kept in a selection while some term matches no card,
    since it may be the card the term names. Terms that match nothing are in ``unmatched``.
    Raises ValueError for an unknown read name or an empty selection term; every failure of the
    library or a card is recorded in the snapshot instead."""
    names = _check_reads(reads)
    terms = parse_selection(select) if select is not None else None
    started = time.perf_counter()
    fleet = FleetSnapshot(simulated=is_simulated(), taken_at=time.time())

    def library(read: str, fn: Callable[[], Any]) -> Any:
        value, error = _attempt(read, fn)
        if error is not None:
            fleet.errors[read] = error
        return value

    devices: list[smi.Device] | None = None
    if init:
        library("init", smi.init)
    if "init" not in fleet.errors:
        version = library("driver", smi.driver_info)
        fleet.driver = None if version is None else str(version)
        devices = library("list", smi.list_devices)
        fleet.disabled = library("disabled", smi.list_disabled_devices)
    if devices is None:
        fleet.duration_s = time.perf_counter() - started
        return fleet

    # The identity of every card, when the selection or the per-peer reads need it before the
    # cards are read; each card's own pass then reuses its record.
    cards = [_Card(dev, devices, ()) for dev in devices]
    snapshots = [CardSnapshot(position) for position in range(len(devices))]
    if terms is not None or PEER_READS.intersection(names):
        for card, snapshot in zip(cards, snapshots):
            _read(card, snapshot, ["device_info"])
        peer_indexes = [snapshot.index for snapshot in snapshots]
        for card in cards:
            card.peer_indexes = peer_indexes

    chosen: Sequence[int] = range(len(devices))
    if terms is not None:
        chosen, fleet.unmatched = select_cards(snapshots, terms)

    for position in chosen:
        card_started = time.perf_counter()
        snapshot = snapshots[position]
        _read(cards[position], snapshot, [n for n in names if n not in snapshot.values and n not in snapshot.errors])
        snapshot.duration_s += time.perf_counter() - card_started
        fleet.cards.append(snapshot)
        if on_card is not None:
            on_card(snapshot)
    fleet.duration_s = time.perf_counter() - started
    return fleet


def core_utilization(previous: CardSnapshot | None, current: CardSnapshot) -> list[dict[str, Any]] | None:
    """Per-core utilization of a card between two of its snapshots' ``counters``:
    ``[{"core": int, "pe_usage_percentage": float | None, "time_window_mil": int}, ...]`` in the
    order of the current reading, cores paired by number. The share is None for a core missing
    from the previous reading or whose counters did not advance (or went back, as after a reset).
    None when either snapshot lacks counters (the read failed, or there is no previous one)."""
    if previous is None or "counters" not in previous.values or "counters" not in current.values:
        return None
    before = {pe["core"]: pe for pe in previous.values["counters"]}
    result = []
    for pe in current.values["counters"]:
        old = before.get(pe["core"])
        share = None
        window = 0
        if old is not None:
            cycles = pe["cycle_count"] - old["cycle_count"]
            tasks = pe["task_execution_cycle"] - old["task_execution_cycle"]
            if cycles > 0 and tasks >= 0:
                share = tasks / cycles * 100.0
            window = max(0, pe["timestamp"] - old["timestamp"]) * 1000
        result.append({"core": pe["core"], "pe_usage_percentage": share, "time_window_mil": window})
    return result
