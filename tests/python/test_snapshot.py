"""The reading process's side of the reader (velmora_smi_tools.reading), run in this process over the
simulator, and the plain types and helpers the tools share (velmora_smi_tools.snapshot)."""

from __future__ import annotations

import marshal
import subprocess
import sys

import pytest

import velmora_smi_py as smi
from helpers import KIND_MESSAGES, default_sigint
from velmora_smi_tools import protocol, reading, snapshot
from velmora_smi_tools.snapshot import CardSnapshot, ReadError

LOST = "Device lost error"


class Collection:
    """The messages of one Session.collect, as the reader gets them."""

    def __init__(self, session: reading.Session, reads=snapshot.READS, select=None, **kwargs) -> None:
        self.messages = []
        encoded = []
        session.collect(lambda m: encoded.append(protocol.encode(m)), 1, reads, select, **kwargs)
        self.messages = protocol.messages(b"".join(encoded))

    def one(self, kind: str) -> tuple:
        [message] = [m for m in self.messages if m[0] == kind]
        return message

    @property
    def fleet(self) -> tuple:
        """(driver, disabled, errors, count)"""
        return self.one("fleet")[2:]

    @property
    def cards(self) -> dict[int, CardSnapshot]:
        return {m[2]: CardSnapshot(m[2], *m[3:6], m[6], {r: ReadError(*e) for r, e in m[7].items()}, m[8], m[9])
                for m in self.messages if m[0] == "card"}  # fmt: skip


def collect(reads=snapshot.READS, select=None, **kwargs) -> Collection:
    return Collection(reading.Session(), reads, select, **kwargs)


def internal_failure(sim) -> BaseException:
    """A real internal failure of the module: an unknown architecture code."""
    sim.patch_fmt("get_device_info", 4, "I", 9, handle=sim.handle(0))
    try:
        smi.list_devices()[0].device_info().arch()
    except BaseException as error:  # the internal failure is not an Exception
        return error
    raise AssertionError("no internal failure")


def test_read_errors_are_classified_by_the_library_kind(sim):
    kinds = [kind for kind, _ in snapshot.LIBRARY_ERRORS]
    assert [message for _, message in snapshot.LIBRARY_ERRORS] == list(KIND_MESSAGES)
    for kind, message in zip(kinds, KIND_MESSAGES):
        assert reading.read_error(RuntimeError(message)) == (kind, message)
    assert reading.read_error(internal_failure(sim)) == ("internal_failure", "unknown arch")
    assert reading.read_error(ValueError("year 99999 is out of range")) == \
        ("other", "ValueError: year 99999 is out of range")  # fmt: skip
    assert reading.read_error(RuntimeError("not the library's")) == ("other", "RuntimeError: not the library's")
    assert len(set(snapshot.ERROR_KINDS)) == len(snapshot.ERROR_KINDS) == 22


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()], ids=lambda e: type(e).__name__)
def test_interrupts_and_exits_are_never_caught(sim, monkeypatch, error):
    def interrupted(card):
        raise error

    monkeypatch.setitem(reading._READERS, "power", interrupted)
    with pytest.raises(type(error)):
        collect(("power",))


def test_names_the_module_would_give():
    """The tools' own copies of the module's names (so that they need not import it) match it."""
    bits = [getattr(smi, f"THROTTLE_REASON_{name.upper()}") for name in snapshot.THROTTLE_REASONS]
    assert bits == [1 << i for i in range(8)]
    profiles = [str(v) for v in vars(smi.GovernorProfile).values() if isinstance(v, smi.GovernorProfile)]
    assert sorted(profiles) == sorted(snapshot.GOVERNOR_PROFILES)


def test_every_read_of_a_healthy_fleet_card_by_card(sim):
    # The simulated load, and with it throttling, moves with time: pin card 0's mask (a u32).
    sim.patch_fmt("get_throttle_reason", 0, "I", 0, handle=sim.handle(0))
    done = collect()
    driver, disabled, errors, count = done.fleet
    assert driver["text"] == str(smi.driver_info()) and disabled == [] and errors == {} and count == 4
    # Each card's identity as soon as it is read, then each card's values as soon as they are read.
    assert [m[0] for m in done.messages] == ["fleet", "order"] + ["ident"] * 4 + ["chosen"] + ["card"] * 4 + ["done"]
    assert [m[2:] for m in done.messages if m[0] == "ident"] == \
        [(p, p, c.bdf, c.uuid) for p, c in sorted(done.cards.items())]  # fmt: skip
    for position, card in done.cards.items():
        assert card.index == position and set(card.values) == set(snapshot.READS) and card.errors == {}
        assert card.bdf == card.values["device_info"]["bdf"] and card.uuid == card.values["device_info"]["uuid"]
    first = done.cards[0].values
    assert first["arch"] == "tesk+" and first["governor"] == "Performance"
    assert {pe["core"] for pe in first["counters"]} == set(range(first["device_info"]["core_num"]))
    assert first["throttle_reason"] == {"mask": 0, "reasons": []}
    # Identity read once per card and collection, though both passes want it.
    assert sim.call_count("get_device_info") == 4


