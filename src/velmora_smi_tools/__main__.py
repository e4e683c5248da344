"""``python -m velmora_smi_tools``: the velmora-smi command, for hosts where it is not on PATH; unlike
``python -m velmora_smi_py``, it runs (and says why it cannot read the cards) where the library
cannot be loaded."""

from velmora_smi_tools.cli import run

if __name__ == "__main__":
    run()
