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

METHODS = [
    ("device_info", "($self)"),
    ("device_files", "($self)"),
    ("core_status", "($self)"),
    ("liveness", "($self)"),
    ("core_frequency", "($self)"),
    ("memory_frequency", "($self)"),
    ("device_performance_counter", "($self)"),
    ("power_consumption", "($self)"),
    ("device_temperature", "($self)"),
    ("device_to_device_link_type", "($self, target)"),
    ("p2p_accessible", "($self, target)"),
    ("governor_profile", "($self)"),
    ("set_governor_profile", "($self, profile)"),
    ("pcie_info", "($self)"),
    ("throttle_reason", "($self)"),
    ("memory_utilization", "($self)"),
]
METHOD_NAMES = [name for name, _ in METHODS]


def test_device_cannot_be_constructed():
    with pytest.raises(TypeError) as info:
        smi.Device()
    assert str(info.value) == "No constructor defined for Device"
    with pytest.raises(TypeError, match="^No constructor defined for Device$"):
        smi.Device(0x5A00)


def test_device_docstring():
    assert smi.Device.__doc__ == "Abstraction for a single Velmora NPU device."


def test_methods_in_their_order():
    names = [k for k in vars(smi.Device) if not k.startswith("__")]
    assert names == METHOD_NAMES


@pytest.mark.parametrize("name,signature", METHODS, ids=METHOD_NAMES)
def test_each_method_is_a_method_with_its_signature(dev, name, signature):
    descriptor = vars(smi.Device)[name]
    assert not isinstance(descriptor, property)
    assert type(descriptor).__name__ == "method_descriptor"
    assert descriptor.__text_signature__ == signature
    assert descriptor.__doc__.startswith(":return: ") or descriptor.__doc__.startswith(":param: ")
    assert callable(getattr(dev, name))


@pytest.mark.parametrize("name,doc", [
    ("liveness", ":return: Returns a liveness state of the device.\n:rtype: bool"),
    ("memory_utilization", ":return: Returns a memory utilization of Velmora NPU device."),
    ("power_consumption", ":return: Returns a power consumption of the device.\n:rtype: float"),
    ("p2p_accessible", ":return: Returns a P2P accessibility between two devices.\n:rtype: bool"),
    ("throttle_reason", ":return: Returns a throttle reason of the device.\n:rtype: int"),
], ids=lambda v: v if "\n" not in v and not v.startswith(":") else "doc")
def test_method_docstrings(name, doc):
    assert getattr(smi.Device, name).__doc__ == doc


def test_devices_compare_by_identity(sim):
    first, second = smi.list_devices(), smi.list_devices()
    for a, b in zip(first, second):
        # The same card twice: two distinct objects that are not equal.
        assert a is not b
        assert (a == b) is False and (a != b) is True
        assert a == a and not (a != a)
        assert a.device_info().index() == b.device_info().index()
    assert (first[0] == first[1]) is False


@pytest.mark.parametrize("value,type_name", [
    (5, "int"), ("card0", "str"), (None, "NoneType"), (smi.Arch.Tesk, "Arch"), (b"x", "bytes"),
], ids=["int", "str", "None", "Arch", "bytes"])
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


@pytest.mark.parametrize("method,argument", [
    ("p2p_accessible", "target"), ("device_to_device_link_type", "target"), ("set_governor_profile", "profile"),
])
def test_missing_unknown_and_duplicate_arguments(sim, devices, method, argument):
    dev, other = devices[0], devices[1]
    ours, twin = getattr(dev, method), getattr(Device(), method)
    assert type_error(ours) == f"Device.{method}() missing 1 required positional argument: '{argument}'"
    assert type_error(ours) == type_error(twin)
    assert type_error(lambda: ours(other, **{argument: other})) == \
        f"Device.{method}() got multiple values for argument '{argument}'"
    assert type_error(lambda: ours(other, **{argument: other})) == type_error(lambda: twin(other, **{argument: other}))
    assert type_error(lambda: ours(other, handle=1)) == f"Device.{method}() got an unexpected keyword argument 'handle'"
    assert type_error(lambda: ours(other, handle=1)) == type_error(lambda: twin(other, handle=1))
    assert type_error(lambda: ours(**{argument: other, "zzz": 1})) == type_error(
        lambda: twin(**{argument: other, "zzz": 1}))


