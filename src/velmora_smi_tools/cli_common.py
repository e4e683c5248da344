"""What every part of velmora-smi shares: its name, its exit statuses, its usage error, and what
a run's snapshot of the fleet means for the exit status and for standard error."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    import argparse
    from types import SimpleNamespace

    from velmora_smi_tools.snapshot import FleetSnapshot, ReadError

PROG = "velmora-smi"

EXIT_OK = 0
EXIT_READ_FAILED = 1
EXIT_USAGE = 2
EXIT_NO_LIBRARY = 3
EXIT_NO_OUTPUT = 4
EXIT_INTERRUPTED = 130
EXIT_CLOSED_PIPE = 141

# What the table reads; the card's identity is always read.
TABLE_READS = ("arch", "temperature", "power", "core_frequency", "memory", "pcie", "governor", "liveness",
               "throttle_reason")  # fmt: skip

# The library-level failures after which there are no cards to show, and how to say so.
LIBRARY_FAILURES = (("load", "cannot load the library libvelmora_smi"), ("init", "cannot initialise the library"),
                    ("list", "cannot list the cards"))  # fmt: skip


class UsageError(Exception):
    """A command line that cannot be carried out as given."""


def library_failure(errors: dict[str, ReadError]) -> str | None:
    """The line for standard error when `errors` leave no cards to show, else None."""
    for read, what in LIBRARY_FAILURES:
        if read in errors:
            return f"{PROG}: {what}: {errors[read].message}"
    return None


def fleet_status(fleet: FleetSnapshot) -> int:
    """The exit status that a fleet snapshot calls for."""
    if library_failure(fleet.errors) or (not fleet.cards and not fleet.unmatched):
        return EXIT_NO_LIBRARY
    if fleet.unmatched or not fleet.ok or any(c.values.get("liveness") is False for c in fleet.cards):
        return EXIT_READ_FAILED
    return EXIT_OK


def shown(term: str) -> str:
    """A selection term as a message shows it: quoted, and cut when long."""
    return repr(term) if len(term) <= 40 else repr(term[:40]) + "..."


def selection_terms(args: argparse.Namespace | SimpleNamespace) -> list[str] | None:
    """The selection terms of every -i, None without -i; raises ValueError for an empty term."""
    from velmora_smi_tools.snapshot import parse_selection

    if args.id is None:
        return None
    return [term for given in args.id for term in parse_selection(given)]
