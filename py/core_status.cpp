// The Python classes CoreStatus, CoreStatuses and PeStatus.
#include "py/binding/enum.hpp"
#include "py/binding/object.hpp"
#include "py/classes.hpp"

namespace py {

namespace {
using smi::CoreStatuses;
using smi::PeStatus;

// Exposes an smi::CoreStatuses to Python as nested objects: make_core_statuses() boxes the whole
// value, its pe_status method builds a list of PeStatus objects, and each of those gives a core
// number and a CoreStatus member. The classes are defined from the innermost outwards, since the
// code for an outer one names the inner one.
EnumClass<smi::kCoreStatusMembers> core_status_class("builtins.CoreStatus", "Represents a core status");

Ref status(PyObject *self) { return core_status_class.make(static_cast<std::uint8_t>(unbox<PeStatus>(self).status())); }

PyMethodDef pe_status_methods[] = {
    noargs<field<&PeStatus::core>>("core",
                                   "core($self)\n--\n\n:return: Return a core ID of the PE status\n:rtype: int"),
    noargs<status>(
        "status",
        "status($self)\n--\n\n:return: Return a status of the PE status\n:rtype: :class:`~velmora_smi_py.CoreStatus`"),
    kMethodsEnd,
};
ValueClass<PeStatus> pe_status("builtins.PeStatus", "A struct for PE status", pe_status_methods);

// The second argument of list_field is the class object defined above, not the method of the same
// name; it makes the list's elements.
PyMethodDef core_statuses_methods[] = {
    noargs<list_field<&CoreStatuses::pe_status, pe_status>>(
        "pe_status",
        "pe_status($self)\n--\n\n:return: Return a status of each core\n:rtype: List[:class:`~velmora_smi_py.PeStatus`]"),
    kMethodsEnd,
};
ValueClass<CoreStatuses> core_statuses("builtins.CoreStatuses", "A struct for core statuses", core_statuses_methods);
}  // namespace

// The class objects are local to this file; other files reach them through these references.
PythonClass &kCoreStatusClass = core_status_class;
PythonClass &kPeStatusClass = pe_status;
PythonClass &kCoreStatusesClass = core_statuses;

Ref make_core_statuses(const CoreStatuses &value) { return core_statuses.make(value); }

}  // namespace py
