"""The reading process's side of the reader: the only module of the tools that imports the extension.

It runs in the reading process that ``velmora_smi_tools.reader`` starts, reads the cards card by card
and sends each one, as plain values, the moment it is read (the messages are those of
``protocol``). The tools themselves never import this module.
"""

from __future__ import annotations

import os
import time

import velmora_smi_py as smi
from velmora_smi_py.testing import is_simulated
from velmora_smi_tools import protocol
from velmora_smi_tools.snapshot import (
    INTERNAL_FAILURE,
    LIBRARY_ERRORS,
    OTHER,
    READS,
    THROTTLE_REASONS,
    CardSnapshot,
    ReadError,
    card_key,
    card_label,
    select_cards,
)  # fmt: skip

TYPE_CHECKING = False
if TYPE_CHECKING:  # the reading process starts faster without typing and collections.abc
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any

_KIND_OF_MESSAGE = {message: kind for kind, message in LIBRARY_ERRORS}
_THROTTLE_BITS = tuple((name, getattr(smi, f"THROTTLE_REASON_{name.upper()}")) for name in THROTTLE_REASONS)


def is_internal_failure(error: BaseException) -> bool:
    """The module's internal-failure exception: derived directly from BaseException."""
    return type(error).__bases__ == (BaseException,) and not isinstance(
        error, (KeyboardInterrupt, SystemExit, GeneratorExit)
    )


def read_error(error: BaseException) -> ReadError:
    """The ReadError for `error`; re-raises what must not be caught (Ctrl-C, exit, anything else
    outside ``Exception`` but the internal failure)."""
    if isinstance(error, RuntimeError) and str(error) in _KIND_OF_MESSAGE:
        return ReadError(_KIND_OF_MESSAGE[str(error)], str(error))
    if is_internal_failure(error):
        return ReadError(INTERNAL_FAILURE, str(error.args[0]) if error.args else type(error).__name__)
    if isinstance(error, Exception):
        return ReadError(OTHER, f"{type(error).__name__}: {error}")
    raise error


class _PartialRead(Exception):
    """A per-peer read that failed for some peers (``value`` holds the others) or, with ``value``
    None, for all of them alike."""

    def __init__(self, value: Any, error: ReadError) -> None:
        super().__init__(error.message)
        self.value = value
        self.error = error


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
            for kind in ("dram", "dram_shared", "sram", "instruction")}  # fmt: skip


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
    return {"mask": mask, "reasons": [name for name, bit in _THROTTLE_BITS if mask & bit]}


def _counters_value(dev: smi.Device) -> list[dict[str, Any]]:
    return [{"core": pe.core(), "timestamp": int(pe.timestamp().timestamp()), "cycle_count": pe.cycle_count(),
             "task_execution_cycle": pe.task_execution_cycle()}
            for pe in dev.device_performance_counter().pe_performance_counters()]  # fmt: skip


def _first_counters(card: _Card) -> list[dict[str, Any]] | None:
    """The first of two counter readings, None when it failed (the second reading reports the
    failure, if it fails too)."""
    try:
        return _counters_value(card.device)
    except BaseException as error:  # classified only to raise Ctrl-C and exit again
        read_error(error)
        return None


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

    def per_peer(self, key: str, fn: Callable[[smi.Device, smi.Device], Any]) -> list[dict[str, Any]]:
        entries: list[dict[str, Any]] = []
        failures: list[tuple[str, ReadError]] = []
        device, indexes = self.device, self.peer_indexes
        for position, peer in enumerate(self.peers):
            index = indexes[position] if position < len(indexes) else None
            entry: dict[str, Any] = {"position": position, "index": index}
            try:
                entry[key] = fn(device, peer)
            except BaseException as exc:  # classified; Ctrl-C and exit are raised again
                error = read_error(exc)
                entry["error"] = error.message
                failures.append((card_label(index, position), error))
            entries.append(entry)
        if not failures:
            return entries
        first = failures[0][1]
        if len(failures) == len(entries) and all(e.message == first.message for _, e in failures):
            raise _PartialRead(None, first)  # the read failed as a whole
        message = "; ".join(f"{label}: {e.message}" for label, e in failures)
        raise _PartialRead(entries, ReadError(first.kind, message))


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
    "p2p": lambda c: c.per_peer("p2p_accessible", lambda dev, peer: dev.p2p_accessible(peer)),
    "link_types": lambda c: c.per_peer("link_type", lambda dev, peer: str(dev.device_to_device_link_type(peer))),
    "counters": lambda c: _counters_value(c.device),
}  # fmt: skip
assert tuple(_READERS) == READS


def check_reads(reads: Iterable[str]) -> list[str]:
    """The reads to make, in the order of READS, ``device_info`` (the card's identity) included.
    Raises ValueError for an unknown read name."""
    wanted = set(reads)
    unknown = wanted - set(READS)
    if unknown:
        raise ValueError(f"unknown reads: {', '.join(sorted(unknown))}")
    wanted.add("device_info")
    return [name for name in READS if name in wanted]


