"""velmora-smi: the Velmora NPU cards of this host, for operators and scripts.

Every view renders snapshots (``velmora_smi_tools.snapshot``) that the reader
(``velmora_smi_tools.reader``) collects in a child process under the --timeout deadline; this
process never loads the extension or the native library. A read that fails on one card, or a card
that hangs, shows in that card's cells or entries and never hides the other cards.
"""

from __future__ import annotations

import gc
import math
import os
import sys
import time
from velmora_smi_tools.snapshot import CARD_READ

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing, and without collections.abc
    import argparse
    from collections.abc import Callable, Iterable, Sequence
    from types import SimpleNamespace
    from typing import Any

    from velmora_smi_tools.reader import Reader
    from velmora_smi_tools.snapshot import CardSnapshot, FleetSnapshot, ReadError

PROG = "velmora-smi"

EXIT_OK = 0
EXIT_READ_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_LIBRARY = 3
EXIT_INTERRUPTED = 130
EXIT_CLOSED_PIPE = 141

DEFAULT_TIMEOUT = 10.0
# How the reading process starts: forked, a one-shot run starts the interpreter once, not twice
# (bench/bench_cli.py measures both).
READER_START = "fork"

EPILOG = f"""\
Cards are numbered by their own index, as the library reports it.

exit status:
  {EXIT_OK}    every read succeeded and every card is alive
  {EXIT_READ_FAILED}    the output is complete, but some read or action failed, a card is not alive, or a
       card did not answer within the deadline (--timeout)
  {EXIT_USAGE}    usage error (also: a card given with -i that is not there)
  {EXIT_NO_LIBRARY}    the library could not be loaded or initialised, the cards could not be
       listed, or there are no cards
  {EXIT_INTERRUPTED}  interrupted (Ctrl-C)
  {EXIT_CLOSED_PIPE}  the output was closed early (e.g. by "| head")
"""

# What each view reads; the card's identity is always read.
TABLE_READS = ("arch", "temperature", "power", "core_frequency", "memory", "pcie", "governor", "liveness",
               "throttle_reason")  # fmt: skip
CSV_READS = TABLE_READS + ("memory_frequency", "core_status")
TOPOLOGY_READS = ("link_types",)
# Waiting between the reading before the first refresh of a watch and the refresh itself.
PRIMING_S = 0.1


class UsageError(Exception):
    """A command line that cannot be carried out as given."""


# Formatting ------------------------------------------------------------------------------------


def _bytes(n: int) -> str:
    for unit, size in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return f"{n} B"


def _number(value: float, digits: int = 1) -> str:
    return f"{value:.{digits}f}" if math.isfinite(value) else str(value)


def _ranges(numbers: Iterable[int]) -> str:
    """ "0-3,6" for [0, 1, 2, 3, 6]; "none" for no numbers."""
    runs: list[list[int]] = []
    for n in sorted(numbers):
        if runs and n == runs[-1][-1] + 1:
            runs[-1].append(n)
        else:
            runs.append([n])
    return ",".join(f"{r[0]}-{r[-1]}" if len(r) > 1 else str(r[0]) for r in runs) or "none"


def _card_name(card: CardSnapshot) -> str:
    return f"npu{card.index}" if card.index is not None else f"pos{card.position}"


def _peer_name(entry: dict[str, Any]) -> str:
    return f"npu{entry['index']}" if entry["index"] is not None else f"pos{entry['position']}"


def _memory_totals(blocks: list[dict[str, Any]]) -> tuple[int, int]:
    return sum(b["in_use_bytes"] for b in blocks), sum(b["total_bytes"] for b in blocks)


def _header(fleet: FleetSnapshot, watching: bool) -> list[str]:
    driver = fleet.driver["text"] if fleet.driver is not None else f"unknown ({fleet.errors['driver'].message})"
    when = time.strftime("  %Y-%m-%d %H:%M:%S", time.localtime(fleet.taken_at)) if watching else ""
    lines = [f"driver {driver}{when}"]
    if fleet.simulated:
        lines.append("simulated cards: the loaded libvelmora_smi is the stand-in, not real hardware")
    return lines


def _fleet_notes(fleet: FleetSnapshot) -> list[str]:
    notes = []
    if fleet.disabled:
        notes.append(f"disabled: {', '.join(fleet.disabled)}")
    elif "disabled" in fleet.errors:
        notes.append(f"disabled cards unknown: {fleet.errors['disabled'].message}")
    for term in fleet.unmatched:
        notes.append(f"no card matches {term!r}")
    if not fleet.cards and not fleet.unmatched and "list" not in fleet.errors and "init" not in fleet.errors:
        notes.append("no cards found")
    return notes


