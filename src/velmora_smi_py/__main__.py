"""``python -m velmora_smi_py``: the velmora-smi command, for hosts where it is not on PATH."""

from velmora_smi_tools.cli import run

if __name__ == "__main__":  # importing the module (as tools that walk the package do) runs nothing
    run()
