"""velmora-smi's command line: one table of options, the parser built from it, and the fast path
(the runs operators make most, a view alone, skip building the parser) derived from the same table."""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Sequence
    from types import SimpleNamespace
    from typing import Any

PROG = "velmora-smi"

EXIT_OK = 0
EXIT_READ_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_LIBRARY = 3
EXIT_NO_OUTPUT = 4
EXIT_INTERRUPTED = 130
EXIT_CLOSED_PIPE = 141

DEFAULT_TIMEOUT = 10.0
DEFAULT_SAMPLE_MS = 100
DEFAULT_MONITOR_S = 1.0
MAX_SAMPLE_MS = 10_000


class UsageError(Exception):
    """A command line that cannot be carried out as given."""


def _seconds(text: str) -> float:
    import argparse

    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not (0 < value <= 86400):
        raise argparse.ArgumentTypeError(f"must be more than 0 and at most 86400 seconds: {text!r}")
    return value


def _whole(low: int, high: int | None = None):  # type: ignore[no-untyped-def]
    def convert(text: str) -> int:
        import argparse

        if not (text.isascii() and text.strip().lstrip("+-").isdigit() and len(text) <= 12):
            raise argparse.ArgumentTypeError(f"not a whole number: {text[:40]!r}")
        value = int(text)
        if value < low or (high is not None and value > high):
            bound = f"at least {low}" if high is None else f"from {low} to {high}"
            raise argparse.ArgumentTypeError(f"must be {bound}: {text!r}")
        return value

    return convert


