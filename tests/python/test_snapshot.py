"""The reading layer shared by the command line and the exporter: one pass, plain values, errors per read."""

from __future__ import annotations

import pickle

import pytest

import velmora_smi_py as smi
from velmora_smi_tools import snapshot
from velmora_smi_tools.snapshot import CardSnapshot, ReadError

LOST = "Device lost error"


def internal_failure(sim) -> BaseException:
    """A real internal failure of the module: an unknown architecture code."""
    sim.patch_fmt("get_device_info", 4, "I", 9, handle=sim.handle(0))
    try:
        smi.list_devices()[0].device_info().arch()
    except BaseException as error:  # the internal failure is not an Exception
        return error
    raise AssertionError("no internal failure")


def test_read_errors_are_classified(sim):
    assert snapshot.read_error("power", RuntimeError(LOST)) == ReadError("power", "runtime", LOST)
    assert snapshot.read_error("arch", internal_failure(sim)) == ReadError("arch", "internal", "unknown arch")
    assert snapshot.read_error("counters", ValueError("year 99999 is out of range")) == \
        ReadError("counters", "unknown", "ValueError: year 99999 is out of range")  # fmt: skip


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()], ids=lambda e: type(e).__name__)
def test_interrupts_and_exits_are_never_caught(sim, monkeypatch, error):
    def interrupted(card):
        raise error

    monkeypatch.setitem(snapshot._READERS, "power", interrupted)
    with pytest.raises(type(error)):
        snapshot.read_fleet(reads=("power",))


def test_every_read_of_a_healthy_fleet(sim):
    # The simulated load, and with it throttling, moves with time: pin card 0's mask (a u32).
    sim.patch_fmt("get_throttle_reason", 0, "I", 0, handle=sim.handle(0))
    fleet = snapshot.read_fleet()
    assert fleet.ok and fleet.simulated and fleet.errors == {}
    assert fleet.driver == str(smi.driver_info()) and fleet.disabled == []
    assert [c.index for c in fleet.cards] == [c.position for c in fleet.cards] == [0, 1, 2, 3]
    for card in fleet.cards:
        assert set(card.values) == set(snapshot.READS) and card.errors == {}
        assert card.bdf == card.values["device_info"]["bdf"] and card.uuid == card.values["device_info"]["uuid"]
    first = fleet.cards[0].values
    assert first["arch"] == "tesk+" and first["governor"] == "Performance"
    assert {pe["core"] for pe in first["counters"]} == set(range(first["device_info"]["core_num"]))
    assert first["throttle_reason"] == {"mask": 0, "reasons": []}


def test_a_failing_read_fails_alone(sim):
    sim.set_status("get_device_temperature", 5, sim.handle(1))
    fleet = snapshot.read_fleet()
    assert not fleet.ok
    lost = fleet.cards[1]
    assert lost.errors == {"temperature": ReadError("temperature", "runtime", LOST)}
    assert "temperature" not in lost.values and set(lost.values) == set(snapshot.READS) - {"temperature"}
    assert all(card.ok for card in fleet.cards if card is not lost)


def test_internal_failure_of_one_card_is_kept_to_that_read(sim):
    sim.patch_fmt("get_device_info", 4, "I", 9, handle=sim.handle(2))
    fleet = snapshot.read_fleet()
    card = fleet.cards[2]
    assert card.errors == {"arch": ReadError("arch", "internal", "unknown arch")}
    assert card.index == 2 and card.values["device_info"]["name"]
    assert [c.values.get("arch") for c in fleet.cards] == ["tesk+", "tesk+", None, "tesk+"]


def test_counter_timestamp_past_what_datetime_shows(sim):
    sim.patch_fmt("get_device_performance_counter", 8, "Q", 10**12, handle=sim.handle(0))  # year 33658
    card = snapshot.read_fleet(reads=("counters",)).cards[0]
    assert card.errors["counters"].kind == "unknown" and "counters" not in card.values


def test_lost_card_keeps_its_place_without_an_identity(sim):
    for fn in ("get_device_info", "get_device_to_device_link_type", "get_p2p_accessible"):
        sim.set_status(fn, 5, sim.handle(3))
    fleet = snapshot.read_fleet(reads=("device_info", "link_types", "p2p"))
    lost = fleet.cards[3]
    assert (lost.position, lost.index, lost.bdf, lost.uuid) == (3, None, None, None)
    assert lost.label == "card at position 3"
    # Failing alike towards every peer, the read fails as a whole.
    assert lost.errors["link_types"] == ReadError("link_types", "runtime", LOST) and "link_types" not in lost.values
    # The other cards name it by position only.
    assert fleet.cards[0].values["link_types"][3] == {"position": 3, "index": None, "link_type": "Cpu"}
    # Its identity was read once in the pass, though both the selection pass and its own reads want it.
    assert sim.call_count("get_device_info", sim.handle(3)) == 1


