"""An observer whose worker threads cannot be started raises the matching OSError."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent("""
    import os, resource, sys
    sys.path[:0] = {path!r}
    import velmora_smi_py as smi
    smi.init()
    opt = smi.create_observer_option()
    # Drop root (which ignores the limit), then allow no further thread or process.
    os.setgid(65534)
    os.setuid(65534)
    resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
    for create in (smi.create_default_observer, lambda: smi.create_observer_with_opt(opt)):
        try:
            create()
        except OSError as e:
            print(type(e).__name__, e.errno, e.strerror)
        else:
            print("created")
""")


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to drop to an unprivileged user")
def test_no_thread_can_start():
    result = subprocess.run(
        [sys.executable, "-c", CHILD.format(path=sys.path)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        name, errno_value, text = line.split(" ", 2)
        assert name == "BlockingIOError"  # EAGAIN, the interpreter's subclass for it
        assert int(errno_value) == 11
        assert text == os.strerror(11)
