"""``python -m velmora_smi_py``: the velmora-smi command, for hosts where it is not on PATH."""

import sys

from velmora_smi_py.tools.cli import main

sys.exit(main())
