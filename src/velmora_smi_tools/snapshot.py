"""What one reading pass over the cards of this host found: plain value types, shared by the
command line, the exporter and the reading process.

This module imports nothing that loads the extension or the native library: the cards are read in a
process of their own, the reading process (``velmora_smi_tools.reader`` starts it,
``velmora_smi_tools.reading`` runs in it), which sends plain values; the tools render these snapshots and never call the module themselves. A pass
reads everything fresh; nothing is kept from one pass to the next.

Every card is read through a fixed set of named reads (``READS``). A read either yields a plain
value (dicts, lists, ints, floats, strings, bools and None only, so that it converts to JSON and
crosses a process pipe as is) or records the error it met; one failing read never stops the other
reads of the card, nor the other cards.

A failed read has no entry in ``values`` (except the partly failed per-peer reads below) and
one in ``errors``: a ``ReadError``, the pair ``(kind, message)``. ``kind`` is one of
``ERROR_KINDS``: the library's error kind by name (``"device_lost"`` for "Device lost error"),
``"internal_failure"`` (the module's internal failure: the library broke its contract),
``"other"`` (any other exception), ``"timeout"`` (not read before the deadline), ``"worker_died"``
(the reading process died) or ``"not_loaded"`` (the library could not be loaded).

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

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing
    from collections.abc import Sequence
    from typing import Any

READS: tuple[str, ...] = (
    "device_info", "arch", "device_files", "core_status", "liveness", "core_frequency",
    "memory_frequency", "temperature", "power", "throttle_reason", "governor", "memory", "pcie",
    "p2p", "link_types", "counters",
)  # fmt: skip

# Reads made against every other card.
PEER_READS = frozenset({"p2p", "link_types"})

# Library-level reads of a FleetSnapshot's `errors`: loading the library, then the four calls.
FLEET_READS: tuple[str, ...] = ("load", "init", "driver", "list", "disabled")

# The read name under which a card that was not read to the end (time-out, or the reading process
# died) records why: no single read can be blamed.
CARD_READ = "card"

# The library's error kinds by name, with their messages, in the order of the native codes 1 to 17.
LIBRARY_ERRORS: tuple[tuple[str, str], ...] = (
    ("invalid_argument", "Invalid argument error"), ("null_pointer", "Null pointer error"),
    ("max_buffer_size_exceeded", "Max buffer size exceeded error"), ("device_not_found", "Device not found error"),
    ("device_lost", "Device lost error"), ("device_busy", "Device busy error"), ("io", "Io error"),
    ("permission_denied", "Permission denied error"), ("unknown_arch", "Unknown arch error"),
    ("incompatible_driver", "Incompatible driver error"), ("unexpected_value", "Unexpected value error"),
    ("parse", "Parse error"), ("unknown", "Unknown error"), ("internal", "Internal error"),
    ("uninitialized", "Uninitialized error"), ("context", "Context error"), ("not_supported", "Not supported error"),
)  # fmt: skip

INTERNAL_FAILURE = "internal_failure"
OTHER = "other"
TIMEOUT = "timeout"
WORKER_DIED = "worker_died"
NOT_LOADED = "not_loaded"

# Every kind a ReadError can have: a bounded set, so that a metric labelled by it is too.
ERROR_KINDS: tuple[str, ...] = (*(kind for kind, _ in LIBRARY_ERRORS), INTERNAL_FAILURE, OTHER, TIMEOUT,
                                WORKER_DIED, NOT_LOADED)  # fmt: skip

# Names of the throttle-reason bits (THROTTLE_REASON_*), lower case without the prefix, in bit order.
THROTTLE_REASONS: tuple[str, ...] = ("idle", "thermal_slowdown", "app_power_cap", "app_clock_cap", "hw_clock_cap",
                                     "hw_bus_limit", "hw_power_cap", "other_reason")  # fmt: skip

# The governor profiles, by their text form.
GOVERNOR_PROFILES: tuple[str, ...] = ("Performance", "PowerSave")

MEMORY_KINDS = ("dram", "dram_shared", "sram", "instruction")

# The longest deadline a collection may have, in seconds.
MAX_DEADLINE_S = 3600.0


def deadline_problem(seconds: float) -> str | None:
    """What is wrong with `seconds` as the deadline of a collection (None when nothing is): it must
    be above 0 and at most MAX_DEADLINE_S; NaN and infinities are refused."""
    if not 0 < seconds <= MAX_DEADLINE_S:  # NaN compares false
        return f"must be more than 0 and at most {MAX_DEADLINE_S:g} seconds"
    return None


class ReadError(tuple):  # type: ignore[type-arg]
    """Why one read failed: the pair ``(kind, message)``, e.g. ``("device_lost", "Device lost error")``.
    ``kind`` is one of ``ERROR_KINDS``; ``message`` is the error's own text."""

    __slots__ = ()

    def __new__(cls, kind: str, message: str) -> ReadError:
        return tuple.__new__(cls, (kind, message))

    @property
    def kind(self) -> str:
        return self[0]  # type: ignore[no-any-return]

    @property
    def message(self) -> str:
        return self[1]  # type: ignore[no-any-return]

    def __repr__(self) -> str:
        return f"ReadError({self[0]!r}, {self[1]!r})"


