// The three benchmark calls bound with nanobind: final classes, the handle
// list converted by the STL casters, errors as C++ exceptions.
#include <nanobind/nanobind.h>
#include <nanobind/stl/vector.h>

#include "bench/peers/calls.hpp"

namespace nb = nanobind;

NB_MODULE(peer_nanobind, m) {
    nb::class_<peer::Handle>(m, "Handle", nb::is_final()).def_ro("value", &peer::Handle::value);
    nb::class_<peer::DeviceTemperature>(m, "DeviceTemperature", nb::is_final())
        .def("soc_peak", &peer::DeviceTemperature::soc_peak)
        .def("ambient", &peer::DeviceTemperature::ambient);
    m.def("liveness", &peer::liveness);
    m.def("device_temperature", &peer::device_temperature);
    m.def("list_devices", &peer::list_devices);
}
