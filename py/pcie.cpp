// The Python classes PcieInfo, PcieDeviceInfo, PcieLinkInfo, SriovInfo,
// PcieRootComplexInfo and PcieSwitchInfo. A PcieInfo holds one shared
// snapshot; the objects its accessors return share the records inside it.
#include "py/binding/object.hpp"
#include "py/classes.hpp"
#include "smi/pcie.hpp"

namespace py {

namespace {
using smi::PcieDeviceInfo;
using smi::PcieLinkInfo;
using smi::PcieRootComplexInfo;
using smi::PcieSwitchInfo;
using smi::SriovInfo;

PyMethodDef device_info_methods[] = {
    noargs<getter<Shared<PcieDeviceInfo>, [](const Shared<PcieDeviceInfo> &r) { return r->device_id; }>>(
        "device_id", "device_id($self)\n--\n\n:return: Return device id\n:rtype: int"),
    noargs<getter<Shared<PcieDeviceInfo>, [](const Shared<PcieDeviceInfo> &r) { return r->vendor_id; }>>(
        "vendor_id", "vendor_id($self)\n--\n\n:return: Return subsystem vendor id\n:rtype: int"),
    noargs<getter<Shared<PcieDeviceInfo>, [](const Shared<PcieDeviceInfo> &r) { return r->subsystem_id; }>>(
        "subsystem_id", "subsystem_id($self)\n--\n\n:return: Return subsystem device id\n:rtype: int"),
    noargs<getter<Shared<PcieDeviceInfo>, [](const Shared<PcieDeviceInfo> &r) { return r->revision_id; }>>(
        "revision_id", "revision_id($self)\n--\n\n:return: Return revision id\n:rtype: int"),
    noargs<getter<Shared<PcieDeviceInfo>, [](const Shared<PcieDeviceInfo> &r) { return r->class_id; }>>(
        "class_id", "class_id($self)\n--\n\n:return: Return class id\n:rtype: int"),
    noargs<getter<Shared<PcieDeviceInfo>, [](const Shared<PcieDeviceInfo> &r) { return r->sub_class_id; }>>(
        "sub_class_id", "sub_class_id($self)\n--\n\n:return: Return sub class id\n:rtype: int"),
    kMethodsEnd,
};
ValueClass<Shared<PcieDeviceInfo>> pcie_device_info("builtins.PcieDeviceInfo", "A struct for PCIe device information",
                                                    device_info_methods);

PyMethodDef link_info_methods[] = {
    noargs<getter<Shared<PcieLinkInfo>, [](const Shared<PcieLinkInfo> &r) { return r->pcie_gen_status; }>>(
        "pcie_gen_status", "pcie_gen_status($self)\n--\n\n:return: Return PCIe generation status\n:rtype: int"),
    noargs<getter<Shared<PcieLinkInfo>, [](const Shared<PcieLinkInfo> &r) { return r->link_width_status; }>>(
        "link_width_status", "link_width_status($self)\n--\n\n:return: Return link width status\n:rtype: int"),
    noargs<getter<Shared<PcieLinkInfo>, [](const Shared<PcieLinkInfo> &r) { return r->link_speed_status; }>>(
        "link_speed_status", "link_speed_status($self)\n--\n\n:return: Return link speed status in GT/s\n:rtype: float"),
    noargs<getter<Shared<PcieLinkInfo>, [](const Shared<PcieLinkInfo> &r) { return r->max_link_width_capability; }>>(
        "max_link_width_capability", "max_link_width_capability($self)\n--\n\n:return: Return maximum link width capability\n:rtype: int"),
    noargs<getter<Shared<PcieLinkInfo>, [](const Shared<PcieLinkInfo> &r) { return r->max_link_speed_capability; }>>(
        "max_link_speed_capability", "max_link_speed_capability($self)\n--\n\n:return: Return maximum link speed capability in GT/s\n:rtype: float"),
    kMethodsEnd,
};
ValueClass<Shared<PcieLinkInfo>> pcie_link_info("builtins.PcieLinkInfo", "A struct for PCIe link information",
                                                link_info_methods);

PyMethodDef sriov_methods[] = {
    noargs<getter<Shared<SriovInfo>, [](const Shared<SriovInfo> &r) { return r->sriov_total_vfs; }>>(
        "sriov_total_vfs", "sriov_total_vfs($self)\n--\n\n:return: Return total number of VFs\n:rtype: int"),
    noargs<getter<Shared<SriovInfo>, [](const Shared<SriovInfo> &r) { return r->sriov_enabled_vfs; }>>(
        "sriov_enabled_vfs", "sriov_enabled_vfs($self)\n--\n\n:return: Return enabled number of VFs\n:rtype: int"),
    kMethodsEnd,
};
ValueClass<Shared<SriovInfo>> sriov_info("builtins.SriovInfo", "A struct for SR-IOV information", sriov_methods);

PyMethodDef root_complex_methods[] = {
    noargs<getter<Shared<PcieRootComplexInfo>, [](const Shared<PcieRootComplexInfo> &r) { return r->domain; }>>(
        "domain", "domain($self)\n--\n\n:return: Return domain\n:rtype: int"),
    noargs<getter<Shared<PcieRootComplexInfo>, [](const Shared<PcieRootComplexInfo> &r) { return r->bus; }>>(
        "bus", "bus($self)\n--\n\n:return: Return bus number\n:rtype: int"),
    kMethodsEnd,
};
ValueClass<Shared<PcieRootComplexInfo>> pcie_root_complex_info(
    "builtins.PcieRootComplexInfo", "A struct for PCIe root complex information", root_complex_methods);

PyMethodDef switch_methods[] = {
    noargs<getter<Shared<PcieSwitchInfo>, [](const Shared<PcieSwitchInfo> &r) { return r->domain; }>>(
        "domain", "domain($self)\n--\n\n:return: Return domain\n:rtype: int"),
    noargs<getter<Shared<PcieSwitchInfo>, [](const Shared<PcieSwitchInfo> &r) { return r->bus; }>>(
        "bus", "bus($self)\n--\n\n:return: Return bus number\n:rtype: int"),
    noargs<getter<Shared<PcieSwitchInfo>, [](const Shared<PcieSwitchInfo> &r) { return r->device; }>>(
        "device", "device($self)\n--\n\n:return: Return device number\n:rtype: int"),
    noargs<getter<Shared<PcieSwitchInfo>, [](const Shared<PcieSwitchInfo> &r) { return r->function; }>>(
        "function", "function($self)\n--\n\n:return: Return function number\n:rtype: int"),
    kMethodsEnd,
};
ValueClass<Shared<PcieSwitchInfo>> pcie_switch_info("builtins.PcieSwitchInfo", "A struct for PCIe switch information",
                                                    switch_methods);

using Info = Shared<smi::PcieInfo>;

PyMethodDef pcie_info_methods[] = {
    noargs<getter<Info, [](const Info &i) { return pcie_device_info.make(part(i, i->device_info)); }>>(
        "device_info", "device_info($self)\n--\n\n:return: PCIe device information.\n:rtype: :class:`~velmora_smi_py.PcieDeviceInfo`"),
    noargs<getter<Info, [](const Info &i) { return pcie_link_info.make(part(i, i->link_info)); }>>(
        "link_info", "link_info($self)\n--\n\n:return: PCIe link information.\n:rtype: :class:`~velmora_smi_py.PcieLinkInfo`"),
    noargs<getter<Info, [](const Info &i) { return sriov_info.make(part(i, i->sriov_info)); }>>(
        "sriov_info", "sriov_info($self)\n--\n\n:return: SR-IOV information.\n:rtype: :class:`~velmora_smi_py.SriovInfo`"),
    noargs<getter<Info, [](const Info &i) { return pcie_root_complex_info.make(part(i, i->root_complex_info)); }>>(
        "root_complex_info", "root_complex_info($self)\n--\n\n:return: PCIe root complex information.\n:rtype: :class:`~velmora_smi_py.PcieRootComplexInfo`"),
    noargs<getter<Info, [](const Info &i) {
        return i->switch_info ? pcie_switch_info.make(part(i, *i->switch_info)) : none();
    }>>("switch_info", "switch_info($self)\n--\n\n:return: PCIe switch information or None if not available.\n:rtype: Optional[:class:`~velmora_smi_py.PcieSwitchInfo`]"),
    kMethodsEnd,
};
ValueClass<Info> pcie_info("builtins.PcieInfo", "A struct for PCIe information", pcie_info_methods);
}  // namespace

PyTypeObject *pcie_info_type() noexcept { return pcie_info.type(); }
PyTypeObject *pcie_device_info_type() noexcept { return pcie_device_info.type(); }
PyTypeObject *pcie_link_info_type() noexcept { return pcie_link_info.type(); }
PyTypeObject *sriov_info_type() noexcept { return sriov_info.type(); }
PyTypeObject *pcie_root_complex_info_type() noexcept { return pcie_root_complex_info.type(); }
PyTypeObject *pcie_switch_info_type() noexcept { return pcie_switch_info.type(); }

Ref make_pcie_info(const smi::PcieInfo &value) {
    return pcie_info.make(std::make_shared<const smi::PcieInfo>(value));
}

}  // namespace py
