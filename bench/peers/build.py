"""Builds the compiled peers (Cython, pybind11, nanobind, cffi) against a given
libvelmora_smi.so, into build/bench-peers-<python version> of the repository.

    python build.py <path of libvelmora_smi.so>
"""

from __future__ import annotations

import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]


def build_peers(library: Path) -> Path:
    """The directory holding the built peer modules; rebuilds what changed."""
    out = ROOT / "build" / f"bench-peers-{sysconfig.get_python_version()}"
    subprocess.run(
        [
            "cmake",
            "-S",
            str(HERE),
            "-B",
            str(out),
            "-G",
            "Ninja",
            f"-DVELMORA_LIBRARY={library}",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=Release",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(out)], check=True, stdout=subprocess.DEVNULL)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    if (
        not (out / f"_peer_cffi{suffix}").exists()
        or (out / "_peer_cffi.cpp").stat().st_mtime < (HERE / "cffi_build.py").stat().st_mtime
    ):
        sys.path.insert(0, str(HERE))
        from cffi_build import build

        build(out, library)
    return out


if __name__ == "__main__":
    print(build_peers(Path(sys.argv[1])))