def test_a_failing_read_fails_alone(sim):
    sim.set_status("get_device_temperature", 5, sim.handle(1))
    cards = collect().cards
    lost = cards[1]
    assert lost.errors == {"temperature": ("device_lost", LOST)}
    assert "temperature" not in lost.values and set(lost.values) == set(snapshot.READS) - {"temperature"}
    assert all(card.ok for card in cards.values() if card is not lost)


def test_internal_failure_of_one_card_is_kept_to_that_read(sim):
    sim.patch_fmt("get_device_info", 4, "I", 9, handle=sim.handle(2))
    cards = collect().cards
    assert cards[2].errors == {"arch": ("internal_failure", "unknown arch")}
    assert cards[2].index == 2 and cards[2].values["device_info"]["name"]
    assert [c.values.get("arch") for c in cards.values()] == ["tesk+", "tesk+", None, "tesk+"]


def test_counter_timestamp_past_what_datetime_shows(sim):
    sim.patch_fmt("get_device_performance_counter", 8, "Q", 10**12, handle=sim.handle(0))  # year 33658
    card = collect(("counters",)).cards[0]
    assert card.errors["counters"].kind == "other" and "counters" not in card.values


def test_lost_card_keeps_its_place_without_an_identity(sim):
    for fn in ("get_device_info", "get_device_to_device_link_type", "get_p2p_accessible"):
        sim.set_status(fn, 5, sim.handle(3))
    cards = collect(("device_info", "link_types", "p2p")).cards
    lost = cards[3]
    assert (lost.position, lost.index, lost.bdf, lost.uuid) == (3, None, None, None)
    assert lost.label == "card pos3"
    # Failing alike towards every peer, the read fails as a whole.
    assert lost.errors["link_types"] == ("device_lost", LOST) and "link_types" not in lost.values
    # The other cards name it by position only.
    assert cards[0].values["link_types"][3] == {"position": 3, "index": None, "link_type": "Cpu"}
    assert sim.call_count("get_device_info", sim.handle(3)) == 1


def test_peer_read_failing_for_some_peers(sim):
    sim.set_status("get_p2p_accessible", 5, sim.handle(0), after=1)
    card = collect(("p2p",)).cards[0]
    assert card.values["p2p"][0] == {"position": 0, "index": 0, "p2p_accessible": True}
    assert card.values["p2p"][1:] == [{"position": p, "index": p, "error": LOST} for p in (1, 2, 3)]
    assert card.errors["p2p"] == ("device_lost", f"card 1: {LOST}; card 2: {LOST}; card 3: {LOST}")


def test_failing_library_reads(sim):
    sim.set_status("get_device_handles", 6)
    sim.set_status("get_driver_info", 5)
    done = collect()
    driver, disabled, errors, count = done.fleet
    assert count is None and driver is None and done.cards == {}
    assert errors == {"driver": ("device_lost", LOST), "list": ("device_busy", "Device busy error")}
    assert [m[0] for m in done.messages] == ["fleet", "done"]


def test_failing_init_reads_nothing_else_and_is_tried_again(velmora_sim):
    velmora_sim.set_status("init", 10)
    session = reading.Session()
    done = Collection(session)
    assert done.fleet[2] == {"init": ("incompatible_driver", "Incompatible driver error")}
    assert velmora_sim.call_count("get_device_handles") == 0
    velmora_sim.set_status("init", 0)
    assert Collection(session).fleet[3] == 4