def _card_notes(card: CardSnapshot) -> list[str]:
    """One line per distinct error of the card (naming the reads it hit), and one if it is not alive."""
    if not card.read:  # timed out, or the reading process died: no single read to name
        return [f"{card.label}: {card.errors[CARD_READ].message}"]
    by_message: dict[str, list[str]] = {}
    for name, error in card.errors.items():
        by_message.setdefault(error.message, []).append(name)
    notes = [f"{card.label}: {message} ({', '.join(names)})" for message, names in by_message.items()]
    if card.values.get("liveness") is False:
        notes.append(f"{card.label}: not alive")
    return notes


def _utilization_line(card: CardSnapshot, cores: list[dict[str, Any]] | None) -> str:
    if cores is not None:
        cells = [f"{u['core']}:{_number(u['pe_usage_percentage']):>5}%" if u["pe_usage_percentage"] is not None
                 else f"{u['core']}:    -" for u in cores]  # fmt: skip
        return "  ".join(cells) if cells else "no cores"
    if "counters" in card.errors:
        return f"ERR {card.errors['counters'].message}"
    return "-"


# Views -----------------------------------------------------------------------------------------

TABLE_COLUMNS = ["#", "Name", "Arch", "Address", "Firmware", "Temp", "Power", "Core clk", "Memory used/total",
                 "PCIe", "Governor", "Throttle", "Alive"]  # fmt: skip

ERR = "ERR"


def _table_row(card: CardSnapshot) -> list[str]:
    v = card.values

    def cell(read: str, render: Callable[[Any], str]) -> str:
        return render(v[read]) if read in v else ERR

    def memory(m: dict[str, Any]) -> str:
        used, total = _memory_totals(m["dram"])
        return f"{used / 2**30:.1f}/{total / 2**30:.1f} GiB"

    return [
        str(card.index) if card.index is not None else f"?{card.position}",
        cell("device_info", lambda i: i["name"]),
        cell("arch", str),
        card.bdf if card.bdf is not None else ERR,
        cell("device_info", lambda i: i["firmware_version"]["text"].rstrip(", ")),
        cell("temperature", lambda t: f"{_number(t['soc_peak'])}C"),
        cell("power", lambda p: f"{_number(p)}W"),
        cell("core_frequency", lambda f: f"{max((pe['frequency'] for pe in f), default=0)} MHz"),
        cell("memory", memory),
        cell("pcie", lambda p: f"Gen{p['link_info']['pcie_gen_status']} x{p['link_info']['link_width_status']}"),
        cell("governor", str),
        cell("throttle_reason", lambda t: ",".join(t["reasons"]) or "-"),
        cell("liveness", lambda alive: "yes" if alive else "NO"),
    ]


def render_table(fleet: FleetSnapshot, utilization: dict[int, Any] | None = None, watching: bool = False) -> str:
    rows = [_table_row(card) for card in fleet.cards]
    widths = [max([len(title)] + [len(row[i]) for row in rows]) for i, title in enumerate(TABLE_COLUMNS)]

    def line(cells: Sequence[str]) -> str:
        return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()

    lines = _header(fleet, watching)
    if fleet.cards:
        head = line(TABLE_COLUMNS)
        lines += [head, "-" * len(head)] + [line(row) for row in rows]
    if utilization is not None and fleet.cards:
        lines += ["", "per-core utilization"]
        lines += [f"{_card_name(c):<6} {_utilization_line(c, utilization.get(c.position))}" for c in fleet.cards]
    notes = _fleet_notes(fleet) + [n for c in fleet.cards for n in _card_notes(c)]
    if notes:
        lines += [""] + notes
    return "\n".join(lines)


def _field(lines: list[str], depth: int, label: str, text: str) -> None:
    indent = "    " * depth
    lines.append(f"{indent}{label:<{30 - len(indent)}}: {text}" if text else f"{indent}{label}")


