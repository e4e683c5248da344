"""The module as a whole: namespace, constants, classes, loading and import rules."""

from __future__ import annotations

import inspect
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmora_smi_py as smi
from conftest import NATIVE_FUNCTIONS, install_with_hidden_symbols
from velmora_smi_py import velmora_smi_py as ext

NAMESPACE = [
    "init",
    "list_devices",
    "list_disabled_devices",
    "enable_device",
    "disable_device",
    "driver_info",
    "create_observer_option",
    "create_default_observer",
    "create_observer_with_opt",
    "Device",
    "CoreStatuses",
    "CoreStatus",
    "PeStatus",
    "DeviceFile",
    "DeviceInfo",
    "CoreUtilization",
    "Arch",
    "LinkType",
    "VersionInfo",
    "DeviceTemperature",
    "DevicePerformanceCounter",
    "PePerformanceCounter",
    "CoreFrequency",
    "PeFrequency",
    "MemoryFrequency",
    "GovernorProfile",
    "PcieInfo",
    "PcieDeviceInfo",
    "PcieLinkInfo",
    "SriovInfo",
    "PcieRootComplexInfo",
    "PcieSwitchInfo",
    "ObserverOpt",
    "Observer",
    "ThrottleReason",
    "THROTTLE_REASON_NONE",
    "THROTTLE_REASON_IDLE",
    "THROTTLE_REASON_THERMAL_SLOWDOWN",
    "THROTTLE_REASON_APP_POWER_CAP",
    "THROTTLE_REASON_APP_CLOCK_CAP",
    "THROTTLE_REASON_HW_CLOCK_CAP",
    "THROTTLE_REASON_HW_BUS_LIMIT",
    "THROTTLE_REASON_HW_POWER_CAP",
    "THROTTLE_REASON_OTHER_REASON",
    "__version__",
]

CLASSES = [n for n in NAMESPACE if n[0].isupper() and not n.startswith("THROTTLE") and n != "ThrottleReason"]


REPO = Path(__file__).resolve().parents[2]


def run_python(code: str, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, **kwargs
    )


def test_namespace_and_all_follow_the_registration_order():
    assert ext.__all__ == NAMESPACE
    assert [k for k in vars(ext) if k in NAMESPACE] == NAMESPACE
    # The package re-exports exactly these names and carries __all__ and __doc__ over.
    assert smi.__all__ == NAMESPACE
    assert all(getattr(smi, n) is getattr(ext, n) for n in NAMESPACE)
    assert smi.__doc__ == "" and ext.__doc__ == ""


def test_constants():
    assert smi.ThrottleReason is int
    assert smi.ThrottleReason("7") == 7
    flags = [getattr(smi, n) for n in NAMESPACE if n.startswith("THROTTLE_REASON_")]
    assert flags == [0, 1, 2, 4, 8, 16, 32, 64, 128]
    assert smi.THROTTLE_REASON_HW_POWER_CAP == 64
    or_all = 0
    for f in flags:
        or_all |= f
    assert or_all == 255
    assert type(smi.__version__) is str
    assert not hasattr(smi.ThrottleReason, "THROTTLE_REASON_IDLE")


def test_one_version_everywhere():
    """The version is written once, in pyproject.toml: the module is built with it, the tools and
    the installed metadata give it, and the DaemonSet's image and the changelog's newest release
    name it."""
    import importlib.metadata
    import re
    import tomllib

    import velmora_smi_tools

    declared = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
    assert re.fullmatch(r"\d+\.\d+\.\d+", declared)
    # Read as text: the module's tests run where no YAML parser is installed too.
    (image,) = re.findall(r"^\s+image:\s*(\S+)$", (REPO / "deploy/kubernetes/velmora-smi-exporter.yaml").read_text(),
                          re.MULTILINE)  # fmt: skip
    released = re.findall(r"^## \[(\d[^\]]*)\]", (REPO / "CHANGELOG.md").read_text(), re.MULTILINE)
    found = {
        "velmora_smi_py.__version__": smi.__version__,
        "velmora_smi_tools.__version__": velmora_smi_tools.__version__,
        "the installed metadata": importlib.metadata.version("velmora_smi_py"),
        "the DaemonSet's image tag": image.rpartition(":")[2],
        "the changelog's newest release": released[0] if released else None,
    }
    assert found == dict.fromkeys(found, declared)