@pytest.mark.parametrize("method", ["p2p_accessible", "device_to_device_link_type", "set_governor_profile"])
def test_surplus_positional_arguments(sim, devices, method):
    message = type_error(lambda: getattr(devices[0], method)(devices[1], devices[2]))
    match = re.fullmatch(rf"Device\.{method}\(\) takes (\d+) positional (argument|arguments) but (\d+) were given",
                         message)
    assert match, message
    takes, noun, given = int(match[1]), match[2], int(match[3])
    # Counted as for a method written in Python: self included.
    assert (takes, given) == (2, 3)
    assert noun == "arguments"


def test_surplus_arguments_make_no_native_call(sim, devices):
    for call in (lambda: devices[0].p2p_accessible(devices[1], devices[2]),
                 lambda: devices[0].p2p_accessible(devices[1], target=devices[1]),
                 lambda: devices[0].p2p_accessible(devices[1], zzz=1)):
        with pytest.raises(TypeError):
            call()
    assert sim.call_count("get_p2p_accessible") == 0


@pytest.mark.parametrize("name", [n for n, s in METHODS if s == "($self)"])
def test_methods_without_arguments_refuse_one(sim, dev, name):
    with pytest.raises(TypeError):
        getattr(dev, name)(1)
    with pytest.raises(TypeError):
        getattr(dev, name)(x=1)


@pytest.mark.parametrize("method,function", [
    ("p2p_accessible", "get_p2p_accessible"),
    ("device_to_device_link_type", "get_device_to_device_link_type"),
])
def test_self_as_target_by_keyword(sim, dev, method, function):
    result = getattr(dev, method)(target=dev)
    assert result is not None
    assert sim.call_count(function, sim.handle(0)) == 1
    assert getattr(dev, method)(dev) == result
    assert sim.call_count(function, sim.handle(0)) == 2


# -- every query reaches its own native function on its own handle ----------------------------------

def no_argument(name):
    return lambda d, others: getattr(d, name)()


QUERIES = [
    ("device_info", "get_device_info", no_argument("device_info")),
    ("device_files", "get_device_files", no_argument("device_files")),
    ("core_status", "get_device_core_status", no_argument("core_status")),
    ("liveness", "get_device_liveness", no_argument("liveness")),
    ("core_frequency", "get_core_frequency", no_argument("core_frequency")),
    ("memory_frequency", "get_memory_frequency", no_argument("memory_frequency")),
    ("power_consumption", "get_device_power_consumption", no_argument("power_consumption")),
    ("device_temperature", "get_device_temperature", no_argument("device_temperature")),
    ("throttle_reason", "get_throttle_reason", no_argument("throttle_reason")),
    ("governor_profile", "get_governor_profile", no_argument("governor_profile")),
    ("set_governor_profile", "set_governor_profile",
     lambda d, others: d.set_governor_profile(smi.GovernorProfile.Performance)),
    ("memory_utilization", "get_memory_utilization", no_argument("memory_utilization")),
    ("pcie_info", "get_pcie_device_info", no_argument("pcie_info")),
    ("p2p_accessible", "get_p2p_accessible", lambda d, others: d.p2p_accessible(others[0])),
    ("device_to_device_link_type", "get_device_to_device_link_type",
     lambda d, others: d.device_to_device_link_type(target=others[0])),
    ("device_performance_counter", "get_device_performance_counter", no_argument("device_performance_counter")),
]
QUERY_IDS = [q[0] for q in QUERIES]


@pytest.mark.parametrize("name,function,call", QUERIES, ids=QUERY_IDS)
def test_query_uses_its_own_handle(sim, devices, name, function, call):
    for i in (2, 0, 3):
        call(devices[i], [devices[1]])
    assert [sim.call_count(function, sim.handle(i)) for i in range(4)] == [1, 0, 1, 1]


@pytest.mark.parametrize("name,function,call", QUERIES, ids=QUERY_IDS)
def test_a_native_failure_leaves_the_device_usable(sim, devices, name, function, call):
    dev = devices[0]
    sim.set_status(function, 6, handle=sim.handle(0))
    with pytest.raises(RuntimeError) as info:
        call(dev, [devices[1]])
    assert type(info.value) is RuntimeError and info.value.args == ("Device busy error",)
    call(devices[2], [devices[1]])  # other devices are not affected
    sim.set_status(function, 0, handle=sim.handle(0))
    call(dev, [devices[1]])
    assert sim.call_count(function, sim.handle(0)) == 2


