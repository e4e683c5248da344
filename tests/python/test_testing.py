"""The simulator as users get it: scenario files, velmora_smi_py.testing and its pytest fixture."""

from __future__ import annotations

import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velmora_smi_py as smi
from conftest import install_with_hidden_symbols
from velmora_smi_py import testing
from velmora_smi_py.testing import ScenarioError, is_simulated, library_path

REPO = Path(__file__).resolve().parents[2]

# Prints, per listed card, its index and the temperature or the error met.
LIST_CARDS = """
import velmora_smi_py as smi
try:
    smi.init()
except RuntimeError as e:
    print("init:", e)
    raise SystemExit(0)
for dev in smi.list_devices():
    info = dev.device_info()
    try:
        print(info.index(), info.bdf(), dev.device_temperature().soc_peak())
    except RuntimeError as e:
        print(info.index(), info.bdf(), e)
"""


def run_with_scenario(code: str, scenario: str | Path | None, **env: str) -> subprocess.CompletedProcess[str]:
    environ = {k: v for k, v in os.environ.items() if k != "VELMORA_SIM_SCENARIO"}
    if scenario is not None:
        environ["VELMORA_SIM_SCENARIO"] = str(scenario)
    environ.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=environ,
        cwd=str(REPO.parent),
    )


def test_a_subprocess_sees_the_scenario(scenario):
    path = scenario("""
        # eight cards, card 3 lost
        devices 8
        status get_device_temperature 3 5
        disable 6
    """)
    result = run_with_scenario(LIST_CARDS, path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    rows = [line.split(" ", 2) for line in result.stdout.splitlines()]
    assert [int(r[0]) for r in rows] == [0, 1, 2, 3, 4, 5, 7]
    assert rows[3][2] == "Device lost error"
    assert all(float(r[2]) > 0 for i, r in enumerate(rows) if i != 3)


def test_the_shipped_example_scenario_is_a_fleet_of_eight_with_a_lost_and_a_slow_card():
    example = REPO / "examples" / "scenarios" / "lost-and-slow.scenario"
    result = run_with_scenario(
        """
        import time
        import velmora_smi_py as smi
        smi.init()
        for dev in smi.list_devices():
            start = time.monotonic()
            try:
                dev.device_temperature()
                dev.device_performance_counter()
                state = "ok"
            except RuntimeError as e:
                state = str(e)
            print(state, "slow" if time.monotonic() - start > 0.5 else "fast")
    """,
        example,
    )
    assert result.returncode == 0, result.stderr
    assert sorted(result.stdout.splitlines()) == ["Device lost error fast"] + ["ok fast"] * 6 + ["ok slow"]


@pytest.mark.parametrize(
    "text, line, problem, status",
    [
        (
            "devices 8\nstatus get_device_temperature 3 5\nstatus get_fan 0 5\n",
            3,
            "unknown function 'get_fan'",
            "Parse error",
        ),
        ("devices 8\n\n# the next line is wrong\ndevices 99\n", 4, "device count 99 is larger than 64", "Parse error"),
        ("devices 8\ndisable 8\n", 2, "card 8 is not in the fleet of 8 cards", "Parse error"),
    ],
    ids=["unknown-function", "too-many-devices", "card-outside-fleet"],
)
def test_a_malformed_scenario_is_one_line_and_nothing_applied(scenario, text, line, problem, status):
    path = scenario(text)
    code = """
        import velmora_smi_py as smi
        from velmora_smi_py.testing import Simulator
        try:
            smi.init()
            print("init: ok")
        except RuntimeError as e:
            print("init:", e)
        sim = Simulator()
        cards = 0
        for i in range(64):
            try:
                sim.handle(i)
            except IndexError:
                break
            cards += 1
        print("cards:", cards)
    """
    result = run_with_scenario(code, path)
    assert result.returncode == 0, result.stderr
    assert result.stderr == f"velmora_sim: scenario {path}:{line}: {problem}\n"
    # init refuses, and the fleet kept its default four cards: no line was applied.
    assert result.stdout.splitlines() == [f"init: {status}", "cards: 4"]


def test_an_unreadable_scenario_makes_init_answer_io_error(tmp_path):
    missing = tmp_path / "missing.scenario"
    result = run_with_scenario(LIST_CARDS, missing)
    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith(f"velmora_sim: scenario {missing}: cannot be read: No such file")
    assert result.stderr.count("\n") == 1
    assert result.stdout == "init: Io error\n"


# The largest scenario file the simulator reads.
MAX_SCENARIO_BYTES = 16 << 20


def _fifo(folder: Path) -> Path:
    path = folder / "fifo.scenario"
    os.mkfifo(path)  # and nobody ever writes to it
    return path


def _oversized(folder: Path) -> Path:
    path = folder / "oversized.scenario"
    head = b"devices 8\n"
    comment = b"#" * 4095 + b"\n"
    rest = MAX_SCENARIO_BYTES + 1 - len(head)
    path.write_bytes(head + comment * (rest // len(comment)) + b"#" * (rest % len(comment)))
    assert path.stat().st_size == MAX_SCENARIO_BYTES + 1
    return path


def _written(name: str, data: bytes):
    def write(folder: Path) -> Path:
        path = folder / name
        path.write_bytes(data)
        return path

    return write


# Each makes a file in the given folder (or names one) that is no scenario, and
# gives what follows its name in the one line on standard error, and init's answer.
NO_SCENARIO = [
    (lambda _: Path("/dev/zero"), ": cannot be read: a character device, not a regular file", "Io error"),
    (lambda _: Path("/dev/urandom"), ": cannot be read: a character device, not a regular file", "Io error"),
    (_fifo, ": cannot be read: a FIFO, not a regular file", "Io error"),
    (_oversized, f": larger than {MAX_SCENARIO_BYTES} bytes", "Parse error"),
    (
        _written("nul.scenario", b"devices 8\nstatus get_device_liveness\0x 0 5\n"),
        ":2: NUL byte in column 27",
        "Parse error",
    ),
    (
        _written("word.scenario", b"status " + b"w" * (10 << 20) + b" 0 5\n"),
        ":1: unknown function '" + "w" * 64 + "...' (10485760 bytes)",
        "Parse error",
    ),
    (
        _written("binary.scenario", b"devices 8\n\x1b]0;owned\x07\xff\xfe 1\n"),
        ":2: unknown directive '\\x1b]0;owned\\x07\\xff\\xfe'",
        "Parse error",
    ),
]


@pytest.mark.parametrize(
    "make, problem, answer",
    NO_SCENARIO,
    ids=[
        "dev-zero",
        "dev-urandom",
        "fifo-without-writer",
        "oversized",
        "nul-in-function-name",
        "ten-megabyte-word",
        "control-and-invalid-bytes",
    ],
)
def test_a_file_that_is_no_scenario_is_refused_in_one_short_line(tmp_path, make, problem, answer):
    # The importing process neither hangs (the run's timeout is only a safety net)
    # nor dies: it reads nothing of the file, and init answers the error.
    path = make(tmp_path)
    result = run_with_scenario(LIST_CARDS, path)
    assert result.returncode == 0, result.stderr[:1000]
    assert result.stderr == f"velmora_sim: scenario {path}{problem}\n", result.stderr[:1000]
    assert result.stdout == f"init: {answer}\n"


def test_no_scenario_and_an_empty_one_leave_the_default_fleet(scenario):
    for scenario in (None, scenario("# nothing\n\n")):
        result = run_with_scenario(LIST_CARDS, scenario)
        assert result.returncode == 0 and result.stderr == ""
        assert [line.split()[0] for line in result.stdout.splitlines()] == ["0", "1", "2", "3"]


# ---- the Python API, in process ----


def test_load_scenario_applies_on_top_and_raises_with_the_reason(sim, scenario):
    sim.set_status("get_throttle_reason", 6, sim.handle(0))
    sim.load_scenario(scenario("devices 6\npatch get_device_info 5 12 07000000\n"))
    devices = smi.list_devices()
    assert len(devices) == 6
    assert devices[5].device_info().numa_node() == 7  # numa_node: 4 bytes at offset 12
    with pytest.raises(RuntimeError, match="Device busy error"):
        devices[0].throttle_reason()

    bad = scenario("devices 2\ndelay nowhere 0 5\n")
    with pytest.raises(ScenarioError) as info:
        sim.load_scenario(bad)
    assert str(info.value) == f"velmora_sim: scenario {bad}:2: unknown function 'nowhere'"
    assert len(smi.list_devices()) == 6, "nothing of the broken file applied"
    with pytest.raises(RuntimeError, match="^Parse error$"):
        smi.init()
    sim.reset()
    smi.init()  # reset forgets the broken scenario


def test_a_scenario_path_with_a_nul_byte_is_refused(sim, scenario):
    # Cut at the NUL byte, the path would name a good scenario.
    path = scenario("devices 6\n")
    with pytest.raises(ValueError, match="embedded null byte") as info:
        sim.load_scenario(f"{path}\0.bak")
    assert not isinstance(info.value, ScenarioError)
    assert len(smi.list_devices()) == 4


def test_controls_accept_names_with_and_without_prefix(sim):
    dev = smi.list_devices()[1]
    sim.set_status("velmora_smi_get_device_liveness", 5, sim.handle(1))
    with pytest.raises(RuntimeError, match="Device lost error"):
        dev.liveness()
    sim.set_status("get_device_liveness", 0, sim.handle(1))
    assert dev.liveness() is True
    assert sim.call_count("get_device_liveness", sim.handle(1)) == 2
    assert sim.call_count("velmora_smi_get_device_liveness") == 2
    times = sim.call_times("get_device_liveness")
    assert len(times) == 2 and times == sorted(times)


def test_status_after_lets_calls_through_first(sim):
    dev = smi.list_devices()[0]
    sim.set_status("get_device_power_consumption", 7, after=2)
    dev.power_consumption()
    dev.power_consumption()
    with pytest.raises(RuntimeError, match="Io error"):
        dev.power_consumption()


def test_delay_and_patch_with_packed_values(sim):
    dev = smi.list_devices()[2]
    sim.patch_fmt("get_device_temperature", 0, "dd", 91.5, 30.25, handle=sim.handle(2))
    t = dev.device_temperature()
    assert (t.soc_peak(), t.ambient()) == (91.5, 30.25)
    assert smi.list_devices()[0].device_temperature().soc_peak() != 91.5
    sim.patch("get_throttle_reason", 0, struct.pack("<I", 2))
    assert dev.throttle_reason() == 2


def test_uninit_after_loses_the_initialisation_until_init(sim):
    dev = smi.list_devices()[0]
    sim.uninit_after(1)
    assert dev.liveness() is True
    for call in (dev.liveness, smi.list_devices, smi.driver_info):
        with pytest.raises(RuntimeError, match="^Uninitialized error$"):
            call()
    smi.init()
    assert [d.liveness() for d in smi.list_devices()] == [True] * 4


def test_disable_takes_the_card_out_of_the_list(sim):
    address = smi.list_devices()[2].device_info().bdf()
    sim.disable(sim.handle(2))
    assert [d.device_info().index() for d in smi.list_devices()] == [0, 1, 3]
    assert smi.list_disabled_devices() == [address]
    sim.disable(sim.handle(2))  # again: no error, as for a card disabled twice by a scenario


def test_a_device_node_is_the_cards_file_and_opened_by_init(velmora_sim, tmp_path):
    node = tmp_path / "velmora-card"
    node.touch()
    velmora_sim.set_device_node(velmora_sim.handle(1), node)
    velmora_sim.set_device_node(velmora_sim.handle(2), tmp_path / "absent")
    smi.init()
    cards = smi.list_devices()
    assert [(f.path(), f.cores()) for f in cards[1].device_files()] == [(str(node), list(range(8)))]
    with pytest.raises(RuntimeError, match="^Device not found error$"):
        cards[2].device_files()
    assert cards[0].device_files()[0].path() == "/dev/velmora0"
    velmora_sim.set_device_node(velmora_sim.handle(2), None)
    smi.init()
    assert cards[2].device_files()[0].path() == "/dev/velmora2"


# A sysctl that is read-only: the kernel refuses to open it for writing even to root.
READ_ONLY_NODE = "/proc/sys/kernel/osrelease"


def test_a_command_that_may_not_open_a_device_node_gets_permission_denied(scenario, tmp_path):
    path = scenario(f"device-node 0 {READ_ONLY_NODE}\ndevice-node 3 {tmp_path / 'absent'}\n")
    code = """
        import velmora_smi_py as smi
        smi.init()
        for dev in smi.list_devices():
            try:
                print(dev.device_info().index(), dev.device_files()[0].path())
            except RuntimeError as e:
                print("refused:", e)
    """
    result = run_with_scenario(code, path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "refused: Permission denied error",
        "1 /dev/velmora1",
        "2 /dev/velmora2",
        "refused: Device not found error",
    ]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: s.set_device_count(65), ValueError),
        (lambda s: s.set_device_count(-1), ValueError),
        (lambda s: s.handle(4), IndexError),
        (lambda s: s.handle(-1), IndexError),
        (lambda s: s.set_status("get_everything", 5), ValueError),
        (lambda s: s.call_count("velmora_smi_reboot"), ValueError),
        (lambda s: s.call_times("get_fan"), ValueError),
        (lambda s: s.patch("get_device_liveness", 0, b"\x01\x02"), ValueError),
        (lambda s: s.patch("init", 0, b"\x01"), ValueError),
        (lambda s: s.disable(0x1234), ValueError),
        (lambda s: s.set_device_node(s.handle(0), "dev/velmora0"), ValueError),
        (lambda s: s.set_device_node(s.handle(0), "/" + "n" * 255), ValueError),
        (lambda s: s.set_device_node(s.handle(0), "/dev/null\0x"), ValueError),
        (lambda s: s.set_device_node(0, "/dev/null"), ValueError),
        (lambda s: s.uninit_after(-1), ValueError),
    ],
    ids=[
        "count-too-large",
        "count-negative",
        "handle-past-fleet",
        "handle-negative",
        "status-unknown",
        "count-unknown",
        "times-unknown",
        "patch-too-long",
        "patch-no-output",
        "disable-not-a-card",
        "node-relative",
        "node-too-long",
        "node-nul-byte",
        "node-not-a-card",
        "uninit-negative",
    ],
)
def test_misuse_raises_instead_of_passing_silently(velmora_sim, call, error):
    with pytest.raises(error):
        call(velmora_sim)