def _query_card(card: CardSnapshot, cores: list[dict[str, Any]] | None, watching: bool) -> list[str]:
    v, lines = card.values, [f"Card {card.index if card.index is not None else '?'}  (position {card.position})"]
    if not card.read:  # timed out, or the reading process died: only its identity, if it sent that
        for label, text in (("UUID", card.uuid), ("PCI address", card.bdf)):
            if text is not None:
                _field(lines, 1, label, text)
        _field(lines, 1, "Not read", card.errors[CARD_READ].message)
        return lines

    def section(read: str, title: str, body: Callable[[Any], None]) -> None:
        if read in card.errors and read not in v:
            _field(lines, 1, title, f"ERROR: {card.errors[read].message}")
            return
        if read not in v:
            return
        body(v[read])
        if read in card.errors:  # partly failed
            _field(lines, 2, "Error", card.errors[read].message)

    def identity(i: dict[str, Any]) -> None:
        for label, text in (("Name", i["name"]), ("Serial", i["serial"]), ("UUID", i["uuid"]),
                            ("PCI address", i["bdf"]), ("Index", str(i["index"]))):  # fmt: skip
            _field(lines, 1, label, text)
        section("arch", "Architecture", lambda a: _field(lines, 1, "Architecture", a))
        _field(lines, 1, "PE cores", str(i["core_num"]))
        _field(lines, 1, "NUMA node", str(i["numa_node"]))
        _field(lines, 1, "Device number", f"{i['major']}:{i['minor']}")
        _field(lines, 1, "Firmware", i["firmware_version"]["text"])

    def device_files(files: list[dict[str, Any]]) -> None:
        _field(lines, 1, "Device files", str(len(files)))
        for f in files:
            _field(lines, 2, f["path"], f"cores {_ranges(f['cores'])}")

    def core_status(statuses: list[dict[str, Any]]) -> None:
        _field(lines, 1, "Core status", "")
        for status in ("available", "occupied"):
            _field(lines, 2, status.capitalize(), _ranges(s["core"] for s in statuses if s["status"] == status))

    def clocks(freqs: list[dict[str, Any]]) -> None:
        _field(lines, 1, "Core clocks", "")
        for pe in freqs:
            _field(lines, 2, f"Core {pe['core']}", f"{pe['frequency']} MHz")

    def memory(m: dict[str, Any]) -> None:
        _field(lines, 1, "Memory", "")
        for kind, title in (("dram", "DRAM"), ("dram_shared", "DRAM shared"), ("sram", "SRAM"),
                            ("instruction", "Instruction")):  # fmt: skip
            used, total = _memory_totals(m[kind])
            _field(lines, 2, title, f"{_bytes(used)} used of {_bytes(total)}")
            for b in m[kind]:
                cores = f"Core{'s' if len(b['core']) > 1 else ''} {_ranges(b['core'])}"
                _field(lines, 3, cores, f"{_bytes(b['in_use_bytes'])} of {_bytes(b['total_bytes'])}")

    def temperature(t: dict[str, Any]) -> None:
        _field(lines, 1, "Temperature", "")
        _field(lines, 2, "SoC peak", f"{_number(t['soc_peak'])} C")
        _field(lines, 2, "Ambient", f"{_number(t['ambient'])} C")

    def throttle(t: dict[str, Any]) -> None:
        _field(lines, 1, "Throttle reasons", f"{', '.join(t['reasons']) or 'none'} (0x{t['mask']:02x})")

    def pcie(p: dict[str, Any]) -> None:
        ids, link, sriov = p["device_info"], p["link_info"], p["sriov_info"]
        root, switch = p["root_complex_info"], p["switch_info"]
        _field(lines, 1, "PCIe", "")
        _field(lines, 2, "Vendor / device id", f"0x{ids['vendor_id']:04x} / 0x{ids['device_id']:04x}")
        _field(lines, 2, "Subsystem id", f"0x{ids['subsystem_id']:04x}")
        _field(lines, 2, "Revision", f"0x{ids['revision_id']:02x}")
        _field(lines, 2, "Class / subclass", f"0x{ids['class_id']:02x} / 0x{ids['sub_class_id']:02x}")
        _field(lines, 2, "Link", f"Gen{link['pcie_gen_status']} x{link['link_width_status']} "
                                 f"{_number(link['link_speed_status'])} GT/s")  # fmt: skip
        _field(lines, 2, "Link capability", f"x{link['max_link_width_capability']} "
                                            f"{_number(link['max_link_speed_capability'])} GT/s")  # fmt: skip
        _field(lines, 2, "SR-IOV", f"{sriov['sriov_enabled_vfs']} of {sriov['sriov_total_vfs']} VFs enabled")
        _field(lines, 2, "Root complex", f"domain {root['domain']:04x}, bus {root['bus']:02x}")
        _field(lines, 2, "Switch", "none" if switch is None else
               f"{switch['domain']:04x}:{switch['bus']:02x}:{switch['device']:02x}.{switch['function']:x}")  # fmt: skip

    def peers(read: str, title: str, key: str, render: Callable[[Any], str]) -> None:
        def body(entries: list[dict[str, Any]]) -> None:
            _field(lines, 1, title, "")
            for e in entries:
                _field(lines, 2, _peer_name(e), render(e[key]) if key in e else f"ERROR: {e['error']}")

        section(read, title, body)

    section("device_info", "Identity", identity)
    if "device_info" in card.errors:
        section("arch", "Architecture", lambda a: _field(lines, 1, "Architecture", a))
    section("liveness", "Alive", lambda alive: _field(lines, 1, "Alive", "yes" if alive else "NO"))
    section("device_files", "Device files", device_files)
    section("core_status", "Core status", core_status)
    section("core_frequency", "Core clocks", clocks)
    section("memory_frequency", "Memory clock", lambda f: _field(lines, 1, "Memory clock", f"{f} MHz"))
    section("memory", "Memory", memory)
    section("temperature", "Temperature", temperature)
    section("power", "Power", lambda p: _field(lines, 1, "Power", f"{_number(p)} W"))
    section("throttle_reason", "Throttle reasons", throttle)
    section("governor", "Governor", lambda g: _field(lines, 1, "Governor", g))
    section("pcie", "PCIe", pcie)
    peers("link_types", "Link types", "link_type", str)
    peers("p2p", "P2P access", "p2p_accessible", lambda ok: "yes" if ok else "no")
    if watching:
        _field(lines, 1, "Utilization", _utilization_line(card, cores))
    elif "counters" in card.errors:
        _field(lines, 1, "Performance counters", f"ERROR: {card.errors['counters'].message}")
    return lines


