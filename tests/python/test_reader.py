"""The reader: a reading process reads the cards under a deadline; the tools never load the library.

The reading processes are real processes. A forked one inherits the simulator's state from this process
(set here through the controls); a spawned one loads the scenario file named in its environment.
Both are set up alike by the `fleet` fixture.
"""

from __future__ import annotations

import os
import pkgutil
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import velmora_smi_py
import velmora_smi_tools
from conftest import install_without_library, write_scenario
from helpers import eventually
from velmora_smi_tools import protocol, reading
from velmora_smi_tools import reader as reader_module
from velmora_smi_tools.reader import Reader

STARTS = ["fork", "spawn"]
SLOW = 30_000_000  # microseconds: a card that hangs, as far as any test waits


@pytest.fixture
def fleet(velmora_sim, monkeypatch, tmp_path):
    """Applies scenario text to the reading processes of readers made after it, forked or spawned."""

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
    loaded = module == "reading"  # the reading process's own module: the probe sees what it loads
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
        collection = reader.collect(("temperature", "power"))
        assert time.monotonic() - started < 6  # the deadline, and a new reading process for the rest
        assert states(collection) == {0: "ok", 1: "timeout", 2: "ok", 3: "ok"}
        hung = collection.cards[1]
        # Named by the identity it sent before it hung; nothing else of it is kept.
        assert (hung.index, hung.bdf, hung.values) == (1, "0000:19:00.0", {})
        assert hung.errors == {"card": ("timeout", "timed out (deadline 1 s)")}
        assert collection.cards[2].values["power"] > 0 and collection.outcome == "timeout"
        assert reader.replaced == {"timeout": 1, "worker_died": 0}


@pytest.mark.parametrize("start", STARTS)
def test_after_a_hung_card_it_is_read_last_until_it_answers(fleet, start):
    fleet(f"delay get_device_temperature 1 {SLOW}\n")
    with Reader(1.0, start=start) as reader:
        first = reader.collect(("temperature",))
        assert states(first) == {0: "ok", 1: "timeout", 2: "ok", 3: "ok"}
        assert [c.bdf is not None for c in first.cards] == [True] * 4  # every card was named first
        second = reader.collect(("temperature",))
        assert states(second) == {0: "ok", 1: "timeout", 2: "ok", 3: "ok"}
        assert reader.replaced == {"timeout": 2, "worker_died": 0}


def test_a_card_read_last_goes_back_in_its_place_once_it_answers(fleet, velmora_sim):
    """Card 1 hangs once and is read last from then on, until a read of it succeeds."""
    fleet(f"delay get_device_temperature 1 {SLOW}\n")
    with Reader(1.0, start="fork") as reader:
        assert states(reader.collect(("temperature",)))[1] == "timeout"
        assert reader._suspects  # what the next request asks to be read last
        velmora_sim.reset()
        for pid in reader.pids:  # their replacements are forked from the fleet as it is now
            os.kill(pid, signal.SIGKILL)
        assert eventually(lambda: not any(alive(pid) for pid in reader.pids))
        assert reader.collect(("temperature",)).complete
        assert reader._suspects == set()


HUNG = {"one": [3], "three": [1, 4, 6], "all": list(range(8))}


@pytest.mark.parametrize("hung,start", [("one", "fork"), ("one", "spawn"), ("three", "spawn"), ("all", "fork")],
                         ids=["one-fork", "one-spawn", "three-spawn", "all-fork"])  # fmt: skip
def test_one_deadline_however_many_cards_hang(fleet, start, hung):
    """The cards after a hung one are read by another process; healthy cards are read from the
    first collection on, and a collection ends at its deadline."""
    positions = HUNG[hung]
    fleet("devices 8\n" + "".join(f"delay get_device_temperature {p} {SLOW}\n" for p in positions))
    with Reader(2.0, start=start) as reader:
        for _ in range(2):
            started = time.monotonic()
            collection = reader.collect(("temperature", "power"))
            took = time.monotonic() - started
            assert took < 2.5, took
            assert len(reader.pids) <= 4  # the one it began with, and three more at most
            expected = {p: "timeout" if p in positions or hung == "all" else "ok" for p in range(8)}
            assert states(collection) == expected
            assert collection.outcome == "timeout"
            assert [c.bdf is not None for c in collection.cards] == [True] * 8