@pytest.mark.parametrize("name,function,call", QUERIES, ids=QUERY_IDS)
def test_an_unknown_status_is_the_internal_failure_and_the_device_stays_usable(
        sim, devices, internal_failure, name, function, call):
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


def on_thread(fn):
    """Runs fn on a new thread and returns its result or raises its exception here."""
    outcome = {}

    def run():
        try:
            outcome["value"] = fn()
        except BaseException as e:  # the internal failure included
            outcome["error"] = e

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in outcome:
        raise outcome.pop("error")
    return outcome.pop("value")


def check_thread_failure(exc):
    message = exc.args[0]
    assert "DevicePy" in message
    assert "another thread" in message


@pytest.mark.parametrize("use", [
    lambda devs: devs[0].liveness(),
    lambda devs: devs[0].device_info(),
    lambda devs: devs[0].set_governor_profile(smi.GovernorProfile.PowerSave),
    lambda devs: devs[0].p2p_accessible(devs[1]),
    lambda devs: devs[0].device_to_device_link_type(target=devs[1]),
], ids=["liveness", "device_info", "set_governor_profile", "p2p", "link_type"])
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
        for call in (lambda: devices[1].p2p_accessible(box["dev"]),
                     lambda: devices[1].device_to_device_link_type(target=box["dev"]),
                     lambda: box["dev"].liveness()):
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
    monkeypatch.setattr(sys, "unraisablehook", lambda args: reports.append(
        (args.exc_type, str(args.exc_value), args.object)))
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
        sim, internal_failure, monkeypatch):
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
    check_thread_failure(internal_failure(lambda: theirs[0].liveness()))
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


# -- the objects the queries return --------------------------------------------------------------

def result_objects(devices):
    dev = devices[0]
    info = dev.device_info()
    statuses = dev.core_status()
    frequency = dev.core_frequency()
    pcie = dev.pcie_info()
    mu = dev.memory_utilization()
    memory = mu.sram()
    return {
        "DeviceInfo": info,
        "VersionInfo": info.firmware_version(),
        "DeviceFile": dev.device_files()[0],
        "CoreStatuses": statuses,
        "PeStatus": statuses.pe_status()[0],
        "CoreFrequency": frequency,
        "PeFrequency": frequency.pe_frequency()[0],
        "MemoryFrequency": dev.memory_frequency(),
        "DeviceTemperature": dev.device_temperature(),
        "PcieInfo": pcie,
        "PcieDeviceInfo": pcie.device_info(),
        "PcieLinkInfo": pcie.link_info(),
        "SriovInfo": pcie.sriov_info(),
        "PcieRootComplexInfo": pcie.root_complex_info(),
        "PcieSwitchInfo": pcie.switch_info(),
        "MemoryUtilization": mu,
        "Memory": memory,
        "MemoryBlock": memory.memory()[0],
    }


RESULT_CLASSES = ["DeviceInfo", "VersionInfo", "DeviceFile", "CoreStatuses", "PeStatus", "CoreFrequency",
                  "PeFrequency", "MemoryFrequency", "DeviceTemperature", "PcieInfo", "PcieDeviceInfo",
                  "PcieLinkInfo", "SriovInfo", "PcieRootComplexInfo", "PcieSwitchInfo", "MemoryUtilization",
                  "Memory", "MemoryBlock"]


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_accessors_are_methods_returning_new_objects(sim, devices, name):
    obj = result_objects(devices)[name]
    cls = type(obj)
    assert cls.__name__ == name
    accessors = [k for k in vars(cls) if not k.startswith("_")]
    assert accessors
    for accessor in accessors:
        descriptor = vars(cls)[accessor]
        assert type(descriptor).__name__ == "method_descriptor", accessor
        assert descriptor.__text_signature__ == "($self)", accessor
        first, second = getattr(obj, accessor)(), getattr(obj, accessor)()
        assert type(first) is type(second)
        if not isinstance(first, (int, float, str, bool)):
            assert first is not second, accessor
        if isinstance(first, list):
            assert len(first) == len(second)
