"""The surface of every class of the module, in one table: no constructor,
the class docstring, the methods in their order with their stored docstrings
and text signatures, and accessors that are methods building new objects."""

from __future__ import annotations

import pytest

import velmora_smi_py as smi
from helpers import observer_over

ONE_LINE = object()  # a docstring of the implementer's: one line of text

# Every class: its class docstring (None: it has none) and its methods in
# their order, each (name, docstring) or (name, text signature, docstring) as
# the interpreter shows them; the signature is "($self)" unless given. The
# enumerations hold members instead of methods (see test_enums).
CLASSES = {
    "Device": (
        "Abstraction for a single Velmora NPU device.",
        [
            (
                "device_info",
                ":return: Returns `DeviceInfo` which contains information about NPU device. (e.g. arch, serial, ...)\n"
                ":rtype: :class:`~velmora_smi_py.DeviceInfo`",
            ),
            (
                "device_files",
                ":return: Return a list of device files under this device.\n"
                ":rtype: List[:class:`~velmora_smi_py.DeviceFile`]",
            ),
            (
                "core_status",
                ":return: Return status of each core, whether it is available or not.\n"
                ":rtype: :class:`~velmora_smi_py.CoreStatuses`",
            ),
            ("liveness", ":return: Returns a liveness state of the device.\n:rtype: bool"),
            (
                "core_frequency",
                ":return: Returns a core frequency of the device (MHz).\n"
                ":rtype: :class:`~velmora_smi_py.CoreFrequency`",
            ),
            (
                "memory_frequency",
                ":return: Returns a memory frequency of the device (MHz).\n"
                ":rtype: :class:`~velmora_smi_py.MemoryFrequency`",
            ),
            (
                "device_performance_counter",
                ":return: Returns a performance counter of the device.\n"
                ":rtype: :class:`~velmora_smi_py.DevicePerformanceCounter`",
            ),
            ("power_consumption", ":return: Returns a power consumption of the device.\n:rtype: float"),
            (
                "device_temperature",
                ":return: Returns a temperature of the device in Celsius.\n"
                ":rtype: :class:`~velmora_smi_py.DeviceTemperature`",
            ),
            (
                "device_to_device_link_type",
                "($self, target)",
                ":return: Returns a device link type between two devices.\n:rtype: :class:`~velmora_smi_py.LinkType`",
            ),
            (
                "p2p_accessible",
                "($self, target)",
                ":return: Returns a P2P accessibility between two devices.\n:rtype: bool",
            ),
            (
                "governor_profile",
                ":return: Returns a governor profile of the device.\n:rtype: :class:`~velmora_smi_py.GovernorProfile`",
            ),
            (
                "set_governor_profile",
                "($self, profile)",
                ":param: Governor profile to set on the device.\n"
                ":type: :class:`~velmora_smi_py.GovernorProfile`\n"
                ":return: None\n"
                ":rtype: None",
            ),
            (
                "pcie_info",
                ":return: Returns PCIe information of the device.\n:rtype: :class:`~velmora_smi_py.PcieInfo`",
            ),
            ("throttle_reason", ":return: Returns a throttle reason of the device.\n:rtype: int"),
            ("memory_utilization", ":return: Returns a memory utilization of Velmora NPU device."),
        ],
    ),
    "CoreStatuses": (
        "A struct for core statuses",
        [
            ("pe_status", ":return: Return a status of each core\n:rtype: List[:class:`~velmora_smi_py.PeStatus`]"),
        ],
    ),
    "CoreStatus": ("Represents a core status", None),
    "PeStatus": (
        "A struct for PE status",
        [
            ("core", ":return: Return a core ID of the PE status\n:rtype: int"),
            ("status", ":return: Return a status of the PE status\n:rtype: :class:`~velmora_smi_py.CoreStatus`"),
        ],
    ),
    "DeviceFile": (
        "A struct for device file",
        [
            ("cores", ":return: Return a list of core for device file\n:rtype: List[int]"),
            ("path", ":return: Return a device file path\n:rtype: str"),
        ],
    ),
    "DeviceInfo": (
        "A struct for device information",
        [
            ("index", ":return: Return an index of device\n:rtype: int"),
            ("arch", ":return: Return a architecture of device\n:rtype: :class:`~velmora_smi_py.Arch`"),
            ("core_num", ":return: Return a number of cores\n:rtype: int"),
            ("numa_node", ":return: Return  a numa node of device\n:rtype: int"),
            ("name", ":return: Return a name of device\n:rtype: str"),
            ("serial", ":return: Return a serial of device\n:rtype: str"),
            ("uuid", ":return: Return a uuid of device\n:rtype: str"),
            ("bdf", ":return: Return a bdf of device\n:rtype: str"),
            ("major", "Get a major part of pci device\n:return:\n:rtype: int"),
            ("minor", ":return: Return a minor part of pci device\n:rtype: int"),
            (
                "firmware_version",
                ":return: Return a firmware version of device\n:rtype: :class:`~velmora_smi_py.VersionInfo`",
            ),
        ],
    ),
    "CoreUtilization": (
        ONE_LINE,
        [
            ("core", ":return: Returns list of PE core index.\n:rtype: int"),
            ("time_window_mil", ":return: Returns time window for utilization.\n:rtype: int"),
            ("pe_usage_percentage", ":return: Returns PE usage percentage.\n:rtype: float"),
        ],
    ),
    "Arch": ("Represents a architecture type of device", None),
    "LinkType": ("Represents a device link type", None),
    "VersionInfo": (
        "A struct for version information",
        [
            ("major", ":return: Return a major part of version\n:rtype: int"),
            ("minor", ":return: Return a minor part of version\n:rtype: int"),
            ("patch", ":return: Return a patch part of version\n:rtype: int"),
            ("metadata", ":return: Return a metadata of version\n:rtype: str"),
            ("prerelease", ":return: Return a prerelease of version\n:rtype: str"),
        ],
    ),
    "DeviceTemperature": (
        "A struct for a temperature information of the device",
        [
            ("soc_peak", ":return: Returns the highest temperature observed from SoC sensors.\n:rtype: float"),
            ("ambient", ":return: Returns the temperature observed from sensors attached to the board\n:rtype: float"),
        ],
    ),
    "DevicePerformanceCounter": (
        None,
        [
            (
                "pe_performance_counters",
                ":return: Returns a utilization of PE cores of the device.\n"
                ":rtype: List[:class:`~velmora_smi_py.PePerformanceCounter`]",
            ),
        ],
    ),
    "PePerformanceCounter": (
        None,
        [
            ("timestamp", ":return: Returns a timestamp of the performance counter.\n:rtype: datetime.datetime"),
            ("core", ":return: Returns a core index of the performance counter.\n:rtype: int"),
            ("cycle_count", ":return: Returns a cycle count of the performance counter.\n:rtype: int"),
            (
                "task_execution_cycle",
                ":return: Returns a task execution cycle of the performance counter.\n:rtype: int",
            ),
        ],
    ),
    "CoreFrequency": (
        "A struct for a core frequency information of the device",
        [
            (
                "pe_frequency",
                ":return: Returns a frequency of PE cores of the device.\n"
                ":rtype: List[:class:`~velmora_smi_py.PeFrequency`]",
            ),
        ],
    ),
    "PeFrequency": (
        "A struct for PE frequency information",
        [
            ("core", ":return: Returns PE core index.\n:rtype: int"),
            ("frequency", ":return: Returns PE frequency.\n:rtype: int"),
        ],
    ),
    "MemoryFrequency": (
        "A struct for memory frequency information of the device",
        [
            ("frequency", ":return: Returns memory frequency.\n:rtype: int"),
        ],
    ),
    "GovernorProfile": (ONE_LINE, None),
    "PcieInfo": (
        "A struct for PCIe information",
        [
            ("device_info", ":return: PCIe device information.\n:rtype: :class:`~velmora_smi_py.PcieDeviceInfo`"),
            ("link_info", ":return: PCIe link information.\n:rtype: :class:`~velmora_smi_py.PcieLinkInfo`"),
            ("sriov_info", ":return: SR-IOV information.\n:rtype: :class:`~velmora_smi_py.SriovInfo`"),
            (
                "root_complex_info",
                ":return: PCIe root complex information.\n:rtype: :class:`~velmora_smi_py.PcieRootComplexInfo`",
            ),
            (
                "switch_info",
                ":return: PCIe switch information or None if not available.\n"
                ":rtype: Optional[:class:`~velmora_smi_py.PcieSwitchInfo`]",
            ),
        ],
    ),
    "PcieDeviceInfo": (
        "A struct for PCIe device information",
        [
            ("device_id", ":return: Return device id\n:rtype: int"),
            ("vendor_id", ":return: Return subsystem vendor id\n:rtype: int"),
            ("subsystem_id", ":return: Return subsystem device id\n:rtype: int"),
            ("revision_id", ":return: Return revision id\n:rtype: int"),
            ("class_id", ":return: Return class id\n:rtype: int"),
            ("sub_class_id", ":return: Return sub class id\n:rtype: int"),
        ],
    ),
    "PcieLinkInfo": (
        "A struct for PCIe link information",
        [
            ("pcie_gen_status", ":return: Return PCIe generation status\n:rtype: int"),
            ("link_width_status", ":return: Return link width status\n:rtype: int"),
            ("link_speed_status", ":return: Return link speed status in GT/s\n:rtype: float"),
            ("max_link_width_capability", ":return: Return maximum link width capability\n:rtype: int"),
            ("max_link_speed_capability", ":return: Return maximum link speed capability in GT/s\n:rtype: float"),
        ],
    ),
    "SriovInfo": (
        "A struct for SR-IOV information",
        [
            ("sriov_total_vfs", ":return: Return total number of VFs\n:rtype: int"),
            ("sriov_enabled_vfs", ":return: Return enabled number of VFs\n:rtype: int"),
        ],
    ),
    "PcieRootComplexInfo": (
        "A struct for PCIe root complex information",
        [
            ("domain", ":return: Return domain\n:rtype: int"),
            ("bus", ":return: Return bus number\n:rtype: int"),
        ],
    ),
    "PcieSwitchInfo": (
        "A struct for PCIe switch information",
        [
            ("domain", ":return: Return domain\n:rtype: int"),
            ("bus", ":return: Return bus number\n:rtype: int"),
            ("device", ":return: Return device number\n:rtype: int"),
            ("function", ":return: Return function number\n:rtype: int"),
        ],
    ),
    "ObserverOpt": (
        None,
        [
            ("set_devices", "($self, devices)", ":return: None\n:rtype: None"),
            ("set_interval", "($self, interval)", ":return: None\n:rtype: None"),
        ],
    ),
    "Observer": (
        "Abstraction for observing the performance of Velmora NPU devices.",
        [
            (
                "get_core_utilization",
                "($self, device)",
                ":return: Returns an information about the utilization of cores.\n"
                ":rtype: List[:class:`~velmora_smi_py.CoreUtilization`]",
            ),
        ],
    ),
    "MemoryUtilization": (
        "A struct for memory utilization information of the device",
        [
            ("dram", ":return: Returns DRAM memory information.\nrtype: :class:`~velmora_smi_py.Memory`"),
            ("dram_shared", ":return: Returns shared DRAM memory information.\nrtype: :class:`~velmora_smi_py.Memory`"),
            ("sram", ":return: Returns SRAM memory information.\nrtype: :class:`~velmora_smi_py.Memory`"),
            ("instruction", ":return: Returns instruction memory information.\nrtype: :class:`~velmora_smi_py.Memory`"),
        ],
    ),
    "Memory": (
        "A struct for memory information",
        [
            ("memory", ":return: Returns memory information.\nrtype: List[:class:`~velmora_smi_py.MemoryBlock`]"),
        ],
    ),
    "MemoryBlock": (
        "A struct for a (fusioned) memory information of the device",
        [
            ("core", ":return: Returns core information which memory is used by.\n:rtype: List[int]"),
            ("total_bytes", ":return: Returns total memory size in bytes.\n:rtype: int"),
            ("in_use_bytes", ":return: Returns used memory size in bytes.\n:rtype: int"),
        ],
    ),
}
ENUMERATIONS = [name for name, (_, methods) in CLASSES.items() if methods is None]
METHODS = [
    (cls, entry[0], "($self)" if len(entry) == 2 else entry[1], entry[-1])
    for cls, (_, methods) in CLASSES.items()
    if methods
    for entry in methods
]