def test_the_fixture_hands_out_a_reset_uninitialised_fleet(velmora_sim, request):
    # Registered through the package's pytest11 entry point, as users get it.
    assert request.config.pluginmanager.has_plugin("velmora_smi_py")
    with pytest.raises(RuntimeError, match="Uninitialized error"):
        smi.list_devices()
    smi.init()
    assert len(smi.list_devices()) == 4
    velmora_sim.set_device_count(9)  # undone by the fixture after this test


@pytest.mark.parametrize("step", [1, 2])
def test_each_test_starts_from_the_default_fleet(velmora_sim, step):
    smi.init()
    assert len(smi.list_devices()) == 4
    velmora_sim.set_device_count(step)


# A suite of a user of the fixture. The first test changes the fleet without the
# fixture, so nothing undoes that after it: only the fixture's reset before the
# second test can.
FIXTURE_USER = """
import pytest
import velmora_smi_py as smi
from velmora_smi_py.testing import Simulator

def test_leaves_changes_behind():
    sim = Simulator()
    sim.set_device_count(9)
    sim.set_status("get_device_liveness", 5)
    smi.init()
    with pytest.raises(RuntimeError, match="Device lost error"):
        smi.list_devices()[8].liveness()

def test_starts_from_the_default_fleet(velmora_sim):
    with pytest.raises(RuntimeError, match="Uninitialized error"):
        smi.list_devices()
    smi.init()
    devices = smi.list_devices()
    assert len(devices) == 4
    assert devices[0].liveness() is True
    assert velmora_sim.call_count("get_device_liveness") == 1
    velmora_sim.set_device_count(7)
    velmora_sim.set_status("get_device_liveness", 5)
    velmora_sim.disable(velmora_sim.handle(0))
    pytest.fleet_file = velmora_sim.fleet_file

def test_finds_the_fleet_reset_after_the_fixture():
    with pytest.raises(RuntimeError, match="Uninitialized error"):
        smi.list_devices()
    smi.init()
    devices = smi.list_devices()
    assert len(devices) == 4
    assert devices[0].liveness() is True
    assert Simulator().call_count("get_device_liveness") == 1
    assert not pytest.fleet_file.exists(), "the test's fleet is removed after it"
"""


