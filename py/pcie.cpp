// The Python classes PcieInfo, PcieDeviceInfo, PcieLinkInfo, SriovInfo,
// PcieRootComplexInfo and PcieSwitchInfo. A PcieInfo holds the five records of
// one reading; each accessor returns a new object with a copy of its record.
#include "smi/pcie.hpp"
#include "py/binding/object.hpp"
#include "py/classes.hpp"

namespace py {

namespace {
using smi::PcieDeviceInfo;
using smi::PcieLinkInfo;
using smi::PcieRootComplexInfo;
using smi::PcieSwitchInfo;
using smi::SriovInfo;

// The text up to "--" and the blank line in each docstring is the signature that CPython splits
// off for inspect and help(). Keep that layout when editing, or the signature line ends up in
// __doc__ as ordinary text.
PyMethodDef device_info_methods[] = {
    noargs<field<&PcieDeviceInfo::device_id>>("device_id",
                                              "device_id($self)\n--\n\n:return: Return device id\n:rtype: int"),
    noargs<field<&PcieDeviceInfo::vendor_id>>(
        "vendor_id", "vendor_id($self)\n--\n\n:return: Return subsystem vendor id\n:rtype: int"),
    noargs<field<&PcieDeviceInfo::subsystem_id>>(
        "subsystem_id", "subsystem_id($self)\n--\n\n:return: Return subsystem device id\n:rtype: int"),
    noargs<field<&PcieDeviceInfo::revision_id>>("revision_id",
                                                "revision_id($self)\n--\n\n:return: Return revision id\n:rtype: int"),
    noargs<field<&PcieDeviceInfo::class_id>>("class_id",
                                             "class_id($self)\n--\n\n:return: Return class id\n:rtype: int"),
    noargs<field<&PcieDeviceInfo::sub_class_id>>(
        "sub_class_id", "sub_class_id($self)\n--\n\n:return: Return sub class id\n:rtype: int"),
    kMethodsEnd,
};
// This object and the four record classes after it have to precede pcie_info_methods, which takes
// them as template arguments or calls them through switch_info.
ValueClass<PcieDeviceInfo> pcie_device_info("builtins.PcieDeviceInfo", "A struct for PCIe device information",
                                            device_info_methods);

// The :rtype: lines are documentation and enforce nothing: whether Python receives an int or a
// float follows from the C++ type behind each accessor. When such a type changes, the docstring
// must be changed by hand.
PyMethodDef link_info_methods[] = {
    noargs<field<&PcieLinkInfo::pcie_gen_status>>(
        "pcie_gen_status", "pcie_gen_status($self)\n--\n\n:return: Return PCIe generation status\n:rtype: int"),
    noargs<field<&PcieLinkInfo::link_width_status>>(
        "link_width_status", "link_width_status($self)\n--\n\n:return: Return link width status\n:rtype: int"),
    noargs<field<&PcieLinkInfo::link_speed_status>>(
        "link_speed_status",
        "link_speed_status($self)\n--\n\n:return: Return link speed status in GT/s\n:rtype: float"),
    noargs<field<&PcieLinkInfo::max_link_width_capability>>(
        "max_link_width_capability",
        "max_link_width_capability($self)\n--\n\n:return: Return maximum link width capability\n:rtype: int"),
    noargs<field<&PcieLinkInfo::max_link_speed_capability>>(
        "max_link_speed_capability",
        "max_link_speed_capability($self)\n--\n\n:return: Return maximum link speed capability in GT/s\n:rtype: float"),
    kMethodsEnd,
};
ValueClass<PcieLinkInfo> pcie_link_info("builtins.PcieLinkInfo", "A struct for PCIe link information",
                                        link_info_methods);

// Both counts are read from the SriovInfo held by the Python object, so they describe the moment
// of the reading and do not follow later changes on the device.
PyMethodDef sriov_methods[] = {
    noargs<field<&SriovInfo::sriov_total_vfs>>(
        "sriov_total_vfs", "sriov_total_vfs($self)\n--\n\n:return: Return total number of VFs\n:rtype: int"),
    noargs<field<&SriovInfo::sriov_enabled_vfs>>(
        "sriov_enabled_vfs", "sriov_enabled_vfs($self)\n--\n\n:return: Return enabled number of VFs\n:rtype: int"),
    kMethodsEnd,
};
ValueClass<SriovInfo> sriov_info("builtins.SriovInfo", "A struct for SR-IOV information", sriov_methods);

// The table shares the names domain and bus with switch_methods, but each entry is bound to a
// member of its own record type, so the two tables cannot be swapped or merged.
PyMethodDef root_complex_methods[] = {
    noargs<field<&PcieRootComplexInfo::domain>>("domain", "domain($self)\n--\n\n:return: Return domain\n:rtype: int"),
    noargs<field<&PcieRootComplexInfo::bus>>("bus", "bus($self)\n--\n\n:return: Return bus number\n:rtype: int"),
    kMethodsEnd,
};
ValueClass<PcieRootComplexInfo> pcie_root_complex_info("builtins.PcieRootComplexInfo",
                                                       "A struct for PCIe root complex information",
                                                       root_complex_methods);

// The four parts of the address are separate numbers, not a formatted string. Bus 3b in the usual
// hexadecimal notation, for instance, reaches Python as 59, so a caller that wants the textual
// form has to format the parts itself.
PyMethodDef switch_methods[] = {
    noargs<field<&PcieSwitchInfo::domain>>("domain", "domain($self)\n--\n\n:return: Return domain\n:rtype: int"),
    noargs<field<&PcieSwitchInfo::bus>>("bus", "bus($self)\n--\n\n:return: Return bus number\n:rtype: int"),
    noargs<field<&PcieSwitchInfo::device>>("device", "device($self)\n--\n\n:return: Return device number\n:rtype: int"),
    noargs<field<&PcieSwitchInfo::function>>("function",
                                             "function($self)\n--\n\n:return: Return function number\n:rtype: int"),
    kMethodsEnd,
};
// Used by switch_info rather than through object_field, because this record may be absent.
ValueClass<PcieSwitchInfo> pcie_switch_info("builtins.PcieSwitchInfo", "A struct for PCIe switch information",
                                            switch_methods);

using smi::PcieInfo;

// Written by hand because the native accessor returns a pointer, where null means that the reading
// has no switch record. The unbox needs self to be a PcieInfo; CPython's method descriptors check
// that before the function is entered.
Ref switch_info(PyObject *self) {
    const PcieSwitchInfo *present = unbox<PcieInfo>(self).switch_info();
    // Absence is a normal answer and so gives None. A bare null Ref would tell the interpreter
    // that an exception is set, and it would raise SystemError on finding none.
    return present != nullptr ? pcie_switch_info.make(*present) : none();
}

// The second argument of object_field is the class that wraps the record, and it has to match the
// record type of the accessor. Calling the same accessor twice gives two distinct Python objects,
// so callers should compare values and not identity.
PyMethodDef pcie_info_methods[] = {
    noargs<object_field<&PcieInfo::device_info, pcie_device_info>>(
        "device_info",
        "device_info($self)\n--\n\n:return: PCIe device information.\n:rtype: :class:`~velmora_smi_py.PcieDeviceInfo`"),
    noargs<object_field<&PcieInfo::link_info, pcie_link_info>>(
        "link_info",
        "link_info($self)\n--\n\n:return: PCIe link information.\n:rtype: :class:`~velmora_smi_py.PcieLinkInfo`"),
    noargs<object_field<&PcieInfo::sriov_info, sriov_info>>(
        "sriov_info",
        "sriov_info($self)\n--\n\n:return: SR-IOV information.\n:rtype: :class:`~velmora_smi_py.SriovInfo`"),
    noargs<object_field<&PcieInfo::root_complex_info, pcie_root_complex_info>>(
        "root_complex_info",
        "root_complex_info($self)\n--\n\n:return: PCIe root complex information.\n:rtype: :class:`~velmora_smi_py.PcieRootComplexInfo`"),
    noargs<switch_info>(
        "switch_info",
        "switch_info($self)\n--\n\n:return: PCIe switch information or None if not available.\n:rtype: Optional[:class:`~velmora_smi_py.PcieSwitchInfo`]"),
    kMethodsEnd,
};
// Defined after the record classes it hands out, and the one class of this file that has a
// factory.
ValueClass<PcieInfo> pcie_info("builtins.PcieInfo", "A struct for PCIe information", pcie_info_methods);
}  // namespace

// All six classes are published so that the module can register them by name, although five of
// them are obtained through a PcieInfo.
PythonClass &kPcieInfoClass = pcie_info;
PythonClass &kPcieDeviceInfoClass = pcie_device_info;
PythonClass &kPcieLinkInfoClass = pcie_link_info;
PythonClass &kSriovInfoClass = sriov_info;
PythonClass &kPcieRootComplexInfoClass = pcie_root_complex_info;
PythonClass &kPcieSwitchInfoClass = pcie_switch_info;

// Entry point for the rest of the binding: the other five classes need no factory, since their
// objects are made by the accessors above.
Ref make_pcie_info(const smi::PcieInfo &value) { return pcie_info.make(value); }

}  // namespace py