# How to get an object of each class, from the Devices of this thread.
MAKERS = {
    "Device": lambda devs: devs[0],
    "DeviceInfo": lambda devs: devs[0].device_info(),
    "VersionInfo": lambda devs: devs[0].device_info().firmware_version(),
    "DeviceFile": lambda devs: devs[0].device_files()[0],
    "CoreStatuses": lambda devs: devs[0].core_status(),
    "PeStatus": lambda devs: devs[0].core_status().pe_status()[0],
    "CoreStatus": lambda devs: devs[0].core_status().pe_status()[0].status(),
    "CoreFrequency": lambda devs: devs[0].core_frequency(),
    "PeFrequency": lambda devs: devs[0].core_frequency().pe_frequency()[0],
    "MemoryFrequency": lambda devs: devs[0].memory_frequency(),
    "DeviceTemperature": lambda devs: devs[0].device_temperature(),
    "GovernorProfile": lambda devs: devs[0].governor_profile(),
    "PcieInfo": lambda devs: devs[0].pcie_info(),
    "PcieDeviceInfo": lambda devs: devs[0].pcie_info().device_info(),
    "PcieLinkInfo": lambda devs: devs[0].pcie_info().link_info(),
    "SriovInfo": lambda devs: devs[0].pcie_info().sriov_info(),
    "PcieRootComplexInfo": lambda devs: devs[0].pcie_info().root_complex_info(),
    "PcieSwitchInfo": lambda devs: devs[0].pcie_info().switch_info(),
    "LinkType": lambda devs: devs[0].device_to_device_link_type(devs[1]),
    "Arch": lambda devs: devs[0].device_info().arch(),
    "MemoryUtilization": lambda devs: devs[0].memory_utilization(),
    "Memory": lambda devs: devs[0].memory_utilization().sram(),
    "MemoryBlock": lambda devs: devs[0].memory_utilization().sram().memory()[0],
    "DevicePerformanceCounter": lambda devs: devs[0].device_performance_counter(),
    "PePerformanceCounter": lambda devs: devs[0].device_performance_counter().pe_performance_counters()[0],
    "ObserverOpt": lambda devs: smi.create_observer_option(),
    "Observer": lambda devs: observer_over(devs[:1], 10_000),
    "CoreUtilization": lambda devs: observer_over(devs[:1], 10_000).get_core_utilization(devs[0])[0],
}


