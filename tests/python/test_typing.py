"""The typed API: the stub shipped in the package against the module at run
time (mypy's stub checker, then every accessor's value against its declared
return type), the typed examples under `mypy --strict`, what mypy accepts and
rejects through the stub, and the run-time signatures of every callable."""

from __future__ import annotations
import __future__

import ast
import datetime
import importlib.util
import inspect
import re
import subprocess
import sys
import time
import types
import typing
from pathlib import Path

import pytest

import velmora_smi_py as smi

REPO = Path(__file__).resolve().parents[2]
SOURCE_STUB = REPO / "src" / "velmora_smi_py" / "__init__.pyi"
INSTALLED = Path(smi.__file__).parent
STUB = INSTALLED / "__init__.pyi"


def require_mypy() -> None:
    if importlib.util.find_spec("mypy") is None:
        pytest.fail("mypy is not installed in this environment (the ./dev test run installs it)")


def run_mypy(*args: str, cwd: Path) -> subprocess.CompletedProcess:
    require_mypy()
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, timeout=600, cwd=cwd)


@pytest.fixture(scope="session")
def mypy_cache(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("mypy-cache")


# The stub as shipped -------------------------------------------------------------


def test_the_installed_package_ships_this_stub():
    assert (INSTALLED / "py.typed").is_file()
    assert STUB.read_text() == SOURCE_STUB.read_text(), "the installed stub is stale: reinstall the package"
    assert (INSTALLED / "velmora_smi_py.pyi").is_file()


def test_stubtest_finds_no_difference(tmp_path):
    # Run away from the repository so that only the installed package is seen.
    result = run_mypy("mypy.stubtest", "velmora_smi_py", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found in" in result.stdout


@pytest.mark.parametrize("example", ["typed_usage.py"])
def test_examples_pass_mypy_strict(example, mypy_cache):
    result = run_mypy("mypy", "--strict", "--cache-dir", str(mypy_cache), f"examples/{example}", cwd=REPO)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("Success: no issues found in 1 source file")


def test_typed_example_runs(sim):
    result = subprocess.run(
        [sys.executable, str(REPO / "examples" / "typed_usage.py")], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"velmora_smi_py {smi.__version__}, driver {smi.driver_info()}"
    assert sum(line.startswith("npu") and " at " in line for line in lines) == 4
    assert [line.split(":")[0] for line in lines if "mean core utilization" in line] == ["npu0", "npu1", "npu2", "npu3"]


# What mypy makes of code written against the stub -------------------------------

CHECKED_HEADER = """\
from __future__ import annotations

from typing import TYPE_CHECKING

import velmora_smi_py as smi

if TYPE_CHECKING:
    from velmora_smi_py import Memory, MemoryBlock, MemoryUtilization


def cases(dev: smi.Device, other: smi.Device, opt: smi.ObserverOpt, observer: smi.Observer,
          pcie: smi.PcieInfo, block: MemoryBlock, usage: MemoryUtilization, memory: Memory) -> None:
"""

# (id, line of code, expected): expected is None for code mypy accepts,
# ("reveal", type) for a revealed type, or (error code, part of the message).
CHECKED = [
    ("keyword-target", "dev.p2p_accessible(target=other)", None),
    ("keyword-bdf", 'smi.enable_device(bdf="0000:18:00.0")', None),
    ("keyword-profile", "dev.set_governor_profile(profile=smi.GovernorProfile.PowerSave)", None),
    ("keyword-devices-tuple", "opt.set_devices(devices=(dev, other))", None),
    ("keyword-interval", "opt.set_interval(interval=100)", None),
    ("keyword-opt", "smi.create_observer_with_opt(opt=opt)", None),
    ("keyword-device", "observer.get_core_utilization(device=dev)", None),
    ("enum-int-and-equality", "assert int(smi.Arch.Tesk) != 0 and smi.Arch.Tesk != smi.Arch.Zarvik", None),
    ("throttle-mask", "assert dev.throttle_reason() & smi.THROTTLE_REASON_THERMAL_SLOWDOWN >= 0", None),
    ("reveal-list-devices", "reveal_type(smi.list_devices())", ("reveal", "list[velmora_smi_py.Device]")),
    ("reveal-disabled", "reveal_type(smi.list_disabled_devices())", ("reveal", "list[str]")),
    ("reveal-enum-member", "reveal_type(smi.Arch.TeskPlus)", ("reveal", "velmora_smi_py.Arch")),
    ("reveal-arch", "reveal_type(dev.device_info().arch())", ("reveal", "velmora_smi_py.Arch")),
    ("reveal-link-type", "reveal_type(dev.device_to_device_link_type(other))", ("reveal", "velmora_smi_py.LinkType")),
    ("reveal-throttle", "reveal_type(dev.throttle_reason())", ("reveal", "int")),
    ("reveal-constant", "reveal_type(smi.THROTTLE_REASON_HW_POWER_CAP)", ("reveal", "Literal[64]?")),
    ("reveal-version", "reveal_type(smi.__version__)", ("reveal", "str")),
    ("reveal-memory", "reveal_type(dev.memory_utilization())", ("reveal", "velmora_smi_py.MemoryUtilization")),
    ("reveal-block-cores", "reveal_type(usage.sram().memory()[0].core())", ("reveal", "list[int]")),
    (
        "reveal-timestamp",
        "reveal_type(dev.device_performance_counter().pe_performance_counters()[0].timestamp())",
        ("reveal", "datetime.datetime"),
    ),
    ("reveal-usage", "reveal_type(observer.get_core_utilization(dev)[0].pe_usage_percentage())", ("reveal", "float")),
    (
        "reveal-switch-narrowed",
        "reveal_type(s) if (s := pcie.switch_info()) is not None else None",
        ("reveal", "velmora_smi_py.PcieSwitchInfo"),
    ),
    ("no-constructor", "smi.Device()", ("call-arg", 'Missing named argument "no_constructor_defined"')),
    ("no-enum-constructor", "smi.Arch()", ("call-arg", 'Missing named argument "no_constructor_defined"')),
    ("no-hidden-constructor", "type(block)()", ("call-arg", 'Missing named argument "no_constructor_defined"')),
    ("final-class", "class Sub(smi.Device): pass", ("misc", 'Cannot inherit from final class "Device"')),
    ("target-not-str", 'dev.p2p_accessible("0000:18:00.0")', ("arg-type", 'expected "Device"')),
    ("target-name", "dev.p2p_accessible(other=other)", ("call-arg", 'Unexpected keyword argument "other"')),
    ("bdf-not-int", "smi.enable_device(3)", ("arg-type", 'expected "str"')),
    ("profile-not-int", "dev.set_governor_profile(0)", ("arg-type", 'expected "GovernorProfile"')),
    ("devices-not-str", 'opt.set_devices("abc")', ("arg-type", 'expected "Sequence[Device]"')),
    ("interval-not-float", "opt.set_interval(1.5)", ("arg-type", 'expected "int"')),
    ("opt-not-observer", "smi.create_observer_with_opt(observer)", ("arg-type", 'expected "ObserverOpt"')),
    ("device-not-opt", "observer.get_core_utilization(opt)", ("arg-type", 'expected "Device"')),
    ("accessor-takes-nothing", "dev.liveness(True)", ("call-arg", "Too many arguments")),
    ("switch-may-be-none", "pcie.switch_info().bus()", ("union-attr", 'Item "None"')),
    ("power-is-float", "x: int = dev.power_consumption()", ("assignment", 'expression has type "float"')),
    (
        "timestamp-is-datetime",
        "y: str = dev.device_performance_counter().pe_performance_counters()[0].timestamp()",
        ("assignment", 'expression has type "datetime"'),
    ),
    ("no-invented-attribute", "smi.Arch.Zarvik.value", ("attr-defined", 'has no attribute "value"')),
    ("no-invented-method", "memory.memory()[0].in_use()", ("attr-defined", 'has no attribute "in_use"')),
]

MYPY_LINE = re.compile(r"^checked\.py:(\d+): (error|note): (.*?)(?:  \[([a-z-]+)\])?$")


@pytest.fixture(scope="module")
def mypy_verdicts(tmp_path_factory) -> dict[int, list[tuple[str, str, str | None]]]:
    """mypy --strict over every CHECKED line at once: {line number: [(kind, message, code)]}."""
    directory = tmp_path_factory.mktemp("checked")
    body = "".join(f"    {code}\n" for _, code, _ in CHECKED)
    (directory / "checked.py").write_text(CHECKED_HEADER + body)
    result = run_mypy(
        "mypy",
        "--strict",
        "--no-incremental",
        "--show-error-codes",
        "--no-error-summary",
        "--no-pretty",
        "checked.py",
        cwd=directory,
    )
    verdicts: dict[int, list[tuple[str, str, str | None]]] = {}
    for line in result.stdout.splitlines():
        match = MYPY_LINE.match(line)
        assert match, f"unexpected mypy output: {line!r}\n{result.stdout}{result.stderr}"
        number, kind, message, code = match.groups()
        if kind == "note" and not message.startswith("Revealed type"):
            continue  # explanations attached to an error
        # Older mypy releases spell builtin types out in full.
        message = message.replace("builtins.", "")
        verdicts.setdefault(int(number), []).append((kind, message, code))
    return verdicts


@pytest.mark.parametrize("index", range(len(CHECKED)), ids=[c[0] for c in CHECKED])
def test_mypy_through_the_stub(mypy_verdicts, index):
    _, code, expected = CHECKED[index]
    verdict = mypy_verdicts.get(CHECKED_HEADER.count("\n") + index + 1, [])
    if expected is None:
        assert verdict == [], f"{code!r} should type-check: {verdict}"
    elif expected[0] == "reveal":
        assert verdict == [("note", f'Revealed type is "{expected[1]}"', None)]
    else:
        errors = [(c, m) for kind, m, c in verdict if kind == "error"]
        assert len(errors) == 1 and errors[0][0] == expected[0] and expected[1] in errors[0][1], verdict


# The stub against the values the module returns ------------------------------------


def load_stub() -> tuple[dict[str, typing.Any], ast.Module]:
    """The stub executed as Python (annotations left unevaluated), and its syntax tree.

    `type_check_only` exists for type checkers only, so it is taken out of the
    copy that runs; the tree returned keeps it."""
    source = STUB.read_text()
    runnable = ast.parse(source)
    for node in runnable.body:
        if isinstance(node, ast.ImportFrom):
            node.names = [alias for alias in node.names if alias.name != "type_check_only"]
        if isinstance(node, ast.ClassDef):
            node.decorator_list = [
                d for d in node.decorator_list if not (isinstance(d, ast.Name) and d.id == "type_check_only")
            ]
    namespace: dict[str, typing.Any] = {"__name__": "velmora_smi_py_stub"}
    exec(compile(runnable, str(STUB), "exec", flags=__future__.annotations.compiler_flag, dont_inherit=True), namespace)
    return namespace, ast.parse(source)


STUB_NS, STUB_TREE = load_stub()
STUB_CLASSES = {
    name: value
    for name, value in STUB_NS.items()
    if isinstance(value, type) and value.__module__ == "velmora_smi_py_stub"
}
STUB_FUNCTIONS = {
    name: value
    for name, value in STUB_NS.items()
    if inspect.isfunction(value) and value.__module__ == "velmora_smi_py_stub"
}
TYPE_CHECK_ONLY = {
    node.name
    for node in STUB_TREE.body
    if isinstance(node, ast.ClassDef)
    and any(isinstance(d, ast.Name) and d.id == "type_check_only" for d in node.decorator_list)
}


def stub_methods(cls: type) -> dict[str, typing.Any]:
    return {name: value for name, value in vars(cls).items() if inspect.isfunction(value) and name[0] != "_"}


def stub_members(cls: type) -> list[str]:
    return [
        name for name, note in cls.__dict__.get("__annotations__", {}).items() if note == f"ClassVar[{cls.__name__}]"
    ]


def runtime_classes(dev) -> dict[str, type]:
    """The class of every stub class, the type-check-only ones found through a Device."""
    usage = dev.memory_utilization()
    hidden = {
        "MemoryUtilization": type(usage),
        "Memory": type(usage.dram()),
        "MemoryBlock": type(usage.dram().memory()[0]),
    }
    assert set(hidden) == TYPE_CHECK_ONLY
    return {name: hidden[name] if name in hidden else getattr(smi, name) for name in STUB_CLASSES}


def conforms(value: object, hint: object, runtime_classes: dict[str, type]) -> bool:
    """Whether `value` is exactly of the stub type `hint` (no int where float is declared)."""
    origin, args = typing.get_origin(hint), typing.get_args(hint)
    if origin is list:
        return type(value) is list and all(conforms(v, args[0], runtime_classes) for v in value)
    if origin in (typing.Union, types.UnionType):
        return any(conforms(value, a, runtime_classes) for a in args)
    if hint is type(None):
        return value is None
    if isinstance(hint, type) and hint.__name__ in STUB_CLASSES and STUB_CLASSES[hint.__name__] is hint:
        return type(value) is runtime_classes[hint.__name__]
    if hint in (int, float, str, bool, datetime.datetime):
        return type(value) is hint
    raise AssertionError(f"no rule for {hint!r}")


# Module functions in an order that leaves the fleet as it was: the card
# disabled is enabled again.
CALL_ORDER = [
    "init",
    "driver_info",
    "list_devices",
    "disable_device",
    "list_disabled_devices",
    "enable_device",
    "create_observer_option",
    "create_default_observer",
    "create_observer_with_opt",
]


def test_every_value_has_its_declared_type(sim, devices):
    assert sorted(CALL_ORDER) == sorted(STUB_FUNCTIONS)
    classes = runtime_classes(devices[0])
    option = smi.create_observer_option()
    arguments = {  # by parameter annotation
        "Device": devices[1],
        "Sequence[Device]": devices,
        "GovernorProfile": devices[0].governor_profile(),
        "str": devices[-1].device_info().bdf(),
        "int": 100,
        "ObserverOpt": option,
    }
    seen: dict[str, object] = {}
    called: set[str] = set()
    pending: list[object] = []

    def call(owner: str, name: str, function: typing.Callable[..., object], stub_function) -> None:
        hints = typing.get_type_hints(stub_function, globalns=STUB_NS)
        params = [p for p in inspect.signature(stub_function).parameters.values() if p.name != "self"]
        args = [arguments[stub_function.__annotations__[p.name]] for p in params]
        value = function(*args)
        # Lists filled by the background observer may still be empty: wait a little.
        deadline = time.monotonic() + 10
        while value == [] and name == "get_core_utilization" and time.monotonic() < deadline:
            time.sleep(0.05)
            value = function(*args)
        assert conforms(value, hints["return"], classes), f"{owner}{name}() returned {value!r}"
        called.add(owner + name)
        pending.extend(value if isinstance(value, list) else [value])

    for name in CALL_ORDER:
        call("", name, getattr(smi, name), STUB_FUNCTIONS[name])
    while pending:
        value = pending.pop()
        class_name = type(value).__name__
        if class_name not in STUB_CLASSES or class_name in seen:
            continue
        seen[class_name] = value
        for method, stub_function in stub_methods(STUB_CLASSES[class_name]).items():
            call(f"{class_name}.", method, getattr(value, method), stub_function)

    unreached = set(STUB_CLASSES) - set(seen)
    assert not unreached, f"classes never returned: {unreached}"
    expected_calls = {f"{c}.{m}" for c, cls in STUB_CLASSES.items() for m in stub_methods(cls)} | set(CALL_ORDER)
    assert called == expected_calls


def test_switch_info_may_be_none(sim, dev):
    hint = typing.get_type_hints(STUB_CLASSES["PcieInfo"].switch_info, globalns=STUB_NS)["return"]
    classes = {"PcieSwitchInfo": smi.PcieSwitchInfo}
    assert conforms(dev.pcie_info().switch_info(), hint, classes)
    sim.patch_fmt("get_pcie_switch_info", 0, "HBBB", 0xFFFF, 0xFF, 0xFF, 0xFF)  # no switch above the card
    assert dev.pcie_info().switch_info() is None and conforms(None, hint, classes)


def test_stub_classes_match_the_runtime_classes(dev):
    classes = runtime_classes(dev)
    # Exactly the classes that are not module names are type-check-only.
    assert {name for name in STUB_CLASSES if not hasattr(smi, name)} == TYPE_CHECK_ONLY
    for name, cls in STUB_CLASSES.items():
        runtime = classes[name]
        assert runtime.__name__ == name and runtime.__module__ == "builtins"
        public = {k for k, v in vars(runtime).items() if not k.startswith("_")}
        methods = {k for k in public if callable(getattr(runtime, k)) and not isinstance(vars(runtime)[k], runtime)}
        assert set(stub_methods(cls)) == methods, name
        members = [k for k, v in vars(runtime).items() if isinstance(v, runtime)]
        assert stub_members(cls) == members, name
        assert getattr(cls, "__final__", False), f"{name} is not subclassable at run time"
    assert STUB_NS["__all__"] == smi.__all__


# Signatures at run time -------------------------------------------------------------

# Every callable with parameters besides self; all other methods are (self, /)
# and all other module functions take nothing.
SIGNATURES = {
    "enable_device": "(bdf)",
    "disable_device": "(bdf)",
    "create_observer_with_opt": "(opt)",
    "Device.device_to_device_link_type": "(self, /, target)",
    "Device.p2p_accessible": "(self, /, target)",
    "Device.set_governor_profile": "(self, /, profile)",
    "ObserverOpt.set_devices": "(self, /, devices)",
    "ObserverOpt.set_interval": "(self, /, interval)",
    "Observer.get_core_utilization": "(self, /, device)",
}


def public_callables(dev) -> dict[str, typing.Callable[..., object]]:
    """Every module function and every public method of every class, the memory
    classes (reached only through a Device) included."""
    usage = dev.memory_utilization()
    classes = [getattr(smi, n) for n in smi.__all__ if isinstance(getattr(smi, n), type) and n != "ThrottleReason"]
    classes += [type(usage), type(usage.dram()), type(usage.dram().memory()[0])]
    found = {
        n: getattr(smi, n) for n in smi.__all__ if callable(getattr(smi, n)) and not isinstance(getattr(smi, n), type)
    }
    for cls in classes:
        for name, value in vars(cls).items():
            if not name.startswith("_") and callable(value) and not isinstance(value, cls):
                found[f"{cls.__name__}.{name}"] = value
    return found


def test_every_callable_shows_its_parameters(dev):
    callables = public_callables(dev)
    assert len(callables) == 9 + 86
    assert set(SIGNATURES) <= set(callables)
    wrong = {}
    for name, function in callables.items():
        expected = SIGNATURES.get(name, "(self, /)" if "." in name else "()")
        signature = inspect.signature(function)
        # The stub declares the same parameter names.
        owner, _, attribute = name.rpartition(".")
        stub_function = getattr(STUB_CLASSES[owner], attribute) if owner else STUB_FUNCTIONS[attribute]
        stub_names = list(inspect.signature(stub_function).parameters)
        if str(signature) != expected or stub_names != list(signature.parameters):
            wrong[name] = (str(signature), stub_names)
    assert wrong == {}
