#!/usr/bin/env python3
"""Link against the C library as an older glibc had it.

A shared object linked on this machine asks for the newest version of every C
library symbol it uses (pthread_create@GLIBC_2.34, memcpy@GLIBC_2.14, ...) and
so refuses to load where the C library is older. `stubs` writes, for libc,
libm and the dynamic loader, a link-time stand-in with the real one's soname
whose symbols carry the newest version no later than the floor, and which
leaves out whatever the floor does not have. Linking against those instead of
the real libraries makes the output ask only for versions the floor has; at
run time the real libraries serve every one of them.

  glibc_floor.py stubs FLOOR OUTDIR CXX   build the stand-ins into OUTDIR
  glibc_floor.py check FLOOR CXX FILE...  fail when FILE needs a version newer than
                                          FLOOR, or a C library symbol FLOOR lacks
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path


def version_key(version: str) -> tuple[int, ...] | None:
    """(2, 17) for GLIBC_2.17; None for anything that is not a public glibc version."""
    m = re.fullmatch(r"GLIBC_(\d+(?:\.\d+)*)", version)
    return tuple(int(p) for p in m.group(1).split(".")) if m else None


def dynamic_symbols(path: Path) -> list[tuple[str, str, str, str, int, str]]:
    """(name, version, type, bind, size, section) of each dynamic symbol."""
    out = subprocess.run(["readelf", "--dyn-syms", "-W", str(path)], check=True, capture_output=True,
                         text=True).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        name, _, version = fields[7].partition("@")
        size = int(fields[2], 16) if fields[2].startswith("0x") else int(fields[2])
        symbols.append((name, version.lstrip("@"), fields[3], fields[4], size, fields[6]))
    return symbols


def linker_script(cxx: str, name: str) -> str:
    """The text of the linker script the compiler links for `name` (libc.so, libm.so), from the
    C library of the compiler's target. Where `name` is the shared object itself (libm.so of
    aarch64, which has no vector math library beside it), a script naming just that object."""
    path = Path(subprocess.run([cxx, f"-print-file-name={name}"], check=True, capture_output=True,
                               text=True).stdout.strip()).resolve()
    if path.read_bytes()[:4] == b"\x7fELF":
        return f"GROUP ( {path} )\n"
    return path.read_text(errors="replace")


def shared_objects(script: str) -> list[Path]:
    """The shared objects (not archives) a linker script names."""
    return [Path(p) for p in re.findall(r"(/\S+\.so[.\d]*)\b", script)]


def soname(path: Path) -> str:
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    m = re.search(r"\(SONAME\)\s+Library soname: \[(.+?)\]", out)
    return m.group(1) if m else path.name


def build_stub(real: Path, floor: tuple[int, ...], outdir: Path, cxx: str) -> Path:
    """A stand-in for `real` holding each symbol at its newest version up to `floor`."""
    chosen: dict[str, tuple[tuple[int, ...], str, str, str, int]] = {}
    for name, version, typ, bind, size, section in dynamic_symbols(real):
        key = version_key(version)
        if section == "UND" or key is None or key > floor:
            continue
        if name not in chosen or key > chosen[name][0]:
            chosen[name] = (key, version, typ, bind, size)
    asm, nodes = [], {}
    for name, (_, version, typ, bind, size) in sorted(chosen.items()):
        nodes.setdefault(version, []).append(name)
        asm.append(f".{'weak' if bind == 'WEAK' else 'globl'} {name}")
        if typ in ("FUNC", "IFUNC", "NOTYPE"):
            asm += [".text", f".type {name}, @function", f"{name}:", "ret"]
        else:
            section = '.section .tbss,"awT",@nobits' if typ == "TLS" else ".bss"
            kind = "@tls_object" if typ == "TLS" else "@object"
            asm += [section, f".type {name}, {kind}", f".size {name}, {max(size, 1)}", f"{name}:",
                    f".zero {max(size, 1)}"]
    script = [f"{v} {{ global: {' '.join(f'{n};' for n in names)} }};"
              for v, names in sorted(nodes.items(), key=lambda item: version_key(item[0]) or ())]
    name = soname(real)
    src, vers, out = outdir / f"{name}.s", outdir / f"{name}.map", outdir / name
    src.write_text("\n".join(asm) + "\n")
    vers.write_text("\n".join(script) + "\n")
    subprocess.run([cxx, "-shared", "-nostdlib", "-o", str(out), str(src), f"-Wl,-soname,{name}",
                    f"-Wl,--version-script,{vers}"], check=True)
    return out


def real_libraries(cxx: str) -> dict[str, tuple[str, list[Path]]]:
    """For libc.so and libm.so: the linker script's text and the shared objects it names."""
    result = {}
    for name in ("libc.so", "libm.so"):
        text = linker_script(cxx, name)
        result[name] = (text, shared_objects(text))
    return result


def stubs(floor: tuple[int, ...], outdir: Path, cxx: str) -> None:
    outdir.mkdir(parents=True, exist_ok=True)
    built: dict[Path, Path] = {}
    for name, (text, objects) in real_libraries(cxx).items():
        for real in objects:
            if real not in built and "libmvec" not in real.name:
                built[real] = build_stub(real, floor, outdir, cxx)
            text = text.replace(str(real), str(built.get(real, real)))
        (outdir / name).write_text(text)


def check(floor: tuple[int, ...], cxx: str, files: list[Path]) -> int:
    libc_names = {name for _, objects in real_libraries(cxx).values() for real in objects
                  for name, *_ in dynamic_symbols(real)}
    problems = []
    for path in files:
        for name, version, _, bind, _, section in dynamic_symbols(path):
            if section != "UND" or not name:
                continue
            key = version_key(version)
            if key is not None and key > floor:
                problems.append(f"{path.name}: {name}@{version} is newer than the floor")
            elif not version and bind != "WEAK" and name in libc_names:
                problems.append(f"{path.name}: {name} is not in the C library of the floor")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


def main(argv: list[str]) -> int:
    if len(argv) >= 4 and argv[0] == "stubs":
        stubs(version_key(f"GLIBC_{argv[1]}"), Path(argv[2]), argv[3])
        return 0
    if len(argv) >= 4 and argv[0] == "check":
        return check(version_key(f"GLIBC_{argv[1]}"), argv[2], [Path(p) for p in argv[3:]])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