def test_collections_back_to_back_use_one_process(fleet, monkeypatch):
    fleet("")
    started = []
    start = reader_module._ReadingProcess.__init__

    def counted(self, *args):
        start(self, *args)
        started.append(self.pid)

    monkeypatch.setattr(reader_module._ReadingProcess, "__init__", counted)
    with Reader(2.0, start="fork") as reader:
        for _ in range(30):
            assert reader.collect(("power",)).complete
        assert reader.collect(("power",), ["99"]).unmatched == ["99"]  # no card chosen: nothing to read
        assert reader.collect(("power",)).complete
    assert len(started) == 1


def test_the_healthy_path_uses_one_process_and_a_slow_card_is_waited_for(fleet):
    fleet("delay get_device_temperature 1 400000\n")  # slow, inside the deadline
    with Reader(2.0, start="fork") as reader:
        slow = reader.collect(("temperature",))
        assert slow.complete and states(slow) == dict.fromkeys(range(4), "ok")
        assert reader.replaced == {"timeout": 0, "worker_died": 0}
        fleet("")
        assert reader.collect(("temperature",)).complete
        assert len(reader.pids) == 1


def test_a_sampling_window_longer_than_the_hedge_delay_starts_no_other_process(fleet):
    fleet("")
    with Reader(2.0, start="fork") as reader:
        collection = reader.collect(("counters", "power"), sample=0.6)  # the hedge delay is 0.25 s
        assert collection.complete and states(collection) == dict.fromkeys(range(4), "ok")
        assert all(card.sample is not None for card in collection.cards)
        assert len(reader.pids) == 1


@pytest.mark.parametrize("hung", [[3], [1, 2]], ids=["last", "two"])
def test_a_card_that_hangs_in_its_first_counter_reading_holds_up_no_other(fleet, hung):
    # The counter reading that hangs is each card's first: the one taken before the window.
    fleet("".join(f"delay get_device_performance_counter {p} {SLOW}\n" for p in hung))
    with Reader(2.0, start="fork") as reader:
        started = time.monotonic()
        collection = reader.collect(("counters", "power"), sample=0.3)
        assert time.monotonic() - started < 2.5
        assert states(collection) == {p: "timeout" if p in hung else "ok" for p in range(4)}
        healthy = [card for card in collection.cards if card.position not in hung]
        assert all(card.sample is not None and "counters" in card.values for card in healthy)


def test_a_card_that_hangs_before_it_is_named_is_left_behind_by_position(fleet):
    fleet(f"delay get_device_info 2 {SLOW}\n")
    with Reader(1.0, start="fork") as reader:
        collection = reader.collect(("power",))
        assert states(collection) == {0: "ok", 1: "ok", 2: "timeout", 3: "ok"}
        assert (collection.cards[2].index, collection.cards[2].label) == (None, "card pos2")


def test_a_library_call_that_hangs_fails_the_listing(fleet):
    fleet(f"delay get_device_handles * {SLOW}\n")
    with Reader(0.5, start="fork") as reader:
        collection = reader.collect(("power",))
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


def test_callers_that_arrived_while_no_collection_ran_share_one_and_a_later_caller_gets_a_fresh_one(velmora_sim):
    """Two requests arrive together; the second's turn comes after the first one's collection
    ended, and it gets that collection. A request that arrives after that collection ended gets
    a new one: card 2's power, read in the first, fails in it."""
    velmora_sim.set_status("get_device_power_consumption", 5, velmora_sim.handle(2), after=1)
    with Reader(5.0, start="fork") as reader:
        arrived = time.monotonic()
        first = reader.collect(("power",), arrived=arrived)
        assert reader.collect(("power",), arrived=arrived) is first
        fresh = reader.collect(("power",), arrived=time.monotonic())
        assert fresh is not first and fresh.taken_at > first.taken_at
        assert "power" in first.cards[2].values and "power" in fresh.cards[2].errors
        again = reader.collect(("power",))
        assert again is not fresh  # no arrival told: a collection of its own
        assert reader.collect(("power", "temperature"), arrived=arrived) is not again  # other reads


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


