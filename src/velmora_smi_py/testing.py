"""Test your code against the simulated fleet of the bundled stand-in library.

The default build of ``velmora_smi_py`` ships a stand-in ``libvelmora_smi``: a
simulated fleet of cards behind the real library's functions, plus controls
that set the fleet's size and make chosen calls fail, stall or return altered
records. This module drives those controls from Python::

    import velmora_smi_py as smi
    from velmora_smi_py.testing import Simulator

    sim = Simulator()
    sim.reset()
    sim.set_device_count(8)
    sim.set_status("get_device_temperature", 5, sim.handle(3))   # card 3: "Device lost error"
    smi.init()

For another process (a command, a service under test), write the same as a
scenario file and name it in ``VELMORA_SIM_SCENARIO``; the stand-in applies it
when it is loaded::

    devices 8
    status get_device_temperature 3 5
    delay get_device_performance_counter 2 750000

Under pytest, the ``velmora_sim`` fixture (registered by installing this
package) hands each test a ``Simulator`` with a freshly reset fleet.

Function names are the native library's, with or without the ``velmora_smi_``
prefix; statuses are native status codes (5 is "Device lost error"); handles
are native device handles, as ``Simulator.handle(index)`` gives them, or
``ANY`` for every card.
"""

from __future__ import annotations

import os

import velmora_smi_py as _smi  # noqa: F401  (maps the library this module controls)

# Typing, pathlib, struct and ctypes stay out of a plain run: tools import this module
# on every start just to ask is_simulated() (ctypes alone would cost their reading process a
# third of its start).
TYPE_CHECKING = False
if TYPE_CHECKING:
    import ctypes
    from pathlib import Path
    from typing import Any, Final

__all__ = ["ANY", "FUNCTIONS", "ScenarioError", "Simulator", "is_simulated", "library_path"]

#: Every handle: a setting for ``ANY`` applies to all cards, a count sums over them.
ANY: Final = 0xFFFFFFFF

#: The native library's functions, without their ``velmora_smi_`` prefix, in the library's order.
FUNCTIONS: Final = (
    "init", "get_driver_info", "get_device_handles", "get_disabled_devices", "get_device_handle_by_bdf",
    "enable_device", "disable_device", "get_device_info", "get_device_files", "get_device_core_status",
    "get_device_liveness", "get_core_frequency", "get_memory_frequency", "get_device_power_consumption",
    "get_device_temperature", "get_throttle_reason", "get_governor_profile", "set_governor_profile",
    "get_memory_utilization", "get_pcie_device_info", "get_pcie_link_info", "get_sriov_info",
    "get_pcie_root_complex_info", "get_pcie_switch_info", "get_p2p_accessible",
    "get_device_to_device_link_type", "get_device_performance_counter",
)  # fmt: skip

_PREFIX: Final = "velmora_smi_"
_NO_CARD: Final = 0xFFFFFFFF
_MAX_DEVICES: Final = 64
_FLEET_NAME_CHARACTERS: Final = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-")

# The stand-in's exported controls.
_CONTROLS: Final = ("velmora_sim_reset", "velmora_sim_set_device_count", "velmora_sim_handle",
                    "velmora_sim_set_status_after", "velmora_sim_set_delay", "velmora_sim_patch",
                    "velmora_sim_disable", "velmora_sim_call_count", "velmora_sim_call_times",
                    "velmora_sim_set_device_node", "velmora_sim_uninit_after", "velmora_sim_join_fleet",
                    "velmora_sim_fleet_file", "velmora_sim_load_scenario", "velmora_sim_scenario_error")  # fmt: skip