def _fields(text: str) -> list[str]:
    import argparse

    from velmora_smi_tools.cli_render import parse_fields

    try:
        return parse_fields(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


FORMATS = ("csv", "noheader", "nounits")


def _format(text: str) -> tuple[str, ...]:
    import argparse

    parts = tuple(p.strip() for p in text.split(","))
    if parts[0] != "csv" or not set(parts[1:]) <= set(FORMATS[1:]):
        raise argparse.ArgumentTypeError(f"must be csv[,noheader][,nounits]: {text[:40]!r}")
    return parts


def _fields_help() -> str:
    from velmora_smi_tools.cli_render import QUERY_FIELDS, TIMESTAMP

    return ", ".join([TIMESTAMP, *QUERY_FIELDS])


# Every option: (flags, settings for argparse's add_argument, in the group of views). The views
# are mutually exclusive; the others combine with them. A "help" of None is filled in at build time.
OPTIONS: tuple[tuple[tuple[str, ...], dict[str, Any], bool], ...] = (
    (("-q",), {"dest": "details", "action": "store_true",
               "help": "every value of each card, and the processes using it"}, True),
    (("--query",), {"metavar": "FIELD,...", "type": _fields, "help": None}, True),
    (("--json",), {"action": "store_true",
                   "help": "every value as JSON, one document a line (one per refresh with -l)"}, True),
    (("--csv",), {"action": "store_true", "help": "every field of --query, as CSV"}, True),
    (("--topology",), {"action": "store_true", "help": "the link-type matrix between the cards"}, True),
    (("-L", "--list-cards"), {"action": "store_true",
                              "help": "the cards, one a line: index, name, PCI address, UUID"}, True),
    (("--processes",), {"action": "store_true", "help": "the processes holding each card's device files"}, True),
    (("--monitor",), {"action": "store_true",
                      "help": "one line per card per interval (-l, default 1 s), with a timestamp: utilization, "
                              "temperature, power, clocks, memory used and throttling"}, True),
    (("--disable",), {"metavar": "BDF", "help": "disable the card at this PCI address"}, True),
    (("--enable",), {"metavar": "BDF", "help": "enable the disabled card at this PCI address"}, True),
    (("--governor",), {"choices": ("performance", "powersave"),
                       "help": "set the governor profile of the cards given with -i"}, True),
    (("--format",), {"metavar": "csv[,noheader][,nounits]", "type": _format,
                     "help": "with --query: CSV; without the header line, or without the units after "
                             "the numbers (the header keeps them)"}, False),
    (("-i", "--id"), {"metavar": "ID[,ID...]", "action": "append",
                      "help": "only these cards: index, PCI address, UUID, or ?POSITION for a card that "
                              "cannot tell its identity; comma-separated, and -i may be repeated"}, False),
    (("-l", "--watch"), {"metavar": "SECONDS", "type": _seconds,
                         "help": "refresh every SECONDS until Ctrl-C (table, -q, --json, --query, --monitor); "
                                 "--query writes one CSV row per card per refresh, for logging"}, False),
    (("--count",), {"metavar": "N", "type": _whole(1), "help": "with -l or --monitor: stop after N refreshes"}, False),
    (("--sample",), {"metavar": "MS", "type": _whole(0, MAX_SAMPLE_MS), "default": DEFAULT_SAMPLE_MS,
                     "help": "window of the utilization column: two counter readings MS milliseconds "
                             "apart; 0 leaves utilization out"}, False),
    (("--wide",), {"action": "store_true", "help": "the table with every column, and per-core utilization"}, False),
    (("--timeout",), {"metavar": "SECONDS", "type": _seconds, "default": DEFAULT_TIMEOUT,
                      "help": "deadline of each reading: a card that does not answer within it is shown as "
                              "timed out and costs no more"}, False),
)  # fmt: skip


def _dest(flags: tuple[str, ...], settings: dict[str, Any]) -> str:
    return settings.get("dest") or flags[-1].lstrip("-").replace("-", "_")


# What each option leaves in the parsed arguments when it is not given, and the switches that,
# alone, make the whole command line: both from the table.
DEFAULTS: dict[str, Any] = {_dest(f, s): s.get("default", False if s.get("action") == "store_true" else None)
                            for f, s, _ in OPTIONS}  # fmt: skip
SWITCHES: dict[str, str] = {flag: _dest(f, s) for f, s, view in OPTIONS if view and s.get("action") == "store_true"
                            for flag in f}  # fmt: skip


def epilog() -> str:
    return f"""\
Cards are numbered by their own index, as the library reports it.

exit status:
  {EXIT_OK}    every read succeeded and every card is alive
  {EXIT_READ_FAILED}    the output is complete, but some read or action failed, a card is not alive, or a
       card did not answer within the deadline (--timeout)
  {EXIT_USAGE}    usage error (also: a card given with -i that is not there)
  {EXIT_NO_LIBRARY}    the library could not be loaded or initialised, the cards could not be
       listed, or there are no cards
  {EXIT_NO_OUTPUT}    the output could not be written: standard output is closed, or a write failed
       (e.g. a full disk)
  {EXIT_INTERRUPTED}  interrupted (Ctrl-C)
  {EXIT_CLOSED_PIPE}  the output was closed early (e.g. by "| head")

examples:
  velmora-smi --monitor                       one line per card every second
  velmora-smi --query index,utilization,temperature.soc,power.draw --format csv,nounits -l 5
"""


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

    from importlib.metadata import PackageNotFoundError, version

    try:
        ours = version("velmora_smi_py")
    except PackageNotFoundError:
        ours = "unknown (not installed)"
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Show the Velmora NPU cards of this host: a table by default (with each card's utilization "
                    "over --sample), every value (-q), chosen fields (--query), JSON, CSV, a monitor, the "
                    "processes using the cards or the link topology; refresh with -l; disable, enable or set the "
                    "governor.",
        epilog=epilog(),
        formatter_class=_HelpFormatter,
    )  # fmt: skip
    views = parser.add_mutually_exclusive_group()
    for flags, settings, view in OPTIONS:
        if settings.get("help", "") is None:
            settings = dict(settings, help=f"these fields of each card (with --format csv): {_fields_help()}")
        (views if view else parser).add_argument(*flags, **settings)
    parser.add_argument("--version", action="version", version=f"{PROG} {ours}")
    return parser


def parse_args(argv: Sequence[str]) -> argparse.Namespace | SimpleNamespace:
    """The parsed command line (a plain namespace of the defaults when no parser was needed);
    exits with status 2 on a usage error, as argparse does."""
    if len(argv) <= 1 and all(arg in SWITCHES for arg in argv):
        from types import SimpleNamespace

        return SimpleNamespace(**{**DEFAULTS, **{SWITCHES[arg]: True for arg in argv}})
    return build_parser().parse_args(argv)
