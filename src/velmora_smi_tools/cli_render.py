"""What velmora-smi prints: pure functions from snapshots (``velmora_smi_tools.snapshot``) to text.

Nothing here reads a card, looks at the clock or writes anywhere; the command (``cli``) collects
the snapshots and prints what these return. Values that cannot be shown (a failed read) are "ERR",
values that are not numbers (NaN, infinities) "N/A", and null in JSON.
"""

from __future__ import annotations

import math
import time

from velmora_smi_tools.cli_csv import csv_line
from velmora_smi_tools.cli_query import ERR, NA, memory_totals, query_header, query_value, ranges
from velmora_smi_tools.snapshot import CARD_READ, card_name

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing, and without collections.abc
    from collections.abc import Callable, Sequence
    from typing import Any

    from velmora_smi_tools.snapshot import CardSnapshot, FleetSnapshot

# A card that took longer than this to read is named below the output.
SLOW_CARD_S = 1.0

# Formatting ------------------------------------------------------------------------------------


def _bytes(n: int) -> str:
    for unit, size in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if n >= size:
            return f"{n / size:.1f} {unit}"
    return f"{n} B"


def _number(value: float, digits: int = 1) -> str:
    return f"{value:.{digits}f}" if math.isfinite(value) else NA


def _with_unit(value: float, unit: str, sep: str = "") -> str:
    return f"{value:.1f}{sep}{unit}" if math.isfinite(value) else NA


def _card_name(card: CardSnapshot) -> str:
    return f"npu{card.index}" if card.index is not None else card_name(None, card.position)


def _peer_name(entry: dict[str, Any]) -> str:
    return f"npu{entry['index']}" if entry["index"] is not None else card_name(None, entry["position"])


def _header(fleet: FleetSnapshot, watching: bool = False) -> list[str]:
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


def slow_notes(fleet: FleetSnapshot, interval: float | None = None) -> list[str]:
    """The footer naming each card that took longer than SLOW_CARD_S to read, and, while
    refreshing every `interval` seconds, why a refresh came late."""
    notes = [f"slow: {c.label} took {c.duration_s:.1f} s to read" for c in fleet.cards
             if c.read and c.duration_s > SLOW_CARD_S]  # fmt: skip
    if interval is not None and fleet.duration_s > interval:
        notes.append(f"refreshing every {interval:g} s is not possible: the reading took {fleet.duration_s:.1f} s")
    return notes


def _utilization_line(card: CardSnapshot, cores: list[dict[str, Any]] | None) -> str:
    if cores is not None:
        cells = [f"{u['core']}:{_number(u['pe_usage_percentage']):>5}%" if u["pe_usage_percentage"] is not None
                 else f"{u['core']}:  {NA}" for u in cores]  # fmt: skip
        return "  ".join(cells) if cells else "no cores"
    if "counters" in card.errors:
        return f"ERR {card.errors['counters'].message}"
    return "-"


# Views -----------------------------------------------------------------------------------------


def _utilization_cell(card: CardSnapshot, cores: list[dict[str, Any]] | None) -> str:
    from velmora_smi_tools.snapshot import card_utilization

    share = card_utilization(cores)
    if share is not None:
        return f"{_number(share, 0)}%"
    return ERR if "counters" in card.errors or not card.read else NA


def _throttle_cell(reasons: list[str], wide: bool) -> str:
    """The throttle reasons; narrow, the first and how many more, so that the table keeps its width."""
    if not reasons:
        return "-"
    text = ",".join(reasons)
    return text if wide or len(reasons) == 1 else f"{reasons[0]},+{len(reasons) - 1}"


NAME_WIDTH = 22  # a longer name is cut in the narrow table
# The PCI domain of most hosts, which the narrow table leaves out of the addresses (as lspci does).
DOMAIN = "0000:"
# What every card's name starts with, which the narrow table leaves out.
FAMILY = "Velmora NPU "


# The table's columns: title, whether the narrow table has it, and its cell.
TABLE_COLUMNS: tuple[tuple[str, bool], ...] = (
    ("#", True), ("Name", True), ("Arch", False), ("Address", True), ("Firmware", False), ("Temp", True),
    ("Power", True), ("Core clk", False), ("Memory", True), ("Util", True), ("PCIe", False),
    ("Governor", False), ("Throttle", True), ("Alive", True),
)  # fmt: skip