def _read(card: _Card, snapshot: CardSnapshot, names: Iterable[str]) -> None:
    for name in names:
        if name in snapshot.values or name in snapshot.errors:
            continue
        try:
            snapshot.values[name] = _READERS[name](card)
        except _PartialRead as partial:
            if partial.value is not None:
                snapshot.values[name] = partial.value
            snapshot.errors[name] = partial.error
        except BaseException as error:  # classified; Ctrl-C and exit are raised again
            snapshot.errors[name] = read_error(error)
    identity = snapshot.values.get("device_info")
    if identity is not None:
        snapshot.index, snapshot.bdf, snapshot.uuid = identity["index"], identity["bdf"], identity["uuid"]


def read_card(device: smi.Device, position: int, reads: Iterable[str] = READS, peers: Sequence[smi.Device] = (),
              *, peer_indexes: Sequence[int | None] = ()) -> CardSnapshot:  # fmt: skip
    """Reads one card. ``peers``: the cards that ``p2p`` and ``link_types`` are read against
    (normally every listed card, this one included); ``peer_indexes``: their indexes, if known,
    for the PEER entries. ``device_info`` is always read. Raises ValueError for an unknown read
    name; every failure of a read is recorded in the snapshot instead."""
    names = check_reads(reads)
    started = time.perf_counter()
    snapshot = CardSnapshot(position)
    _read(_Card(device, peers, peer_indexes), snapshot, names)
    snapshot.duration_s = time.perf_counter() - started
    return snapshot


def _errors(errors: dict[str, ReadError]) -> dict[str, tuple[str, str]]:
    return {read: (error.kind, error.message) for read, error in errors.items()}


if TYPE_CHECKING:
    Send = Callable[[tuple[Any, ...]], object]


