// The Python classes CoreFrequency, PeFrequency and MemoryFrequency.
#include "smi/frequency.hpp"
#include "py/binding/object.hpp"
#include "py/classes.hpp"

namespace py {

namespace {
using smi::CoreFrequency;
using smi::MemoryFrequency;
using smi::PeFrequency;

// CPython walks a method table until it meets the terminating entry, so kMethodsEnd has to stay
// last in this and the following tables.
PyMethodDef pe_frequency_methods[] = {
    noargs<field<&PeFrequency::core>>("core", "core($self)\n--\n\n:return: Returns PE core index.\n:rtype: int"),
    noargs<field<&PeFrequency::frequency>>("frequency",
                                           "frequency($self)\n--\n\n:return: Returns PE frequency.\n:rtype: int"),
    kMethodsEnd,
};
// Has to be defined above core_frequency_methods, which names this object as a template argument.
ValueClass<PeFrequency> pe_frequency("builtins.PeFrequency", "A struct for PE frequency information",
                                     pe_frequency_methods);

// The second argument of list_field is the Python class for the elements: each PeFrequency in the
// list is handed out as a builtins.PeFrequency object.
PyMethodDef core_frequency_methods[] = {
    noargs<list_field<&CoreFrequency::pe_frequency, pe_frequency>>(
        "pe_frequency",
        "pe_frequency($self)\n--\n\n:return: Returns a frequency of PE cores of the device.\n:rtype: List[:class:`~velmora_smi_py.PeFrequency`]"),
    kMethodsEnd,
};
ValueClass<CoreFrequency> core_frequency("builtins.CoreFrequency",
                                         "A struct for a core frequency information of the device",
                                         core_frequency_methods);

PyMethodDef memory_frequency_methods[] = {
    noargs<field<&MemoryFrequency::frequency>>(
        "frequency", "frequency($self)\n--\n\n:return: Returns memory frequency.\n:rtype: int"),
    kMethodsEnd,
};
ValueClass<MemoryFrequency> memory_frequency("builtins.MemoryFrequency",
                                             "A struct for memory frequency information of the device",
                                             memory_frequency_methods);
}  // namespace

// The class objects have internal linkage; these references expose them under their base type,
// which is all that the namespace table in py/lib.cpp needs to register them.
PythonClass &kCoreFrequencyClass = core_frequency;
PythonClass &kPeFrequencyClass = pe_frequency;
PythonClass &kMemoryFrequencyClass = memory_frequency;

// PeFrequency gets no factory beside these two, because its objects come out of
// CoreFrequency.pe_frequency().
Ref make_core_frequency(const CoreFrequency &value) { return core_frequency.make(value); }
Ref make_memory_frequency(const MemoryFrequency &value) { return memory_frequency.make(value); }

}  // namespace py
