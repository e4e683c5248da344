# Package of the velmora_smi_py extension: re-exports its namespace.

from .velmora_smi_py import *  # noqa: F401,F403
from .velmora_smi_py import __all__, __doc__  # noqa: F401
