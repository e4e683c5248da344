"""velmora-smi-exporter as a subprocess on loopback, for the exporter's tests."""

from __future__ import annotations

import json
import os
import re
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

SERVING = re.compile(r"velmora-smi-exporter: serving (https?)://127\.0\.0\.1:(\d+)(/\S*)\n")


def exporter_command() -> list[str]:
    """The installed console script of this interpreter's environment."""
    script = Path(sys.executable).parent / "velmora-smi-exporter"
    assert script.exists(), f"{script} is not installed"
    return [str(script)]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Exporter:
    """A running exporter: its process and URL."""

    def __init__(self, *args: str, scenario: Path | None = None, timeout: float = 60,
                 env: dict[str, str] | None = None, command: list[str] | None = None) -> None:  # fmt: skip
        env = dict(os.environ if env is None else env)
        env.pop("VELMORA_SIM_SCENARIO", None)
        if scenario is not None:
            env["VELMORA_SIM_SCENARIO"] = str(scenario)
        if not any(a.startswith("--web.listen-address") for a in args):
            args = ("--web.listen-address", "127.0.0.1:0", *args)
        self.proc = subprocess.Popen([*(command or exporter_command()), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)  # fmt: skip
        line = self._line(time.monotonic() + timeout)
        match = SERVING.fullmatch(line)
        if not match:
            self.proc.kill()
            raise AssertionError(f"unexpected first line {line!r}: {self.proc.communicate()[1]}")
        scheme, port, path = match.groups()
        self.port, self.path = int(port), path
        self.base = f"{scheme}://127.0.0.1:{port}"

    def _line(self, deadline: float) -> str:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stderr], [], [], 0.2)
            if ready:
                return self.proc.stderr.readline()
            if self.proc.poll() is not None:
                break
        self.proc.kill()
        raise AssertionError(f"the exporter did not start (exit code {self.proc.poll()}): {self.proc.communicate()[1]}")

    def get(
        self, path: str | None = None, context: ssl.SSLContext | None = None, timeout: float = 30
    ) -> tuple[int, str, str]:
        """(status, content type, body) of a GET of `path` (default: the metrics)."""
        url = self.base + (path if path is not None else self.path)
        try:
            with urllib.request.urlopen(url, timeout=timeout, context=context) as response:
                return response.status, response.headers["Content-Type"], response.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.headers["Content-Type"], error.read().decode()

    def health(self) -> tuple[int, dict]:
        """(status, report) of /healthz."""
        status, _, body = self.get("/healthz")
        return status, json.loads(body)

    def reader_pid(self) -> int:
        """The reading process's id, as /healthz reports it."""
        pid = self.health()[1]["reader"]["pid"]
        assert isinstance(pid, int), pid
        return pid

    def stop(self) -> tuple[int, str]:
        """Sends SIGTERM; (exit code, standard error)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        _, err = self.proc.communicate(timeout=30)
        return self.proc.returncode, err

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate(timeout=30)


def promtool() -> str:
    path = shutil.which("promtool")
    assert path, "promtool is not installed (Debian package 'prometheus')"
    return path


def pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers signals: it is gone all the same.
    # The process may be reaped between the two looks: then it is gone too.
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return False
    return stat.rsplit(")", 1)[1].split()[0] != "Z"
