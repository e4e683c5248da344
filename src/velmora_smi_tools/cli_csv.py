"""velmora-smi's CSV encoder: cells and lines as the csv module writes them by default."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable


def csv_cell(text: str) -> str:
    """A CSV cell as the csv module writes it by default: quoted, its quotes doubled, when it holds
    a comma, a quote or a line break (written here: csv's import brings re's, a fifth of a --query run)."""
    if "," in text or '"' in text or "\n" in text or "\r" in text:
        return '"' + text.replace('"', '""') + '"'
    return text


def csv_line(cells: Iterable[str]) -> str:
    return ",".join(map(csv_cell, cells))