def render_query(fleet: FleetSnapshot, utilization: dict[int, Any] | None = None, watching: bool = False) -> str:
    lines = _header(fleet, watching)
    lines.append(f"disabled cards: {', '.join(fleet.disabled) or 'none'}" if fleet.disabled is not None
                 else f"disabled cards: ERROR: {fleet.errors['disabled'].message}")  # fmt: skip
    lines += [n for n in _fleet_notes(fleet) if not n.startswith("disabled")]
    for card in fleet.cards:
        lines += [""] + _query_card(card, (utilization or {}).get(card.position), watching)
    return "\n".join(lines)


def render_topology(fleet: FleetSnapshot) -> str:
    lines = _header(fleet, False)
    if fleet.cards:
        columns = next((c.values["link_types"] for c in fleet.cards if "link_types" in c.values), None)
        if columns is None:  # no card could tell its links: name the columns after the rows
            columns = [{"index": c.index, "position": c.position} for c in fleet.cards]
        names = [_peer_name(e) for e in columns]
        matrix = []
        for card in fleet.cards:
            entries = {e["position"]: e for e in card.values.get("link_types", [])}
            matrix.append([entries[e["position"]].get("link_type", ERR) if e["position"] in entries else ERR
                           for e in columns])  # fmt: skip
        width = max([len(cell) for row in matrix for cell in row] + [len(n) for n in names] + [5])
        lines.append(" " * 8 + "".join(n.ljust(width + 2) for n in names).rstrip())
        lines += [(_card_name(card).ljust(8) + "".join(c.ljust(width + 2) for c in row)).rstrip()
                  for card, row in zip(fleet.cards, matrix)]  # fmt: skip
    notes = _fleet_notes(fleet) + [n for c in fleet.cards for n in _card_notes(c)]
    if notes:
        lines += [""] + notes
    return "\n".join(lines)


def render_json(document: dict[str, Any]) -> str:
    """One line of compact JSON; non-finite numbers, which JSON cannot carry, become null."""
    import json

    try:
        return json.dumps(document, separators=(",", ":"), allow_nan=False)
    except ValueError:  # rare: walk the document only then
        return json.dumps(_finite(document), separators=(",", ":"), allow_nan=False)


