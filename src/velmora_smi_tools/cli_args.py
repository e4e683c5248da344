"""velmora-smi's command line: one table of options, the parser built from it, and the fast path
(the runs operators make most, a view alone, skip building the parser) derived from the same table."""

from __future__ import annotations

import os

from velmora_smi_tools.cli_common import (
    EXIT_CLOSED_PIPE,
    EXIT_INTERRUPTED,
    EXIT_NO_LIBRARY,
    EXIT_NO_OUTPUT,
    EXIT_OK,
    EXIT_READ_FAILED,
    EXIT_USAGE,
    PROG,
)  # fmt: skip

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from collections.abc import Sequence
    from types import SimpleNamespace
    from typing import Any


DEFAULT_TIMEOUT = 10.0
DEFAULT_SAMPLE_MS = 100
DEFAULT_MONITOR_S = 1.0
MAX_SAMPLE_MS = 10_000


def _bad(message: str) -> Exception:
    """The error a converter raises: argparse's, which it shows with the option's name."""
    import argparse

    return argparse.ArgumentTypeError(message)


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise _bad(f"not a number of seconds: {text[:40]!r}") from None
    if not (0 < value <= 86400):
        raise _bad(f"must be more than 0 and at most 86400 seconds: {text!r}")
    return value


def _deadline(text: str) -> float:
    from velmora_smi_tools.snapshot import deadline_problem

    try:
        value = float(text)
    except ValueError:
        raise _bad(f"not a number of seconds: {text[:40]!r}") from None
    problem = deadline_problem(value)
    if problem is not None:
        raise _bad(f"{problem}: {text!r}")
    return value


def _whole(low: int, high: int | None = None):  # type: ignore[no-untyped-def]
    def convert(text: str) -> int:
        if not (text.isascii() and text.strip().lstrip("+-").isdigit() and len(text) <= 12):
            raise _bad(f"not a whole number: {text[:40]!r}")
        value = int(text)
        if value < low or (high is not None and value > high):
            bound = f"at least {low}" if high is None else f"from {low} to {high}"
            raise _bad(f"must be {bound}: {text!r}")
        return value

    return convert


def _fields(text: str) -> list[str]:
    from velmora_smi_tools.cli_query import parse_fields

    try:
        return parse_fields(text)
    except ValueError as error:
        raise _bad(str(error)) from None


FORMATS = ("csv", "noheader", "nounits")


def _format(text: str) -> tuple[str, ...]:
    parts = tuple(p.strip() for p in text.split(","))
    if parts[0] != "csv" or not set(parts[1:]) <= set(FORMATS[1:]):
        raise _bad(f"must be csv[,noheader][,nounits]: {text[:40]!r}")
    return parts


def _fields_help() -> str:
    from velmora_smi_tools.cli_query import QUERY_FIELDS, TIMESTAMP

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
    (("--cdi",), {"action": "store_true", "help": "a Container Device Interface file of the cards, as JSON "
                                               "(for /etc/cdi)"}, True),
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
                      "help": "only these cards: index, PCI address, UUID, or posN for the card at position N that "
                              "cannot tell its identity; comma-separated, and -i may be repeated"}, False),
    (("-l", "--watch"), {"metavar": "SECONDS", "type": _seconds,
                         "help": "refresh every SECONDS until Ctrl-C (table, -q, --json, --query, --monitor); "
                                 "--query writes one CSV row per card per refresh, for logging"}, False),
    (("--count",), {"metavar": "N", "type": _whole(1), "help": "with -l or --monitor: stop after N refreshes"}, False),
    (("--sample",), {"metavar": "MS", "type": _whole(0, MAX_SAMPLE_MS), "default": DEFAULT_SAMPLE_MS,
                     "help": "window of the utilization column: two counter readings MS milliseconds "
                             "apart; 0 leaves utilization out"}, False),
    (("--wide",), {"action": "store_true", "help": "the table with every column, and per-core utilization"}, False),
    (("--timeout",), {"metavar": "SECONDS", "type": _deadline, "default": DEFAULT_TIMEOUT,
                      "help": "deadline of each reading of the cards, however many hang: it bounds starting the "
                              "reading processes, the library calls and every card's reads; a card not read "
                              "within it is shown as timed out"}, False),
    (("--version",), {"action": "store_true",
                      "help": "the version of this command and of the driver, then exit"}, False),
)  # fmt: skip


def _dest(flags: tuple[str, ...], settings: dict[str, Any]) -> str:
    return settings.get("dest") or flags[-1].lstrip("-").replace("-", "_")


# What each option leaves in the parsed arguments when it is not given: from the table.
DEFAULTS: dict[str, Any] = {_dest(f, s): s.get("default", False if s.get("action") == "store_true" else None)
                            for f, s, _ in OPTIONS}  # fmt: skip
