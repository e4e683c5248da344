"""Tools built on the velmora_smi_py module: the command line, the exporter, the pytest plugin and
the reader they share.

Nothing here is imported by ``import velmora_smi_py``, and the tools use only the module's public
API. Only the reading process imports the module (``velmora_smi_tools.reading``, in the reading
process that ``velmora_smi_tools.reader`` starts): importing any other module of this package
never loads the extension or the native library.
"""


def package_version() -> str:
    """The installed version of the package, or why it is not known."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("velmora_smi_py")
    except PackageNotFoundError:
        return "unknown (not installed)"


def __getattr__(name: str) -> str:
    """``__version__``: the package's version (``package_version()``), looked up only when asked:
    ``importlib.metadata`` is slow to import, and the command starts on every run."""
    if name == "__version__":
        return package_version()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