def _signatures() -> dict[str, tuple[type[ctypes._SimpleCData[Any]] | None, list[Any]]]:
    """The C signature of each control."""
    import ctypes

    return {
        "velmora_sim_reset": (None, []),
        "velmora_sim_set_device_count": (ctypes.c_int, [ctypes.c_uint32]),
        "velmora_sim_handle": (ctypes.c_uint32, [ctypes.c_uint32]),
        "velmora_sim_set_status_after": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint64]),
        "velmora_sim_set_delay": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32]),
        "velmora_sim_patch": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32]),
        "velmora_sim_disable": (ctypes.c_int, [ctypes.c_uint32]),
        "velmora_sim_call_count": (ctypes.c_uint64, [ctypes.c_char_p, ctypes.c_uint32]),
        "velmora_sim_call_times": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_uint64), ctypes.c_uint32]),
        "velmora_sim_set_device_node": (ctypes.c_int, [ctypes.c_uint32, ctypes.c_char_p]),
        "velmora_sim_uninit_after": (None, [ctypes.c_uint64]),
        "velmora_sim_join_fleet": (ctypes.c_int, [ctypes.c_char_p]),
        "velmora_sim_fleet_file": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_uint32]),
        "velmora_sim_load_scenario": (ctypes.c_int, [ctypes.c_char_p]),
        "velmora_sim_scenario_error": (ctypes.c_uint32, [ctypes.c_char_p, ctypes.c_uint32]),
    }  # fmt: skip


class ScenarioError(ValueError):
    """A scenario file that could not be read or has a malformed line; nothing of it was applied."""


def _is_library_file(name: str) -> bool:
    """Whether a file name is libvelmora_smi's: libvelmora_smi.so[.N], or the
    libvelmora_smi-<hash>.so that `auditwheel repair` makes of a bundled library."""
    stem, so, _ = name.partition(".so")
    return bool(so) and (stem == "libvelmora_smi" or stem.startswith("libvelmora_smi-"))


def _loaded_library_file() -> str:
    with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
        for line in maps:
            fields = line.split(None, 5)
            if len(fields) == 6 and _is_library_file(os.path.basename(fields[5].rstrip("\n"))):
                return fields[5].rstrip("\n")
    raise RuntimeError("libvelmora_smi is not loaded in this process")


def library_path() -> Path:
    """Path of the ``libvelmora_smi`` that ``velmora_smi_py`` loaded in this process."""
    from pathlib import Path

    return Path(_loaded_library_file())


_library_handle: ctypes.CDLL | None = None
_controls_ready = False


def _library() -> ctypes.CDLL:
    import ctypes

    global _library_handle
    if _library_handle is None:
        # The library is already loaded; this only takes another reference to it.
        _library_handle = ctypes.CDLL(_loaded_library_file())
    return _library_handle


def is_simulated() -> bool:
    """True when the loaded ``libvelmora_smi`` is the simulator, told by the controls it exports."""
    import _ctypes  # the loader's calls alone, without the rest of ctypes

    # The library is already loaded; this only takes another reference to it.
    handle = _ctypes.dlopen(_loaded_library_file(), os.RTLD_NOW | os.RTLD_NOLOAD)
    try:
        for name in _CONTROLS:
            _ctypes.dlsym(handle, name)
    except OSError:  # a control it does not export
        return False
    finally:
        _ctypes.dlclose(handle)
    return True


def _controls() -> ctypes.CDLL:
    global _controls_ready
    lib = _library()
    missing = [name for name in _CONTROLS if not hasattr(lib, name)]
    if missing == list(_CONTROLS):
        raise RuntimeError(f"{_loaded_library_file()} is not the simulator: it has no test controls")
    if missing:
        noun = "control" if len(missing) == 1 else "controls"
        raise RuntimeError(
            f"{_loaded_library_file()} is not the simulator: it lacks the test {noun} {', '.join(missing)}"
        )
    if not _controls_ready:
        for name, (restype, argtypes) in _signatures().items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        _controls_ready = True
    return lib


def _native_name(function: str) -> bytes:
    """The full native name of ``function``; ``ValueError`` for a name the library does not have."""
    short = function.removeprefix(_PREFIX)
    if short not in FUNCTIONS:
        raise ValueError(f"unknown native function {function!r}")
    return (_PREFIX + short).encode()