def test_the_fixture_resets_the_fleet_before_each_test(tmp_path):
    (tmp_path / "test_user.py").write_text(FIXTURE_USER)
    environ = {k: v for k, v in os.environ.items() if k != "VELMORA_SIM_SCENARIO"}
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "test_user.py"],
        capture_output=True,
        text=True,
        timeout=120,
        env=environ,
        cwd=str(tmp_path),
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "3 passed" in result.stdout


def test_the_simulator_reports_itself():
    assert is_simulated() is True
    assert library_path().name == "libvelmora_smi.so"
    assert library_path().parent.name == "velmora_smi_py.libs"


@pytest.mark.parametrize(
    ("name", "is_library"),
    [
        ("libvelmora_smi.so", True),
        ("libvelmora_smi.so.1", True),
        ("libvelmora_smi-252ce89f.so", True),  # bundled into a wheel by auditwheel repair
        ("libvelmora_smi_access.so", False),
        ("libvelmora_smi", False),
        ("libvelmora_smi-252ce89f", False),
        ("velmora_smi_py.cpython-311-x86_64-linux-gnu.so", False),
    ],
)
def test_the_library_is_recognised_by_its_file_name(name, is_library):
    assert testing._is_library_file(name) is is_library


# A simulator missing a single control (one older or newer than this module) is no more usable than none.
# Simulator() names what is missing, in the order the controls are declared.
@pytest.mark.parametrize(
    "hidden, problem",
    [
        ("velmora_sim_*", "it has no test controls"),
        ("velmora_sim_scenario_error", "it lacks the test control velmora_sim_scenario_error"),
        (
            "velmora_sim_set_de*",
            "it lacks the test controls velmora_sim_set_device_count, velmora_sim_set_delay, "
            "velmora_sim_set_device_node",
        ),
    ],
    ids=["no-controls", "one-control-missing", "three-controls-missing"],
)
def test_a_library_without_controls_is_not_simulated(tmp_path, hidden, problem):
    root = install_with_hidden_symbols(tmp_path, hidden)
    result = run_with_scenario(
        """
        import velmora_smi_py as smi
        from velmora_smi_py.testing import Simulator, is_simulated, library_path
        smi.init()
        print(is_simulated(), len(smi.list_devices()), library_path().parent.parent.name)
        try:
            Simulator()
        except RuntimeError as e:
            print("RuntimeError", e)
    """,
        None,
        PYTHONPATH=str(root),
    )
    assert result.returncode == 0, result.stderr
    first, second = result.stdout.splitlines()
    assert first == f"False 4 {root.name}"
    assert (
        second == f"RuntimeError {root / 'velmora_smi_py.libs' / 'libvelmora_smi.so'} is not the simulator: {problem}"
    )


