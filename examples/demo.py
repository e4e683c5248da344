"""Demo: initialise the library and print every card with its address and the driver version."""

import velmora_smi_py as smi


def main() -> None:
    smi.init()
    print(f"velmora_smi_py {smi.__version__}, driver {smi.driver_info()}")
    for index, dev in enumerate(smi.list_devices()):
        info = dev.device_info()
        print(f"  [{index}] {info.name():24} {info.bdf()}  {info.arch()}")


if __name__ == "__main__":
    main()
