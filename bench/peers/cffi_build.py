"""Builds _peer_cffi, the cffi (API mode) extension behind peer_cffi.

python cffi_build.py <output dir> <path of libvelmora_smi.so>
"""

from __future__ import annotations

import sys
from pathlib import Path

import cffi

ROOT = Path(__file__).resolve().parents[2]

CDEF = """
typedef struct { uint32_t count; uint32_t handles[64]; } NativeDeviceHandles;
typedef struct { double soc_peak; double ambient; } NativeDeviceTemperature;
uint32_t velmora_smi_get_device_handles(NativeDeviceHandles *out);
uint32_t velmora_smi_get_device_liveness(uint32_t handle, uint8_t *out);
uint32_t velmora_smi_get_device_temperature(uint32_t handle, NativeDeviceTemperature *out);
"""


def build(out_dir: Path, library: Path) -> Path:
    ffi = cffi.FFI()
    ffi.cdef(CDEF)
    ffi.set_source(
        "_peer_cffi",
        '#include "smi/native.hpp"\nusing namespace smi::native;\n',
        source_extension=".cpp",
        include_dirs=[str(ROOT)],
        extra_compile_args=["-std=c++20", "-O3"],
        extra_link_args=[str(library), f"-Wl,-rpath,{library.parent}"],
    )
    return Path(ffi.compile(tmpdir=str(out_dir)))


if __name__ == "__main__":
    print(build(Path(sys.argv[1]), Path(sys.argv[2])))