def _finite(value: Any) -> Any:
    """The value with every non-finite float replaced by None, which JSON can carry."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


def json_document(fleet: FleetSnapshot, reads: Sequence[str],
                  utilization: dict[int, Any] | None = None) -> dict[str, Any]:  # fmt: skip
    """The --json document: its shape is in smi.schema.json beside this file."""
    cards = []
    for card in fleet.cards:
        entry: dict[str, Any] = {"index": card.index, "position": card.position, "bdf": card.bdf, "uuid": card.uuid}
        entry.update((read, card.values.get(read)) for read in reads)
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
        "cards": cards,
    }


CSV_COLUMNS = ["index", "position", "bdf", "uuid", "name", "serial", "arch", "firmware", "numa_node", "alive",
               "temperature_c", "ambient_c", "power_w", "core_clock_mhz", "memory_clock_mhz",
               "dram_used_bytes", "dram_total_bytes", "dram_shared_used_bytes", "dram_shared_total_bytes",
               "sram_used_bytes", "sram_total_bytes", "instruction_used_bytes", "instruction_total_bytes",
               "occupied_cores", "pcie_gen", "pcie_width", "pcie_speed_gts", "governor", "throttle_reasons",
               "errors"]  # fmt: skip


def _csv_row(card: CardSnapshot) -> dict[str, Any]:
    v = card.values
    row: dict[str, Any] = {"index": card.index, "position": card.position, "bdf": card.bdf, "uuid": card.uuid}
    if "device_info" in v:
        i = v["device_info"]
        row.update(name=i["name"], serial=i["serial"], firmware=i["firmware_version"]["text"], numa_node=i["numa_node"])
    row["arch"] = v.get("arch")
    if "liveness" in v:
        row["alive"] = "yes" if v["liveness"] else "no"
    if "temperature" in v:
        row.update(temperature_c=v["temperature"]["soc_peak"], ambient_c=v["temperature"]["ambient"])
    row["power_w"] = v.get("power")
    if "core_frequency" in v:
        row["core_clock_mhz"] = max((pe["frequency"] for pe in v["core_frequency"]), default=None)
    row["memory_clock_mhz"] = v.get("memory_frequency")
    if "memory" in v:
        for kind, blocks in v["memory"].items():
            row[f"{kind}_used_bytes"], row[f"{kind}_total_bytes"] = _memory_totals(blocks)
    if "core_status" in v:
        row["occupied_cores"] = _ranges(s["core"] for s in v["core_status"] if s["status"] == "occupied")
    if "pcie" in v:
        link = v["pcie"]["link_info"]
        row.update(pcie_gen=link["pcie_gen_status"], pcie_width=link["link_width_status"],
                   pcie_speed_gts=link["link_speed_status"])  # fmt: skip
    row["governor"] = v.get("governor")
    if "throttle_reason" in v:
        row["throttle_reasons"] = "|".join(v["throttle_reason"]["reasons"])
    row["errors"] = "; ".join(f"{read}: {error.message}" for read, error in card.errors.items())
    return {k: ("" if value is None else value) for k, value in row.items()}


def render_csv(fleet: FleetSnapshot) -> str:
    import csv
    import io

    out = io.StringIO()
    writer = csv.DictWriter(out, CSV_COLUMNS, lineterminator="\n")
    writer.writeheader()
    for card in fleet.cards:
        writer.writerow(_csv_row(card))
    return out.getvalue().rstrip("\n")


# Running ---------------------------------------------------------------------------------------


def fleet_status(fleet: FleetSnapshot) -> int:
    """The exit status that a fleet snapshot calls for."""
    if _library_failure(fleet.errors) or (not fleet.cards and not fleet.unmatched):
        return EXIT_NO_LIBRARY
    if fleet.unmatched or not fleet.ok or any(c.values.get("liveness") is False for c in fleet.cards):
        return EXIT_READ_FAILED
    return EXIT_OK


# The library-level failures after which there are no cards to show, and how to say so.
LIBRARY_FAILURES = (("load", "cannot load the library libvelmora_smi"), ("init", "cannot initialise the library"),
                    ("list", "cannot list the cards"))  # fmt: skip


def _library_failure(errors: dict[str, ReadError]) -> str | None:
    """The line for standard error when `errors` leave no cards to show, else None."""
    for read, what in LIBRARY_FAILURES:
        if read in errors:
            return f"{PROG}: {what}: {errors[read].message}"
    return None


def _fatal_lines(fleet: FleetSnapshot) -> list[str]:
    """What goes to standard error when the cards could not be had at all."""
    failure = _library_failure(fleet.errors)
    if failure is not None:
        return [failure]
    if not fleet.cards and not fleet.unmatched:
        return [f"{PROG}: no cards found"]
    return []


class Output:
    """Standard output, written a whole refresh at a time.

    Writes go to the byte stream in a loop until every byte is out, since an unbuffered stream
    (PYTHONUNBUFFERED, -u) may take only part of a write and the text layer would drop the rest,
    which would also hide a reader that has gone. Text the terminal's encoding cannot show is
    replaced rather than ending the run."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream

    def write(self, text: str) -> None:
        self.stream.flush()
        data = memoryview((text + "\n").encode(self.stream.encoding or "utf-8", "replace"))
        buffer = self.stream.buffer
        while data:
            written = buffer.write(data)
            data = data[written if written is not None else 0 :]
        buffer.flush()