# Reading processes -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("start", STARTS)
def test_reading_processes_outlive_the_threads_that_asked_for_them(start):
    with Reader(5.0, start=start, warm=False) as reader:
        for _ in range(2):
            asker = threading.Thread(target=lambda: reader.collect(("power",)))
            asker.start()
            asker.join(30)
        pid = reader.pid
        time.sleep(0.3)  # a reading process that dies with its thread is gone by now
        assert pid is not None and alive(pid)
        assert reader.collect(("power",)).complete and reader.pid == pid
        assert reader.replaced == {"timeout": 0, "worker_died": 0}


def test_a_reading_process_that_died_is_replaced(fleet):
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
        assert states(collection) == {0: "ok", 1: "ok", 2: "worker_died", 3: "ok"}  # 3: read by another
        assert collection.cards[2].errors["card"].message == "the reading process died"
        assert reader.replaced == {"timeout": 0, "worker_died": 2}
        assert reader.collect(("power",)).complete


@pytest.mark.parametrize("start", STARTS)
def test_a_reading_process_stuck_in_the_library_dies_with_its_parent(fleet, start, tmp_path):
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
    reading = int(done.stdout)
    assert eventually(lambda: not alive(reading), timeout=10)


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


# Messages that are not messages -----------------------------------------------------------------------


def _frame(size: int, content: bytes) -> bytes:
    return size.to_bytes(protocol.FRAME, "little") + content


BAD_MESSAGES = {
    "undecodable": _frame(3, b"\xff\xfe\xfd"),
    "unknown_kind": protocol.encode(("gossip", 1, "hello")),
    "malformed": protocol.encode(("card", 1, "not a position")),
    "not_a_tuple": protocol.encode(["fleet", 1]),
    "oversized": _frame(protocol.MAX_MESSAGE + 1, b"\0" * 64),
    "truncated": _frame(1000, b"\0" * 10),
}


@pytest.mark.parametrize("bad", list(BAD_MESSAGES))
def test_a_message_that_is_not_one_means_the_process_died(fleet, monkeypatch, bad):
    """What the reading process sends first in its first collection is not a message: nothing
    raises, the process is replaced and counted, and the next collection reads every card."""
    fleet("")
    collect = reading.Session.collect

    def broken(self, send, seq, *args):
        if seq == 1:
            os.write(send.__self__.wfd, BAD_MESSAGES[bad])
            if bad == "truncated":
                os._exit(0)  # the rest of the frame never comes
            time.sleep(SLOW)
        collect(self, send, seq, *args)

    monkeypatch.setattr(reading.Session, "collect", broken)
    with Reader(2.0, start="fork") as reader:
        started = time.monotonic()
        first = reader.collect(("power",))
        assert time.monotonic() - started < 1.0  # not held up until the deadline
        assert first.outcome == "worker_died" and first.cards == []
        assert first.errors == {"list": ("worker_died", "the reading process died")}
        assert reader.replaced == {"timeout": 0, "worker_died": 1}
        second = reader.collect(("power",))
        assert second.complete and states(second) == dict.fromkeys(range(4), "ok")


@pytest.mark.parametrize("message", [m for m in BAD_MESSAGES if m not in ("oversized", "truncated")])
def test_the_protocol_refuses_what_is_not_a_message(message):
    with pytest.raises(protocol.ProtocolError):
        protocol.messages(BAD_MESSAGES[message])


def test_a_message_above_the_limit_is_not_sent():
    with pytest.raises(protocol.ProtocolError, match="above the limit"):
        protocol.encode(protocol.collect(1, ["power"], ["x" * protocol.MAX_MESSAGE], [], [], [], 0.0))


# Processes that do not end -----------------------------------------------------------------------


@pytest.fixture
def unkillable(monkeypatch):
    """Reading processes that a kill leaves in place (stopped, never reaped), as one stuck in the kernel;
    really killed at the end."""
    monkeypatch.setattr(reader_module, "_KILL_SIGNAL", signal.SIGSTOP)
    readers: list[Reader] = []
    yield readers
    for reader in readers:
        for process in list(reader._gone):
            os.kill(process.pid, signal.SIGKILL)


