"""velmora-smi: the Velmora NPU cards of this host, for operators and scripts.

Every view renders snapshots (``velmora_smi_tools.snapshot``) that the reader
(``velmora_smi_tools.reader``) collects in a reading process under the --timeout deadline; this
process never loads the extension or the native library. A read that fails on one card, or a card
that hangs, shows in that card's cells or entries and never hides the other cards.

The command is split by job: ``cli_common`` (its exit statuses and what every part shares),
``cli_args`` (the options and their parser), ``cli_render`` (the views: pure functions from
snapshots to text), ``cli_query`` (the fields of --query), ``cli_json`` and ``cli_csv`` (the two
encoders), ``cli_actions`` (disable, enable, governor) and this module, which runs the views,
one-shot or refreshing, and owns the output.
"""

from __future__ import annotations

import gc
import os
import sys
import time

from velmora_smi_tools.cli_args import DEFAULT_MONITOR_S, parse_args, usage_line
from velmora_smi_tools.cli_common import (
    EXIT_CLOSED_PIPE,
    EXIT_INTERRUPTED,
    EXIT_NO_OUTPUT,
    EXIT_OK,
    EXIT_USAGE,
    PROG,
    TABLE_READS,
    UsageError,
    fleet_status,
    library_failure,
    selection_terms,
    shown,
)  # fmt: skip

TYPE_CHECKING = False
if TYPE_CHECKING:  # the command starts faster without typing, and without collections.abc
    import argparse
    from collections.abc import Callable, Sequence
    from types import SimpleNamespace
    from typing import Any

    from velmora_smi_tools.reader import Reader
    from velmora_smi_tools.snapshot import FleetSnapshot

    Args = argparse.Namespace | SimpleNamespace
    # Renders a fleet snapshot with per-core utilization by position (None: not sampled).
    Renderer = Callable[[FleetSnapshot, dict[int, Any] | None], str]

__all__ = ["main", "run", "fleet_status"]

# How the reading process starts: forked, a one-shot run starts the interpreter once, not twice
# (bench/bench_cli.py measures both).
READER_START = "fork"

TOPOLOGY_READS = ("link_types",)
# Waiting between the reading before the first refresh of a watch and the refresh itself.
PRIMING_S = 0.1
# Lines of a screen, for the monitor's header, when the output is not a terminal.
SCREEN_LINES = 24

# Running ---------------------------------------------------------------------------------------


def _fatal_lines(fleet: FleetSnapshot) -> list[str]:
    """What goes to standard error when the cards could not be had at all."""
    failure = library_failure(fleet.errors)
    if failure is not None:
        return [failure]
    if not fleet.cards and not fleet.unmatched:
        return [f"{PROG}: no cards found"]
    return []


class OutputError(Exception):
    """Standard output could not be written (closed, or a write failed)."""


class Output:
    """Standard output, written a whole refresh at a time.

    Writes go to the byte stream in a loop until every byte is out, since an unbuffered stream
    (PYTHONUNBUFFERED, -u) may take only part of a write and the text layer would drop the rest,
    which would also hide a reader that has gone. Text the terminal's encoding cannot show is
    replaced rather than ending the run. A write that fails otherwise than by a closed pipe
    raises OutputError."""

    def __init__(self, stream: Any) -> None:
        self.stream = stream

    def write(self, text: str) -> None:
        try:
            self.stream.flush()
            data = memoryview((text + "\n").encode(self.stream.encoding or "utf-8", "replace"))
            buffer = self.stream.buffer
            while data:
                written = buffer.write(data)
                data = data[written if written is not None else 0 :]
            buffer.flush()
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputError(error.strerror or str(error)) from None

    def lines(self) -> int:
        """Lines of the terminal, or of a usual screen when the output is not one."""
        try:
            return os.get_terminal_size(self.stream.fileno()).lines or SCREEN_LINES
        except (OSError, ValueError, AttributeError):
            return SCREEN_LINES


def _pci_address(text: str) -> bool:
    import re

    return re.fullmatch(r"(?:[0-9a-fA-F]{4}:)?[0-9a-fA-F]{2}:[0-9a-fA-F]{2}\.[0-7]", text) is not None


def _check(args: Args) -> None:
    watching = args.watch is not None or args.monitor
    if args.count is not None and not watching:
        raise UsageError("--count needs -l/--watch or --monitor")
    if watching and (args.topology or args.list_cards or args.processes or args.cdi or args.disable is not None
                     or args.enable is not None or args.governor):  # fmt: skip
        raise UsageError("-l/--watch works with the table, -q, --json, --query, --csv and --monitor only")
    if args.sample / 1000 >= args.timeout:
        raise UsageError("the window of --sample must be shorter than the deadline of --timeout")
    if args.format is not None and args.query is None:
        raise UsageError("--format goes with --query")
    if args.governor and not args.id:
        raise UsageError("--governor needs the cards to set, with -i")
    for option, value in (("--disable", args.disable), ("--enable", args.enable)):
        if value is not None:
            if args.id:
                raise UsageError("--disable and --enable take the card's PCI address, not -i")
            if not _pci_address(value):
                raise UsageError(f"{option} takes a PCI address (such as 0000:18:00.0), not {shown(value)}")
    try:
        selection_terms(args)
    except ValueError as error:
        raise UsageError(str(error)) from None


