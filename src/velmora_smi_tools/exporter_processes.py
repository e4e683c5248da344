"""The processes using each card, for the exporter's --collect.processes: one series per process
holding one of a card's device files, found afresh at every scrape (a process that ended is gone
from the next one), with the card's labels and the process's pod UID, container id and command.

The pod UID is the label ``uid``, the one kube-state-metrics' ``kube_pod_info`` carries: a join on
it gives the pod's name and namespace, which the exporter does not copy. The series are bounded:
at most MAX_SERIES per scrape, a command cut to MAX_COMMAND characters; what is left out is counted.
"""

from __future__ import annotations

from prometheus_client.core import Metric
from prometheus_client.samples import Sample

from velmora_smi_tools.processes import card_processes, cgroup_ids

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterator

    from velmora_smi_tools.exporter_metrics import FleetState

MAX_SERIES = 512
MAX_COMMAND = 160


class ProcessCollector:
    """Yields the processes of the cards of the collection `state` saw last (the card collector,
    registered before this one, has just made it). `own`: the pids to leave out, the exporter's
    reading process, which holds the cards itself."""

    def __init__(self, state: FleetState, own: Callable[[], set[int]]) -> None:
        self.state = state
        self.own = own

    def collect(self) -> Iterator[Metric]:
        family = Metric("velmora_npu_process", "A process holding one of the card's device files: its pid, the "
                        "UID of its pod (uid, as kube_pod_info has it), its container id and its command.",
                        "info")  # fmt: skip
        dropped = Metric("velmora_exporter_processes_dropped", "Processes holding a card that this scrape left "
                         f"out, beyond the bound of {MAX_SERIES} series.", "gauge")  # fmt: skip
        hidden = Metric("velmora_exporter_processes_hidden", "Processes that could not be looked at (another "
                        "user's, without the right to trace them).", "gauge")  # fmt: skip
        view = self.state.last
        cards = [c for c in view.cards if c.reading is not None and "device_files" in c.reading.values] if view else []
        found = card_processes(c.reading for c in cards if c.reading is not None)
        own = self.own()
        left_out = unseen = 0
        for card in cards:
            assert card.reading is not None
            index, bdf, uuid = card.labels
            held = found.get(card.reading.position, {"processes": [], "hidden": 0})
            unseen = held["hidden"]
            for process in held["processes"]:
                if process["pid"] in own:
                    continue
                if len(family.samples) >= MAX_SERIES:
                    left_out += 1
                    continue
                pod, container = cgroup_ids(process["cgroup"])
                labels = {"index": index, "bdf": bdf, "uuid": uuid, "pid": str(process["pid"]), "uid": pod or "",
                          "container_id": container or "", "command": process["command"][:MAX_COMMAND]}  # fmt: skip
                family.samples.append(Sample("velmora_npu_process_info", labels, 1))
        dropped.samples.append(Sample("velmora_exporter_processes_dropped", {}, left_out))
        hidden.samples.append(Sample("velmora_exporter_processes_hidden", {}, unseen))
        yield from (family, dropped, hidden)