class Session:
    """The library as the reading process holds it: initialised on the first request, and again
    whenever it lost its initialisation (a driver reload), then read or acted on per request."""

    def __init__(self, retry: float = 0.0) -> None:
        self.initialised = False
        self.retry = retry  # seconds before an initialisation that failed is tried again
        self._failed_at: float | None = None
        self._init_error: ReadError | None = None

    def _library(self, errors: dict[str, ReadError], read: str, fn: Callable[[], Any]) -> Any:
        try:
            return fn()
        except BaseException as error:  # classified; Ctrl-C and exit are raised again
            errors[read] = read_error(error)
            return None

    def _init(self, errors: dict[str, ReadError]) -> bool:
        """Initialises the library unless it is; False (with the error recorded) when that failed."""
        if not self.initialised:
            now = time.monotonic()
            if self._failed_at is not None and now - self._failed_at < self.retry and self._init_error is not None:
                errors["init"] = self._init_error  # tried too recently to try again
                return False
            self._library(errors, "init", smi.init)
            self.initialised = "init" not in errors
            self._failed_at, self._init_error = (None, None) if self.initialised else (now, errors["init"])
        return self.initialised

    def _lost_init(self, errors: Iterable[ReadError]) -> None:
        """Initialises the library again at the next request when a read found it uninitialised
        (a driver reload)."""
        if any(error.kind == "uninitialized" for error in errors):
            self.initialised = False

    def _devices(self, errors: dict[str, ReadError]) -> list[smi.Device] | None:
        """Initialises the library if needed and lists the cards; None (with the error recorded)
        when that failed. A list that fails because the library lost its initialisation (a driver
        reload) is made once more after initialising it again."""
        fresh = not self.initialised
        if not self._init(errors):
            return None
        devices: list[smi.Device] | None = self._library(errors, "list", smi.list_devices)
        if devices is None and errors["list"].kind == "uninitialized":
            self.initialised = False
            if not fresh:
                del errors["list"]
                return self._devices(errors)
        return devices

    def collect(self, send: Send, seq: int, reads: Sequence[str], select: Sequence[str] | None,
                last: Iterable[str] = (), skip: Iterable[int] = (), done: Iterable[int] = (),
                sample: float = 0.0) -> None:  # fmt: skip
        """Reads the library-level values and the cards, sending each part as it is read (see
        ``reader`` for the messages). ``select``: selection terms (None: every card); ``last``:
        keys (``card_key``) of cards to read after the others, as they overran an earlier deadline;
        ``skip``: positions not to touch at all; ``done``: positions to name but not to read;
        ``sample``: with ``counters`` among the reads, seconds between a first counter reading of
        every chosen card and the reads themselves (0: no first reading)."""
        started = time.perf_counter()
        names = check_reads(reads)
        if "counters" in names:
            prepare_counters()
        errors: dict[str, ReadError] = {}
        driver = disabled = None
        devices = self._devices(errors)
        if self.initialised:
            version = self._library(errors, "driver", smi.driver_info)
            driver = None if version is None else version_value(version)
            disabled = self._library(errors, "disabled", smi.list_disabled_devices)
        self._lost_init(errors.values())
        send(protocol.fleet(seq, driver, disabled, _errors(errors), None if devices is None else len(devices)))
        if devices:
            self._cards(
                self._lost_init,
                send,
                seq,
                devices,
                names,
                select,
                set(last),
                set(skip),
                set(done),
                sample if "counters" in names else 0.0,
            )
        send(protocol.done(seq, time.perf_counter() - started))

    @staticmethod
    def _cards(lost_init: Callable[[Iterable[ReadError]], None], send: Send, seq: int, devices: list[smi.Device], names: list[str], select: Sequence[str] | None,
               suspects: set[str], skip: set[int], done: set[int], sample: float) -> None:  # fmt: skip
        # Identities first, so that a card not reached before the deadline is still named. Cards
        # that overran an earlier deadline come last, their identity read included, so that they
        # hold up no other card.
        positions = [p for p in range(len(devices)) if p not in skip]
        positions.sort(key=lambda p: card_key(p, None) in suspects)
        cards = [_Card(dev, devices, ()) for dev in devices]
        snapshots = [CardSnapshot(position) for position in range(len(devices))]
        send(protocol.order(seq, positions))
        for position in positions:
            snapshot = snapshots[position]
            card_started = time.perf_counter()
            _read(cards[position], snapshot, ["device_info"])
            snapshot.duration_s = time.perf_counter() - card_started
            send(protocol.ident(seq, position, snapshot.index, snapshot.bdf, snapshot.uuid))
        peer_indexes = [snapshot.index for snapshot in snapshots]
        for card in cards:
            card.peer_indexes = peer_indexes
        chosen = positions
        unmatched: list[str] = []
        if select is not None:
            chosen, unmatched = select_cards([snapshots[p] for p in positions], select)
        chosen = sorted(chosen, key=lambda p: card_key(p, snapshots[p].bdf) in suspects)
        send(protocol.chosen(seq, chosen, unmatched))
        firsts: dict[int, Any] = {}
        if sample > 0:
            window_started = time.perf_counter()
            for position in chosen:
                if position not in done:
                    first_started = time.perf_counter()
                    firsts[position] = _first_counters(cards[position])
                    snapshots[position].duration_s += time.perf_counter() - first_started
                    send(protocol.sampled(seq, position))
            time.sleep(max(0.0, sample - (time.perf_counter() - window_started)))
        for position in chosen:
            if position in done:
                continue
            snapshot = snapshots[position]
            card_started = time.perf_counter()
            _read(cards[position], snapshot, names)
            snapshot.duration_s += time.perf_counter() - card_started
            lost_init(snapshot.errors.values())
            send(protocol.card(seq, position, snapshot.index, snapshot.bdf, snapshot.uuid, snapshot.values,
                               _errors(snapshot.errors), snapshot.duration_s, firsts.get(position)))  # fmt: skip

    def act(self, send: Send, seq: int, verb: str, target: str, select: Sequence[str] | None) -> None:
        """Acts, then sends ("acted", seq, errors, results, unmatched). ``verb`` "disable" or
        "enable": the card at PCI address `target` (``errors`` holds the failure under `verb`).
        ``verb`` "governor": sets profile `target` ("performance" or "powersave") on each card the
        selection names, unless some term names no card (``unmatched``); ``results`` has
        ``(position, index, bdf, errors)`` per chosen card, ``errors`` under "set", or the card's
        identity error when it cannot tell which card it is."""
        errors: dict[str, ReadError] = {}
        results: list[tuple[Any, ...]] = []
        unmatched: list[str] = []
        if verb in ("disable", "enable"):
            if self._init(errors):
                fn = getattr(smi, f"{verb}_device")
                self._library(errors, verb, lambda: fn(target))
        else:
            devices = self._devices(errors)
            if devices is not None:
                profile = smi.GovernorProfile.Performance if target == "performance" else smi.GovernorProfile.PowerSave
                identities = [read_card(dev, position, ()) for position, dev in enumerate(devices)]
                chosen, unmatched = select_cards(identities, select or ())
                for position in chosen if not unmatched else ():
                    card = identities[position]
                    outcome = dict(card.errors)
                    if card.index is not None:
                        self._library(outcome, "set", lambda: devices[position].set_governor_profile(profile))
                    results.append((position, card.index, card.bdf, _errors(outcome)))
        send(protocol.acted(seq, _errors(errors), results, unmatched))


def prepare_counters() -> None:
    """Imports what the module imports at the first counter read (datetime), before any read: a
    Ctrl-C during that read then interrupts it, instead of failing the import and with it the read."""
    import datetime  # noqa: F401


def hello() -> tuple[Any, ...]:
    """The reading process's first message: its pid and whether the library is the stand-in."""
    return protocol.ready(os.getpid(), is_simulated(), None)