def test_a_plain_import_shows_only_the_module_names():
    result = run_with_scenario(
        """
        import velmora_smi_py as m
        print(sorted(n for n in vars(m) if not n.startswith("__") and n not in m.__all__))
        print(len(m.__all__))
    """,
        None,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["['velmora_smi_py']", "45"]


def test_code_using_the_api_passes_mypy_strict(tmp_path):
    user = tmp_path / "user_test.py"
    user.write_text(
        textwrap.dedent("""
        from velmora_smi_py.testing import ANY, ScenarioError, Simulator, is_simulated

        def test_lost_card(velmora_sim: Simulator) -> None:
            velmora_sim.set_device_count(8)
            velmora_sim.set_status("get_device_temperature", 5, velmora_sim.handle(3), after=1)
            velmora_sim.set_delay("get_device_liveness", 1000, ANY)
            velmora_sim.patch_fmt("get_device_info", 12, "I", 3, handle=velmora_sim.handle(0))
            counts: int = velmora_sim.call_count("init")
            times: list[int] = velmora_sim.call_times("init")
            simulated: bool = is_simulated()
            try:
                velmora_sim.load_scenario("/nowhere")
            except ScenarioError as e:
                message: str = str(e)
    """)
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(user)],
        capture_output=True,
        text=True,
        timeout=300,
        cwd=str(tmp_path),
    )
    assert result.returncode == 0, result.stdout + result.stderr