def _seconds(text: str) -> float:
    import argparse

    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (0 < value <= 86400):
        raise argparse.ArgumentTypeError(f"must be more than 0 and at most 86400 seconds: {text!r}")
    return value


def _count(text: str) -> int:
    import argparse

    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    import argparse

    class _HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
        """Keeps the epilog's layout and shows each option's default. Finds the terminal's width
        itself: argparse would import shutil for it on every run, help or not."""

        def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                     width: int | None = None) -> None:  # fmt: skip
            if width is None:
                try:
                    columns = int(os.environ.get("COLUMNS", "0")) or os.get_terminal_size(1).columns
                except (ValueError, OSError):
                    columns = 80
                width = columns - 2
            super().__init__(prog, indent_increment, max_help_position, width)

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Show the Velmora NPU cards of this host: a table by default, or every value, JSON, "
                    "CSV or the link topology; refresh with -l; disable, enable or set the governor.",
        epilog=EPILOG,
        formatter_class=_HelpFormatter,
    )  # fmt: skip
    view = parser.add_mutually_exclusive_group()
    view.add_argument("-q", "--query", action="store_true", help="every value of each card")
    view.add_argument("--json", action="store_true",
                      help="every value as JSON, one document a line (one per refresh with -l)")  # fmt: skip
    view.add_argument("--csv", action="store_true", help="one CSV row of values per card")
    view.add_argument("--topology", action="store_true", help="the link-type matrix between the cards")
    view.add_argument("--disable", metavar="BDF", help="disable the card at this PCI address")
    view.add_argument("--enable", metavar="BDF", help="enable the disabled card at this PCI address")
    view.add_argument("--governor", choices=("performance", "powersave"),
                      help="set the governor profile of the cards given with -i")  # fmt: skip
    parser.add_argument("-i", "--id", metavar="ID[,ID...]",
                        help="only these cards: index, PCI address or UUID, comma-separated")  # fmt: skip
    parser.add_argument("-l", "--watch", metavar="SECONDS", type=_seconds,
                        help="refresh every SECONDS with per-core utilization, until Ctrl-C "
                             "(table, -q, --json)")  # fmt: skip
    parser.add_argument("--count", metavar="N", type=_count, help="with -l: stop after N refreshes")
    parser.add_argument("--timeout", metavar="SECONDS", type=_seconds, default=DEFAULT_TIMEOUT,
                        help="deadline of each reading: a card that does not answer within it is shown as "
                             "timed out and costs no more")  # fmt: skip
    return parser


# What each option leaves in the parsed arguments when it is not given, and the
# view switches that, alone, make the whole command line. The runs operators
# make most (the table, or one view for a script) skip building the parser.
DEFAULTS: dict[str, Any] = {"query": False, "json": False, "csv": False, "topology": False, "disable": None,
                            "enable": None, "governor": None, "id": None, "watch": None, "count": None,
                            "timeout": DEFAULT_TIMEOUT}  # fmt: skip
SWITCHES = {"-q": "query", "--query": "query", "--json": "json", "--csv": "csv", "--topology": "topology"}


def parse_args(argv: Sequence[str]) -> argparse.Namespace | SimpleNamespace:
    """The parsed command line (a plain namespace of the defaults when no parser was needed);
    exits with status 2 on a usage error, as argparse does."""
    if len(argv) <= 1 and all(arg in SWITCHES for arg in argv):
        from types import SimpleNamespace

        return SimpleNamespace(**{**DEFAULTS, **{SWITCHES[arg]: True for arg in argv}})
    return build_parser().parse_args(argv)


