# The extension module itself: the package re-exports its whole namespace, so
# its types are the package's.

from velmora_smi_py import *
from velmora_smi_py import __all__ as __all__
