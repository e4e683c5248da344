"""velmora-smi's --json document and its encoder."""

from __future__ import annotations

import math

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing, and without collections.abc
    from collections.abc import Callable, Sequence
    from typing import Any

    from velmora_smi_tools.snapshot import FleetSnapshot


def render_json(document: dict[str, Any]) -> str:
    """One line of compact JSON, ASCII only; non-finite numbers, which JSON cannot carry, become
    null. Written here rather than by the json package, whose import (and that of re, which it
    brings) would cost a one-shot --json run a third of its time; the document holds plain values
    only (dicts with str keys, lists, str, int, float, bool, None)."""
    parts: list[str] = []
    _encode(document, parts.append)
    return "".join(parts)


# Characters a JSON string must escape, below U+0080; others are written as \uXXXX.
_JSON_ESCAPES = {**{i: f"\\u{i:04x}" for i in (*range(32), 0x7F)}, ord('"'): '\\"', ord("\\"): "\\\\",
                 ord("\n"): "\\n", ord("\r"): "\\r", ord("\t"): "\\t", ord("\b"): "\\b", ord("\f"): "\\f"}  # fmt: skip


def _json_string(text: str) -> str:
    text = text.translate(_JSON_ESCAPES)
    if not text.isascii():
        out = []
        for ch in text:
            code = ord(ch)
            if code < 0x80:
                out.append(ch)
            elif code < 0x10000:
                out.append(f"\\u{code:04x}")
            else:  # a surrogate pair
                code -= 0x10000
                out.append(f"\\u{0xD800 | code >> 10:04x}\\u{0xDC00 | code & 0x3FF:04x}")
        text = "".join(out)
    return f'"{text}"'


def _encode(value: Any, put: Callable[[str], Any]) -> None:
    if isinstance(value, str):
        put(_json_string(value))
    elif value is None:
        put("null")
    elif value is True:
        put("true")
    elif value is False:
        put("false")
    elif isinstance(value, int):
        put(int.__repr__(value))
    elif isinstance(value, float):
        put(float.__repr__(value) if math.isfinite(value) else "null")
    elif isinstance(value, dict):
        put("{")
        first = True
        for key, item in value.items():
            if not first:
                put(",")
            first = False
            put(_json_string(key))
            put(":")
            _encode(item, put)
        put("}")
    elif isinstance(value, (list, tuple)):
        put("[")
        for i, item in enumerate(value):
            if i:
                put(",")
            _encode(item, put)
        put("]")
    else:
        raise TypeError(f"not a JSON value: {type(value).__name__}")


def json_document(fleet: FleetSnapshot, reads: Sequence[str],
                  utilization: dict[int, Any] | None = None) -> dict[str, Any]:  # fmt: skip
    """The --json document: its shape is in smi.schema.json beside this file. The per-peer values
    are lists in the order of the document's "peers", which names the cards once."""
    cards = []
    peers = None
    for card in fleet.cards:
        entry: dict[str, Any] = {"index": card.index, "position": card.position, "bdf": card.bdf, "uuid": card.uuid}
        entry.update((read, card.values.get(read)) for read in reads)
        for read, key in (("p2p", "p2p_accessible"), ("link_types", "link_type")):
            found = entry.get(read)
            if found is not None:
                if peers is None:
                    peers = [{"position": e["position"], "index": e["index"]} for e in found]
                entry[read] = [e.get(key) for e in found]
        if utilization is not None:
            entry["utilization"] = utilization.get(card.position)
        entry["errors"] = {read: error.message for read, error in card.errors.items()}
        cards.append(entry)
    return {
        "driver": None if fleet.driver is None else fleet.driver["text"],
        "simulated": fleet.simulated,
        "taken_at": fleet.taken_at,
        "disabled": fleet.disabled,
        "errors": {read: error.message for read, error in fleet.errors.items()},
        "unmatched": fleet.unmatched,
        "peers": peers,
        "cards": cards,
    }