def _check(args: argparse.Namespace | SimpleNamespace) -> None:
    if args.count is not None and args.watch is None:
        raise UsageError("--count needs -l/--watch")
    if args.watch is not None and (args.csv or args.topology or args.disable or args.enable or args.governor):
        raise UsageError("-l/--watch works with the table, -q/--query and --json only")
    if args.governor and not args.id:
        raise UsageError("--governor needs the cards to set, with -i")
    if (args.disable or args.enable) and args.id:
        raise UsageError("--disable and --enable take the card's PCI address, not -i")
    if args.id is not None:
        try:
            _terms(args)
        except ValueError as error:
            raise UsageError(str(error)) from None


def _terms(args: argparse.Namespace | SimpleNamespace) -> list[str] | None:
    """The selection terms of -i, None without -i; raises ValueError for an empty term."""
    from velmora_smi_tools.snapshot import parse_selection

    return None if args.id is None else parse_selection(args.id)


if TYPE_CHECKING:
    # Renders a fleet snapshot, with per-core utilization by position while watching.
    Renderer = Callable[[FleetSnapshot, dict[int, Any] | None, bool], str]


def _view(args: argparse.Namespace | SimpleNamespace) -> tuple[tuple[str, ...], Renderer]:
    """The reads a view needs and its renderer."""
    from velmora_smi_tools.snapshot import READS

    if args.query or args.json:
        reads = READS
    elif args.csv:
        reads = CSV_READS
    elif args.topology:
        reads = TOPOLOGY_READS
    else:
        reads = TABLE_READS
    if args.watch is not None and "counters" not in reads:
        reads += ("counters",)
    if args.json:
        return reads, lambda fleet, utilization, _w: render_json(json_document(fleet, reads, utilization))
    if args.query:
        return reads, render_query
    if args.csv:
        return reads, lambda fleet, _u, _w: render_csv(fleet)
    if args.topology:
        return reads, lambda fleet, _u, _w: render_topology(fleet)
    return reads, render_table


def _check_selection(fleet: FleetSnapshot) -> None:
    """A card given with -i that is not there is a usage error, unless a card that could not
    tell its identity may be that card (it is then shown, with its errors)."""
    if fleet.unmatched and not any(card.index is None for card in fleet.cards):
        raise UsageError(f"no card matches {', '.join(map(repr, fleet.unmatched))}")


def _one_shot(args: argparse.Namespace | SimpleNamespace, reader: Reader, out: Output) -> int:
    reads, render = _view(args)
    fleet = reader.collect(reads, _terms(args), resume=True)
    _check_selection(fleet)
    fatal = _fatal_lines(fleet)
    if not fatal or args.json:
        out.write(render(fleet, None, False))
    for line in fatal:
        print(line, file=sys.stderr)
    return fleet_status(fleet)


def _watch(args: argparse.Namespace | SimpleNamespace, reader: Reader, out: Output) -> int:
    from velmora_smi_tools.snapshot import core_utilization

    reads, render = _view(args)
    terms = _terms(args)
    clear = "\x1b[H\x1b[2J" if not args.json and out.stream.isatty() else ""
    # The first refresh compares with a reading taken just before it.
    previous = {c.position: c for c in reader.collect(("counters",), terms, resume=True).cards}
    time.sleep(min(PRIMING_S, args.watch))
    status = EXIT_OK
    started = time.monotonic()
    refresh = 0
    while True:
        fleet = reader.collect(reads, terms, resume=True)
        if refresh == 0:
            _check_selection(fleet)
            if _fatal_lines(fleet):  # nothing to watch
                if args.json:
                    out.write(render(fleet, None, True))
                for line in _fatal_lines(fleet):
                    print(line, file=sys.stderr)
                return fleet_status(fleet)
        utilization = {}
        for card in fleet.cards:
            before = previous.get(card.position)
            if before is not None and before.bdf != card.bdf:
                before = None  # the list changed: another card at this place
            utilization[card.position] = core_utilization(before, card)
        previous = {c.position: c for c in fleet.cards}
        text = render(fleet, utilization, True)
        if not args.json and refresh > 0 and not clear:
            text = "\n" + text
        out.write(clear + text)
        for line in _fatal_lines(fleet):
            print(line, file=sys.stderr)
        status = max(status, fleet_status(fleet))
        refresh += 1
        if args.count is not None and refresh >= args.count:
            return status
        gc.collect()
        time.sleep(max(0.0, started + refresh * args.watch - time.monotonic()))