def _table_row(card: CardSnapshot, cores: list[dict[str, Any]] | None, sampled: bool, wide: bool) -> list[str]:
    v = card.values

    def cell(read: str, render: Callable[[Any], str]) -> str:
        return render(v[read]) if read in v else ERR

    def memory(m: dict[str, Any]) -> str:
        used, total = memory_totals(m["dram"])
        return f"{used / 2**30:.1f}/{total / 2**30:.1f} GiB"

    def name(i: dict[str, Any]) -> str:
        text: str = i["name"]
        if wide:
            return text
        text = text.removeprefix(FAMILY)  # the narrow table names the model
        return text if len(text) <= NAME_WIDTH else text[: NAME_WIDTH - 1] + "~"

    return [
        card_name(card.index, card.position),
        cell("device_info", name),
        cell("arch", str),
        ERR if card.bdf is None else card.bdf if wide else card.bdf.removeprefix(DOMAIN),
        cell("device_info", lambda i: i["firmware_version"]["text"].rstrip(", ")),
        cell("temperature", lambda t: _with_unit(t["soc_peak"], "C")),
        cell("power", lambda p: _with_unit(p, "W")),
        cell("core_frequency", lambda f: f"{max((pe['frequency'] for pe in f), default=0)} MHz"),
        cell("memory", memory),
        _utilization_cell(card, cores) if sampled else "",
        cell("pcie", lambda p: f"Gen{p['link_info']['pcie_gen_status']} x{p['link_info']['link_width_status']}"),
        cell("governor", str),
        cell("throttle_reason", lambda t: _throttle_cell(t["reasons"], wide)),
        cell("liveness", lambda alive: "yes" if alive else "NO"),
    ]


TABLE_WIDTH = 80
# The columns cut, in this order and down to these widths, when the narrow table would be wider.
SHRINKABLE = (("Throttle", 8), ("Name", 8))


def _fit(titles: list[str], rows: list[list[str]], widths: list[int]) -> None:
    """Cuts the cells of the shrinkable columns (marking the cut with "~") until the table fits."""
    excess = sum(widths) + 2 * (len(widths) - 1) - TABLE_WIDTH
    for title, least in SHRINKABLE:
        if excess <= 0 or title not in titles:
            continue
        i = titles.index(title)
        width = max(least, widths[i] - excess)
        excess -= widths[i] - width
        widths[i] = width
        for row in rows:
            if len(row[i]) > width:
                row[i] = row[i][: width - 1] + "~"


def render_table(fleet: FleetSnapshot, utilization: dict[int, Any] | None = None, watching: bool = False,
                 wide: bool = False, interval: float | None = None) -> str:  # fmt: skip
    """The table of the cards; `utilization`: per-core utilization by position (None: the column
    is left out); `wide`: every column, whole; `interval`: the refresh interval while watching."""
    sampled = utilization is not None
    keep = [i for i, (title, narrow) in enumerate(TABLE_COLUMNS) if (wide or narrow) and (sampled or title != "Util")]
    titles = [TABLE_COLUMNS[i][0] for i in keep]
    rows = []
    for card in fleet.cards:
        row = _table_row(card, (utilization or {}).get(card.position), sampled, wide)
        rows.append([row[i] for i in keep])
    widths = [max([len(title)] + [len(row[i]) for row in rows]) for i, title in enumerate(titles)]
    if not wide:
        _fit(titles, rows, widths)

    def line(cells: Sequence[str]) -> str:
        return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip()

    lines = _header(fleet, watching)
    if fleet.cards:
        head = line(titles)
        lines += [head, "-" * len(head)] + [line(row) for row in rows]
    if utilization is not None and fleet.cards and wide:
        lines += ["", "per-core utilization"]
        lines += [f"{_card_name(c):<6} {_utilization_line(c, utilization.get(c.position))}" for c in fleet.cards]
    notes = _fleet_notes(fleet) + [n for c in fleet.cards for n in _card_notes(c)] + slow_notes(fleet, interval)
    if notes:
        lines += [""] + notes
    return "\n".join(lines)


def _field(lines: list[str], depth: int, label: str, text: str) -> None:
    indent = "    " * depth
    lines.append(f"{indent}{label:<{30 - len(indent)}}: {text}" if text else f"{indent}{label}")