# ---- the tools after the library lost its initialisation ----


def json_documents(text: str) -> list[dict]:
    decoder, docs, at = json.JSONDecoder(), [], 0
    while (at := len(text) - len(text[at:].lstrip())) < len(text):
        doc, at = decoder.raw_decode(text, at)
        docs.append(doc)
    return docs


def test_the_monitor_reads_every_card_again_after_the_library_lost_its_initialisation(scenario):
    # Lost in the middle of the first refresh.
    path = scenario("uninit after 60\n")
    environ = {k: v for k, v in os.environ.items() if k != "VELMORA_SIM_SCENARIO"}
    done = subprocess.run(
        [str(Path(sys.executable).parent / "velmora-smi"), "--json", "-l", "0.1", "--count", "4"],
        capture_output=True, text=True, timeout=120, env={**environ, "VELMORA_SIM_SCENARIO": str(path)},
    )  # fmt: skip
    assert "Traceback" not in done.stderr, done.stderr
    docs = json_documents(done.stdout)
    assert len(docs) == 4
    errors = [e for card in docs[0]["cards"] for e in card["errors"].values()]
    assert "Uninitialized error" in errors, "the loss is seen where it happened"
    for later in docs[2:]:
        assert [(c["errors"], c["utilization"] is not None) for c in later["cards"]] == [({}, True)] * 4


