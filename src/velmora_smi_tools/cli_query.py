"""velmora-smi's fields of --query: what each needs read, its unit and how its value is shown.
The monitor and the CSV views show their cells through the same fields. A value that could not
be read is "ERR", one that is not a number (NaN, infinities) "N/A"."""

from __future__ import annotations

import math
import time

from velmora_smi_tools.cli_csv import csv_line

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing, and without collections.abc
    from collections.abc import Callable, Iterable, Sequence
    from typing import Any

    from velmora_smi_tools.snapshot import CardSnapshot, FleetSnapshot

ERR = "ERR"
NA = "N/A"


def ranges(numbers: Iterable[int]) -> str:
    """ "0-3,6" for [0, 1, 2, 3, 6]; "none" for no numbers."""
    runs: list[list[int]] = []
    for n in sorted(numbers):
        if runs and n == runs[-1][-1] + 1:
            runs[-1].append(n)
        else:
            runs.append([n])
    return ",".join(f"{r[0]}-{r[-1]}" if len(r) > 1 else str(r[0]) for r in runs) or "none"


def memory_totals(blocks: list[dict[str, Any]]) -> tuple[int, int]:
    return sum(b["in_use_bytes"] for b in blocks), sum(b["total_bytes"] for b in blocks)


# The fields of --query: name -> (read it needs, unit, digits shown, value). The value is a
# number (rounded to `digits`, with the unit unless asked without), a text or None (N/A). The
# identity needs no read; "utilization" needs the counters read over a sampling window.
if TYPE_CHECKING:
    FieldValue = Callable[[CardSnapshot, Any], Any]


def _dram(card: CardSnapshot, which: int) -> float:
    return memory_totals(card.values["memory"]["dram"])[which] / 2**30


def _cores(card: CardSnapshot, status: str) -> str:
    return ranges(s["core"] for s in card.values["core_status"] if s["status"] == status)


def _link(card: CardSnapshot, key: str) -> Any:
    return card.values["pcie"]["link_info"][key]


def _known(value: Any) -> Any:
    """A part of the card's identity; an identity that could not be read has no value to give."""
    if value is None:
        raise KeyError("device_info")
    return value


def _identity(card: CardSnapshot, key: str) -> Any:
    return card.values["device_info"][key]


QUERY_FIELDS: dict[str, tuple[str | None, str, int, FieldValue]] = {
    "index": (None, "", 0, lambda c, u: _known(c.index)),
    "position": (None, "", 0, lambda c, u: c.position),
    "name": ("device_info", "", 0, lambda c, u: _identity(c, "name")),
    "serial": ("device_info", "", 0, lambda c, u: _identity(c, "serial")),
    "uuid": (None, "", 0, lambda c, u: _known(c.uuid)),
    "pci.bus_id": (None, "", 0, lambda c, u: _known(c.bdf)),
    "arch": ("arch", "", 0, lambda c, u: c.values["arch"]),
    "firmware": ("device_info", "", 0, lambda c, u: _identity(c, "firmware_version")["text"]),
    "numa_node": ("device_info", "", 0, lambda c, u: _identity(c, "numa_node")),
    "alive": ("liveness", "", 0, lambda c, u: "yes" if c.values["liveness"] else "no"),
    "temperature.soc": ("temperature", "C", 1, lambda c, u: c.values["temperature"]["soc_peak"]),
    "temperature.ambient": ("temperature", "C", 1, lambda c, u: c.values["temperature"]["ambient"]),
    "power.draw": ("power", "W", 1, lambda c, u: c.values["power"]),
    "clocks.core": ("core_frequency", "MHz", 0,
                    lambda c, u: max((pe["frequency"] for pe in c.values["core_frequency"]), default=None)),
    "clocks.memory": ("memory_frequency", "MHz", 0, lambda c, u: c.values["memory_frequency"]),
    "memory.used": ("memory", "GiB", 1, lambda c, u: _dram(c, 0)),
    "memory.total": ("memory", "GiB", 1, lambda c, u: _dram(c, 1)),
    "utilization": ("counters", "%", 0, lambda c, u: _card_share(c, u)),
    "cores.occupied": ("core_status", "", 0, lambda c, u: _cores(c, "occupied")),
    "cores.available": ("core_status", "", 0, lambda c, u: _cores(c, "available")),
    "pcie.gen": ("pcie", "", 0, lambda c, u: _link(c, "pcie_gen_status")),
    "pcie.width": ("pcie", "", 0, lambda c, u: _link(c, "link_width_status")),
    "pcie.speed": ("pcie", "GT/s", 1, lambda c, u: _link(c, "link_speed_status")),
    "sriov.total": ("pcie", "", 0, lambda c, u: c.values["pcie"]["sriov_info"]["sriov_total_vfs"]),
    "sriov.enabled": ("pcie", "", 0, lambda c, u: c.values["pcie"]["sriov_info"]["sriov_enabled_vfs"]),
    "governor": ("governor", "", 0, lambda c, u: c.values["governor"]),
    "throttle": ("throttle_reason", "", 0, lambda c, u: "|".join(c.values["throttle_reason"]["reasons"]) or "none"),
    "errors": (None, "", 0, lambda c, u: "; ".join(f"{read}: {e.message}" for read, e in c.errors.items())),
}  # fmt: skip
# Not a card's field: the time of the reading, first on every row of a log (-l).
TIMESTAMP = "timestamp"


def _card_share(card: CardSnapshot, cores: Any) -> float | None:
    from velmora_smi_tools.snapshot import card_utilization

    if cores is None and "counters" in card.values:
        raise KeyError("counters")  # not sampled: no value to give
    return card_utilization(cores)


def query_reads(fields: Iterable[str]) -> tuple[str, ...]:
    """The reads that the query fields need."""
    needed = {QUERY_FIELDS[f][0] for f in fields if f in QUERY_FIELDS}
    return tuple(read for read in needed if read is not None)


def parse_fields(text: str) -> list[str]:
    """The fields of a --query list; raises ValueError naming an unknown or empty one."""
    fields = [f.strip() for f in text.split(",")]
    for field in fields:
        if field != TIMESTAMP and field not in QUERY_FIELDS:
            raise ValueError(f"unknown field {field!r} (see --help for the fields)")
    return fields


def _stamp(taken_at: float) -> str:
    return time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(taken_at)) + f".{int(taken_at % 1 * 1000):03d}"


def query_value(field: str, fleet: FleetSnapshot, card: CardSnapshot, cores: Any, units: bool) -> str:
    if field == TIMESTAMP:
        return _stamp(fleet.taken_at)
    read, unit, digits, value = QUERY_FIELDS[field]
    if read is not None and read not in card.values:
        return ERR
    try:
        got = value(card, cores)
    except KeyError:
        return ERR
    if got is None:
        return NA
    if isinstance(got, float):
        if not math.isfinite(got):
            return NA
        got = f"{got:.{digits}f}"
    text = str(got)
    return f"{text} {unit}" if unit and units else text


def query_header(fields: Sequence[str]) -> str:
    """The CSV header of a --query: each field with its unit."""
    return csv_line(f"{f} [{QUERY_FIELDS[f][1]}]" if f in QUERY_FIELDS and QUERY_FIELDS[f][1] else f for f in fields)
