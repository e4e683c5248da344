"""The reader: a child process reads the cards under a deadline; the tools never load the library.

The children are real processes. A forked child inherits the simulator's state from this process
(set here through the controls); a spawned one loads the scenario file named in its environment.
Both are set up alike by the `fleet` fixture.
"""

from __future__ import annotations

import os
import pkgutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velmora_smi_tools
from conftest import install_without_library, write_scenario
from helpers import eventually
from velmora_smi_tools.reader import Reader

STARTS = ["fork", "spawn"]
SLOW = 30_000_000  # microseconds: a card that hangs, as far as any test waits


@pytest.fixture
def fleet(velmora_sim, monkeypatch, tmp_path):
    """Applies scenario text to the children of readers made after it, forked or spawned."""

    def apply(text: str) -> None:
        path = write_scenario(tmp_path, text)
        velmora_sim.load_scenario(path)
        monkeypatch.setenv("VELMORA_SIM_SCENARIO", str(path))

    return apply


def alive(pid: int) -> bool:
    """Whether `pid` runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def states(collection) -> dict[int, str]:
    """Each card by position: "ok", or the kind of its first error."""
    return {c.position: next(iter(c.errors.values())).kind if c.errors else "ok" for c in collection.cards}


# The process line ----------------------------------------------------------------------------------

TOOLS = sorted(m.name for m in pkgutil.iter_modules(velmora_smi_tools.__path__))
PROBE = textwrap.dedent("""
    import importlib, sys
    importlib.import_module(sys.argv[1])
    maps = open("/proc/self/maps").read()
    print("velmora_smi_py" in sys.modules, "libvelmora_smi" in maps, "velmora_smi_py.cpython" in maps)
