"""The documentation site as `./dev docs` built it (build/docs): its reference covers the whole API,
every Python and shell example in it runs, and a real browser shows it and searches it."""

from __future__ import annotations

import ast
import html
import os
import pickle
import re
import shutil
import struct
import subprocess
import sys
import zlib
from collections.abc import Iterator
from pathlib import Path

import pytest
from docutils import nodes

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "docs" / "_ext"))
from velmora_docs import RAN, SHOWN, own_fleet, own_fleet_name, remove_fleet_files  # noqa: E402

# This process's simulated fleet, of its own (the examples each have theirs): set before the
# library loads.
FLEET = own_fleet_name()
os.environ["VELMORA_SIM_FLEET"] = FLEET

import velmora_smi_py as smi  # noqa: E402
import velmora_smi_py.testing  # noqa: E402
import velmora_smi_tools.reader  # noqa: E402
import velmora_smi_tools.snapshot  # noqa: E402

BUILD = REPO / "build" / "docs"
HTML = BUILD / "html"

PYTHON = {"python", "python3", "py"}
SHELL = {"console", "sh", "bash", "shell", "shell-session"}


@pytest.fixture(scope="session", autouse=True)
def built() -> Iterator[None]:
    if not (HTML / "index.html").is_file() or not (BUILD / "doctrees").is_dir():
        pytest.fail("build/docs holds no built site: `./dev test docs` (or `./dev docs`) builds it first")
    yield
    remove_fleet_files(FLEET)


