"""The Device class: its shape, identity, argument handling, the binding of a
Device to the thread that created it, and the dispatch of every query to its
native function."""

from __future__ import annotations

import gc
import re
import sys
import threading

import pytest

import velmora_smi_py as smi
from helpers import QUERIES, QUERY_IDS, on_thread


def test_devices_compare_by_identity(sim):
    first, second = smi.list_devices(), smi.list_devices()
    for a, b in zip(first, second):
        # The same card twice: two distinct objects that are not equal.
        assert a is not b
        assert (a == b) is False and (a != b) is True
        assert a == a and not (a != a)
        assert a.device_info().index() == b.device_info().index()
    assert (first[0] == first[1]) is False


@pytest.mark.parametrize(
    "value,type_name",
    [
        (5, "int"),
        ("card0", "str"),
        (None, "NoneType"),
        (smi.Arch.Tesk, "Arch"),
        (b"x", "bytes"),
    ],
    ids=["int", "str", "None", "Arch", "bytes"],
)
@pytest.mark.parametrize("method", ["p2p_accessible", "device_to_device_link_type"])
def test_target_must_be_a_device(sim, dev, method, value, type_name):
    message = f"argument 'target': '{type_name}' object cannot be converted to 'Device'"
    for call in (lambda: getattr(dev, method)(value), lambda: getattr(dev, method)(target=value)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
    assert sim.call_count("get_p2p_accessible") == 0
    assert sim.call_count("get_device_to_device_link_type") == 0


def test_a_device_info_is_not_a_device(sim, dev):
    with pytest.raises(TypeError) as info:
        dev.p2p_accessible(dev.device_info())
    assert str(info.value) == "argument 'target': 'DeviceInfo' object cannot be converted to 'Device'"


class Device:
    """Plain-Python twins of the two-argument methods: the reference wording."""

    def p2p_accessible(self, target):
        pass

    def device_to_device_link_type(self, target):
        pass

    def set_governor_profile(self, profile):
        pass


def type_error(call) -> str:
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


@pytest.mark.parametrize(
    "method,argument",
    [
        ("p2p_accessible", "target"),
        ("device_to_device_link_type", "target"),
        ("set_governor_profile", "profile"),
    ],
)
def test_missing_unknown_and_duplicate_arguments(sim, devices, method, argument):
    dev, other = devices[0], devices[1]
    ours, twin = getattr(dev, method), getattr(Device(), method)
    assert type_error(ours) == f"Device.{method}() missing 1 required positional argument: '{argument}'"
    assert type_error(ours) == type_error(twin)
    assert (
        type_error(lambda: ours(other, **{argument: other}))
        == f"Device.{method}() got multiple values for argument '{argument}'"
    )
    assert type_error(lambda: ours(other, **{argument: other})) == type_error(lambda: twin(other, **{argument: other}))
    assert type_error(lambda: ours(other, handle=1)) == f"Device.{method}() got an unexpected keyword argument 'handle'"
    assert type_error(lambda: ours(other, handle=1)) == type_error(lambda: twin(other, handle=1))
    assert type_error(lambda: ours(**{argument: other, "zzz": 1})) == type_error(
        lambda: twin(**{argument: other, "zzz": 1})
    )


@pytest.mark.parametrize("method", ["p2p_accessible", "device_to_device_link_type", "set_governor_profile"])
def test_surplus_positional_arguments(sim, devices, method):
    message = type_error(lambda: getattr(devices[0], method)(devices[1], devices[2]))
    match = re.fullmatch(
        rf"Device\.{method}\(\) takes (\d+) positional (argument|arguments) but (\d+) were given", message
    )
    assert match, message
    takes, noun, given = int(match[1]), match[2], int(match[3])
    # Counted as for a method written in Python: self included.
    assert (takes, given) == (2, 3)
    assert noun == "arguments"


def test_surplus_arguments_make_no_native_call(sim, devices):
    for call in (
        lambda: devices[0].p2p_accessible(devices[1], devices[2]),
        lambda: devices[0].p2p_accessible(devices[1], target=devices[1]),
        lambda: devices[0].p2p_accessible(devices[1], zzz=1),
    ):
        with pytest.raises(TypeError):
            call()
    assert sim.call_count("get_p2p_accessible") == 0


@pytest.mark.parametrize(
    "method,function",
    [
        ("p2p_accessible", "get_p2p_accessible"),
        ("device_to_device_link_type", "get_device_to_device_link_type"),
    ],
)
def test_self_as_target_by_keyword(sim, dev, method, function):
    result = getattr(dev, method)(target=dev)
    assert result is not None
    assert sim.call_count(function, sim.handle(0)) == 1
    assert getattr(dev, method)(dev) == result
    assert sim.call_count(function, sim.handle(0)) == 2


# -- every query reaches its own native function on its own handle ----------------------------------


@pytest.mark.parametrize("name,function,call", QUERIES, ids=QUERY_IDS)
def test_query_uses_its_own_handle(sim, devices, name, function, call):
    for i in (2, 0, 3):
        call(devices[i], [devices[1]])
    assert [sim.call_count(function, sim.handle(i)) for i in range(4)] == [1, 0, 1, 1]


@pytest.mark.parametrize("name,function,call", QUERIES, ids=QUERY_IDS)
def test_an_unknown_status_is_the_internal_failure_and_the_device_stays_usable(
    sim, devices, internal_failure, name, function, call
):
    sim.set_status(function, 18)
    internal_failure(lambda: call(devices[0], [devices[1]]), "unknown error code")
    sim.set_status(function, 0)
    call(devices[0], [devices[1]])


def test_a_disabled_card_is_not_found_until_enabled(sim, devices):
    dev = devices[1]
    bdf = dev.device_info().bdf()
    smi.disable_device(bdf)
    with pytest.raises(RuntimeError, match="^Device not found error$"):
        dev.liveness()
    with pytest.raises(RuntimeError, match="^Device not found error$"):
        devices[0].p2p_accessible(dev)
    smi.enable_device(bdf)
    assert dev.liveness() is True


# -- thread binding -------------------------------------------------------------------------------


@pytest.fixture(autouse=True)
def collect_on_the_main_thread():
    """Keeps the collector off the worker threads of these tests.

    A Device caught in a reference cycle (an exception's traceback holding a
    frame that holds the Device) is released by whichever thread happens to run
    the collector; on a worker thread that is a release on another thread.
    Cycles are collected here, on this thread, before and after each test, and
    not at all while it runs.
    """
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()
        gc.collect()


def check_thread_failure(exc):
    message = exc.args[0]
    assert "DevicePy" in message
    assert "another thread" in message


@pytest.mark.parametrize(
    "use",
    [
        lambda devs: devs[0].liveness(),
        lambda devs: devs[0].device_info(),
        lambda devs: devs[0].set_governor_profile(smi.GovernorProfile.PowerSave),
        lambda devs: devs[0].p2p_accessible(devs[1]),
        lambda devs: devs[0].device_to_device_link_type(target=devs[1]),
    ],
    ids=["liveness", "device_info", "set_governor_profile", "p2p", "link_type"],
)
def test_a_device_used_on_another_thread_as_self(sim, devices, internal_failure, use):
    exc = internal_failure(lambda: on_thread(lambda: use(devices)))
    check_thread_failure(exc)
    assert sim.call_count("get_device_liveness") == 0
    assert sim.call_count("set_governor_profile") == 0
    assert sim.call_count("get_p2p_accessible") == 0
    # Still fine on the thread that made it.
    use(devices)


def test_a_device_of_another_thread_as_target(sim, devices, internal_failure):
    box = {}
    made, used = threading.Event(), threading.Event()

    def owner():
        box["dev"] = smi.list_devices()[0]
        box["own"] = box["dev"].p2p_accessible(box["dev"])  # works on its own thread
        made.set()
        used.wait(30)
        box.clear()  # the last reference goes away here

    t = threading.Thread(target=owner)
    t.start()
    try:
        assert made.wait(30)
        assert box["own"] is True
        for call in (
            lambda: devices[1].p2p_accessible(box["dev"]),
            lambda: devices[1].device_to_device_link_type(target=box["dev"]),
            lambda: box["dev"].liveness(),
        ):
            check_thread_failure(internal_failure(call))
        assert sim.call_count("get_p2p_accessible", sim.handle(1)) == 0
        assert sim.call_count("get_device_to_device_link_type") == 0
        assert sim.call_count("get_device_liveness") == 0
    finally:
        used.set()
        t.join()
    # A Device of this thread is untouched by all that.
    assert devices[1].p2p_accessible(devices[0]) is True


def test_a_device_used_by_two_threads_fails_only_on_the_other(sim, devices, internal_failure):
    dev = devices[2]
    for _ in range(3):
        assert dev.liveness() is True
        check_thread_failure(internal_failure(lambda: on_thread(lambda: dev.liveness())))
    assert sim.call_count("get_device_liveness", sim.handle(2)) == 3


def test_the_last_reference_dropped_on_another_thread(sim, monkeypatch):
    reports = []
    monkeypatch.setattr(
        sys, "unraisablehook", lambda args: reports.append((args.exc_type, str(args.exc_value), args.object))
    )
    box = smi.list_devices()[:1]
    outcome = on_thread(lambda: (box.clear(), "returned normally")[1])
    assert outcome == "returned normally"
    gc.collect()
    assert len(reports) == 1
    exc_type, message, obj = reports[0]
    assert exc_type is RuntimeError
    assert "DevicePy" in message and "another thread" in message
    # The module keeps working afterwards.
    assert [d.liveness() for d in smi.list_devices()] == [True] * 4


def test_the_last_reference_dropped_on_another_thread_while_an_exception_propagates(sim, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: reports.append((args.exc_type, str(args.exc_value))))
    box = smi.list_devices()[:1]

    def drop_while_raising():
        try:
            # The Device popped off the box is released while ZeroDivisionError
            # unwinds the expression.
            [box.pop(), 1 / 0]
        except ZeroDivisionError as e:
            return (type(e), str(e), e.__context__, box)
        return "no exception"

    assert on_thread(drop_while_raising) == (ZeroDivisionError, "division by zero", None, [])
    assert len(reports) == 1
    exc_type, message = reports[0]
    assert exc_type is RuntimeError
    assert "DevicePy" in message and "being released on another thread" in message


def test_a_device_dropped_on_its_own_thread_reports_nothing(sim, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: reports.append(args))
    devices = smi.list_devices()
    devices[0].liveness()
    del devices
    gc.collect()

    def make_and_drop():
        made = smi.list_devices()
        made[1].liveness()
        del made
        return True

    assert on_thread(make_and_drop) is True
    assert reports == []


def test_devices_listed_after_others_were_released_belong_to_the_thread_listing_them(
    sim, internal_failure, monkeypatch
):
    # The memory of released Device objects may serve later ones; each new one is
    # bound to the thread that listed it, whoever held the memory before.
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: reports.append(args.exc_type))
    assert len(smi.list_devices()) == 4  # released at once

    def list_and_use():
        made = smi.list_devices()
        assert [d.liveness() for d in made] == [True] * 4
        return made

    theirs = on_thread(list_and_use)
    check_thread_failure(internal_failure(theirs[0].liveness))
    del theirs
    gc.collect()
    assert reports == [RuntimeError] * 4  # released away from their thread
    mine = smi.list_devices()
    assert [d.liveness() for d in mine] == [True] * 4
    assert on_thread(lambda: [d.liveness() for d in smi.list_devices()]) == [True] * 4


def test_a_device_of_an_ended_thread_is_refused_on_a_thread_with_its_ident(sim, capfd, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: reports.append(args.exc_type))
    creator = {}

    def make():
        creator["ident"] = threading.get_ident()
        return smi.list_devices()[0]

    box = [on_thread(make)]
    outcome = {}

    def attempt():
        # Only a thread that got the ended thread's ident tells anything.
        if threading.get_ident() != creator["ident"]:
            return
        try:
            outcome["value"] = box[0].liveness()
        except BaseException as e:
            outcome["error"] = e

    try:
        capfd.readouterr()
        for _ in range(200):
            on_thread(attempt)
            if outcome:
                break
        else:
            pytest.skip("no new thread was given the ended thread's ident")
        # A new thread is another thread, whatever ident it has.
        assert "value" not in outcome, "a Device of an ended thread was used on a new thread"
        exc = outcome["error"]
        assert type(exc).__bases__ == (BaseException,)
        check_thread_failure(exc)
        assert exc.args[0] in capfd.readouterr().err
    finally:
        box.clear()
        gc.collect()
    assert reports == [RuntimeError]
