"""Sphinx settings of the documentation site (`./dev docs` builds it into build/docs/html)."""

import sys
import tomllib
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "velmora_smi_py"
# The package's one version, as its metadata (pyproject.toml) gives it.
release = version = tomllib.loads((HERE.parent / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]
copyright = "the velmora_smi_py developers"

extensions = ["velmora_docs"]
exclude_patterns = ["_build"]
templates_path: list[str] = []

# The reference follows the module: its order, its docstrings, the stubs' types.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autoclass_content = "class"
add_module_names = False
python_display_short_literal_types = True

# The standard library's classes (and pytest's) cannot be linked without their inventories, which a
# build that works offline does not fetch: they are shown by name.
nitpick_ignore = [
    ("py:class", name)
    for name in (
        "datetime.datetime",
        "collections.abc.Sequence",
        "collections.abc.Callable",
        "Sequence",
        "Path",
        "pathlib.Path",
        "os.PathLike",
        "pytest.MonkeyPatch",
    )
]

html_theme = "alabaster"
html_title = f"velmora_smi_py {release}"
html_theme_options = {
    "description": "Python system-management interface to Velmora NPU cards",
    "fixed_sidebar": True,
    # Wide enough for most of the command's 120 columns, narrow enough for a laptop's screen.
    "page_width": "1100px",
    "body_max_width": "none",
}
html_sidebars = {"**": ["about.html", "navigation.html", "relations.html", "searchbox.html"]}
html_show_sourcelink = False