def run_example(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    """An example run as the site runs one: on a simulated fleet of its own, this interpreter's
    scripts first on PATH."""
    env = {k: v for k, v in os.environ.items() if k != "VELMORA_SIM_SCENARIO"}
    env["PATH"] = f"{Path(sys.executable).parent}{os.pathsep}{env.get('PATH', '')}"
    with own_fleet() as fleet:
        return subprocess.run(args, cwd=cwd, env=env | fleet, capture_output=True, text=True, timeout=120)


def anchors(page: str) -> set[str]:
    return set(re.findall(r'\sid="([^"]+)"', (HTML / page).read_text(encoding="utf-8")))


# The reference ----------------------------------------------------------------------------------


def public_members(cls: type) -> list[str]:
    return [name for name in dir(cls) if not name.startswith("_")]


def module_api() -> list[str]:
    """Every name of the module, every public member of each of its classes, and those of the
    classes it only returns (the memory records, reached through a call)."""
    smi.init()
    usage = smi.list_devices()[0].memory_utilization()
    returned = [type(usage), type(usage.dram()), type(usage.dram().memory()[0])]
    names = [f"velmora_smi_py.{name}" for name in smi.__all__]
    classes = [getattr(smi, name) for name in smi.__all__ if isinstance(getattr(smi, name), type)]
    classes = [cls for cls in classes if cls.__module__ == "builtins" and cls is not int] + returned
    names += [f"velmora_smi_py.{cls.__name__}" for cls in returned]
    names += [f"velmora_smi_py.{cls.__name__}.{member}" for cls in classes for member in public_members(cls)]
    return names


def test_the_reference_documents_every_name_and_method_of_the_module():
    names = module_api()
    assert {"velmora_smi_py.Device.liveness", "velmora_smi_py.MemoryBlock.in_use_bytes"} <= set(names)
    missing = [name for name in names if name not in anchors("reference/module.html")]
    assert missing == []


@pytest.mark.parametrize(
    ("page", "module"),
    [
        ("reference/testing.html", velmora_smi_py.testing),
        ("reference/tools.html", velmora_smi_tools.reader),
        ("reference/tools.html", velmora_smi_tools.snapshot),
    ],
    ids=["testing", "reader", "snapshot"],
)
def test_the_reference_documents_the_python_modules(page, module):
    """Every public class and function (and, for modules with ``__all__``, every name in it), and
    each public method of those classes."""
    names = getattr(module, "__all__", None) or [
        name
        for name, value in vars(module).items()
        if not name.startswith("_")
        and (isinstance(value, type) or callable(value))
        and getattr(value, "__module__", None) == module.__name__
    ]
    expected = [f"{module.__name__}.{name}" for name in names]
    for name in names:
        value = getattr(module, name)
        if isinstance(value, type):
            expected += [
                f"{module.__name__}.{name}.{member}"
                for member, attribute in vars(value).items()
                if not member.startswith("_") and (callable(attribute) or isinstance(attribute, property))
            ]
    missing = [name for name in expected if name not in anchors(page)]
    assert missing == []


def test_types_come_from_the_stubs_where_the_docstrings_have_none():
    """``Device.memory_utilization`` says nothing of what it returns; ``p2p_accessible`` names its
    parameter only: the signatures shown are the stubs'."""
    page = (HTML / "reference" / "module.html").read_text(encoding="utf-8")
    text = " ".join(html.unescape(re.sub(r"<[^>]+>", "", page)).split())
    assert re.search(r"memory_utilization\(\) ?\u2192 ?MemoryUtilization", text)
    assert re.search(r"p2p_accessible\(target: ?Device\) ?\u2192 ?bool", text)


# The examples -----------------------------------------------------------------------------------


def doctrees() -> dict[str, nodes.document]:
    found = {}
    for path in sorted((BUILD / "doctrees").rglob("*.doctree")):
        with path.open("rb") as file:
            found[str(path.relative_to(BUILD / "doctrees").with_suffix(""))] = pickle.load(file)
    return found


def literal_blocks() -> list[tuple[str, nodes.literal_block]]:
    return [(page, block) for page, tree in doctrees().items() for block in tree.findall(nodes.literal_block)]


def is_python(block: nodes.literal_block) -> bool:
    """A block in Python: one that says so, or a ``::`` block of a docstring that parses as Python
    and imports something (a listing of a message protocol or of a scenario file does not parse)."""
    language = block.get("language")
    if language is not None:
        return language in PYTHON
    try:
        ast.parse(block.astext())
    except SyntaxError:
        return False
    return "import " in block.astext()


def unmarked_examples() -> list[tuple[str, nodes.literal_block]]:
    """The Python and shell blocks that did not run while the site was made, and are not named as
    not run: those of docstrings, which the site shows as the code wrote them."""
    return [
        (page, block)
        for page, block in literal_blocks()
        if RAN not in block["classes"]
        and SHOWN not in block["classes"]
        and (is_python(block) or block.get("language") in SHELL)
    ]


def test_the_guides_examples_ran_while_the_site_was_made():
    """The guides show what their examples printed; a page without one would be a page whose
    examples nobody ran."""
    ran = {page for page, block in literal_blocks() if RAN in block["classes"]}
    guides = {p.stem for p in (REPO / "docs").glob("*.rst")} - {"index"}
    assert guides - ran <= {"performance", "development"}, "guides without an example that ran"


def test_every_shell_block_ran_or_says_why_not():
    shell = [(page, block.astext()[:60]) for page, block in unmarked_examples() if block.get("language") in SHELL]
    assert shell == []
    shown = [(page, block.astext().splitlines()[0]) for page, block in literal_blocks() if SHOWN in block["classes"]]
    print("shown, not run:", *shown, sep="\n  ")


@pytest.mark.parametrize("example", [pytest.param(b, id=f"{p}-{i}") for i, (p, b) in enumerate(unmarked_examples())])
def test_the_python_examples_of_docstrings_run(example, tmp_path):
    """Each on its own, on the default simulated fleet, in a directory of its own."""
    assert is_python(example)
    result = run_example([sys.executable, "-c", example.astext()], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_docstring_examples_are_found():
    """The simulator's controls show their use in the module's docstring: that example is one of
    those run above."""
    assert any("Simulator()" in block.astext() for _, block in unmarked_examples())


# The site in a browser --------------------------------------------------------------------------


def chromium() -> str:
    for name in ("chromium-headless-shell", "chromium"):
        path = shutil.which(name) or (f"/usr/bin/{name}" if Path(f"/usr/bin/{name}").exists() else None)
        if path:
            return path
    pytest.fail("no headless Chromium: `./dev test docs` installs Debian's chromium-headless-shell")


def browse(url: str, tmp_path: Path, *args: str) -> subprocess.CompletedProcess[str]:
    """The page at `url` in headless Chromium with a profile of its own, its scripts given up to 20 s
    of virtual time to run."""
    return subprocess.run(
        [chromium(), "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={tmp_path / 'profile'}",
         "--virtual-time-budget=20000", *args, url],
        capture_output=True, text=True, timeout=120,
    )  # fmt: skip


def png_pixels(path: Path) -> tuple[int, int, list[bytes]]:
    """Width, height and rows (RGB or RGBA bytes) of an 8-bit, non-interlaced PNG."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = {}, 8
    idat = b""
    while at < len(data):
        (size,) = struct.unpack(">I", data[at : at + 4])
        kind, body = data[at + 4 : at + 8], data[at + 8 : at + 8 + size]
        if kind == b"IDAT":
            idat += body
        chunks.setdefault(kind, body)
        at += 12 + size
    width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", chunks[b"IHDR"])
    assert depth == 8 and color in (2, 6) and interlace == 0
    step = 3 if color == 2 else 4
    raw = zlib.decompress(idat)
    rows, previous = [], bytearray(width * step)
    stride = width * step + 1
    for y in range(height):
        kind, line = raw[y * stride], bytearray(raw[y * stride + 1 : (y + 1) * stride])
        for x in range(len(line)):
            left = line[x - step] if x >= step else 0
            up = previous[x]
            corner = previous[x - step] if x >= step else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, [bytes(row[i] for i in range(len(row)) if i % step < 3) for row in rows]


def test_the_reference_renders_in_a_browser(tmp_path):
    page = (HTML / "reference" / "module.html").as_uri()
    dom = browse(page, tmp_path, "--dump-dom")
    assert dom.returncode == 0, dom.stderr
    assert 'id="velmora_smi_py.Device.liveness"' in dom.stdout
    assert re.search(r'<span class="pre">liveness</span>', dom.stdout)
    shot = tmp_path / "module.png"
    done = browse(page, tmp_path, "--window-size=1200,900", f"--screenshot={shot}")
    assert done.returncode == 0 and shot.is_file(), done.stderr
    width, height, rows = png_pixels(shot)
    assert (width, height) == (1200, 900)
    # Text was drawn: dark pixels in the body and in the sidebar, on a light page.
    dark = [sum(1 for i in range(0, len(row), 3) if max(row[i : i + 3]) < 100) for row in rows]
    light = sum(1 for row in rows for i in range(0, len(row), 3) if min(row[i : i + 3]) > 200)
    assert sum(dark) > 2000 and light > width * height // 2
    assert sum(1 for d in dark if d) > height // 4


def test_the_search_finds_device_liveness(tmp_path):
    """The site's search runs in the browser, over the index the build wrote."""
    done = browse((HTML / "search.html").as_uri() + "?q=liveness", tmp_path, "--dump-dom")
    assert done.returncode == 0, done.stderr
    results = re.search(r'<ul[^>]*class="search"[^>]*>(.*?)</ul>', done.stdout, re.S)
    assert results, done.stdout[-2000:]
    links = re.findall(r'<a href="([^"]+)"', results.group(1))
    assert links[0] == "reference/module.html#velmora_smi_py.Device.liveness"


# The examples' directives -----------------------------------------------------------------------

EXAMPLE_CASES = {
    "python-prints": (".. python-example::\n\n   print(6 * 7)\n", True, "42"),
    "python-raises": (".. python-example::\n\n   raise SystemExit('the example broke')\n", False, "the example broke"),
    "shell-prints": (".. shell-example::\n\n   echo one\n   echo two\n", True, "two"),
    "shell-fails": (".. shell-example::\n\n   false\n   echo never\n", False, "`false` exited with 1, not 0"),
    "shell-exit-as-said": (".. shell-example::\n   :exit: 3\n\n   exit 3\n", True, "exit 3"),
    "shell-exit-not-as-said": (".. shell-example::\n   :exit: 1\n\n   true\n", False, "exited with 0, not 1"),
    "file-then-command": (".. example-file:: data.txt\n\n   hello\n\n.. shell-example::\n\n   cat data.txt\n", True,
                          "hello"),
    "shown-without-why": (".. shown-command::\n\n   rm -rf /\n", False, "needs :why-not-run:"),
}  # fmt: skip


@pytest.mark.parametrize(("page", "builds", "expected"), EXAMPLE_CASES.values(), ids=EXAMPLE_CASES.keys())
def test_an_example_that_fails_fails_the_build(page, builds, expected, tmp_path):
    """A page made of one example, built as the site is: what the example printed is on the page,
    and an example that fails (or ends otherwise than it says) ends the build."""
    source = tmp_path / "source"
    source.mkdir()
    (source / "conf.py").write_text(f"import sys\nsys.path.insert(0, {str(REPO / 'docs' / '_ext')!r})\n"
                                    "extensions = ['velmora_docs']\n")  # fmt: skip
    (source / "index.rst").write_text("Example\n=======\n\n" + page)
    result = subprocess.run([sys.executable, "-m", "sphinx", "-b", "text", "-W", "-q", "-E", str(source),
                             str(tmp_path / "out")], capture_output=True, text=True, timeout=300)  # fmt: skip
    assert (result.returncode == 0) == builds, result.stdout + result.stderr
    shown = (tmp_path / "out" / "index.txt").read_text() if builds else result.stdout + result.stderr
    assert expected in shown


def test_the_simulator_page_names_every_scenario_directive():
    """The directives the stand-in's scenario loader takes, each in the page's table of directives."""
    verbs = set(re.findall(r'\bverb == "([a-z-]+)"', (REPO / "standin" / "scenario.cpp").read_text()))
    assert {"devices", "status", "delay", "patch", "disable"} <= verbs
    tree = doctrees()["simulator"]
    tables = [t for t in tree.findall(nodes.table) if t.next_node(nodes.thead).astext().startswith("directive")]
    assert len(tables) == 1
    rows = tables[0].next_node(nodes.tbody).findall(nodes.row)
    named = {row.next_node(nodes.entry).astext().split()[0] for row in rows}
    assert verbs <= named, f"not in the table: {sorted(verbs - named)}"


# The README's examples --------------------------------------------------------------------------


def readme_blocks(language: str) -> list[str]:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    return re.findall(rf"^```{language}\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


def test_the_readme_has_its_first_screen():
    """The first screen gives the two commands that set everything up."""
    first = (REPO / "README.md").read_text(encoding="utf-8").splitlines()[:12]
    assert any(line.startswith("./dev demo ") for line in first)
    assert any(line.startswith("./dev test ") for line in first)


@pytest.mark.parametrize("code", readme_blocks("python"), ids=lambda code: code.splitlines()[-1].strip()[:40])
def test_the_readmes_python_examples_run(code, tmp_path):
    """A block that defines tests is a test file, run by pytest with the package's plugin; any
    other runs as a script."""
    if re.search(r"^def test_", code, re.MULTILINE):
        (tmp_path / "test_readme.py").write_text(code)
        args = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_readme.py"]
    else:
        args = [sys.executable, "-c", code]
    result = run_example(args, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip()


@pytest.mark.parametrize(
    "command", [line[2:] for block in readme_blocks("console") for line in block.splitlines() if line.startswith("$ ")]
)
def test_the_readmes_commands_run(command, tmp_path):
    result = run_example(["bash", "-c", command], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip()