def test_memory_classes_stay_out_of_the_namespace(dev):
    for name in ("MemoryUtilization", "Memory", "MemoryBlock"):
        assert not hasattr(smi, name)
    mu = dev.memory_utilization()
    assert type(mu).__name__ == "MemoryUtilization"
    assert type(mu.dram()).__name__ == "Memory"


def all_classes(dev):
    """Every class of the module, the three reachable only through objects included."""
    mu = dev.memory_utilization()
    memory = mu.dram()
    return [getattr(smi, n) for n in CLASSES] + [type(mu), type(memory), type(memory.memory()[0])]


def test_class_conventions(dev):
    for cls in all_classes(dev):
        name = cls.__name__
        assert cls.__module__ == "builtins", name
        assert cls.__qualname__ == name
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        assert "__dict__" not in dir(cls) and cls.__weakrefoffset__ == 0, name
        assert cls.__dictoffset__ == 0, name
        with pytest.raises(TypeError):
            cls.extra = 1  # classes are immutable


def test_instances_take_no_attributes(dev):
    with pytest.raises(AttributeError):
        dev.extra = 1
    with pytest.raises(TypeError):
        import weakref

        weakref.ref(dev)


FUNCTION_DOCS = {
    "init": ("init()", "()", "Initialize Velmora SMI library."),
    "list_devices": (
        "list_devices()",
        "()",
        ":return: Return a list of Velmora NPU devices in the system.\n:rtype: List[:class:`~velmora_smi_py.Device`]",
    ),
    "enable_device": (
        "enable_device(bdf)",
        "(bdf)",
        ":param: BDF of the device to enable.\n:type bdf: str\n:return: None\n:rtype: None",
    ),
    "create_observer_with_opt": (
        "create_observer_with_opt(opt)",
        "(opt)",
        ":param opt: Observer options.\n:type opt: :class:`~velmora_smi_py.ObserverOpt`\n"
        ":return: Return an observer with the given options.\n"
        ":rtype: :class:`~velmora_smi_py.Observer`",
    ),
}


@pytest.mark.parametrize("name", FUNCTION_DOCS, ids=str)
def test_function_docstrings_and_signatures(name):
    _, signature, doc = FUNCTION_DOCS[name]
    fn = getattr(smi, name)
    assert fn.__doc__ == doc
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature
    assert fn.__module__ == "velmora_smi_py"
    assert fn.__self__ is ext


@pytest.mark.parametrize(
    "name",
    [
        "init",
        "list_devices",
        "list_disabled_devices",
        "driver_info",
        "create_observer_option",
        "create_default_observer",
    ],
)
def test_functions_without_arguments_refuse_one(name):
    with pytest.raises(TypeError, match="takes no arguments"):
        getattr(smi, name)(1)