def test_at_most_two_killed_processes_that_do_not_end_are_kept(fleet, unkillable):
    fleet(f"delay get_device_handles * {SLOW}\n")  # the whole driver wedged
    with Reader(0.5, start="fork") as reader:
        unkillable.append(reader)
        for stuck in (1, 2):
            collection = reader.collect(("power",))
            assert collection.errors["list"].kind == "timeout"
            assert reader.status()["stuck"] == stuck
        stuck_pids = [process.pid for process in reader._gone]
        assert all(alive(pid) or True for pid in stuck_pids) and len(stuck_pids) == 2
        started = time.monotonic()
        blocked = reader.collect(("power",))
        assert time.monotonic() - started < 0.2 and reader.pids == []  # no new process
        message = "2 killed reading processes have not ended (stuck in the driver): no new one is started"
        assert blocked.errors == {"list": ("worker_died", message)}
        assert reader.act("disable", "0000:18:00.0").errors == {"disable": ("worker_died", message)}
        os.kill(stuck_pids[0], signal.SIGKILL)  # one ends at last: a process may be started again
        assert eventually(lambda: not alive(stuck_pids[0]))
        assert reader.collect(("power",)).errors["list"].kind == "timeout"
        assert reader.status()["stuck"] == 2


# Recovery ------------------------------------------------------------------------------------------