# Each flag's option, for the fast path.
_BY_FLAG: dict[str, tuple[tuple[str, ...], dict[str, Any], bool]] = {flag: o for o in OPTIONS for flag in o[0]}


def epilog() -> str:
    return f"""\
Cards are numbered by their own index, as the library reports it.

exit status:
  {EXIT_OK}    every read succeeded and every card is alive
  {EXIT_READ_FAILED}    the output is complete, but some read or action failed, a card
       is not alive, or a card did not answer within the deadline (--timeout)
  {EXIT_USAGE}    usage error (also: a card given with -i that is not there)
  {EXIT_NO_LIBRARY}    the library could not be loaded or initialised, the cards could
       not be listed, or there are no cards
  {EXIT_NO_OUTPUT}    the output could not be written: standard output is closed, or a
       write failed (e.g. a full disk)
  {EXIT_INTERRUPTED}  interrupted (Ctrl-C)
  {EXIT_CLOSED_PIPE}  the output was closed early (e.g. by "| head")

examples:
  velmora-smi --monitor        one line per card every second
  velmora-smi --query index,utilization,temperature.soc,power.draw \\
              --format csv,nounits -l 5
"""


def usage_line(message: str) -> str:
    """A usage error as the command prints it: one line, pointing to --help."""
    return f"{PROG}: error: {message} (see {PROG} --help)"


def build_parser() -> argparse.ArgumentParser:
    import argparse

    class _HelpFormatter(argparse.HelpFormatter):
        """Wraps the description and the options' help to the terminal, keeps the epilog's layout,
        and names a default only where it says something (not False or None). Finds the terminal's
        width itself: argparse would import shutil for it on every run, help or not."""

        def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                     width: int | None = None) -> None:  # fmt: skip
            if width is None:
                try:
                    columns = int(os.environ.get("COLUMNS", "0")) or os.get_terminal_size(1).columns
                except (ValueError, OSError):
                    columns = 80
                width = max(columns, 40) - 2
            super().__init__(prog, indent_increment, max_help_position, width)

        def _fill_text(self, text: str, width: int, indent: str) -> str:
            if "\n" in text:  # the epilog, laid out already
                return "".join(indent + line for line in text.splitlines(keepends=True))
            return super()._fill_text(text, width, indent)

        def _get_help_string(self, action: argparse.Action) -> str | None:
            help = action.help
            if help and action.default not in (None, False, argparse.SUPPRESS) and "%(default)" not in help:
                help += " (default: %(default)s)"
            return help

    class _Parser(argparse.ArgumentParser):
        def error(self, message: str) -> None:  # type: ignore[override]
            self.exit(EXIT_USAGE, usage_line(message) + "\n")

    parser = _Parser(
        prog=PROG,
        usage=f"{PROG} [VIEW] [-i ID[,ID...]] [-l SECONDS] [OPTION...]",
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
    return parser


def _parse_simply(argv: Sequence[str]) -> dict[str, Any] | None:
    """The parsed command line, when it is made only of the table's options, each spelled out
    ("-i 0" or "--id=0", no bundled short flags), at most one view, and every value converts;
    else None, and argparse parses it (and says what is wrong)."""
    parsed = dict(DEFAULTS)
    views = 0
    args = iter(argv)
    for arg in args:
        flag, equals, value = arg.partition("=") if arg.startswith("--") else (arg, "", "")
        option = _BY_FLAG.get(flag)
        if option is None:
            return None
        flags, settings, view = option
        views += view
        action = settings.get("action")
        if action == "store_true":
            if equals:
                return None
            parsed[_dest(flags, settings)] = True
            continue
        if not equals:
            given = next(args, None)
            if given is None or (given.startswith("-") and given != "-"):
                return None  # argparse decides whether it is a value or an option
            value = given
        choices = settings.get("choices")
        try:
            converted = settings["type"](value) if "type" in settings else value
        except Exception:  # the converter's complaint, as argparse words it
            return None
        if choices is not None and converted not in choices:
            return None
        dest = _dest(flags, settings)
        if action == "append":
            parsed[dest] = [*(parsed[dest] or ()), converted]
        else:
            parsed[dest] = converted
    return parsed if views <= 1 else None


class Parsed:
    """A command line the fast path parsed: its options as attributes, as argparse gives them
    (types.SimpleNamespace would cost the import of types)."""

    def __init__(self, options: dict[str, Any]) -> None:
        self.__dict__.update(options)


def parse_args(argv: Sequence[str]) -> argparse.Namespace | SimpleNamespace:
    """The parsed command line (a plain namespace when the fast path could parse it: the runs
    operators and scripts make most skip building the parser); exits with status 2 on a usage
    error, as argparse does."""
    parsed = _parse_simply(argv)
    if parsed is not None:
        return Parsed(parsed)  # type: ignore[return-value]
    return build_parser().parse_args(argv)
