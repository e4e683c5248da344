"""The installed velmora-smi-exporter command: SIGTERM, SIGHUP and Ctrl-C are caught before
anything else is imported, so that a stop asked for at any moment of start-up ends it cleanly.

Only the command imports this module: importing it takes over those signals.
"""

import _signal  # type: ignore[import-not-found]  # signal itself imports enum: longer than the rest of start-up

# The stops asked for before the exporter's own handlers took over; appended to by the handler
# alone, on the main thread, read by main() once its handlers are in.
stops: list[int] = []


def _asked(signum: int, frame: object) -> None:
    stops.append(signum)


for _signum in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):
    _signal.signal(_signum, _asked)


def main() -> int:
    """Runs the exporter; the exit code."""
    from velmora_smi_tools import exporter

    return exporter.main(stopped=stops)