def class_named(name: str, devices) -> type:
    return getattr(smi, name) if hasattr(smi, name) else type(MAKERS[name](devices))


def test_the_tables_have_every_class_of_the_namespace():
    assert sorted(MAKERS) == sorted(CLASSES)
    namespace = [n for n in smi.__all__ if isinstance(getattr(smi, n), type) and getattr(smi, n) is not int]
    assert sorted(namespace) == sorted(n for n in CLASSES if n not in ("MemoryUtilization", "Memory", "MemoryBlock"))


@pytest.mark.parametrize("args", [(), (0,), (0x5A00,)], ids=["no-argument", "zero", "a-handle"])
@pytest.mark.parametrize("name", list(CLASSES))
def test_no_constructor(devices, name, args):
    cls = class_named(name, devices)
    with pytest.raises(TypeError) as info:
        cls(*args)
    assert type(info.value) is TypeError
    assert str(info.value) == f"No constructor defined for {name}"


@pytest.mark.parametrize("name", list(CLASSES))
def test_class_docstring(devices, name):
    doc = CLASSES[name][0]
    cls = class_named(name, devices)
    if doc is ONE_LINE:
        assert isinstance(cls.__doc__, str) and cls.__doc__ and "\n" not in cls.__doc__
    else:
        assert cls.__doc__ == doc
    assert cls.__text_signature__ is None


