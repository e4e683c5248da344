"""Demo: the velmora-smi command on the cards of this host: the table with each card's utilization, a
query for scripts, the link topology, disabling and enabling a card, and a few lines of the monitor.

Each run reads the cards in a reading process of its own; with the simulated cards, each such
process starts from the default fleet, so an action shows in the state its own run prints.
"""

from __future__ import annotations

import sys

from velmora_smi_tools import cli
from velmora_smi_tools.cli_args import DEFAULT_TIMEOUT
from velmora_smi_tools.cli_common import EXIT_NO_LIBRARY
from velmora_smi_tools.reader import Reader


def velmora_smi(*args: str) -> int:
    print(f"$ velmora-smi {' '.join(args)}".rstrip(), flush=True)
    status = cli.main(list(args))
    print(flush=True)
    return status


def main() -> int:
    status = velmora_smi()
    if status == EXIT_NO_LIBRARY:
        return status
    velmora_smi("--query", "index,utilization,temperature.soc,power.draw,memory.used", "--format", "csv")
    velmora_smi("--topology")
    with Reader(DEFAULT_TIMEOUT) as reader:
        cards = reader.collect(()).cards
    if cards and cards[-1].bdf is not None:
        velmora_smi("--disable", cards[-1].bdf)
        velmora_smi("--enable", cards[-1].bdf)
    velmora_smi("--monitor", "-l", "1", "--count", "3")
    return status


if __name__ == "__main__":
    sys.exit(main())