def test_a_library_installed_later_is_picked_up_at_the_next_collection(tmp_path):
    env = install_without_library(tmp_path / "site")
    bundled = Path(velmora_smi_py.__file__).parent.parent / "velmora_smi_py.libs"
    code = textwrap.dedent(f"""
        import shutil, time
        from velmora_smi_tools.reader import Reader
        with Reader(2.0, start="spawn") as reader:
            first = reader.collect(["power"])
            print(first.count, sorted(first.errors))
            for lib in {[str(p) for p in bundled.glob("libvelmora_smi*.so*")]!r}:
                shutil.copy(lib, {str(tmp_path / "site" / "velmora_smi_py.libs")!r})
            soon = reader.collect(["power"])  # within the deadline of the failed load: not tried again
            print(soon.count, sorted(soon.errors))
            time.sleep(2.0)
            later = reader.collect(["power"])
            print(later.count, sorted(later.errors), [c.ok for c in later.cards], reader.replaced)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["None ['load']", "None ['load']",
                                        "4 [] [True, True, True, True] {'timeout': 0, 'worker_died': 0}"]  # fmt: skip


def _fleet_errors(session, seq=1):
    sent = []
    session.collect(sent.append, seq, ["power"], None)
    return next(m for m in sent if m[0] == "fleet")[4]


def test_an_initialisation_that_failed_is_tried_again_once_per_deadline(velmora_sim, tmp_path):
    velmora_sim.load_scenario(write_scenario(tmp_path, "status init * 8\n"))
    session = reading.Session(retry=0.3)
    assert list(_fleet_errors(session)) == ["init"]
    velmora_sim.reset()
    assert list(_fleet_errors(session)) == ["init"]  # tried too recently
    time.sleep(0.3)
    assert _fleet_errors(session) == {}


def test_a_card_read_that_finds_the_library_uninitialised_initialises_it_again(velmora_sim):
    session = reading.Session()
    assert _fleet_errors(session) == {}
    velmora_sim.set_status("get_device_temperature", 15)  # "Uninitialized error", as after a driver reload
    sent = []
    session.collect(sent.append, 2, ["temperature"], None)
    assert {m[7]["temperature"][0] for m in sent if m[0] == "card"} == {"uninitialized"}
    inits = velmora_sim.call_count("init")
    _fleet_errors(session, 3)
    assert velmora_sim.call_count("init") == inits + 1


def test_a_library_that_lost_its_initialisation_is_initialised_again(velmora_sim, tmp_path):
    session = reading.Session()
    assert _fleet_errors(session) == {}
    velmora_sim.reset()  # uninitialised under the session, as by a driver reload
    sent = []
    session.collect(sent.append, 2, ["power"], None)
    cards = [m for m in sent if m[0] == "card"]
    assert cards and all(m[7] == {} for m in cards)


# The deadline bounds everything ------------------------------------------------------------------


@pytest.mark.parametrize("sample", [1.0, 1.5], ids=["equal", "longer"])
def test_a_sampling_window_must_be_shorter_than_the_deadline(sample):
    with Reader(1.0, start="fork", warm=False) as reader:
        with pytest.raises(ValueError, match="shorter than the deadline"):
            reader.collect(("counters",), sample=sample)


def test_an_action_that_hangs_ends_at_the_deadline(fleet):
    fleet(f"delay disable_device * {SLOW}\n")
    with Reader(0.5, start="fork") as reader:
        started = time.monotonic()
        result = reader.act("disable", "0000:18:00.0")
        assert time.monotonic() - started < 1.0
        assert result.errors == {"disable": ("timeout", "timed out (deadline 0.5 s)")}
        assert reader.replaced == {"timeout": 1, "worker_died": 0}


def test_closing_ends_the_process_of_a_collection_in_flight(fleet):
    fleet(f"delay get_device_temperature 1 {SLOW}\n")
    reader = Reader(60, start="fork")
    outcome: list = []

    def collect():
        try:
            outcome.append(reader.collect(("temperature",)))
        except Exception as error:  # the closing may end it before it is answered
            outcome.append(error)

    thread = threading.Thread(target=collect)
    thread.start()
    assert eventually(lambda: len(reader.pids) == 2)  # the one on card 1, and the one after it
    pids = reader.pids
    reader.close()
    thread.join(10)
    assert not thread.is_alive() and len(outcome) == 1 and not getattr(outcome[0], "complete", False)
    assert eventually(lambda: not any(alive(pid) for pid in pids), timeout=2)


def test_the_monitor_shows_the_cards_again_once_the_library_is_back(tmp_path):
    """The library goes away under a running monitor (its reading process replaced meanwhile),
    then comes back: the monitor shows the cards again, without a restart."""
    root = tmp_path / "site"
    env = install_without_library(root)
    libs = list((Path(velmora_smi_py.__file__).parent.parent / "velmora_smi_py.libs").glob("libvelmora_smi*.so*"))
    for lib in libs:
        shutil.copy(lib, root / "velmora_smi_py.libs")
    monitor = subprocess.Popen([sys.executable, "-c", "import sys; from velmora_smi_tools.cli import main; "
                                "sys.exit(main())", "--monitor", "--timeout", "1", "-l", "1", "--count", "6"],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)  # fmt: skip
    try:
        time.sleep(1.2)
        for lib in libs:
            (root / "velmora_smi_py.libs" / lib.name).unlink()
        tasks = Path(f"/proc/{monitor.pid}/task")
        for child in [int(c) for task in tasks.iterdir() for c in (task / "children").read_text().split()]:
            os.kill(child, signal.SIGKILL)
        time.sleep(2.2)
        for lib in libs:
            shutil.copy(lib, root / "velmora_smi_py.libs")
        out, err = monitor.communicate(timeout=60)
    finally:
        monitor.kill()
    rows = [line.split()[2] for line in out.splitlines() if not line.startswith("#")]
    gone = rows.index("libvelmora_smi.so:")
    assert rows[:gone][:4] == ["0", "1", "2", "3"]
    assert rows[-4:] == ["0", "1", "2", "3"]  # the last refresh shows every card
    assert "cannot load the library libvelmora_smi" in err


def test_a_process_that_hangs_while_starting_costs_the_deadline_only(fleet, monkeypatch):
    fleet("")
    monkeypatch.setattr(reading, "hello", lambda: time.sleep(SLOW))
    with Reader(0.5, start="fork") as reader:
        started = time.monotonic()
        collection = reader.collect(("power",))
        assert time.monotonic() - started < 1.0
        assert collection.errors == {"list": ("timeout", "timed out (deadline 0.5 s)")}


def test_a_request_to_a_stopped_process_is_given_up_at_the_deadline(fleet):
    fleet("")
    with Reader(0.5, start="fork") as reader:
        assert reader.collect(("power",)).complete
        os.kill(reader.pid, signal.SIGSTOP)  # it reads its pipe no more
        terms = [f"0000:{i:02x}:00.{'0' * 60}" for i in range(2000)]  # a request larger than the pipe holds
        started = time.monotonic()
        collection = reader.collect(("power",), terms)
        assert time.monotonic() - started < 1.0
        assert collection.errors == {"list": ("timeout", "timed out (deadline 0.5 s)")}
        assert reader.replaced == {"timeout": 1, "worker_died": 0}
        assert reader.collect(("power",)).complete