def test_initialises_the_library_again_after_it_lost_its_initialisation(velmora_sim):
    session = reading.Session()
    assert Collection(session, ("power",)).fleet[2:] == ({}, 4)
    velmora_sim.reset()  # the library forgets it was initialised, as after a driver reload
    assert velmora_sim.call_count("init") == 0
    again = Collection(session, ("power",))
    assert again.fleet[2:] == ({}, 4) and all(card.ok for card in again.cards.values())
    assert velmora_sim.call_count("init") == 1 and velmora_sim.call_count("get_device_handles") == 2


def test_selection_skip_done_and_suspects(sim):
    # Cards that overran a deadline before are read last, their identity included; skipped cards
    # are not touched; cards already read are named only.
    done = collect(("power",), ["3", "1", "2"], last=["#1"], skip=[0], done=[2])
    assert done.one("order")[2] == [2, 3, 1]
    assert done.one("chosen")[2:] == ([2, 3, 1], [])
    assert list(done.cards) == [3, 1]
    assert sim.call_count("get_device_info", sim.handle(0)) == 0
    assert sim.call_count("get_device_power_consumption", sim.handle(2)) == 0


def test_every_collection_reads_afresh(sim):
    session = reading.Session()
    Collection(session, ("temperature",))
    Collection(session, ("temperature",))
    assert sim.call_count("get_device_temperature") == 8


def test_ctrl_c_during_the_first_counter_read_interrupts_it(tmp_path):
    """Not a read error: the import that the module makes at the first counter read is made first."""
    script = tmp_path / "interrupt.py"
    script.write_text(
        "import os, subprocess, sys\n"
        "from velmora_smi_py.testing import Simulator\n"
        "from velmora_smi_tools import reading\n"
        "sim = Simulator()\n"
        "sim.reset()\n"
        "sim.set_delay('get_device_performance_counter', 3_000_000)\n"
        "subprocess.Popen(['sh', '-c', f'sleep 0.5; kill -INT {os.getpid()}'])\n"
        "try:\n"
        "    reading.Session().collect(print, 1, ['counters'], None)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', 'datetime' in sys.modules)\n"
    )  # fmt: skip
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60,
                          preexec_fn=default_sigint)  # fmt: skip
    assert done.stdout.splitlines()[-1] == "interrupted True", done.stdout + done.stderr
    assert not any(line.startswith("('card'") for line in done.stdout.splitlines())


# The shared types and helpers -------------------------------------------------------------------


def test_read_error_is_a_kind_and_a_message():
    error = ReadError("device_lost", LOST)
    assert error == ("device_lost", LOST) and (error.kind, error.message) == ("device_lost", LOST)
    assert marshal.loads(marshal.dumps(tuple(error))) == error
    assert repr(error) == "ReadError('device_lost', 'Device lost error')"


def test_card_states():
    assert CardSnapshot(0).ok and CardSnapshot(0).read
    timed_out = CardSnapshot(2, errors={"card": ReadError("timeout", "timed out (deadline 1 s)")})
    assert not timed_out.ok and not timed_out.read and timed_out.label == "card pos2"
    assert CardSnapshot(2, index=5).label == "card 5"
    assert snapshot.card_key(3, None) == "#3" and snapshot.card_key(3, "0000:19:00.0") == "0000:19:00.0"


def identities(*cards: tuple[int | None, str | None, str | None]) -> list[CardSnapshot]:
    return [CardSnapshot(p, index, bdf, uuid) for p, (index, bdf, uuid) in enumerate(cards)]


FLEET = identities((0, "0000:18:00.0", "AA-0"), (1, "0000:19:00.0", "AA-1"), (2, "0000:38:00.0", "AA-2"),
                   (3, "0000:39:00.0", "AA-3"))  # fmt: skip


@pytest.mark.parametrize("select,positions,unmatched", [
    ("2", [2], []),
    ("3,0", [0, 3], []),
    ("0000:19:00.0", [1], []),
    ("0000:19:00.0".upper(), [1], []),
    ("38:00.0", [2], []),
    ("1, 1 ,0000:19:00.0", [1], []),
    ("aa-3", [3], []),
    ("9", [], ["9"]),
    ("0,00:18:00.0", [0], ["00:18:00.0"]),
], ids=["index", "two-in-list-order", "address", "address-upper-case", "address-without-domain", "same-card-thrice",
        "uuid", "no-such-index", "partial-address"])  # fmt: skip
def test_selection(select, positions, unmatched):
    assert snapshot.select_cards(FLEET, snapshot.parse_selection(select)) == (positions, unmatched)


