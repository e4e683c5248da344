"""The site's own Sphinx directives: every reference page is made from the code it describes, and
every example runs against the simulator while its page is made.

- ``module-api``: the extension module's public names, in the order of its ``__all__``, through
  autodoc, plus the classes that are only ever returned (the memory records), taken from a call;
  signatures and types from the stubs (``__init__.pyi``) where the docstrings have none.
- ``cli-options``: the options of a command, from its own argument parser.
- ``metric-reference``: every family the exporter's collector yields, from a real collection.
- ``alert-rules``: the Prometheus alert rules, from the rules file.
- ``json-schema``: the properties of ``velmora-smi --json``, from its JSON Schema.
- ``python-example``, ``shell-example``, ``example-file``: code that runs (or a file that is
  written) in the page's own working directory as the page is read; what it prints is shown under
  it, and a failure fails the build. ``shown-command``: commands that cannot run there, with why.
- ``scenario-examples``: the example scenario files, each run with the command it gives.
"""

from __future__ import annotations

import argparse
import ast
import contextlib
import importlib
import itertools
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import types
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from docutils import nodes
from docutils.parsers.rst import directives
from docutils.statemachine import StringList
from sphinx.application import Sphinx
from sphinx.errors import ExtensionError
from sphinx.util.docutils import SphinxDirective
from sphinx.util.inspect import safe_getattr
from sphinx.util.nodes import nested_parse_with_titles

REPO = Path(__file__).resolve().parents[2]
MODULE = "velmora_smi_py"
# The class marking a literal block whose code ran while the page was made; the site's tests
# check that every Python and shell block has it or runs on its own.
RAN = "velmora-example-ran"
# The class of a block of commands shown but deliberately not run (``shown-command``).
SHOWN = "velmora-example-shown"
EXAMPLE_TIMEOUT_S = 120


# The extension module's API ---------------------------------------------------------------------


def _returned_classes() -> dict[str, type]:
    """The classes the module returns but does not name (the memory records), from a real call on
    the simulated fleet: their names are the stubs' (``MemoryUtilization``, ``Memory``,
    ``MemoryBlock``)."""
    import velmora_smi_py as smi

    smi.init()
    usage = smi.list_devices()[0].memory_utilization()
    memory = usage.dram()
    found = {cls.__name__: cls for cls in (type(usage), type(memory), type(memory.memory()[0]))}
    stubbed = _stub_classes()
    missing = [name for name in found if name not in stubbed]
    if missing:
        raise ExtensionError(f"returned classes without a stub: {missing}")
    return found


_RETURNED: dict[str, type] = {}


def _module_getattr(obj: Any, name: str, *default: Any) -> Any:
    """autodoc's getattr for modules: the returned classes are found under the module's name
    (which does not hold them); everything else as usual."""
    if getattr(obj, "__name__", None) == MODULE and name in _RETURNED:
        return _RETURNED[name]
    return safe_getattr(obj, name, *default)


def _stub() -> ast.Module:
    return ast.parse((REPO / "src" / MODULE / "__init__.pyi").read_text(encoding="utf-8"))


def _stub_classes() -> set[str]:
    return {node.name for node in _stub().body if isinstance(node, ast.ClassDef)}


def _stub_signatures() -> dict[str, tuple[str, str | None]]:
    """Full name -> (parameters, return annotation) of every function and method in the stubs,
    without ``self``."""
    found: dict[str, tuple[str, str | None]] = {}

    def signature(fn: ast.FunctionDef) -> tuple[str, str | None]:
        args = fn.args
        params = [a for a in args.posonlyargs + args.args if a.arg not in ("self", "cls")]
        text = [f"{a.arg}: {ast.unparse(a.annotation)}" if a.annotation else a.arg for a in params]
        if args.posonlyargs and [a for a in args.posonlyargs if a.arg not in ("self", "cls")]:
            text.insert(len([a for a in args.posonlyargs if a.arg not in ("self", "cls")]), "/")
        if args.kwonlyargs:
            text.append("*")
            text += [f"{a.arg}: {ast.unparse(a.annotation)}" if a.annotation else a.arg for a in args.kwonlyargs]
        return f"({', '.join(text)})", ast.unparse(fn.returns) if fn.returns else None

    for node in _stub().body:
        if isinstance(node, ast.FunctionDef):
            found[f"{MODULE}.{node.name}"] = signature(node)
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and not item.name.startswith("_"):
                    found[f"{MODULE}.{node.name}.{item.name}"] = signature(item)
    return found


