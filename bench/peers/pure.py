"""What the two pure-Python peers (ctypes, cffi) share: the handle object and the status check."""

from __future__ import annotations


class Handle:
    """A card's native handle."""

    __slots__ = ("value",)

    def __init__(self, value: int) -> None:
        self.value = value


def status_error(status: int) -> RuntimeError:
    return RuntimeError(f"libvelmora_smi status {status}")