def test_a_term_naming_no_card_keeps_the_cards_without_identity():
    fleet = identities((0, "0000:18:00.0", "AA-0"), (None, None, None), (3, "0000:39:00.0", "AA-3"))
    assert snapshot.select_cards(fleet, ["3", "1"]) == ([1, 2], ["1"])
    assert snapshot.select_cards(fleet, ["3"]) == ([2], [])


@pytest.mark.parametrize("select", ["", "1,", " , "])
def test_empty_selection_terms(select):
    with pytest.raises(ValueError, match="empty card"):
        snapshot.parse_selection(select)


def counters(*cores: tuple[int, int, int, int]) -> CardSnapshot:
    """A snapshot with counter readings (core, timestamp, cycle_count, task_execution_cycle)."""
    return CardSnapshot(
        0,
        values={
            "counters": [
                {"core": c, "timestamp": t, "cycle_count": n, "task_execution_cycle": k} for c, t, n, k in cores
            ]
        },
    )


@pytest.mark.parametrize("before,after,expected", [
    ([(0, 100, 1000, 200)], [(0, 101, 3000, 700)], [(0, 25.0, 1000)]),
    ([(0, 100, 1000, 200), (1, 100, 1000, 0)], [(1, 100, 2000, 1000), (0, 100, 2000, 1200)],
     [(1, 100.0, 0), (0, 100.0, 0)]),
    ([(0, 100, 1000, 200)], [(0, 100, 1000, 200)], [(0, None, 0)]),
    ([(0, 100, 5000, 900)], [(0, 99, 1000, 100)], [(0, None, 0)]),
    ([(0, 100, 1000, 900)], [(0, 100, 2000, 100)], [(0, None, 0)]),
    ([(0, 100, 1000, 200)], [(0, 100, 2000, 700), (1, 100, 2000, 700)], [(0, 50.0, 0), (1, None, 0)]),
], ids=["share-and-window", "paired-by-core-number", "counters-still", "counter-reset", "task-counter-back",
        "new-core"])  # fmt: skip
def test_core_utilization(before, after, expected):
    result = snapshot.core_utilization(counters(*before), counters(*after))
    assert [(u["core"], u["pe_usage_percentage"], u["time_window_mil"]) for u in result] == expected


def test_no_utilization_without_two_readings():
    reading_ = counters((0, 100, 1000, 200))
    failed = CardSnapshot(0, errors={"counters": ReadError("device_lost", LOST)})
    assert snapshot.core_utilization(None, reading_) is None
    assert snapshot.core_utilization(reading_, failed) is None
    assert snapshot.core_utilization(failed, reading_) is None


def test_a_sampled_collection_reads_every_chosen_cards_counters_a_window_apart(sim):
    done = collect(("counters",), ["1", "3"], sample=0.05)
    cards = {m[2]: m for m in done.messages if m[0] == "card"}
    assert list(cards) == [1, 3]
    for position, message in cards.items():
        first, second = message[9], message[6]["counters"]
        assert [pe["core"] for pe in first] == [pe["core"] for pe in second] == list(range(8))
        assert all(b["cycle_count"] > a["cycle_count"] for a, b in zip(first, second))
        starts = sim.call_times("get_device_performance_counter", sim.handle(position))
        assert len(starts) == 2 and starts[1] - starts[0] >= 50_000_000  # nanoseconds
    assert sim.call_count("get_device_performance_counter", sim.handle(0)) == 0


def test_a_first_counter_reading_that_fails_leaves_no_sample(sim):
    sim.set_status("get_device_performance_counter", 5, sim.handle(2))
    done = collect(("counters",), sample=0.01)
    card = done.cards[2]
    assert card.errors == {"counters": ReadError("device_lost", LOST)} and card.sample is None
    assert snapshot.sampled_utilization(card) is None
    assert all(snapshot.card_utilization(snapshot.sampled_utilization(done.cards[p])) is not None for p in (0, 1, 3))


@pytest.mark.parametrize("shares,expected", [
    ([50.0, 100.0], 75.0),
    ([None, 30.0], 30.0),
    ([None, None], None),
    ([], None),
], ids=["mean", "cores-without-a-share-left-out", "no-share", "no-cores"])  # fmt: skip
def test_card_utilization(shares, expected):
    cores = [{"core": i, "pe_usage_percentage": s, "time_window_mil": 0} for i, s in enumerate(shares)]
    assert snapshot.card_utilization(cores) == expected