@pytest.mark.parametrize("name", [n for n in CLASSES if n not in ENUMERATIONS])
def test_methods_in_their_order(devices, name):
    cls = class_named(name, devices)
    assert [k for k in vars(cls) if not k.startswith("_")] == [entry[0] for entry in CLASSES[name][1]]


@pytest.mark.parametrize("cls_name,name,signature,doc", METHODS, ids=[f"{m[0]}.{m[1]}" for m in METHODS])
def test_method_docstring_and_signature(devices, cls_name, name, signature, doc):
    cls = class_named(cls_name, devices)
    descriptor = vars(cls)[name]
    assert type(descriptor).__name__ == "method_descriptor"
    assert not isinstance(descriptor, property)
    assert descriptor.__doc__ == doc
    assert descriptor.__text_signature__ == signature


@pytest.mark.parametrize(
    "cls_name,name",
    [(m[0], m[1]) for m in METHODS if m[2] == "($self)"],
    ids=[f"{m[0]}.{m[1]}" for m in METHODS if m[2] == "($self)"],
)
def test_methods_without_arguments_refuse_one(devices, cls_name, name):
    method = getattr(MAKERS[cls_name](devices), name)
    with pytest.raises(TypeError):
        method(1)
    with pytest.raises(TypeError):
        method(x=1)


RESULT_CLASSES = [
    "DeviceInfo",
    "VersionInfo",
    "DeviceFile",
    "CoreStatuses",
    "PeStatus",
    "CoreFrequency",
    "PeFrequency",
    "MemoryFrequency",
    "DeviceTemperature",
    "PcieInfo",
    "PcieDeviceInfo",
    "PcieLinkInfo",
    "SriovInfo",
    "PcieRootComplexInfo",
    "PcieSwitchInfo",
    "MemoryUtilization",
    "Memory",
    "MemoryBlock",
    "DevicePerformanceCounter",
    "PePerformanceCounter",
]


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_accessors_return_new_objects(devices, name):
    obj = MAKERS[name](devices)
    assert type(obj).__name__ == name
    for accessor, *_ in CLASSES[name][1]:
        first, second = getattr(obj, accessor)(), getattr(obj, accessor)()
        assert type(first) is type(second)
        if not isinstance(first, (int, float, str, bool)):
            assert first is not second, accessor
        if isinstance(first, list):
            assert len(first) == len(second)