class _Record:
    """Plain value classes (a command starts noticeably faster without dataclasses): fields by
    position or keyword, equal when of the same class with equal fields, and a repr that shows them."""

    _fields: tuple[str, ...] = ()
    __hash__ = None  # type: ignore[assignment]  # mutable

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self._fields)

    def __repr__(self) -> str:
        return f"{type(self).__name__}({', '.join(f'{n}={getattr(self, n)!r}' for n in self._fields)})"


class CardSnapshot(_Record):
    """One card as one pass read it.

    ``position``: its place in ``list_devices()``; ``index``, ``bdf``, ``uuid``: its identity, None
    when ``device_info`` failed (or, for a card not read to the end, was never read); ``values``:
    read name -> value (shapes in the module docstring); ``errors``: read name -> ``ReadError`` for
    each read that failed, or ``CARD_READ`` -> ``ReadError`` for a card that was not read to the end
    (time-out, or the reading process died); ``duration_s``: time its reads took; ``sample``: a
    first ``counters`` reading taken a sampling window before ``values["counters"]`` (None without
    one, or when it failed).
    """

    _fields = ("position", "index", "bdf", "uuid", "values", "errors", "duration_s", "sample")

    def __init__(self, position: int, index: int | None = None, bdf: str | None = None, uuid: str | None = None,
                 values: dict[str, Any] | None = None, errors: dict[str, ReadError] | None = None,
                 duration_s: float = 0.0, sample: list[dict[str, Any]] | None = None) -> None:  # fmt: skip
        self.position = position
        self.index = index
        self.bdf = bdf
        self.uuid = uuid
        self.values: dict[str, Any] = {} if values is None else values
        self.errors: dict[str, ReadError] = {} if errors is None else errors
        self.duration_s = duration_s
        self.sample = sample

    @property
    def ok(self) -> bool:
        """True when every read of the card succeeded."""
        return not self.errors

    @property
    def read(self) -> bool:
        """True when the card was read to the end (its reads may still have failed)."""
        return CARD_READ not in self.errors

    @property
    def label(self) -> str:
        """How to name the card to a person: "card 3", or its position while its index is unknown."""
        return card_label(self.index, self.position)


class FleetSnapshot(_Record):
    """Every selected card, and the library-level reads, of one collection.

    ``simulated``: the loaded library is the stand-in (None when not known); ``driver``: the driver
    version (``{"text", "major", "minor", "patch", "prerelease", "metadata"}``), None when it
    failed; ``disabled``: PCI addresses of the disabled cards, None when that failed; ``count``:
    how many cards the library listed, None when they could not be listed; ``cards``: the selected
    cards (every listed card without a selection) in list order; ``errors``: library-level read
    (``FLEET_READS``) -> ``ReadError``; ``unmatched``: selection terms that matched no card;
    ``outcome``: "complete" (the reading process answered in time, whatever its reads met),
    "timeout" or "worker_died"; ``taken_at``: ``time.time()`` at the start; ``duration_s``: time
    the collection took.
    """

    _fields = ("simulated", "driver", "cards", "errors", "taken_at", "duration_s", "disabled", "unmatched", "count",
               "outcome")  # fmt: skip

    def __init__(self, simulated: bool | None = None, driver: dict[str, Any] | None = None,
                 cards: list[CardSnapshot] | None = None, errors: dict[str, ReadError] | None = None,
                 taken_at: float = 0.0, duration_s: float = 0.0, disabled: list[str] | None = None,
                 unmatched: list[str] | None = None, count: int | None = None,
                 outcome: str = "complete") -> None:  # fmt: skip
        self.simulated = simulated
        self.driver = driver
        self.cards: list[CardSnapshot] = [] if cards is None else cards
        self.errors: dict[str, ReadError] = {} if errors is None else errors
        self.taken_at = taken_at
        self.duration_s = duration_s
        self.disabled = disabled
        self.unmatched: list[str] = [] if unmatched is None else unmatched
        self.count = count
        self.outcome = outcome

    @property
    def complete(self) -> bool:
        """True when the reading process answered in time (every card was read to the end)."""
        return self.outcome == "complete"

    @property
    def listed(self) -> bool:
        return self.count is not None

    @property
    def ok(self) -> bool:
        """True when every library-level read and every read of every card succeeded."""
        return not self.errors and all(card.ok for card in self.cards)