def _sampling(args: Args) -> float:
    """The utilization window of a one-shot run, in seconds (0: no utilization)."""
    window: float = args.sample / 1000
    if args.query is not None:
        return window if "utilization" in args.query else 0.0
    if args.topology or args.list_cards or args.processes or args.cdi:
        return 0.0
    return window


def _view(args: Args) -> tuple[tuple[str, ...], Renderer]:
    """The reads a view needs (counters not included) and its renderer."""
    from velmora_smi_tools.snapshot import READS

    interval = args.watch if args.watch is not None else None
    if args.json:
        from velmora_smi_tools.cli_json import json_document, render_json

        return READS, lambda fleet, u: render_json(json_document(fleet, READS, u))
    from velmora_smi_tools import cli_query as query
    from velmora_smi_tools import cli_render as render

    if args.details:
        return READS, lambda fleet, u: render.render_query(fleet, u, interval is not None, _processes(fleet),
                                                            interval)  # fmt: skip
    if args.query is not None or args.csv:
        fields = args.query if args.query is not None else list(query.QUERY_FIELDS)
        form = args.format or ("csv",)
        return query.query_reads(fields), lambda fleet, u: render.render_query_csv(
            fleet, fields, u, "noheader" not in form, "nounits" not in form
        )
    if args.topology:
        return TOPOLOGY_READS, lambda fleet, _u: render.render_topology(fleet)
    if args.list_cards:
        return (), lambda fleet, _u: render.render_list(fleet)
    if args.processes:
        return ("device_files",), lambda fleet, _u: render.render_processes(fleet, _processes(fleet))
    if args.cdi:
        from velmora_smi_tools import cdi

        return ("device_files",), lambda fleet, _u: cdi.render(fleet)
    if args.monitor:
        return render.MONITOR_READS, lambda fleet, u: "\n".join(render.render_monitor(fleet, u))
    return TABLE_READS, lambda fleet, u: render.render_table(fleet, u, interval is not None, args.wide, interval)


def _processes(fleet: FleetSnapshot) -> dict[int, Any]:
    from velmora_smi_tools.processes import card_processes

    return card_processes(fleet.cards)


def _check_selection(fleet: FleetSnapshot) -> None:
    """A card given with -i that is not there is a usage error, unless a card that could not
    tell its identity may be that card (it is then shown, with its errors)."""
    if fleet.unmatched and not any(card.index is None for card in fleet.cards):
        raise UsageError(f"no card matches {', '.join(map(shown, fleet.unmatched))}")


def _one_shot(args: Args, reader: Reader, out: Output) -> int:
    from velmora_smi_tools.snapshot import sampled_utilization

    reads, render = _view(args)
    window = _sampling(args)
    if window:
        reads += ("counters",) if "counters" not in reads else ()
    fleet = reader.collect(reads, selection_terms(args), resume=True, sample=window)
    _check_selection(fleet)
    fatal = _fatal_lines(fleet)
    if not fatal or args.json:
        utilization = {c.position: sampled_utilization(c) for c in fleet.cards} if window else None
        text = render(fleet, utilization)
        if text:
            out.write(text)
    for line in fatal:
        print(line, file=sys.stderr)
    return fleet_status(fleet)


