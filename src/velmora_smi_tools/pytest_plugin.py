"""pytest plugin of velmora_smi_py, registered when the package is installed: the ``velmora_sim`` fixture.

Registering it loads nothing: the simulator's controls, and with them the extension and the native
library, are imported only when a test asks for the fixture, so that a host where the library
cannot be loaded still runs every other test.
"""

from __future__ import annotations

import gc
import itertools
import os
from collections.abc import Iterator

import pytest

TYPE_CHECKING = False
if TYPE_CHECKING:
    from velmora_smi_py.testing import Simulator


_fleets = itertools.count()


@pytest.fixture
def velmora_sim(monkeypatch: pytest.MonkeyPatch) -> Iterator[Simulator]:
    """A simulated fleet of the test's own, at its default before the test and reset after it.

    The processes the test starts share it (``VELMORA_SIM_FLEET`` names it while the test runs);
    with a scenario of their own they share one per scenario. Its files are removed after the
    test. The library starts uninitialised: call ``velmora_smi_py.init()`` as the code under test would.
    """
    from velmora_smi_py.testing import Simulator

    sim = Simulator()
    name = f"pytest-{os.getpid()}-{next(_fleets)}"
    sim.join_fleet(name)
    monkeypatch.setenv("VELMORA_SIM_FLEET", name)
    sim.reset()
    yield sim
    # Cycles holding Device objects are freed here, on the test's own thread,
    # not later by a collection that happens to run on another one.
    gc.collect()
    sim.reset()
    if (file := sim.fleet_file) is not None:
        for made in file.parent.glob(f"fleet-{name}-*"):
            made.unlink(missing_ok=True)