def test_the_exporter_reads_every_card_again_after_the_library_lost_its_initialisation(scenario):
    from exporter_process import Exporter

    exporter = Exporter(scenario=scenario("uninit after 60\n"))
    try:
        bodies = [exporter.get()[2] for _ in range(3)]
    finally:
        code, err = exporter.stop()
    assert code == 0, err
    assert 'kind="uninitialized"' in bodies[0], "the loss is counted"

    def failed_and_up(body: str) -> list[str]:
        return sorted(
            line
            for line in body.splitlines()
            if line.startswith(("velmora_npu_up{", "velmora_npu_failed_reads_total{"))
        )

    assert failed_and_up(bodies[1]) == failed_and_up(bodies[2]), "no read fails after the first scrape"
    assert sum(line.startswith("velmora_npu_up{") and line.endswith(" 1.0") for line in bodies[2].splitlines()) == 4


# ---- one fleet shared by the processes of a test ----

# Prints card 0's first cycle count, then per listed card its index and governor profile.
SHOW_FLEET = """
import velmora_smi_py as smi
smi.init()
devices = smi.list_devices()
print(devices[0].device_performance_counter().pe_performance_counters()[0].cycle_count())
for dev in devices:
    print(dev.device_info().index(), dev.governor_profile())
"""


def show_fleet(**env: str) -> tuple[int, list[str]]:
    result = run_with_scenario(SHOW_FLEET, None, **env)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    first, *cards = result.stdout.splitlines()
    return int(first), cards


def velmora_smi(*args: str) -> None:
    environ = {k: v for k, v in os.environ.items() if k != "VELMORA_SIM_SCENARIO"}
    done = subprocess.run([str(Path(sys.executable).parent / "velmora-smi"), *args], capture_output=True, text=True,
                          timeout=120, env=environ)  # fmt: skip
    assert done.returncode == 0, done.stdout + done.stderr


def test_what_a_command_changes_the_next_process_sees(velmora_sim):
    velmora_smi("--disable", "0000:39:00.0")  # card 3
    velmora_smi("--governor", "powersave", "-i", "1")
    before, cards = show_fleet()
    assert cards == ["0 Performance", "1 PowerSave", "2 Performance"]
    # The test's own process is one of the fleet's too.
    smi.init()
    assert smi.list_disabled_devices() == ["0000:39:00.0"]
    assert str(smi.list_devices()[1].governor_profile()) == "PowerSave"
    # Counters go on from one process to the next, as a card's do.
    after, _ = show_fleet()
    assert after > before
    assert smi.list_devices()[0].device_performance_counter().pe_performance_counters()[0].cycle_count() > after

    # Another name is another fleet, and reset() resets the shared one.
    other_fleet = f"{os.environ['VELMORA_SIM_FLEET']}-other"
    try:
        assert len(show_fleet(VELMORA_SIM_FLEET=other_fleet)[1]) == 4
    finally:
        for made in velmora_sim.fleet_file.parent.glob(f"fleet-{other_fleet}-*"):
            made.unlink()
    velmora_sim.reset()
    assert show_fleet()[1] == [f"{i} Performance" for i in range(4)]


