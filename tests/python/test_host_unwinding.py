"""A host that calls Python, and through it the module, from a C++ destructor
while its own exception unwinds: the module's releases happen then and there.
The host is a small extension built here with the shared C++ runtime, as a
source build of the module uses it."""

from __future__ import annotations

import importlib.util
import shutil
import subprocess
import sys
import sysconfig
import threading
import tracemalloc

import pytest

import velmora_smi_py as smi
from helpers import Items, WatchedIterator

HOST_SOURCE = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdexcept>

namespace {
// Calls `fn` from the destructor of a local while a std::runtime_error unwinds
// past it; returns what `fn` returned (null with its exception when it raised).
PyObject *call_while_unwinding(PyObject *, PyObject *fn) {
    PyObject *result = nullptr;
    try {
        struct CallOnExit {
            PyObject *fn;
            PyObject **result;
            ~CallOnExit() { *result = PyObject_CallNoArgs(fn); }
        } cleanup{fn, &result};
        throw std::runtime_error("the host's own failure");
    } catch (const std::runtime_error &) {
    }
    return result;
}

PyMethodDef methods[] = {
    {"call_while_unwinding", call_while_unwinding, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyModuleDef module = {PyModuleDef_HEAD_INIT, "unwinding_host", nullptr, -1, methods};
}  // namespace

PyMODINIT_FUNC PyInit_unwinding_host(void) { return PyModule_Create(&module); }
"""


@pytest.fixture(scope="module")
def host(tmp_path_factory):
    compiler = shutil.which("g++") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the host with")
    folder = tmp_path_factory.mktemp("host")
    source = folder / "unwinding_host.cpp"
    source.write_text(HOST_SOURCE)
    target = folder / ("unwinding_host" + sysconfig.get_config_var("EXT_SUFFIX"))
    subprocess.run(
        [compiler, "-shared", "-fPIC", "-O1", f"-I{sysconfig.get_paths()['include']}", str(source), "-o", str(target)],
        check=True,
        capture_output=True,
    )
    spec = importlib.util.spec_from_file_location("unwinding_host", target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_an_iterator_taken_while_a_host_unwinds_is_released_before_the_call_returns(sim, host):
    events = []
    devices = smi.list_devices()

    def in_the_hosts_cleanup():
        opt = smi.create_observer_option()
        opt.set_devices(Items(devices, lambda items: WatchedIterator(items, lambda: events.append("released"))))
        events.append("returned")
        return "done"

    assert host.call_while_unwinding(in_the_hosts_cleanup) == "done"
    assert events == ["released", "returned"]


def test_results_made_while_a_host_unwinds_leave_nothing_behind(sim, host):
    counter = smi.list_devices()[0].device_performance_counter().pe_performance_counters()[0]

    def many_timestamps():
        for _ in range(5000):
            counter.timestamp()

    many_timestamps()  # the datetime interface imported, caches warm
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        host.call_while_unwinding(many_timestamps)
        kept = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # Each call drops a float and a tuple of its own: kept, they would be
    # hundreds of kilobytes.
    assert kept < 20_000


def test_a_failure_of_the_module_while_a_host_unwinds_still_releases_after_it(sim, host, monkeypatch):
    # The module's own failure inside the host's unwinding: the release waits
    # until the failure has been caught, then happens before the call returns.
    events = []
    foreign = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: events.append(args.exc_type.__name__))

    def on_a_worker():
        foreign.append(smi.list_devices()[0])

    worker = threading.Thread(target=on_a_worker)
    worker.start()
    worker.join()
    devices = smi.list_devices() + foreign

    def in_the_hosts_cleanup():
        opt = smi.create_observer_option()
        try:
            opt.set_devices(Items(devices, lambda items: WatchedIterator(items, lambda: events.append("released"))))
        except BaseException as e:
            events.append(type(e).__name__)

    host.call_while_unwinding(in_the_hosts_cleanup)
    assert events == ["released", "InternalFailure"]
    devices.clear()
    foreign.clear()  # the Device of the ended thread: reported, not raised
    assert events[2:] == ["RuntimeError"]