def _stub_comments() -> dict[str, list[str]]:
    """Full name -> the comment lines right above each module-level assignment of the stubs."""
    source = (REPO / "src" / MODULE / "__init__.pyi").read_text(encoding="utf-8").splitlines()
    found = {}
    for node in _stub().body:
        if isinstance(node, (ast.Assign, ast.AnnAssign)):
            target = node.targets[0] if isinstance(node, ast.Assign) else node.target
            comment: list[str] = []
            row = node.lineno - 2
            while row >= 0 and source[row].startswith("#"):
                comment.insert(0, source[row].lstrip("# "))
                row -= 1
            if isinstance(target, ast.Name) and comment:
                found[f"{MODULE}.{target.id}"] = comment
    return found


def _stub_signature(app: Sphinx, what: str, name: str, obj: Any, options: Any, signature: str | None,
                    return_annotation: str | None) -> tuple[str, str | None] | None:  # fmt: skip
    """The stubs' parameters and types for the module's functions and methods, whose docstrings
    name the parameters only."""
    if not name.startswith(MODULE + "."):
        return None
    stubbed = app.env.velmora_stub_signatures.get(name)  # type: ignore[attr-defined]
    if stubbed is None:
        return None
    return stubbed


def _module_docstring(app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
    """The module's docstrings as the reference shows them.

    A constant (an int or a str) has no docstring of its own, only its type's: it is shown with the
    comment the stubs give it, and a type alias says what it stands for. A few docstrings give their
    return type as "rtype: ..." without the leading colon, which reST reads as text that breaks the
    field list before it: it is read as the field it stands for. The docstrings themselves stay as
    they are."""
    if not name.startswith(MODULE + "."):
        return
    if what == "data":
        lines[:] = app.env.velmora_stub_comments.get(name, [])  # type: ignore[attr-defined]
        if isinstance(obj, type):
            lines[:0] = [f"An alias of :class:`{obj.__name__}`.", ""]
        return
    for i, line in enumerate(lines):
        if line.startswith("rtype: ") and i > 0 and lines[i - 1].startswith(":return:"):
            lines[i] = ":" + line


def _kind(obj: Any) -> str:
    if isinstance(obj, type) and obj.__module__ == "builtins" and obj.__name__ in ("int", "float", "str"):
        return "alias"
    if isinstance(obj, type):
        return "class"
    if callable(obj):
        return "function"
    return "data"


class ModuleApi(SphinxDirective):
    """The module's public names, grouped by kind in the order of ``__all__``, each through
    autodoc; then the returned classes."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        module = importlib.import_module(self.arguments[0])
        names = list(module.__all__)
        groups: dict[str, list[str]] = {"function": [], "class": [], "alias": [], "data": []}
        for name in names:
            groups[_kind(getattr(module, name))].append(name)
        lines = [f".. py:module:: {MODULE}", "   :no-index:", ""]

        def section(title: str, body: list[str]) -> None:
            lines.extend([title, "-" * len(title), "", *body, ""])

        section("Functions", [f".. autofunction:: {MODULE}.{n}" for n in groups["function"]])
        section(
            "Classes",
            [
                "No class can be constructed or subclassed from Python: the module makes every object.",
                "",
                *(line for n in groups["class"] for line in self._class(n)),
            ],
        )
        section(
            "Returned classes",
            [
                "These classes are not names of the module: objects of them are only ever returned, from",
                ":meth:`Device.memory_utilization`. To name them in type annotations, import them from",
                "the module under ``if typing.TYPE_CHECKING:``.",
                "",
                *(line for n in _RETURNED for line in self._class(n)),
            ],
        )
        section(
            "Constants and types",
            [
                *(line for n in groups["alias"] for line in (f".. autodata:: {MODULE}.{n}", "   :no-value:", "")),
                *(line for n in groups["data"] for line in (f".. autodata:: {MODULE}.{n}", "")),
            ],
        )
        return _parse(self, lines)

    @staticmethod
    def _class(name: str) -> list[str]:
        return [f".. autoclass:: {MODULE}.{name}", "   :members:", "   :undoc-members:", ""]


def _parse(directive: SphinxDirective, lines: list[str]) -> list[nodes.Node]:
    """The nodes of reST that a directive made, parsed where the directive stands."""
    node = nodes.section()
    node.document = directive.state.document
    nested_parse_with_titles(directive.state, StringList(lines, source=directive.get_source_info()[0]), node)
    return node.children


class ClassSummary(SphinxDirective):
    """A table of a class's public methods: each one's signature, linked to its reference, and the
    first sentence of its docstring."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        import inspect

        module_name, _, class_name = self.arguments[0].rpartition(".")
        cls = getattr(importlib.import_module(module_name), class_name)
        lines = [
            ".. list-table::",
            "   :header-rows: 1",
            "   :widths: 40 60",
            "",
            "   * - method",
            "     - what it does",
        ]
        for name, member in cls.__dict__.items():
            if name.startswith("_") or not callable(getattr(cls, name)):
                continue
            function = member.__func__ if isinstance(member, staticmethod) else member
            signature = _source_signature(function)
            doc = " ".join((inspect.getdoc(function) or "").split())
            first = doc.split(". ")[0].rstrip(".") + "." if doc else ""
            lines += [f"   * - :meth:`{name}{_escape(signature)} <{self.arguments[0]}.{name}>`", f"     - {first}"]
        return _parse(self, lines)


def _source_signature(function: Any) -> str:
    """A function's parameters and return type as its source writes them (``handle: int = ANY``,
    not the value of ``ANY``), without ``self``."""
    import inspect

    (node,) = ast.parse(textwrap.dedent(inspect.getsource(function))).body
    assert isinstance(node, ast.FunctionDef)
    args = node.args
    if args.args and args.args[0].arg in ("self", "cls"):
        args.args = args.args[1:]
    text = f"({ast.unparse(args)})"
    return text + (f" -> {ast.unparse(node.returns)}" if node.returns else "")


def _escape(text: str) -> str:
    """Text for a role's title: its own angle brackets and backticks escaped."""
    return text.replace("\\", "\\\\").replace("<", "\\<").replace("`", "\\`")


# Command lines ---------------------------------------------------------------------------------


def _parser(spec: str) -> argparse.ArgumentParser:
    module, _, function = spec.partition(":")
    parser = getattr(importlib.import_module(module), function)()
    assert isinstance(parser, argparse.ArgumentParser)
    return parser


class CliOptions(SphinxDirective):
    """A table of a command's options, from its parser (``module:function`` building it)."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        parser = _parser(self.arguments[0])
        rows = []
        for action in parser._actions:  # argparse keeps no public list of its options
            if not action.option_strings:
                continue
            metavar = action.metavar or (action.dest.upper() if action.nargs != 0 else None)
            if action.choices:
                metavar = "{" + ",".join(map(str, action.choices)) + "}"
            flags = ", ".join(f"{flag} {metavar}" if metavar and action.nargs != 0 else flag
                              for flag in action.option_strings)  # fmt: skip
            default = action.default
            shown = "" if default in (None, False, argparse.SUPPRESS) or action.nargs == 0 else f"{default}"
            help_text = (action.help or "") % {"default": default, "prog": parser.prog}
            rows.append((flags, shown, help_text))
        return [_table(("option", "default", "what it does"), rows, widths=(30, 10, 60), literal_first=True)]


def _table(head: tuple[str, ...], rows: list[tuple[str, ...]], widths: tuple[int, ...],
           literal_first: bool = False, literal_columns: tuple[int, ...] = ()) -> nodes.table:  # fmt: skip
    """A docutils table of plain texts; the columns in `literal_columns` (and the first one with
    `literal_first`) are shown as code."""
    literal = set(literal_columns) | ({0} if literal_first else set())
    table = nodes.table()
    group = nodes.tgroup(cols=len(head))
    table += group
    for width in widths:
        group += nodes.colspec(colwidth=width)

    def row(cells: tuple[str, ...], header: bool = False) -> nodes.row:
        out = nodes.row()
        for i, text in enumerate(cells):
            entry = nodes.entry()
            para = nodes.paragraph()
            para += nodes.literal(text, text) if (i in literal and not header and text) else nodes.Text(text)
            entry += para
            out += entry
        return out

    thead = nodes.thead()
    thead += row(head, header=True)
    group += thead
    body = nodes.tbody()
    for cells in rows:
        body += row(cells)
    group += body
    return table


class QueryFields(SphinxDirective):
    """The fields of ``velmora-smi --query``, from the command's own table: name, unit, and the
    read each one is made from."""

    def run(self) -> list[nodes.Node]:
        from velmora_smi_tools.cli_query import QUERY_FIELDS, TIMESTAMP

        rows = [(TIMESTAMP, "", "the time of the refresh")]
        rows += [(name, unit, read or "the card's identity") for name, (read, unit, *_) in QUERY_FIELDS.items()]
        return [_table(("field", "unit", "read"), rows, widths=(25, 10, 65), literal_first=True)]


# The exporter's metrics ------------------------------------------------------------------------


def _collected_families() -> list[tuple[Any, str]]:
    """Every family the exporter's registry yields, with the option it needs (or ""), for a
    collection of the simulated fleet in which every kind of sample is present: a card's reads all
    succeed, another's fail, a card is disabled, a library-level read fails, the host has an expected
    card count, and a process (this one) holds a card's device file."""
    from velmora_smi_tools import exporter, exporter_metrics
    from velmora_smi_tools.exporter_processes import ProcessCollector
    from velmora_smi_tools.reader import Reader
    from velmora_smi_tools.snapshot import ReadError

    with tempfile.TemporaryDirectory() as folder, contextlib.ExitStack() as stack:
        node = Path(folder, "velmora0")
        node.touch()
        held = stack.enter_context(node.open("rb"))  # the process the reference finds holding card 0
        scenario = Path(folder, "node.scenario")
        scenario.write_text(f"device-node 0 {node}\n")
        # The reading process takes the scenario with it; this process keeps its own fleet.
        os.environ["VELMORA_SIM_SCENARIO"] = str(scenario)
        try:
            reader = stack.enter_context(Reader(timeout=30.0, start="spawn"))  # a fresh library
            collection = reader.collect((*exporter_metrics.READS, "device_files"))
        finally:
            del os.environ["VELMORA_SIM_SCENARIO"]
        if not collection.complete or len(collection.cards) < 2:
            raise ExtensionError(f"the simulated fleet could not be read for the metric reference: {collection}")
        collection.cards[1].errors["temperature"] = ReadError("device_lost", "Device lost error")
        collection.disabled = ["0000:39:00.0"]
        collection.errors["disabled"] = ReadError("io", "Io error")
        state = exporter_metrics.FleetState()
        collector = exporter_metrics.CardCollector(lambda: collection, state, 5.0, lambda: {}, expected=4)
        families = [(family, "") for family in exporter.build_registry(collector, reader).collect()]
        processes = ProcessCollector(state, lambda: {reader.pid} if reader.pid else set())
        families += [(family, "--collect.processes") for family in processes.collect()]
        assert not held.closed
        return families


# The labels of every per-card series.
CARD_LABELS = frozenset({"index", "bdf", "uuid"})


class MetricReference(SphinxDirective):
    """The exporter's metric families: name, type, labels and help, as its collector yields them.
    The process and platform families that prometheus_client provides are summarised in a line."""

    def run(self) -> list[nodes.Node]:
        families = _collected_families()
        rows, others = [], []
        for family, option in families:
            if not family.name.startswith(("velmora_npu", "velmora_exporter")) or family.name.startswith(
                "velmora_exporter_worker_process"
            ):
                others.append(family.name)
                continue
            if not family.samples:
                raise ExtensionError(f"no sample of {family.name} in the reference collection: add one")
            labels = {label for sample in family.samples for label in sample.labels}
            per_card = CARD_LABELS <= labels
            own = sorted(labels - CARD_LABELS) if per_card else sorted(labels)
            sample_names = sorted({sample.name for sample in family.samples})
            meaning = family.documentation + (f" (with {option})" if option else "")
            rows.append((", ".join(sample_names), family.type, "yes" if per_card else "", ", ".join(own), meaning))
        table = _table(("metric", "type", "per card", "own labels", "meaning"), rows, widths=(30, 8, 6, 16, 40),
                       literal_first=True, literal_columns=(3,))  # fmt: skip
        prefixes = sorted({name.split("_")[0] + "_" for name in others if not name.startswith("velmora")})
        note = nodes.paragraph()
        note += nodes.Text("Beside these, the exporter serves the families of its own process (")
        for i, prefix in enumerate(prefixes):
            note += nodes.literal(prefix + "*", prefix + "*")
            note += nodes.Text(", ")
        note += nodes.literal("velmora_exporter_worker_process_*", "velmora_exporter_worker_process_*")
        note += nodes.Text(" for its reading process), as prometheus_client makes them.")
        return [table, note]


# The alert rules -------------------------------------------------------------------------------


class AlertRules(SphinxDirective):
    """Every alert of a Prometheus rules file: its name, expression, hold time, severity and summary."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        import yaml

        path = REPO / self.arguments[0]
        self.env.note_dependency(str(path))
        rows = []
        for group in yaml.safe_load(path.read_text(encoding="utf-8"))["groups"]:
            for rule in group["rules"]:
                if "alert" not in rule:
                    continue
                rows.append((rule["alert"], " ".join(rule["expr"].split()), rule.get("for", "0s"),
                             rule.get("labels", {}).get("severity", ""),
                             rule.get("annotations", {}).get("summary", "")))  # fmt: skip
        return [_table(("alert", "expression", "for", "severity", "summary"), rows, widths=(20, 40, 6, 8, 30),
                       literal_first=True, literal_columns=(1,))]  # fmt: skip


# The JSON Schema -------------------------------------------------------------------------------


def _schema_type(node: dict[str, Any], defs: dict[str, Any]) -> str:
    if "$ref" in node:
        return node["$ref"].rsplit("/", 1)[-1]
    if "anyOf" in node or "oneOf" in node:
        return " | ".join(_schema_type(n, defs) for n in node.get("anyOf", node.get("oneOf", [])))
    kind = node.get("type", "any")
    if isinstance(kind, list):
        kind = " | ".join(kind)
    if kind == "array" and "items" in node:
        return f"array of {_schema_type(node['items'], defs)}"
    if "enum" in node:
        return " | ".join(json.dumps(v) for v in node["enum"])
    return str(kind)


class JsonSchema(SphinxDirective):
    """The properties of a JSON Schema's document and of each of its definitions that is an
    object: name, type, description."""

    required_arguments = 1

    def run(self) -> list[nodes.Node]:
        path = REPO / self.arguments[0]
        self.env.note_dependency(str(path))
        schema = json.loads(path.read_text(encoding="utf-8"))
        defs = schema.get("$defs", {})
        out: list[nodes.Node] = []
        for title, node in [(None, schema), *defs.items()]:
            properties = node.get("properties")
            if not properties:
                continue
            required = set(node.get("required", ()))
            rows = [(name, _schema_type(p, defs) + ("" if name in required else ", optional"),
                     p.get("description", "")) for name, p in properties.items()]  # fmt: skip
            heading = nodes.rubric()
            if title is None:
                heading += nodes.Text("The document")
            else:
                heading += nodes.Text("Definition ")
                heading += nodes.literal(title, title)
            out.append(heading)
            if node.get("description"):
                out.append(nodes.paragraph(text=node["description"]))
            out.append(_table(("property", "type", "meaning"), rows, widths=(20, 25, 55), literal_first=True))
        return out


# Examples that run -----------------------------------------------------------------------------


# The simulated fleet is shared by every process of one name (VELMORA_SIM_FLEET): each example has
# one of its own, started afresh at the default and removed after it, so that an example that
# disables a card changes neither the next example nor a fleet of the machine's.
_FLEETS = itertools.count()
_FLEET_PREFIX = f"docs-{os.getpid()}"


def own_fleet_name() -> str:
    return f"{_FLEET_PREFIX}-{next(_FLEETS)}"


@contextlib.contextmanager
def own_fleet() -> Iterator[dict[str, str]]:
    """The environment of a fleet of the example's own, whose file goes when the example ends."""
    name = own_fleet_name()
    try:
        yield {"VELMORA_SIM_FLEET": name}
    finally:
        remove_fleet_files(name)


def remove_fleet_files(name: str) -> None:
    """Removes the files of the fleets called `name` (one per scenario text), in the folder of the
    fleet this process uses."""
    from velmora_smi_py.testing import Simulator

    file = Simulator().fleet_file
    if file is not None:
        for made in file.parent.glob(f"fleet-{name}-*"):
            made.unlink(missing_ok=True)


def _workdir(env: Any, docname: str) -> Path:
    """The working directory of a page's examples, made afresh for each build."""
    dirs = env.app.velmora_workdirs
    if docname not in dirs:
        dirs[docname] = Path(tempfile.mkdtemp(prefix=f"{docname.replace('/', '-')}-", dir=env.app.velmora_scratch))
    return dirs[docname]


def _environment(workdir: Path, fleet: dict[str, str]) -> dict[str, str]:
    """What an example runs with: this interpreter's scripts first on PATH, a simulated fleet of its
    own (`fleet`, no scenario), a fixed zone and width, nothing else of the build's environment."""
    keep = ("HOME", "LANG", "LC_ALL", "TMPDIR", "LD_LIBRARY_PATH")
    env = {k: v for k, v in os.environ.items() if k in keep}
    env.update(PATH=f"{Path(sys.executable).parent}{os.pathsep}/usr/local/bin:/usr/bin:/bin", TZ="UTC",
               COLUMNS="100", PYTHONDONTWRITEBYTECODE="1", PWD=str(workdir), **fleet)  # fmt: skip
    return env


def _run(args: list[str], workdir: Path, fleet: dict[str, str], what: str, location: str, expected: int = 0,
         stdin: str | None = None) -> str:  # fmt: skip
    try:
        result = subprocess.run(args, cwd=workdir, env=_environment(workdir, fleet), input=stdin,
                                capture_output=True, text=True, timeout=EXAMPLE_TIMEOUT_S)  # fmt: skip
    except subprocess.TimeoutExpired as error:
        raise ExtensionError(f"{location}: {what} did not end within {EXAMPLE_TIMEOUT_S} s: {error}") from None
    if result.returncode != expected:
        raise ExtensionError(f"{location}: {what} exited with {result.returncode}, not {expected}:\n"
                             f"{result.stdout}{result.stderr}")  # fmt: skip
    return result.stdout + result.stderr


def _literal(text: str, language: str, ran: bool, caption: str | None = None) -> nodes.Node:
    block = nodes.literal_block(text, text)
    block["language"] = language
    if ran:
        block["classes"].append(RAN)
    if caption is None:
        return block
    container = nodes.container("", literal_block=True, classes=["literal-block-wrapper"])
    container += nodes.caption(caption, caption)
    container += block
    return container


class ExampleFile(SphinxDirective):
    """A file the page's later examples use: written into the page's working directory under its
    name and shown. ``:from:`` takes its content from a file of the repository instead."""

    required_arguments = 1
    has_content = True
    option_spec = {"from": directives.unchanged, "language": directives.unchanged}

    def run(self) -> list[nodes.Node]:
        name = self.arguments[0]
        if "from" in self.options:
            source = REPO / self.options["from"]
            self.env.note_dependency(str(source))
            text = source.read_text(encoding="utf-8")
        else:
            text = "\n".join(self.content) + "\n"
        path = _workdir(self.env, self.env.docname) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
        language = self.options.get("language", "python" if name.endswith(".py") else "text")
        # A Python file is not run here: a later example runs it (python FILE, pytest FILE).
        return [_literal(text.rstrip("\n"), language, ran=True, caption=name)]


class PythonExample(SphinxDirective):
    """Python code run as a script in the page's working directory; what it prints is shown under
    it (``:hide-output:`` leaves that out)."""

    has_content = True
    option_spec = {"hide-output": directives.flag}

    def run(self) -> list[nodes.Node]:
        code = textwrap.dedent("\n".join(self.content)) + "\n"
        location = "%s:%s" % self.get_source_info()
        with own_fleet() as fleet:
            output = _run([sys.executable, "-"], _workdir(self.env, self.env.docname), fleet, "the Python example",
                          location, stdin=code)  # fmt: skip
        out = [_literal(code.rstrip("\n"), "python", ran=True)]
        if output.strip() and "hide-output" not in self.options:
            out.append(_literal(output.rstrip("\n"), "text", ran=True, caption="Output"))
        return out


class ShellExample(SphinxDirective):
    """Shell commands, one a line, each run by bash in the page's working directory and shown
    after a ``$`` with what it printed. Every command must succeed, but for the last one with
    ``:exit: N``. A line ending in `` &`` starts a command in the background (its output is not
    shown); the lines after it may talk to it, and it is stopped after the last. ``{port}`` in the
    commands is a TCP port of the loopback that was free when the example ran (so that two builds,
    or a server of the machine, never meet on a port), shown as such."""

    has_content = True
    option_spec = {"exit": directives.nonnegative_int, "hide-output": directives.flag}

    def run(self) -> list[nodes.Node]:
        workdir = _workdir(self.env, self.env.docname)
        location = "%s:%s" % self.get_source_info()
        port = _free_port()
        commands = [line.replace("{port}", str(port)) for line in self.content if line.strip()]
        shown = []
        background: list[subprocess.Popen[bytes]] = []
        with contextlib.ExitStack() as stack:
            fleet = stack.enter_context(own_fleet())
            stack.callback(_stop, background)
            self._commands(commands, workdir, fleet, location, shown, background)
        return [_literal("\n".join(shown), "console", ran=True)]

    def _commands(self, commands: list[str], workdir: Path, fleet: dict[str, str], location: str, shown: list[str],
                  background: list[subprocess.Popen[bytes]]) -> None:  # fmt: skip
        for i, command in enumerate(commands):
            if command.rstrip().endswith(" &"):
                background.append(subprocess.Popen(["bash", "-c", command.rstrip()[:-1]], cwd=workdir,
                                                   env=_environment(workdir, fleet), stdout=subprocess.DEVNULL,
                                                   stderr=subprocess.DEVNULL, start_new_session=True))  # fmt: skip
                shown.append(f"$ {command}")
                continue
            expected = self.options.get("exit", 0) if i == len(commands) - 1 else 0
            output = _run(["bash", "-c", command], workdir, fleet, f"`{command}`", location, expected)
            shown.append(f"$ {command}")
            if output and "hide-output" not in self.options:
                shown.append(output.rstrip("\n"))


def _stop(background: list[subprocess.Popen[bytes]]) -> None:
    """Stops the background commands of an example; each is a process group of its own, stopped whole."""
    for process in background:
        _signal_group(process, signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            _signal_group(process, signal.SIGKILL)
            process.wait()


class ShownCommand(SphinxDirective):
    """Shell commands shown but not run as the page is made, for what cannot run there (building
    the project's wheels, a vendor's library, changing the host); ``:why-not-run:`` says why, in the
    page's source, and the site's tests list every such block."""

    has_content = True
    option_spec = {"why-not-run": directives.unchanged_required}

    def run(self) -> list[nodes.Node]:
        if not self.options.get("why-not-run"):
            raise self.error("shown-command needs :why-not-run:")
        block = _literal("\n".join(self.content), "sh", ran=False)
        assert isinstance(block, nodes.literal_block)
        block["classes"].append(SHOWN)
        return [block]


def _free_port() -> int:
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class ScenarioExamples(SphinxDirective):
    """Every scenario file of a folder of the repository, shown, then run with the command its
    comment gives (a line ``#   VELMORA_SIM_SCENARIO=... COMMAND``), from the repository's root.
    The content names each file (without ``.scenario``) with the exit status its command must end
    with; a file of the folder that the content does not name, or one without a command, fails the
    build, so that every example the repository ships is shown working."""

    required_arguments = 1
    has_content = True

    def run(self) -> list[nodes.Node]:
        folder = REPO / self.arguments[0]
        location = "%s:%s" % self.get_source_info()
        expected = {}
        for line in self.content:
            if line.strip():
                name, status = line.split()
                expected[name] = int(status)
        files = {path.stem: path for path in sorted(folder.glob("*.scenario"))}
        if set(files) != set(expected):
            raise ExtensionError(f"{location}: the scenarios of {folder} are {sorted(files)}, the page names "
                                 f"{sorted(expected)}")  # fmt: skip
        out: list[nodes.Node] = []
        for name, status in expected.items():
            path = files[name]
            self.env.note_dependency(str(path))
            text = path.read_text(encoding="utf-8")
            commands = [line.split("#", 1)[1].strip() for line in text.splitlines()
                        if line.startswith("#") and "VELMORA_SIM_SCENARIO=" in line]  # fmt: skip
            if not commands:
                raise ExtensionError(f"{path}: no comment gives the command to run it with")
            relative = str(path.relative_to(REPO))
            out.append(_literal(text.rstrip("\n"), "text", ran=True, caption=relative))
            shown = []
            for command in commands:
                with own_fleet() as fleet:
                    output = _run(["bash", "-c", command], REPO, fleet, f"`{command}`", location, status)
                shown += [f"$ {command}", output.rstrip("\n"), f"$ echo $?\n{status}"]
            out.append(_literal("\n".join(shown), "console", ran=True))
        return out


def _signal_group(process: subprocess.Popen[bytes], number: int) -> None:
    try:
        os.killpg(process.pid, number)
    except ProcessLookupError:  # it ended by itself
        pass


# Set-up ----------------------------------------------------------------------------------------


def _builder_inited(app: Sphinx) -> None:
    app.velmora_scratch = tempfile.mkdtemp(prefix="velmora-docs-")  # type: ignore[attr-defined]
    app.velmora_workdirs = {}  # type: ignore[attr-defined]
    app.env.velmora_stub_signatures = _stub_signatures()  # type: ignore[attr-defined]
    app.env.velmora_stub_comments = _stub_comments()  # type: ignore[attr-defined]
    _RETURNED.update(_returned_classes())


def _build_finished(app: Sphinx, exception: BaseException | None) -> None:
    import shutil

    shutil.rmtree(app.velmora_scratch, ignore_errors=True)  # type: ignore[attr-defined]
    remove_fleet_files(f"{_FLEET_PREFIX}-build")


def setup(app: Sphinx) -> dict[str, Any]:
    # The build's own fleet (the reference's calls, the metric reference's collection), before the
    # library is loaded; removed when the build ends.
    os.environ["VELMORA_SIM_FLEET"] = f"{_FLEET_PREFIX}-build"
    app.setup_extension("sphinx.ext.autodoc")
    app.add_autodoc_attrgetter(types.ModuleType, _module_getattr)
    app.connect("builder-inited", _builder_inited)
    app.connect("build-finished", _build_finished)
    app.connect("autodoc-process-signature", _stub_signature)
    app.connect("autodoc-process-docstring", _module_docstring)
    app.add_directive("module-api", ModuleApi)
    app.add_directive("class-summary", ClassSummary)
    app.add_directive("cli-options", CliOptions)
    app.add_directive("query-fields", QueryFields)
    app.add_directive("metric-reference", MetricReference)
    app.add_directive("alert-rules", AlertRules)
    app.add_directive("json-schema", JsonSchema)
    app.add_directive("example-file", ExampleFile)
    app.add_directive("python-example", PythonExample)
    app.add_directive("shell-example", ShellExample)
    app.add_directive("shown-command", ShownCommand)
    app.add_directive("scenario-examples", ScenarioExamples)
    return {"parallel_read_safe": False, "parallel_write_safe": True}