def test_importing_calls_nothing_native():
    result = run_python(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import velmora_smi_py
        from velmora_smi_py.testing import Simulator
        sim = Simulator()
        print(sum(sim.call_count(n) for n in {NATIVE_FUNCTIONS!r}))
        velmora_smi_py.list_devices if False else None
        try:
            velmora_smi_py.list_devices()
        except RuntimeError as e:
            print(e)
    """)
    assert result.returncode == 0, result.stderr
    # Nothing was called on import; the first call reaches an uninitialised library.
    assert result.stdout.split("\n")[:2] == ["0", "Uninitialized error"]


def test_reimport_returns_the_same_module_object():
    before = ext
    del sys.modules["velmora_smi_py.velmora_smi_py"]
    try:
        import importlib

        again = importlib.import_module("velmora_smi_py.velmora_smi_py")
        assert again is before
        assert again.__all__ == NAMESPACE
    finally:
        sys.modules["velmora_smi_py.velmora_smi_py"] = before


def import_reporting_to(out) -> str:
    """Code that imports the extension and writes to `out` "imported" or the ImportError's text."""
    return "\n".join(
        [
            "import sys",
            f"sys.path[:0] = {sys.path!r}",
            "try:",
            "    import velmora_smi_py.velmora_smi_py",
            "    result = 'imported'",
            "except ImportError as e:",
            "    result = 'ImportError: ' + str(e)",
            f"open({str(out)!r}, 'w').write(result)",
        ]
    )


def test_a_second_interpreter_is_refused(tmp_path):
    out = tmp_path / "result.txt"
    inner = import_reporting_to(out)
    result = run_python(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import velmora_smi_py
        import _testcapi
        _testcapi.run_in_subinterp({inner!r})
        velmora_smi_py.init()
        print(len(velmora_smi_py.list_devices()))
    """)
    assert result.returncode == 0, result.stderr
    assert out.read_text().startswith("ImportError: ")
    assert "sub-interpreter" in out.read_text()
    assert result.stdout.strip() == "4"  # the main interpreter's module still works


# Ways of running code in a sub-interpreter of the main one: (module, code
# running INNER in it). An isolated one refuses a module without multi-phase
# initialisation, but only after its initialisation function has run.
SUB_INTERPRETERS = {
    "legacy": ("_testcapi", "_testcapi.run_in_subinterp(INNER)"),
    "isolated-3.12": (
        "_xxsubinterpreters",
        "sub = _xxsubinterpreters.create(isolated=True)\n"
        "_xxsubinterpreters.run_string(sub, INNER)\n"
        "_xxsubinterpreters.destroy(sub)",
    ),
    "isolated": (
        "_interpreters",
        "sub = _interpreters.create('isolated')\n_interpreters.run_string(sub, INNER)\n_interpreters.destroy(sub)",
    ),
}


@pytest.mark.parametrize("kind", list(SUB_INTERPRETERS))
def test_a_sub_interpreter_importing_first_leaves_the_main_one_free(kind, tmp_path):
    module, run = SUB_INTERPRETERS[kind]
    if module == "_xxsubinterpreters" and sys.version_info[:2] != (3, 12):
        pytest.skip("the isolated sub-interpreters of 3.12")
    pytest.importorskip(module)
    out = tmp_path / "result.txt"
    inner = import_reporting_to(out)
    result = run_python(
        f"import sys\nsys.path[:0] = {sys.path!r}\nimport {module}\nINNER = {inner!r}\n{run}\n"
        "import velmora_smi_py\n"
        "velmora_smi_py.init()\n"
        "print(len(velmora_smi_py.list_devices()))\n"
    )
    # The main interpreter imports the module afterwards; the sub-interpreter
    # was refused, by the module or (3.13 and later, isolated) before its
    # initialisation by the interpreter.
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "4"
    assert re.fullmatch(
        r"ImportError: .*does not support (sub-interpreters|loading in subinterpreters).*", out.read_text()
    )


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm not available")
    out = subprocess.run([nm, "-D", "--defined-only", ext.__file__], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_velmora_smi_py"]


def test_library_is_found_through_the_run_path():
    out = subprocess.run(["readelf", "-d", ext.__file__], capture_output=True, text=True, check=True).stdout
    assert "[libvelmora_smi.so]" in out
    assert "$ORIGIN/../velmora_smi_py.libs" in out
    assert "BIND_NOW" in out or "NOW" in out
    libs = Path(ext.__file__).parent.parent / "velmora_smi_py.libs" / "libvelmora_smi.so"
    assert libs.exists()


@pytest.fixture(scope="module")
def incomplete_install(tmp_path_factory):
    """A copy of the installed package whose libvelmora_smi lacks one native function."""
    return install_with_hidden_symbols(tmp_path_factory.mktemp("incomplete"), "velmora_smi_get_pcie_switch_info")


def test_a_library_lacking_a_function_fails_the_import(incomplete_install):
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(incomplete_install)!r})
        try:
            import velmora_smi_py
        except ImportError as e:
            print("ImportError", e)
        else:
            print("imported", velmora_smi_py.__file__)
    """,
        env={**os.environ, "PYTHONPATH": ""},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError"), result.stdout
    assert "velmora_smi_get_pcie_switch_info" in result.stdout