""")


@pytest.mark.parametrize("module", TOOLS)
def test_only_the_reading_module_loads_the_library(module):
    done = subprocess.run([sys.executable, "-c", PROBE, f"velmora_smi_tools.{module}"], capture_output=True,
                          text=True, timeout=60)  # fmt: skip
    assert done.returncode == 0, done.stderr
    loaded = module == "reading"  # the child's own module: the probe sees what it loads
    assert done.stdout.split() == [str(loaded)] * 3


def test_the_pytest_plugin_loads_nothing_until_its_fixture_is_asked_for(tmp_path):
    env = install_without_library(tmp_path / "site")
    tests = tmp_path / "tests"
    tests.mkdir()
    (tests / "test_unrelated.py").write_text("def test_unrelated():\n    assert 1 + 1 == 2\n")
    (tests / "test_simulated.py").write_text("def test_simulated(velmora_sim):\n    pass\n")
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(tests)]
    unrelated = subprocess.run([*command, str(tests / "test_unrelated.py")], capture_output=True, text=True,
                               timeout=120, env=env, cwd=tests)  # fmt: skip
    assert unrelated.returncode == 0, unrelated.stdout + unrelated.stderr
    assert "1 passed" in unrelated.stdout
    # The fixture itself needs the library, and says why it is not there.
    simulated = subprocess.run([*command, str(tests / "test_simulated.py")], capture_output=True, text=True,
                               timeout=120, env=env, cwd=tests)  # fmt: skip
    assert simulated.returncode == 1 and "1 error" in simulated.stdout
    assert "libvelmora_smi.so: cannot open shared object file" in simulated.stdout


# Deadlines -----------------------------------------------------------------------------------------------


@pytest.mark.parametrize("start", STARTS)
def test_a_hung_card_costs_the_deadline_and_the_others_are_read(fleet, start):
    fleet(f"delay get_device_temperature 1 {SLOW}\n")
    with Reader(1.0, start=start) as reader:
        started = time.monotonic()
        collection = reader.collect(("temperature", "power"), resume=True)
        assert time.monotonic() - started < 6  # the deadline, and a new child for the rest
        assert states(collection) == {0: "ok", 1: "timeout", 2: "ok", 3: "ok"}
        hung = collection.cards[1]
        # Named by the identity it sent before it hung; nothing else of it is kept.
        assert (hung.index, hung.bdf, hung.values) == (1, "0000:19:00.0", {})
        assert hung.errors == {"card": ("timeout", "timed out (deadline 1 s)")}
        assert collection.cards[2].values["power"] > 0 and collection.outcome == "timeout"
        assert reader.replaced == {"timeout": 1, "worker_died": 0}


@pytest.mark.parametrize("start", STARTS)
def test_without_resuming_the_cards_after_a_hung_one_time_out_then_it_is_read_last(fleet, start):
    fleet(f"delay get_device_temperature 1 {SLOW}\n")
    with Reader(1.0, start=start) as reader:
        first = reader.collect(("temperature",))
        assert states(first) == {0: "ok", 1: "timeout", 2: "timeout", 3: "timeout"}
        assert [c.bdf is not None for c in first.cards] == [True] * 4  # every card was named first
        killed = reader.replaced["timeout"]
        second = reader.collect(("temperature",))
        assert states(second) == {0: "ok", 1: "timeout", 2: "ok", 3: "ok"}
        assert killed == 1 and reader.replaced["timeout"] == 2


def test_a_card_that_hangs_before_it_is_named_is_left_behind_by_position(fleet):
    fleet(f"delay get_device_info 2 {SLOW}\n")
    with Reader(1.0, start="fork") as reader:
        collection = reader.collect(("power",), resume=True)
        assert states(collection) == {0: "ok", 1: "ok", 2: "timeout", 3: "ok"}
        assert (collection.cards[2].index, collection.cards[2].label) == (None, "card pos2")


def test_a_library_call_that_hangs_fails_the_listing(fleet):
    fleet(f"delay get_device_handles * {SLOW}\n")
    with Reader(0.5, start="fork") as reader:
        collection = reader.collect(("power",), resume=True)
        assert collection.count is None and collection.cards == []
        assert collection.errors == {"list": ("timeout", "timed out (deadline 0.5 s)")}


@pytest.mark.parametrize("timeout", [0, -1, float("nan"), float("inf"), 3600.5])
def test_deadline_must_be_a_positive_number(timeout):
    with pytest.raises(ValueError, match="must be more than 0 and at most 3600 seconds"):
        Reader(timeout)


# Sharing ---------------------------------------------------------------------------------------------------


def test_overlapping_callers_share_the_collection_in_flight(fleet):
    fleet("delay get_device_temperature * 200000\n")  # 0.8 s a collection
    results = []
    with Reader(5.0, start="fork") as reader:
        barrier = threading.Barrier(4)

        def scrape():
            barrier.wait()
            results.append(reader.collect(("temperature",)))

        threads = [threading.Thread(target=scrape) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert len(results) == 4 and all(r is results[0] for r in results)
        assert results[0].complete and states(results[0]) == dict.fromkeys(range(4), "ok")
        assert reader.replaced == {"timeout": 0, "worker_died": 0}


def test_the_deadline_counts_from_the_start_of_each_collection(fleet):
    fleet("delay get_device_temperature * 250000\n")  # 1 s a collection, of a deadline of 1.6 s
    with Reader(1.6, start="fork") as reader:
        first: list = []
        ahead = threading.Thread(target=lambda: first.append(reader.collect(("temperature",))))
        ahead.start()
        assert eventually(lambda: reader.status()["state"] == "collecting")
        time.sleep(0.3)
        # Another collection waits for the first to end, then has its own full deadline.
        queued = reader.collect(("temperature", "power"))
        ahead.join(30)
        assert first[0].complete and queued.complete
        assert queued.taken_at >= first[0].taken_at + 0.9
        assert reader.replaced == {"timeout": 0, "worker_died": 0}


# Children --------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("start", STARTS)
def test_children_outlive_the_threads_that_asked_for_them(start):
    with Reader(5.0, start=start, warm=False) as reader:
        for _ in range(2):
            asker = threading.Thread(target=lambda: reader.collect(("power",)))
            asker.start()
            asker.join(30)
        pid = reader.pid
        time.sleep(0.3)  # a child that dies with its thread is gone by now
        assert pid is not None and alive(pid)
        assert reader.collect(("power",)).complete and reader.pid == pid
        assert reader.replaced == {"timeout": 0, "worker_died": 0}


def test_a_child_that_died_is_replaced(fleet):
    fleet("delay get_device_temperature 2 1000000\n")
    with Reader(10.0, start="fork") as reader:
        assert reader.collect(("power",)).complete
        first = reader.pid
        os.kill(first, signal.SIGKILL)  # between collections
        assert eventually(lambda: not alive(first))
        assert reader.collect(("power",)).complete and reader.pid != first
        second = reader.pid
        killer = threading.Timer(0.5, os.kill, (second, signal.SIGKILL))  # during one, at card 2
        killer.start()
        collection = reader.collect(("temperature",))
        killer.join()
        assert collection.outcome == "worker_died"
        assert states(collection) == {0: "ok", 1: "ok", 2: "worker_died", 3: "worker_died"}
        assert collection.cards[2].errors["card"].message == "the reading process died"
        assert reader.replaced == {"timeout": 0, "worker_died": 2}
        assert reader.collect(("power",)).complete


@pytest.mark.parametrize("start", STARTS)
def test_a_child_stuck_in_the_library_dies_with_its_parent(fleet, start, tmp_path):
    fleet(f"delay get_device_temperature * {SLOW}\n")
    script = tmp_path / "parent.py"
    script.write_text(
        textwrap.dedent(f"""
        import os, signal, threading, time
        from velmora_smi_tools.reader import Reader
        reader = Reader(60, start={start!r})
        threading.Thread(target=reader.collect, args=(("temperature",),), daemon=True).start()
        while reader.status()["state"] != "collecting":
            time.sleep(0.01)
        time.sleep(0.5)
        print(reader.pid, flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    )
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert done.returncode == -signal.SIGKILL, done.stderr
    child = int(done.stdout)
    assert eventually(lambda: not alive(child), timeout=10)


def test_the_library_is_not_loaded_in_this_process_by_the_reader(tmp_path):
    env = install_without_library(tmp_path)
    code = ("from velmora_smi_tools.reader import Reader\n"
            "with Reader(10) as reader:\n"
            "    c = reader.collect(['power'])\n"
            "print(c.simulated, c.count, dict(c.errors), reader.status()['replaced'])\n")  # fmt: skip
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    reason = "libvelmora_smi.so: cannot open shared object file: No such file or directory"
    assert done.stdout.strip() == (f"None None {{'load': ReadError('not_loaded', '{reason}')}} "
                                   "{'timeout': 0, 'worker_died': 0}")  # fmt: skip