def test_peer_read_failing_for_some_peers(sim):
    sim.set_status("get_p2p_accessible", 5, sim.handle(0), after=1)
    card = snapshot.read_fleet(reads=("p2p",)).cards[0]
    assert card.values["p2p"][0] == {"position": 0, "index": 0, "p2p_accessible": True}
    assert card.values["p2p"][1:] == [{"position": p, "index": p, "error": LOST} for p in (1, 2, 3)]
    assert card.errors["p2p"].message == f"card 1: {LOST}; card 2: {LOST}; card 3: {LOST}"


def test_every_pass_reads_afresh(sim):
    before = sim.call_count("get_device_temperature")
    snapshot.read_fleet(reads=("temperature",))
    snapshot.read_fleet(reads=("temperature",))
    assert sim.call_count("get_device_temperature") - before == 8


def test_failing_library_reads(sim):
    sim.set_status("get_device_handles", 15)
    sim.set_status("get_driver_info", 5)
    fleet = snapshot.read_fleet()
    assert fleet.cards == [] and fleet.driver is None
    assert fleet.errors == {"driver": ReadError("driver", "runtime", LOST),
                            "list": ReadError("list", "runtime", "Uninitialized error")}  # fmt: skip


def test_failing_init_reads_nothing_else(sim):
    sim.set_status("init", 10)
    before = sim.call_count("get_device_handles")
    fleet = snapshot.read_fleet()
    assert set(fleet.errors) == {"init"} and fleet.cards == [] and fleet.driver is None
    assert sim.call_count("get_device_handles") == before


def test_snapshots_cross_a_pipe(sim):
    sim.set_status("get_device_power_consumption", 5, sim.handle(1))
    fleet = snapshot.read_fleet()
    copy = pickle.loads(pickle.dumps(fleet))
    assert copy == fleet and copy.cards[1].errors["power"] == ReadError("power", "runtime", LOST)


def test_cards_are_handed_over_as_they_are_read(sim):
    seen: list[int | None] = []
    fleet = snapshot.read_fleet(reads=("power",), on_card=lambda card: seen.append(card.index))
    assert seen == [c.index for c in fleet.cards] == [0, 1, 2, 3]


def test_unknown_read_name(sim):
    with pytest.raises(ValueError, match="unknown reads: fan_speed"):
        snapshot.read_fleet(reads=("power", "fan_speed"))


@pytest.mark.parametrize("select,positions,unmatched", [
    ("2", [2], []),
    ("3,0", [0, 3], []),
    ("0000:19:00.0", [1], []),
    ("0000:19:00.0".upper(), [1], []),
    ("38:00.0", [2], []),
    ("1, 1 ,0000:19:00.0", [1], []),
    ("9", [], ["9"]),
    ("0,00:18:00.0", [0], ["00:18:00.0"]),
], ids=["index", "two-in-list-order", "address", "address-upper-case", "address-without-domain", "same-card-thrice",
        "no-such-index", "partial-address"])  # fmt: skip
def test_selection(sim, select, positions, unmatched):
    fleet = snapshot.read_fleet(select, reads=("power",))
    assert [c.position for c in fleet.cards] == positions and fleet.unmatched == unmatched


def test_selection_by_uuid_and_a_card_without_identity(sim):
    uuid = smi.list_devices()[2].device_info().uuid()
    assert [c.index for c in snapshot.read_fleet(uuid.upper(), reads=()).cards] == [2]
    sim.set_status("get_device_info", 5, sim.handle(1))
    # A term that names no card may name the card that cannot say who it is: it is kept.
    fleet = snapshot.read_fleet("3,1", reads=())
    assert [(c.position, c.index) for c in fleet.cards] == [(1, None), (3, 3)] and fleet.unmatched == ["1"]
    assert [c.position for c in snapshot.read_fleet("3", reads=()).cards] == [3]


@pytest.mark.parametrize("select", ["", "1,", " , "])
def test_empty_selection_terms(sim, select):
    with pytest.raises(ValueError, match="empty card"):
        snapshot.read_fleet(select)


def counters(*cores: tuple[int, int, int, int]) -> CardSnapshot:
    """A snapshot with counter readings (core, timestamp, cycle_count, task_execution_cycle)."""
    return CardSnapshot(0, values={"counters": [
        {"core": c, "timestamp": t, "cycle_count": n, "task_execution_cycle": k} for c, t, n, k in cores]})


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
    reading = counters((0, 100, 1000, 200))
    failed = CardSnapshot(0, errors={"counters": ReadError("counters", "runtime", LOST)})
    assert snapshot.core_utilization(None, reading) is None
    assert snapshot.core_utilization(reading, failed) is None
    assert snapshot.core_utilization(failed, reading) is None
