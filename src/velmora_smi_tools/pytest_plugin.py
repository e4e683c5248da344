"""pytest plugin of velmora_smi_py, registered when the package is installed: the ``velmora_sim`` fixture.

Registering it loads nothing: the simulator's controls, and with them the extension and the native
library, are imported only when a test asks for the fixture, so that a host where the library
cannot be loaded still runs every other test.
"""

from __future__ import annotations

import gc
from collections.abc import Iterator

import pytest

TYPE_CHECKING = False
if TYPE_CHECKING:
    from velmora_smi_py.testing import Simulator


@pytest.fixture
def velmora_sim() -> Iterator[Simulator]:
    """The simulated fleet, reset to its default before the test and again after it.

    The library starts uninitialised: call ``velmora_smi_py.init()`` as the code under test would.
    """
    from velmora_smi_py.testing import Simulator

    sim = Simulator()
    sim.reset()
    yield sim
    # Cycles holding Device objects are freed here, on the test's own thread,
    # not later by a collection that happens to run on another one.
    gc.collect()
    sim.reset()
