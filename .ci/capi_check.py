#!/usr/bin/env python3
"""The interpreter's C API that a compiled module uses, checked against the headers.

  capi_check.py MODULE INCLUDE-DIR SOURCE-DIR

Lists every interpreter symbol MODULE leaves undefined (what it calls or reads
in the interpreter) with where the headers under INCLUDE-DIR declare it, and
fails when
- a header marks one deprecated (Py_DEPRECATED), or
- one is declared nowhere in the headers, or
- a source under SOURCE-DIR names a private one (leading underscore) itself:
  private names the module needs must come from the headers' own macros and
  inline functions. The exceptions are the names of OLDER_INTERPRETERS_ONLY,
  which serve interpreters older than those checked here, under a version
  guard; the check fails when the module checked imports one of them.
Header comments that call a declaration deprecated without the mark are shown,
to be read, not failed on.
"""

from __future__ import annotations

import re
import subprocess
import sys
from pathlib import Path

INTERPRETER_SYMBOL = re.compile(r"_?_?Py[A-Za-z0-9_]*")

# Private names a source may use for interpreters that have no public one.
OLDER_INTERPRETERS_ONLY = {
    "_PyThreadState_UncheckedGet",  # 3.11 and 3.12: PyThreadState_GetUnchecked from 3.13 on
}


def undefined_symbols(module: Path) -> list[str]:
    out = subprocess.run(["nm", "-D", "--undefined-only", str(module)], check=True, capture_output=True,
                         text=True).stdout
    names = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    return sorted(n for n in names if INTERPRETER_SYMBOL.fullmatch(n))


def declarations(include: Path) -> dict[str, list[tuple[str, str | None, bool]]]:
    """Per declared name: (header, version it is deprecated since or None, comment near it says deprecated)."""
    found: dict[str, list[tuple[str, str | None, bool]]] = {}
    decl = re.compile(r"(Py_DEPRECATED\(\s*([0-9.]+)\s*\)\s*)?PyAPI_(?:FUNC|DATA)\s*\((?:[^()]|\([^()]*\))*\)\s*"
                      r"\(?\s*\**\s*(\w+)")
    for header in sorted(include.rglob("*.h")):
        text = header.read_text(errors="replace")
        for m in decl.finditer(text):
            before = text[max(0, m.start() - 300):m.start()]
            # the comment lines just above the declaration, up to the previous one
            lines = before.splitlines()[-4:]
            noted = any("deprecat" in line.lower() and ("/*" in line or "//" in line or line.strip().startswith("*"))
                        for line in lines)
            found.setdefault(m.group(3), []).append((str(header.relative_to(include)), m.group(2), noted))
    return found


def private_names_in_sources(source_dir: Path) -> list[str]:
    problems = []
    name = re.compile(r"\b(_Py[A-Za-z0-9_]*)\b")
    for path in sorted(source_dir.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc"):
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            for m in name.finditer(line):
                if m.group(1) in OLDER_INTERPRETERS_ONLY:
                    continue
                problems.append(f"{path}:{number}: uses the private {m.group(1)}")
    return problems


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    module, include, sources = Path(argv[0]), Path(argv[1]), Path(argv[2])
    decls = declarations(include)
    problems = private_names_in_sources(sources)
    symbols = undefined_symbols(module)
    print(f"{len(symbols)} interpreter symbols used by {module.name}:")
    for name in symbols:
        if name in OLDER_INTERPRETERS_ONLY:
            problems.append(f"{name} is imported, though it serves only interpreters older than this one")
        where = decls.get(name)
        if not where:
            print(f"  {name:40} not declared")
            problems.append(f"{name} is declared in no header of {include}")
            continue
        header, since, noted = where[0]
        deprecated = [d for d in where if d[1]]
        status = f"DEPRECATED since {deprecated[0][1]}" if deprecated else ("a comment says deprecated" if any(
            d[2] for d in where) else "")
        print(f"  {name:40} {header:32} {status}".rstrip())
        if deprecated:
            problems.append(f"{name} is deprecated since {deprecated[0][1]} ({deprecated[0][0]})")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
