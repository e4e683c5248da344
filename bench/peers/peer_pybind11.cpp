// The three benchmark calls bound with pybind11: final classes, the handle
// list converted by the STL casters, errors as C++ exceptions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bench/peers/calls.hpp"

namespace py = pybind11;

PYBIND11_MODULE(peer_pybind11, m) {
    py::class_<peer::Handle>(m, "Handle", py::is_final()).def_readonly("value", &peer::Handle::value);
    py::class_<peer::DeviceTemperature>(m, "DeviceTemperature", py::is_final())
        .def("soc_peak", &peer::DeviceTemperature::soc_peak)
        .def("ambient", &peer::DeviceTemperature::ambient);
    m.def("liveness", &peer::liveness);
    m.def("device_temperature", &peer::device_temperature);
    m.def("list_devices", &peer::list_devices);
}