def _watch(args: Args, reader: Reader, out: Output) -> int:
    """Refreshes every interval until Ctrl-C or --count. Keeps going when reads fail or time out,
    and keeps nothing from one refresh to the next but the last counters of each card."""
    from velmora_smi_tools import cli_render as render
    from velmora_smi_tools.snapshot import core_utilization

    reads, view = _view(args)
    interval = args.watch if args.watch is not None else DEFAULT_MONITOR_S
    sampled = args.sample > 0
    if sampled and "counters" not in reads:
        reads += ("counters",)
    terms = selection_terms(args)
    log = args.query is not None or args.csv
    clear = "\x1b[H\x1b[2J" if not (args.json or args.monitor or log) and out.stream.isatty() else ""
    previous: dict[int, Any] = {}
    if sampled:  # the first refresh compares with a reading taken just before it
        previous = {c.position: c for c in reader.collect(("counters",), terms, resume=True).cards}
        time.sleep(min(PRIMING_S, interval))
    status = EXIT_OK
    started = time.monotonic()
    refresh = 0
    since_header = None  # monitor lines since its header
    while True:
        fleet = reader.collect(reads, terms, resume=True)
        if refresh == 0:
            _check_selection(fleet)
            if _fatal_lines(fleet) and not (args.monitor and "load" not in fleet.errors):  # nothing to watch
                if args.json:
                    out.write(view(fleet, None))
                for line in _fatal_lines(fleet):
                    print(line, file=sys.stderr)
                return fleet_status(fleet)
        utilization = None
        if sampled:
            utilization = {}
            for card in fleet.cards:
                before = previous.get(card.position)
                if before is not None and before.bdf != card.bdf:
                    before = None  # the list changed: another card at this place
                utilization[card.position] = core_utilization(before, card)
            previous = {c.position: c for c in fleet.cards}
        if args.monitor:
            lines = render.render_monitor(fleet, utilization) + render.slow_notes(fleet, interval)
            if since_header is None or since_header + len(lines) > out.lines() - 2:
                lines = [render.monitor_header()] + lines
                since_header = 0
            since_header += len(lines)
            text = "\n".join(lines)
        elif log:
            from velmora_smi_tools.cli_query import QUERY_FIELDS, TIMESTAMP

            fields = list(args.query if args.query is not None else QUERY_FIELDS)
            if TIMESTAMP not in fields:
                fields.insert(0, TIMESTAMP)
            form = args.format or ("csv",)
            text = render.render_query_csv(fleet, fields, utilization, refresh == 0 and "noheader" not in form,
                                    "nounits" not in form)  # fmt: skip
        else:
            text = view(fleet, utilization)
            if not args.json and refresh > 0 and not clear:
                text = "\n" + text
            text = clear + text
        if text:
            out.write(text)
        for line in _fatal_lines(fleet):
            print(line, file=sys.stderr)
        status = max(status, fleet_status(fleet))
        refresh += 1
        if args.count is not None and refresh >= args.count:
            return status
        del fleet, utilization, text
        gc.collect()
        now = time.monotonic()
        if now > started + refresh * interval:  # a late refresh moves the schedule, it does not catch up
            started = now - refresh * interval
        time.sleep(max(0.0, started + refresh * interval - now))


def _ensure_stdout() -> None:
    """Raises OutputError when standard output is closed; the reader's pipes must not take its place."""
    try:
        os.fstat(1)
    except OSError:
        try:  # so that no pipe is opened as descriptor 1 and taken for the output
            devnull = os.open(os.devnull, os.O_WRONLY)
            if devnull != 1:
                os.close(devnull)
        except OSError:
            pass
        raise OutputError("standard output is closed") from None
    if sys.stdout is None:
        raise OutputError("standard output is closed")


def _quiet_output() -> None:
    """Sends later writes, including the interpreter's final flush, nowhere."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.close(devnull)
    except (OSError, ValueError):
        pass


def _version(reader: Reader, out: Output) -> int:
    """--version: this command's, and the driver's when the library loads (else why not)."""
    from velmora_smi_tools import package_version

    fleet = reader.collect((), [])
    if fleet.driver is not None:
        driver = fleet.driver["text"] + (" (the stand-in: simulated cards)" if fleet.simulated else "")
    else:
        failure = library_failure(fleet.errors)
        driver = "unknown: " + (failure.split(": ", 1)[1] if failure else fleet.errors["driver"].message)
    out.write(f"{PROG} {package_version()}\ndriver {driver}")
    return EXIT_OK


def _run(argv: Sequence[str] | None) -> int:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        if not args.version:
            _check(args)
        _ensure_stdout()
        from velmora_smi_tools.reader import Reader

        # The reading process starts while this one prepares the view.
        reader = Reader(args.timeout, start=READER_START)
        try:
            out = Output(sys.stdout)
            if args.version:
                return _version(reader, out)
            if args.disable is not None or args.enable is not None or args.governor:
                from velmora_smi_tools.cli_actions import act

                return act(args, reader, out)
            if args.watch is not None or args.monitor:
                return _watch(args, reader, out)
            return _one_shot(args, reader, out)
        finally:
            reader.close()
    except UsageError as error:
        print(usage_line(str(error)), file=sys.stderr)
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
        _quiet_output()
        return EXIT_CLOSED_PIPE
    except OutputError as error:
        _quiet_output()
        try:
            print(f"{PROG}: cannot write the output: {error}", file=sys.stderr)
        except (OSError, ValueError, AttributeError):
            pass
        return EXIT_NO_OUTPUT
    finally:
        if collecting:
            gc.enable()


def run() -> None:
    """The command as a program: runs it, writes out what is buffered and ends the process at once.
    The interpreter's teardown would only free what the process holds (its reading process is
    reaped by then), at a tenth of a one-shot run's time."""
    status = main()
    for stream in (sys.stdout, sys.stderr):
        try:
            if stream is not None:
                stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)