def _query_card(card: CardSnapshot, cores: list[dict[str, Any]] | None, sampled: bool,
                processes: dict[str, Any] | None) -> list[str]:  # fmt: skip
    v, lines = card.values, [f"Card {card_name(card.index, card.position)}  (position {card.position})"]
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
            _field(lines, 2, f["path"], f"cores {ranges(f['cores'])}")

    def core_status(statuses: list[dict[str, Any]]) -> None:
        _field(lines, 1, "Core status", "")
        for status in ("available", "occupied"):
            _field(lines, 2, status.capitalize(), ranges(s["core"] for s in statuses if s["status"] == status))

    def clocks(freqs: list[dict[str, Any]]) -> None:
        _field(lines, 1, "Core clocks", "")
        for pe in freqs:
            _field(lines, 2, f"Core {pe['core']}", f"{pe['frequency']} MHz")

    def memory(m: dict[str, Any]) -> None:
        _field(lines, 1, "Memory", "")
        for kind, title in (("dram", "DRAM"), ("dram_shared", "DRAM shared"), ("sram", "SRAM"),
                            ("instruction", "Instruction")):  # fmt: skip
            used, total = memory_totals(m[kind])
            _field(lines, 2, title, f"{_bytes(used)} used of {_bytes(total)}")
            for b in m[kind]:
                cores = f"Core{'s' if len(b['core']) > 1 else ''} {ranges(b['core'])}"
                _field(lines, 3, cores, f"{_bytes(b['in_use_bytes'])} of {_bytes(b['total_bytes'])}")

    def temperature(t: dict[str, Any]) -> None:
        _field(lines, 1, "Temperature", "")
        _field(lines, 2, "SoC peak", _with_unit(t["soc_peak"], "C", " "))
        _field(lines, 2, "Ambient", _with_unit(t["ambient"], "C", " "))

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
    section("power", "Power", lambda p: _field(lines, 1, "Power", _with_unit(p, "W", " ")))
    section("throttle_reason", "Throttle reasons", throttle)
    section("governor", "Governor", lambda g: _field(lines, 1, "Governor", g))
    section("pcie", "PCIe", pcie)
    peers("link_types", "Link types", "link_type", str)
    peers("p2p", "P2P access", "p2p_accessible", lambda ok: "yes" if ok else "no")
    if processes is not None:
        _process_fields(lines, processes)
    if sampled:
        _field(lines, 1, "Utilization", _utilization_line(card, cores))
    elif "counters" in card.errors:
        _field(lines, 1, "Performance counters", f"ERROR: {card.errors['counters'].message}")
    return lines


def _process_line(process: dict[str, Any]) -> str:
    where = f"  [{process['container']}]" if process.get("container") else ""
    return f"{process['user']}  {process['command']}{where}"


def _process_fields(lines: list[str], processes: dict[str, Any]) -> None:
    """`processes`: ``{"processes": [{"pid", "user", "command", "container"}, ...], "hidden": int}``."""
    found = processes["processes"]
    _field(lines, 1, "Processes", str(len(found)) if found else "none")
    for process in found:
        _field(lines, 2, f"pid {process['pid']}", _process_line(process))
    if processes["hidden"]:
        _field(lines, 2, "Not seen", f"{processes['hidden']} processes of other users (run as root to see them)")


def render_query(fleet: FleetSnapshot, utilization: dict[int, Any] | None = None, watching: bool = False,
                 processes: dict[int, Any] | None = None, interval: float | None = None) -> str:  # fmt: skip
    """Every value of each card; `utilization`: per-core utilization by position (None: not
    sampled); `processes`: the processes holding each card's device files, by position."""
    lines = _header(fleet, watching)
    lines.append(f"disabled cards: {', '.join(fleet.disabled) or 'none'}" if fleet.disabled is not None
                 else f"disabled cards: ERROR: {fleet.errors['disabled'].message}")  # fmt: skip
    lines += [n for n in _fleet_notes(fleet) if not n.startswith("disabled")]
    for card in fleet.cards:
        cores = (utilization or {}).get(card.position)
        found = None if processes is None else processes.get(card.position)
        lines += [""] + _query_card(card, cores, utilization is not None, found)
    notes = slow_notes(fleet, interval)
    if notes:
        lines += [""] + notes
    return "\n".join(lines)


def render_processes(fleet: FleetSnapshot, processes: dict[int, Any]) -> str:
    """--processes: the processes holding each card's device files, one line each."""
    lines = []
    rows = []
    hidden = 0
    for card in fleet.cards:
        found = processes.get(card.position)
        if found is None:
            reason = card.errors.get("device_files") or card.errors.get(CARD_READ)
            lines.append(f"{card.label}: processes unknown: {reason.message if reason else 'no device files'}")
            continue
        hidden = max(hidden, found["hidden"])
        for p in found["processes"]:
            rows.append([_card_name(card), str(p["pid"]), p["user"], p["command"], p.get("container") or "-"])
    titles = ["Card", "PID", "User", "Command", "Container"]
    widths = [max([len(t)] + [len(r[i]) for r in rows]) for i, t in enumerate(titles)]
    table = ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in [titles] + rows]
    if not rows:
        table.append("no process holds a card's device files")
    if hidden:
        lines.append(f"{hidden} processes of other users could not be looked at (run as root to see them)")
    return "\n".join(_header(fleet) + table + ([""] + lines if lines else []))


