"""The processes that hold a card's device files open, found by looking at /proc/*/fd.

Without root, only the caller's own processes (and those it may trace) can be looked at; the others
are counted, so that the command can say it could not see them.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import Any

PROC = "/proc"


def _user(uid: int) -> str:
    try:
        import pwd

        return pwd.getpwuid(uid).pw_name
    except (ImportError, KeyError):
        return str(uid)


def _read(path: str) -> bytes:
    try:
        with open(path, "rb") as file:
            return file.read(1 << 16)
    except OSError:
        return b""


def _command(pid: str) -> str:
    args = [a.decode("utf-8", "replace") for a in _read(f"{PROC}/{pid}/cmdline").split(b"\0") if a]
    if args:
        return " ".join(args)
    return "[" + _read(f"{PROC}/{pid}/comm").decode("utf-8", "replace").strip() + "]"


def cgroup_ids(cgroup: str) -> tuple[str | None, str | None]:
    """(pod UID, container id) of a process, from the text of its /proc/PID/cgroup; each None when
    the process is in no pod, or in no container."""
    import re

    pod = re.search(r"pod([0-9a-f]{8}[-_][0-9a-f]{4}[-_][0-9a-f]{4}[-_][0-9a-f]{4}[-_][0-9a-f]{12})", cgroup)
    found = re.search(r"(?:docker|libpod|cri-containerd|crio|containerd)[-/]([0-9a-f]{64})", cgroup) or re.search(
        r"/([0-9a-f]{64})(?:\.scope)?$", cgroup, re.M
    )
    return (pod.group(1).replace("_", "-") if pod else None), (found.group(1) if found else None)


def container(cgroup: str) -> str | None:
    """The container or pod a process runs in, from the text of its /proc/PID/cgroup: "pod UID"
    under Kubernetes (with the container's id), "container ID" for Docker, Podman, containerd or
    CRI-O; None for a process outside any."""
    pod, found = cgroup_ids(cgroup)
    ident = found[:12] if found else None
    if pod:
        return f"pod {pod}" + (f" container {ident}" if ident else "")
    return f"container {ident}" if ident else None


def holders(paths: Iterable[str]) -> tuple[dict[str, list[dict[str, Any]]], int]:
    """The processes holding each of `paths` open (path -> ``[{"pid", "user", "command",
    "container", "cgroup"}, ...]``, by pid), and how many processes could not be looked at (not the
    caller's, without root)."""
    wanted = set(paths)
    found: dict[str, list[dict[str, Any]]] = {path: [] for path in wanted}
    hidden = 0
    try:
        pids = sorted((name for name in os.listdir(PROC) if name.isdigit()), key=int)
    except OSError:
        return found, 0
    for pid in pids:
        fd_dir = f"{PROC}/{pid}/fd"
        try:
            fds = os.listdir(fd_dir)
        except PermissionError:
            hidden += 1
            continue
        except OSError:  # ended meanwhile
            continue
        held = set()
        for fd in fds:
            try:
                target = os.readlink(f"{fd_dir}/{fd}")
            except OSError:
                continue
            if target in wanted:
                held.add(target)
        if not held:
            continue
        try:
            uid = os.stat(f"{PROC}/{pid}").st_uid
        except OSError:
            continue
        cgroup = _read(f"{PROC}/{pid}/cgroup").decode("utf-8", "replace")
        process = {"pid": int(pid), "user": _user(uid), "command": _command(pid), "container": container(cgroup),
                   "cgroup": cgroup}  # fmt: skip
        for path in held:
            found[path].append(process)
    return found, hidden


def card_processes(cards: Iterable[Any]) -> dict[int, dict[str, Any]]:
    """For each card snapshot with its ``device_files`` read, by position: ``{"processes": [...],
    "hidden": int}``, the processes holding any of its device files (each once)."""
    cards = [c for c in cards if "device_files" in c.values]
    by_path, hidden = holders(f["path"] for c in cards for f in c.values["device_files"])
    result = {}
    for card in cards:
        seen: dict[int, dict[str, Any]] = {}
        for f in card.values["device_files"]:
            for process in by_path.get(f["path"], ()):
                seen.setdefault(process["pid"], process)
        result[card.position] = {"processes": [seen[pid] for pid in sorted(seen)], "hidden": hidden}
    return result
