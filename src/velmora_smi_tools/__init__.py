"""Tools built on the velmora_smi_py module: the shared reading layer and the command line.

Nothing here is imported by ``import velmora_smi_py``; the tools use only the module's public API.
"""