def _act(args: argparse.Namespace | SimpleNamespace, reader: Reader, out: Output) -> int:
    """--disable, --enable, --governor: act, then show the resulting state."""
    from velmora_smi_tools.snapshot import GOVERNOR_PROFILES, card_label, matches

    done: list[str] = []
    failed: list[str] = []
    select = None
    if args.disable or args.enable:
        bdf = args.disable or args.enable
        verb = "disable" if args.disable else "enable"
        result = reader.act(verb, bdf)
        failure = _library_failure(result.errors)
        if failure is not None:
            print(failure, file=sys.stderr)
            return EXIT_NO_LIBRARY
        if verb in result.errors:
            failed.append(f"{PROG}: cannot {verb} {bdf}: {result.errors[verb].message}")
        else:
            done.append(f"{bdf} {verb}d")
    else:
        profile = GOVERNOR_PROFILES[0] if args.governor == "performance" else GOVERNOR_PROFILES[1]
        result = reader.act("governor", args.governor, _terms(args))
        failure = _library_failure(result.errors)
        if failure is not None:
            print(failure, file=sys.stderr)
            return EXIT_NO_LIBRARY
        if "governor" in result.errors:  # the reading process overran or died
            print(f"{PROG}: cannot set the governor: {result.errors['governor'].message}", file=sys.stderr)
            return EXIT_READ_FAILED
        if result.unmatched:
            raise UsageError(f"no card matches {', '.join(map(repr, result.unmatched))}")
        changed = []
        for position, index, _bdf, errors in result.results:
            label = card_label(index, position)
            if index is None:
                failed.append(f"{PROG}: {label}: cannot tell which card it is: {errors['device_info'].message}")
            elif "set" in errors:
                failed.append(f"{PROG}: cannot set the governor of {label}: {errors['set'].message}")
            else:
                done.append(f"{label}: governor set to {profile}")
                changed.append(index)
        select = [str(index) for _, index, _, _ in result.results if index is not None] or None
    fleet = reader.collect(TABLE_READS, select, resume=True) if select or not args.governor else None
    if fleet is not None and args.governor:
        for card in fleet.cards:
            if card.index in changed and card.values.get("governor", profile) != profile:
                failed.append(f"{PROG}: {card.label}: the governor reads {card.values['governor']} after the change")
    if fleet is not None and done and (args.disable or args.enable):
        bdf = args.disable or args.enable
        disabled = fleet.disabled is not None and any(matches(bdf, None, d, None) for d in fleet.disabled)
        listed = any(matches(bdf, None, c.bdf, None) for c in fleet.cards)
        if args.disable and fleet.disabled is not None and (listed or not disabled):
            failed.append(f"{PROG}: {bdf} is still enabled after the change")
        if args.enable and "list" not in fleet.errors and (disabled or not listed):
            failed.append(f"{PROG}: {bdf} is still not listed after the change")
    lines = done[:]
    if fleet is not None:
        lines += ["", render_table(fleet)] if lines else [render_table(fleet)]
    if lines:
        out.write("\n".join(lines))
    for line in failed:
        print(line, file=sys.stderr)
    status = EXIT_READ_FAILED if failed else EXIT_OK
    if fleet is not None and fleet_status(fleet) != EXIT_NO_LIBRARY:
        status = max(status, fleet_status(fleet))
    return status


def _closed_output() -> int:
    """Ends quietly after standard output was closed: later writes, including the interpreter's
    final flush, go nowhere."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass
    return EXIT_CLOSED_PIPE


def _run(argv: Sequence[str] | None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        _check(args)
        from velmora_smi_tools.reader import Reader

        # The child starts while this process prepares the view.
        reader = Reader(args.timeout, start=READER_START)
        try:
            out = Output(sys.stdout)
            if args.disable or args.enable or args.governor:
                return _act(args, reader, out)
            if args.watch is not None:
                return _watch(args, reader, out)
            return _one_shot(args, reader, out)
        finally:
            reader.close()
    except UsageError as error:
        build_parser().print_usage(sys.stderr)
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return EXIT_USAGE


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns its exit status."""
    # A run builds many small containers and none that refer to each other: collecting them
    # would be wasted time. A watch collects between refreshes instead.
    collecting = gc.isenabled()
    gc.disable()
    try:
        return _run(argv)
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        return _closed_output()
    finally:
        if collecting:
            gc.enable()