# What the link types of the topology mean, in the order of their closeness.
LINK_LEGEND = (
    ("Noc", "the same card: its own network on chip"),
    ("Interconnect", "a direct link between the two cards"),
    ("Bridge", "through a PCIe bridge or switch, without the CPU"),
    ("Cpu", "through the CPU (its PCIe root complex)"),
    ("Unknown", "the library cannot tell"),
    (ERR, "the link type could not be read"),
)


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
        lines += [""] + [f"{name:<14}{meaning}" for name, meaning in LINK_LEGEND]
    notes = _fleet_notes(fleet) + [n for c in fleet.cards for n in _card_notes(c)]
    if notes:
        lines += [""] + notes
    return "\n".join(lines)


def render_query_csv(fleet: FleetSnapshot, fields: Sequence[str], utilization: dict[int, Any] | None = None,
                     header: bool = True, units: bool = True) -> str:  # fmt: skip
    """One CSV row per card of the --query `fields`, numbers rounded to the digits the table shows,
    after the header (`header`) that names each field with its unit; `units`: the unit after
    each number too. Empty rows (no text) when there are no cards."""
    lines = [query_header(fields)] if header else []
    for card in fleet.cards:
        cores = (utilization or {}).get(card.position)
        lines.append(csv_line(query_value(f, fleet, card, cores, units) for f in fields))
    return "\n".join(lines)


def render_list(fleet: FleetSnapshot) -> str:
    """-L: one line per card: its index, name, PCI address and UUID."""
    lines = []
    for card in fleet.cards:
        if card.index is None:
            reason = card.errors.get("device_info") or card.errors.get(CARD_READ)
            lines.append(f"NPU {card_name(None, card.position)}: cannot tell which card it is"
                         f"{': ' + reason.message if reason else ''}")  # fmt: skip
            continue
        name = card.values["device_info"]["name"] if "device_info" in card.values else ERR
        lines.append(f"NPU {card.index}: {name} (PCI {card.bdf}, UUID {card.uuid})")
    return "\n".join(lines)


# The monitor's columns: title, unit, width.
MONITOR_COLUMNS = (("# time", "#", 19), ("npu", "idx", 3), ("util", "%", 4), ("temp", "C", 5), ("power", "W", 6),
                   ("core", "MHz", 5), ("mem", "MHz", 5), ("used", "GiB", 5), ("throttle", "", 0))  # fmt: skip
MONITOR_READS = ("temperature", "power", "core_frequency", "memory_frequency", "memory", "throttle_reason",
                 "counters")  # fmt: skip


def _monitor_line(cells: Sequence[str]) -> str:
    return "  ".join(
        c.rjust(w) if i else c.ljust(w) for i, (c, (_, _, w)) in enumerate(zip(cells, MONITOR_COLUMNS))
    ).rstrip()


def monitor_header() -> str:
    return "\n".join(_monitor_line([str(row[i]) for row in MONITOR_COLUMNS]) for i in (0, 1))


def render_monitor(fleet: FleetSnapshot, utilization: dict[int, Any] | None) -> list[str]:
    """The monitor's lines of one refresh: one per card, or one saying why there are none."""
    when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(fleet.taken_at))
    if not fleet.cards:
        failure = next((e for e in (fleet.errors.get(r) for r in ("load", "init", "list")) if e is not None), None)
        return [f"{when}  {failure.message if failure else 'no cards found'}"]
    lines = []
    for card in fleet.cards:
        name = card_name(card.index, card.position)
        if not card.read:
            lines.append(f"{_monitor_line([when, name])}  {card.errors[CARD_READ].message}")
            continue
        cells = [when, name] + [query_value(f, fleet, card, (utilization or {}).get(card.position), False)
                                for f in ("utilization", "temperature.soc", "power.draw", "clocks.core",
                                          "clocks.memory", "memory.used", "throttle")]  # fmt: skip
        if utilization is None:
            cells[2] = "-"
        line = _monitor_line(cells)
        if card.errors:
            line += "  " + "; ".join(sorted({e.message for e in card.errors.values()}))
        lines.append(line)
    return lines
