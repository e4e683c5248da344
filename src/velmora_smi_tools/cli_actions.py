"""velmora-smi's actions: --disable, --enable and --governor, each followed by the resulting state."""

from __future__ import annotations

import sys

from velmora_smi_tools.cli_common import (
    EXIT_NO_LIBRARY,
    EXIT_OK,
    EXIT_READ_FAILED,
    PROG,
    TABLE_READS,
    UsageError,
    fleet_status,
    library_failure,
    selection_terms,
    shown,
)  # fmt: skip
from velmora_smi_tools.cli_render import render_table

TYPE_CHECKING = False
if TYPE_CHECKING:
    from velmora_smi_tools.cli import Args, Output
    from velmora_smi_tools.reader import Reader


def _address(reader: Reader, given: str) -> str:
    """The PCI address of --disable or --enable as the library spells it: `given` names a listed or
    a disabled card as -i does (the domain optional, any case). An address that names no card
    is passed on as given, for the library to say so; one that names several is a usage error."""
    from velmora_smi_tools.snapshot import matches

    fleet = reader.collect((), None, resume=True)
    known = [card.bdf for card in fleet.cards if card.bdf is not None] + (fleet.disabled or [])
    found = sorted({bdf for bdf in known if matches(given, None, bdf, None)})
    if len(found) > 1:
        raise UsageError(f"{shown(given)} names {len(found)} cards ({', '.join(found)}): give the PCI domain too")
    return found[0] if found else given


def act(args: Args, reader: Reader, out: Output) -> int:
    """--disable, --enable, --governor: act, then show the resulting state."""
    from velmora_smi_tools.snapshot import GOVERNOR_PROFILES, card_label, matches, sampled_utilization

    done: list[str] = []
    failed: list[str] = []
    select = None
    if args.disable or args.enable:
        verb = "disable" if args.disable else "enable"
        bdf = _address(reader, args.disable or args.enable)
        result = reader.act(verb, bdf)
        failure = library_failure(result.errors)
        if failure is not None:
            print(failure, file=sys.stderr)
            return EXIT_NO_LIBRARY
        if verb in result.errors:
            failed.append(f"{PROG}: cannot {verb} {bdf}: {result.errors[verb].message}")
        else:
            done.append(f"{bdf} {verb}d")
    else:
        profile = GOVERNOR_PROFILES[0] if args.governor == "performance" else GOVERNOR_PROFILES[1]
        result = reader.act("governor", args.governor, selection_terms(args))
        failure = library_failure(result.errors)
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
    window = args.sample / 1000
    reads = TABLE_READS + (("counters",) if window else ())
    fleet = reader.collect(reads, select, resume=True, sample=window) if select or not args.governor else None
    if fleet is not None and args.governor:
        for card in fleet.cards:
            if card.index in changed and card.values.get("governor", profile) != profile:
                failed.append(f"{PROG}: {card.label}: the governor reads {card.values['governor']} after the change")
    if fleet is not None and done and (args.disable or args.enable):
        disabled = fleet.disabled is not None and any(matches(bdf, None, d, None) for d in fleet.disabled)
        listed = any(matches(bdf, None, c.bdf, None) for c in fleet.cards)
        if args.disable and fleet.disabled is not None and (listed or not disabled):
            failed.append(f"{PROG}: {bdf} is still enabled after the change")
        if args.enable and "list" not in fleet.errors and (disabled or not listed):
            failed.append(f"{PROG}: {bdf} is still not listed after the change")
    lines = done[:]
    if fleet is not None:
        utilization = {c.position: sampled_utilization(c) for c in fleet.cards} if window else None
        table = render_table(fleet, utilization, wide=bool(args.governor))
        lines += ["", table] if lines else [table]
    if lines:
        out.write("\n".join(lines))
    for line in failed:
        print(line, file=sys.stderr)
    status = EXIT_READ_FAILED if failed else EXIT_OK
    if fleet is not None and fleet_status(fleet) != EXIT_NO_LIBRARY:
        status = max(status, fleet_status(fleet))
    return status