def test_processes_with_a_scenario_share_the_fleet_it_made(velmora_sim, scenario):
    path = scenario("devices 6\ndisable 5\n")
    first = run_with_scenario("import velmora_smi_py as smi; smi.init(); smi.disable_device('0000:18:00.0')", path)
    assert first.returncode == 0, first.stderr
    # The next process of the same scenario joins that fleet: its directives made it, they do not redo it.
    second = run_with_scenario(LIST_CARDS, path)
    assert [line.split()[0] for line in second.stdout.splitlines()] == ["1", "2", "3", "4"]
    # Without the scenario, it is another fleet.
    assert len(show_fleet()[1]) == 4


@pytest.mark.parametrize(
    "name", ["", ".hidden", "a/b", "x" * 65, "caf\u00e9"], ids=["empty", "dot", "slash", "long", "non-ascii"]
)
def test_a_bad_fleet_name_is_refused(velmora_sim, name):
    with pytest.raises(ValueError, match="is no fleet name"):
        velmora_sim.join_fleet(name)


def test_a_process_with_a_bad_fleet_name_keeps_a_fleet_of_its_own(velmora_sim):
    result = run_with_scenario(LIST_CARDS, None, VELMORA_SIM_FLEET="../escape")
    assert result.returncode == 0
    assert "VELMORA_SIM_FLEET '../escape' is no fleet name" in result.stderr
    assert len(result.stdout.splitlines()) == 4
    assert not (velmora_sim.fleet_file.parent.parent / "escape").exists()


def test_the_fleet_lives_in_a_folder_only_its_user_may_enter(velmora_sim):
    file = velmora_sim.fleet_file
    assert file is not None and file.name.startswith(f"fleet-{os.environ['VELMORA_SIM_FLEET']}-")
    folder = file.parent.stat()
    assert folder.st_uid == os.geteuid() and folder.st_mode & 0o077 == 0
    assert file.stat().st_uid == os.geteuid() and file.stat().st_mode & 0o022 == 0


# Each case plants something at the fleet's place in a /dev/shm of the test's own (a mount
# namespace): a folder or file another user could have made must never be used.
PLANTED = {
    "folder-open-to-others": ("mkdir -m 777 $F", "is not a folder of this user's that only it may enter"),
    "folder-of-another-user": ("mkdir -m 700 $F && chown 65534 $F", "is not a folder of this user's that only it may enter"),
    "file-others-may-write": (
        "$PY -c 'import velmora_smi_py' && chmod 666 $F/fleet-planted-*",
        "is not a fleet of this simulator",
    ),
}  # fmt: skip


@pytest.mark.parametrize("plant, warning", PLANTED.values(), ids=PLANTED.keys())
def test_a_planted_fleet_folder_or_file_is_never_used(plant, warning):
    unshare = shutil.which("unshare")
    probe = unshare and subprocess.run([unshare, "-m", "sh", "-c", "mount -t tmpfs none /dev/shm"], capture_output=True)
    if probe is None or probe.returncode != 0:
        pytest.skip("no mount namespace of the test's own can be made here")
    folder = f"/dev/shm/velmora-sim-{os.geteuid()}"
    script = f'mount -t tmpfs none /dev/shm && F={folder} PY={sys.executable} && {plant} && exec $PY -c "$0"'
    environ = {k: v for k, v in os.environ.items() if k != "VELMORA_SIM_SCENARIO"}
    result = subprocess.run(
        [unshare, "-m", "sh", "-c", script, textwrap.dedent(LIST_CARDS)],
        capture_output=True, text=True, timeout=120, env={**environ, "VELMORA_SIM_FLEET": "planted"},
    )  # fmt: skip
    assert result.returncode == 0, result.stderr
    assert warning in result.stderr and "this process has a fleet of its own" in result.stderr
    assert len(result.stdout.splitlines()) == 4, "the process still has a fleet"