class Simulator:
    """The controls of the simulated fleet that this process's ``velmora_smi_py`` calls.

    Raises ``RuntimeError`` when the loaded library is not the simulator. Every
    instance drives the same fleet: the one this process shares with every
    process of the same ``VELMORA_SIM_FLEET`` and scenario. Statuses, delays,
    patches, call records and ``uninit_after`` are this process's own.
    """

    def __init__(self) -> None:
        self._lib = _controls()
        #: Path of the library the controls act on.
        self.path: Path = library_path()

    def reset(self) -> None:
        """Default fleet of 4 cards, all enabled, without device nodes, for every process of the
        fleet; in this process no statuses, delays, patches, ``uninit_after`` or call records, and
        a broken scenario forgotten. The library is left uninitialised: call ``init()`` again."""
        self._lib.velmora_sim_reset()

    def set_device_count(self, count: int) -> None:
        """Resizes the fleet to ``count`` cards (0 to 64) and enables all of them."""
        if not 0 <= count <= _MAX_DEVICES or self._lib.velmora_sim_set_device_count(count) != 0:
            raise ValueError(f"device count must be 0 to {_MAX_DEVICES}, not {count}")

    def handle(self, index: int) -> int:
        """Native handle of card ``index``, as the library lists it."""
        handle = self._lib.velmora_sim_handle(index) if 0 <= index < _MAX_DEVICES else _NO_CARD
        if handle == _NO_CARD:
            raise IndexError(f"no card {index} in the fleet")
        return int(handle)

    def set_status(self, function: str, status: int, handle: int = ANY, *, after: int = 0) -> None:
        """``function`` returns native ``status`` on ``handle`` without writing its output, once
        ``after`` calls have gone through normally (for ``ANY``, counted across all cards).
        Status 0 removes the setting; a later setting for the same function and handle replaces it."""
        self._check(self._lib.velmora_sim_set_status_after(_native_name(function), handle, status, after))

    def set_delay(self, function: str, micros: int, handle: int = ANY) -> None:
        """``function`` sleeps ``micros`` microseconds on entry (0 removes the delay); a delay for
        one handle takes precedence over one for ``ANY``."""
        self._check(self._lib.velmora_sim_set_delay(_native_name(function), handle, micros))

    def patch(self, function: str, offset: int, data: bytes, handle: int = ANY) -> None:
        """After each successful call, ``data`` replaces the output's bytes at ``offset``.
        Patches last until reset and apply in the order they were set."""
        import ctypes

        buffer = ctypes.create_string_buffer(data, len(data))
        if self._lib.velmora_sim_patch(_native_name(function), handle, offset, buffer, len(data)) != 0:
            raise ValueError(f"{len(data)} bytes at offset {offset} do not fit the output of {function}")

    def patch_fmt(self, function: str, offset: int, fmt: str, *values: int | float | bytes, handle: int = ANY) -> None:
        """``patch`` with the little-endian bytes of ``struct.pack("<" + fmt, *values)``."""
        import struct

        self.patch(function, offset, struct.pack("<" + fmt, *values), handle)

    def disable(self, handle: int) -> None:
        """Disables the card as ``disable_device`` would; it leaves the list of devices."""
        if self._lib.velmora_sim_disable(handle) != 0:
            raise ValueError(f"handle {handle:#x} is not a card of the fleet")

    def set_device_node(self, handle: int, path: str | os.PathLike[str] | None) -> None:
        """The card's device file becomes ``path`` (absolute, at most 255 bytes; ``None`` or ``""``
        removes it): ``device_files()`` reports it alone, and ``init()`` opens it. While the last
        ``init()`` could not open it, every call on the card raises "Device not found error" when
        the path is absent and "Permission denied error" when it may not be opened."""
        encoded = b"" if path is None else os.fsencode(path)
        if b"\0" in encoded:
            raise ValueError("embedded null byte")
        if self._lib.velmora_sim_set_device_node(handle, encoded) != 0:
            raise ValueError(
                f"{path!r} cannot be the device node of handle {handle:#x}: a card of the fleet takes an "
                "absolute path of at most 255 bytes"
            )

    def join_fleet(self, name: str) -> None:
        """This process leaves its fleet for the fleet ``name``, as if started with
        ``VELMORA_SIM_FLEET=name`` and no scenario (a new fleet starts at its default); the
        library is left uninitialised. ``ValueError`` for a name that is not 1 to 64 of
        ``A-Z a-z 0-9 . _ -`` not starting with a dot; ``RuntimeError`` when the fleet cannot be
        shared (the process then has a fleet of its own)."""
        if not (0 < len(name) <= 64 and not name.startswith(".") and set(name) <= _FLEET_NAME_CHARACTERS):
            raise ValueError(f"{name!r} is no fleet name: 1 to 64 of A-Z a-z 0-9 . _ -, not starting with a dot")
        if self._lib.velmora_sim_join_fleet(name.encode()) != 0:
            raise RuntimeError(f"the fleet {name!r} cannot be shared: this process has a fleet of its own")

    @property
    def fleet_file(self) -> Path | None:
        """The file that holds the fleet in use, shared by every process that joins it; ``None``
        for a fleet of this process's own. Removing it starts the fleet afresh for later processes."""
        import ctypes
        from pathlib import Path

        size = self._lib.velmora_sim_fleet_file(None, 0)
        if size == 0:
            return None
        buffer = ctypes.create_string_buffer(size + 1)
        self._lib.velmora_sim_fleet_file(buffer, size + 1)
        return Path(os.fsdecode(buffer.value))

    def uninit_after(self, calls: int) -> None:
        """After ``calls`` further calls the library loses its initialisation, as after a driver
        reload: every call but ``init()`` raises "Uninitialized error" until ``init()`` is called again."""
        if not 0 <= calls < 2**64:
            raise ValueError(f"call count must be 0 to 2**64 - 1, not {calls}")
        self._lib.velmora_sim_uninit_after(calls)

    def call_count(self, function: str, handle: int = ANY) -> int:
        """Calls of ``function`` on ``handle`` since the last reset; ``ANY`` sums over all cards."""
        return int(self._lib.velmora_sim_call_count(_native_name(function), handle))

    def call_times(self, function: str, handle: int = ANY) -> list[int]:
        """Start times (steady clock, nanoseconds) of the calls since the last reset, oldest first;
        only the first 4,096 calls of each card have one."""
        import ctypes

        name = _native_name(function)
        total = self._lib.velmora_sim_call_times(name, handle, None, 0)
        buffer = (ctypes.c_uint64 * max(total, 1))()
        total = min(total, self._lib.velmora_sim_call_times(name, handle, buffer, total))
        # Calls past the cap have no time: their slots stay 0.
        return [t for t in buffer[:total] if t != 0]

    def load_scenario(self, path: str | os.PathLike[str]) -> None:
        """Applies a scenario file on top of the current settings; raises ``ScenarioError`` and
        applies nothing when the file cannot be read (only a regular file of at most 16 MiB is)
        or a line is malformed."""
        encoded = os.fsencode(path)
        if b"\0" in encoded:
            raise ValueError("embedded null byte")  # as open() says: C would read a shorter path
        if self._lib.velmora_sim_load_scenario(encoded) != 0:
            import ctypes

            size = self._lib.velmora_sim_scenario_error(None, 0)
            message = ctypes.create_string_buffer(size + 1)
            self._lib.velmora_sim_scenario_error(message, size + 1)
            raise ScenarioError(message.value.decode(errors="replace"))

    @staticmethod
    def _check(result: int) -> None:
        if result != 0:
            raise ValueError("argument out of range")
