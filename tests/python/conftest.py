"""Shared fixtures: the module, and the stand-in library's test controls.

The controls come from velmora_smi_py.testing, the same API users get, and
its pytest plugin's `velmora_sim` fixture resets the fleet around each test.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import textwrap
from pathlib import Path

import pytest

# This process's fleet, joined when the library loads below, is the session's own.
os.environ["VELMORA_SIM_FLEET"] = f"tests-{os.getpid()}"

import velmora_smi_py as smi  # noqa: E402
from velmora_smi_py.testing import ANY, FUNCTIONS, Simulator  # noqa: E402

# The native library's 27 functions, without their "velmora_smi_" prefix.
NATIVE_FUNCTIONS = list(FUNCTIONS)

__all__ = [
    "ANY",
    "NATIVE_FUNCTIONS",
    "Simulator",
    "install_with_hidden_symbols",
    "install_without_library",
    "write_scenario",
]

REPO = Path(__file__).resolve().parents[2]


def install_with_hidden_symbols(root: Path, symbols: str) -> Path:
    """A copy of the installed package under `root` whose libvelmora_smi is the
    stand-in built with `symbols` (a linker version-script pattern) not exported."""
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("g++ not available")
    pkg = root / "velmora_smi_py"
    libs = root / "velmora_smi_py.libs"
    pkg.mkdir()
    libs.mkdir()
    for f in Path(smi.__file__).parent.iterdir():
        if f.is_file():
            shutil.copy(f, pkg / f.name)
    script = root / "hide.map"
    script.write_text(f"{{ local: {symbols}; }};\n")
    sources = sorted(str(p) for p in (REPO / "standin").glob("*.cpp"))
    subprocess.run(
        [
            cxx,
            "-std=c++20",
            "-O0",
            "-shared",
            "-fPIC",
            "-pthread",
            f"-I{REPO}",
            *sources,
            f"-Wl,--version-script={script}",
            "-o",
            str(libs / "libvelmora_smi.so"),
        ],
        check=True,
        capture_output=True,
        timeout=300,
    )
    return root


def install_without_library(root: Path) -> dict[str, str]:
    """A copy of the installed packages (the module and the tools) under `root` whose native
    library is missing, as on a host without the driver; the environment that runs it."""
    site = Path(smi.__file__).parent.parent
    for name in ("velmora_smi_py", "velmora_smi_tools", "velmora_smi_py.libs"):
        if (site / name).is_dir():
            shutil.copytree(site / name, root / name, ignore=shutil.ignore_patterns("__pycache__"))
    removed = [lib for lib in root.glob("velmora_smi_py.libs/libvelmora_smi*.so*")]
    assert removed, "the installed package has no bundled libvelmora_smi to remove"
    for lib in removed:
        lib.unlink()
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_SIM_SCENARIO"}
    env["PYTHONPATH"] = str(root)
    return env


# Folders where the simulator keeps the fleets it shares between processes.
FLEET_FOLDERS = [Path(base) / f"velmora-sim-{os.geteuid()}" for base in ("/dev/shm", "/tmp")]


def pytest_sessionfinish(session, exitstatus):
    for folder in FLEET_FOLDERS:
        for made in folder.glob(f"fleet-tests-{os.getpid()}-*"):
            made.unlink(missing_ok=True)


@pytest.fixture(autouse=True)
def own_fleet(request, monkeypatch):
    """The processes each test starts share a fleet of that test's own, removed after it, so
    that no test sees what another left behind, in this run, an earlier one or a run beside it."""
    name = f"tests-{os.getpid()}-{request.node.nodeid.__hash__() & 0xFFFFFFFF:08x}"
    monkeypatch.setenv("VELMORA_SIM_FLEET", name)
    yield
    for folder in FLEET_FOLDERS:
        for made in folder.glob(f"fleet-{name}-*"):
            made.unlink(missing_ok=True)


@pytest.fixture
def sim(velmora_sim: Simulator) -> Simulator:
    """The stand-in, reset to its default fleet and initialised."""
    smi.init()
    return velmora_sim


def write_scenario(folder: Path, text: str) -> Path:
    """Writes scenario text (dedented) to a new file in `folder` and returns its path."""
    path = folder / f"scenario{len(list(folder.glob('scenario*.txt')))}.txt"
    path.write_text(textwrap.dedent(text))
    return path


@pytest.fixture
def scenario(tmp_path):
    """write_scenario into the test's own folder."""
    return lambda text: write_scenario(tmp_path, text)


@pytest.fixture
def devices(sim):
    return smi.list_devices()


@pytest.fixture
def dev(devices):
    return devices[0]


class InternalFailureCheck:
    """Asserts that a call ends in the internal-failure exception."""

    def __init__(self, capfd) -> None:
        self.capfd = capfd

    def __call__(self, fn, message: str | None = None, *args, **kwargs) -> BaseException:
        self.capfd.readouterr()
        with pytest.raises(BaseException) as info:
            fn(*args, **kwargs)
        exc = info.value
        assert not isinstance(exc, Exception), f"expected the internal failure, got {exc!r}"
        assert type(exc).__bases__ == (BaseException,)
        assert len(exc.args) == 1 and isinstance(exc.args[0], str)
        if message is not None:
            assert exc.args[0] == message
        err = self.capfd.readouterr().err
        assert exc.args[0] in err, f"diagnostic missing from stderr: {err!r}"
        return exc


@pytest.fixture
def internal_failure(capfd) -> InternalFailureCheck:
    return InternalFailureCheck(capfd)
