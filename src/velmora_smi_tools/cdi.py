"""A Container Device Interface file of this host's cards: the JSON a container runtime (containerd,
CRI-O, podman) reads from /etc/cdi to give a container a card's device files when it asks for
``velmora.npu/card=INDEX`` or ``velmora.npu/card=all``.

Each card is a device named by its index, holding every device file ``device_files()`` reports for
it; ``all`` holds those of every card. The runtime reads each node's type and numbers from the
host's file when it makes the container, so the file holds paths only and stays right when a driver
reload renumbers the devices.
"""

from __future__ import annotations

import json

TYPE_CHECKING = False
if TYPE_CHECKING:
    from velmora_smi_tools.snapshot import FleetSnapshot

# The oldest version that has what the file uses (device nodes by path), so that runtimes with an
# older reader of the format take it too: podman 4 refuses a version newer than it knows.
CDI_VERSION = "0.3.0"
KIND = "velmora.npu/card"


def document(fleet: FleetSnapshot) -> dict[str, object]:
    """The CDI file of the cards of `fleet` whose index and device files were read."""
    devices: list[dict[str, object]] = []
    every: list[str] = []
    for card in fleet.cards:
        files = card.values.get("device_files")
        if card.index is None or not files:
            continue
        paths = list(dict.fromkeys(f["path"] for f in files))
        every.extend(p for p in paths if p not in every)
        devices.append({"name": str(card.index), "containerEdits": _nodes(paths)})
    if devices:
        devices.append({"name": "all", "containerEdits": _nodes(every)})
    return {"cdiVersion": CDI_VERSION, "kind": KIND, "devices": devices}


def _nodes(paths: list[str]) -> dict[str, object]:
    return {"deviceNodes": [{"path": path} for path in paths]}


def render(fleet: FleetSnapshot) -> str:
    """The CDI file as indented JSON, one line per field."""
    return json.dumps(document(fleet), indent=2)