def card_name(index: int | None, position: int) -> str:
    """A card's name in every view, in the exporter's labels and for -i: its index ("3"), or, for
    a card that cannot tell its identity, its position in the list ("pos2")."""
    return str(index) if index is not None else f"pos{position}"


def card_label(index: int | None, position: int) -> str:
    """How to name a card in a sentence: "card 3", or "card pos2" while its index is unknown."""
    return f"card {card_name(index, position)}"


def card_key(position: int, bdf: str | None) -> str:
    """How a card is remembered across collections: its PCI address, or its position in the list
    while its identity is unknown ("#3")."""
    return bdf if bdf else f"#{position}"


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


def _decimal(term: str) -> bool:
    return term.isascii() and term.isdigit()  # str.isdigit alone takes "²", which int() refuses


def matches(term: str, index: int | None, bdf: str | None, uuid: str | None, position: int | None = None) -> bool:
    """Whether selection term `term` names the card with this identity: its index, PCI address or
    UUID, or "posN" for the card at position N of the list (`position`) that cannot tell its
    identity, as such a card is named (``card_name``)."""
    if _decimal(term):
        # An index has at most 10 digits; longer runs of digits are not converted at all.
        digits = term.lstrip("0") or "0"
        return index is not None and len(digits) <= 10 and int(digits) == index
    if term.startswith("pos"):
        return (position is not None and index is None and _decimal(term[3:]) and len(term) <= 13
                and int(term[3:]) == position)  # fmt: skip
    return (bdf is not None and _same_address(term, bdf)) or (uuid is not None and term.lower() == uuid.lower())


def select_cards(cards: Sequence[CardSnapshot], terms: Sequence[str]) -> tuple[list[int], list[str]]:
    """The positions of the cards (snapshots with their identity read) that any of ``terms``
    names, and the terms that name none of them. While some term names no card, the cards whose
    identity could not be read are selected too, since one of them may be the card it names."""
    named = [any(matches(t, c.index, c.bdf, c.uuid, c.position) for t in terms) for c in cards]
    unmatched = [t for t in terms if not any(matches(t, c.index, c.bdf, c.uuid, c.position) for c in cards)]
    chosen = [c.position for c, hit in zip(cards, named) if hit or (unmatched and c.index is None)]
    return chosen, unmatched


def core_utilization(previous: CardSnapshot | None, current: CardSnapshot) -> list[dict[str, Any]] | None:
    """Per-core utilization of a card between two of its snapshots' ``counters`` (see
    ``counter_utilization``); None when either snapshot lacks counters (the read failed, or there
    is no previous one)."""
    if previous is None or "counters" not in previous.values or "counters" not in current.values:
        return None
    return counter_utilization(previous.values["counters"], current.values["counters"])


def sampled_utilization(card: CardSnapshot) -> list[dict[str, Any]] | None:
    """Per-core utilization of a card over its sampling window (its ``sample`` and ``counters``
    readings, see ``counter_utilization``); None when either reading is missing."""
    if card.sample is None or "counters" not in card.values:
        return None
    return counter_utilization(card.sample, card.values["counters"])


def counter_utilization(before: list[dict[str, Any]], after: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """Per-core utilization between two ``counters`` readings:
    ``[{"core": int, "pe_usage_percentage": float | None, "time_window_mil": int}, ...]`` in the
    order of the later reading, cores paired by number. The share is None for a core missing
    from the earlier reading or whose counters did not advance (or went back, as after a reset)."""
    # Unlike the module's observer (cores paired by position, 0.0 when counters go back), a display
    # must not show a made-up 0% for a card whose counters were reset or whose cores changed.
    old_by_core = {pe["core"]: pe for pe in before}
    result = []
    for pe in after:
        old = old_by_core.get(pe["core"])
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


def card_utilization(cores: list[dict[str, Any]] | None) -> float | None:
    """A card's utilization in percent: the mean share of its cores that have one; None when
    none has (or `cores` is None)."""
    shares = [u["pe_usage_percentage"] for u in cores or () if u["pe_usage_percentage"] is not None]
    return sum(shares) / len(shares) if shares else None
