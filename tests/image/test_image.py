"""The exporter's image (VELMORA_SMI_IMAGE, the archive `./dev image` writes) under podman and
containerd, as the DaemonSet runs it. Needs root: the containers, a cgroup of a Kubernetes pod,
device nodes."""

from __future__ import annotations

import errno
import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import tomllib
import urllib.error
import urllib.request
import uuid
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parents[2]
ARCHIVE = os.environ.get("VELMORA_SMI_IMAGE", "")
VERSION = tomllib.loads((REPO / "pyproject.toml").read_text())["project"]["version"]
REF = f"localhost/velmora-smi-exporter:{VERSION}"
DAEMONSET = REPO / "deploy" / "kubernetes" / "velmora-smi-exporter.yaml"
# The numbers of the test's device nodes: a character device any process may open (the kernel's
# fuse device), and one outside the few every container is given.
SOME_CHARACTER_DEVICE = (10, 229)

pytestmark = pytest.mark.skipif(not ARCHIVE or os.geteuid() != 0, reason="needs root and the image's archive")


def run(*command: str, check: bool = True, timeout: float = 120) -> subprocess.CompletedProcess:
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if check:
        assert done.returncode == 0, f"{' '.join(command)}: {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url: str, timeout: float = 10) -> tuple[int, str]:
    try:
        with urllib.request.urlopen(url, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


def scrape(port: int, deadline: float = 60) -> str:
    """/metrics once the exporter answers."""
    end = time.monotonic() + deadline
    while True:
        try:
            status, body = get(f"http://127.0.0.1:{port}/metrics")
            assert status == 200, body
            return body
        except (ConnectionError, urllib.error.URLError):
            assert time.monotonic() < end, f"nothing serves on port {port}"
            time.sleep(0.2)


def samples(text: str, name: str) -> list[tuple[dict[str, str], float]]:
    found = []
    for match in re.finditer(rf"^{name}(?:\{{(.*)\}})? (\S+)$", text, re.M):
        labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', match.group(1) or ""))
        found.append((labels, float(match.group(2))))
    return found


def cards_up(text: str) -> dict[str, float]:
    return {labels["index"]: value for labels, value in samples(text, "velmora_npu_up")}


def status_of(pid_file_text: str) -> dict[str, str]:
    return dict(line.split(":\t", 1) for line in pid_file_text.splitlines() if ":\t" in line)


def daemonset() -> tuple[dict, dict]:
    """The DaemonSet's pod template and its one container."""
    documents = yaml.safe_load_all(DAEMONSET.read_text())
    pod = next(d for d in documents if d["kind"] == "DaemonSet")["spec"]["template"]
    (container,) = pod["spec"]["containers"]
    return pod, container


def daemonset_options(port: int, devices: bool = True) -> tuple[list[str], list[str]]:
    """podman's options for running the image as the DaemonSet's pod runs it, and the exporter's
    arguments, listening on loopback at `port`; with `devices`, the CDI devices its annotations ask
    for."""
    pod, container = daemonset()
    template, context = pod["spec"], container["securityContext"]
    options = ["--network", "host"]
    if template.get("hostPID"):
        options += ["--pid", "host"]
    if "runAsUser" in context:
        options += ["--user", f"{context['runAsUser']}:{context.get('runAsGroup', context['runAsUser'])}"]
    for group in template.get("securityContext", {}).get("supplementalGroups", ()):
        options += ["--group-add", str(group)]
    if context.get("readOnlyRootFilesystem"):
        options.append("--read-only")
    if context.get("allowPrivilegeEscalation") is False:
        options += ["--security-opt", "no-new-privileges"]
    if context.get("privileged"):
        options.append("--privileged")
    for cap in context.get("capabilities", {}).get("drop", ()):
        options += ["--cap-drop", cap]
    for cap in context.get("capabilities", {}).get("add", ()):
        options += ["--cap-add", cap]
    for key, value in pod["metadata"].get("annotations", {}).items():
        if devices and key.startswith("cdi.k8s.io/"):
            options += [a for device in value.split(",") for a in ("--device", device)]
    args = [f"--web.listen-address=127.0.0.1:{port}" if a.startswith("--web.listen-address") else a
            for a in container["args"]]  # fmt: skip
    return options, args


# The group of the cards' device files, as the DaemonSet gives it to the exporter.
CARD_GROUP = daemonset()[0]["spec"]["securityContext"]["supplementalGroups"][0]


@pytest.fixture(scope="module")
def image():
    run("podman", "load", "-q", "-i", ARCHIVE)
    yield REF
    run("podman", "rmi", "-f", REF, check=False)


class Container:
    """A container podman runs detached, removed at the end."""

    def __init__(self, image: str, options: list[str], args: list[str]) -> None:
        self.name = f"velmora-test-{uuid.uuid4().hex[:12]}"
        run("podman", "run", "-d", "--pull", "never", "--name", self.name, *options, image, *args)

    def exec(self, *command: str) -> subprocess.CompletedProcess:
        return run("podman", "exec", self.name, *command, check=False)

    def stop(self) -> int:
        """SIGTERM, then its exit status."""
        run("podman", "kill", "--signal", "TERM", self.name)
        return int(run("podman", "wait", self.name, timeout=30).stdout.split()[-1])

    def logs(self) -> str:
        return run("podman", "logs", self.name).stderr

    def remove(self) -> None:
        run("podman", "rm", "-f", "-t", "0", self.name, check=False)


@pytest.fixture
def containers():
    made: list[Container] = []
    yield lambda *a: made.append(Container(*a)) or made[-1]
    for container in made:
        container.remove()


def scenario_file(text: str) -> Path:
    """A scenario in a folder anyone may read (the containers and their users read it)."""
    folder = Path(tempfile.mkdtemp(prefix="velmora-image-"))
    folder.chmod(0o755)
    path = folder / "scenario"
    path.write_text(text)
    path.chmod(0o644)
    return path


def with_scenario(path: Path) -> list[str]:
    return ["-v", f"{path}:/etc/velmora-scenario:ro", "-e", "VELMORA_SIM_SCENARIO=/etc/velmora-scenario"]


def test_the_archive_carries_the_images_settings():
    config = json.loads(run("skopeo", "inspect", "--config", f"oci-archive:{ARCHIVE}").stdout)["config"]
    assert config["User"] == "65534:65534"
    assert config["Entrypoint"] == ["/opt/velmora-smi-exporter/bin/velmora-smi-exporter"]
    assert list(config["ExposedPorts"]) == ["9780/tcp"]
    labels = config["Labels"]
    assert labels["org.opencontainers.image.version"] == VERSION
    assert labels["org.opencontainers.image.licenses"] == "Proprietary"
    assert labels["org.opencontainers.image.source"]
    manifest = json.loads(run("skopeo", "inspect", f"oci-archive:{ARCHIVE}").stdout)
    assert manifest["Labels"] == labels
    # The DaemonSet names this image.
    assert daemonset()[1]["image"] == REF


def test_the_image_alone_runs_unprivileged_and_stops_on_sigterm(image, containers, card_nodes):
    # As the DaemonSet runs it without --collect.processes: the image's own user, no capability, the cards by CDI.
    port = free_port()
    options = ["--network", "host", "--read-only", "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
               "--device", "velmora.npu/card=all", *with_scenario(card_nodes[1])]  # fmt: skip
    container = containers(image, options, [f"--web.listen-address=127.0.0.1:{port}"])
    text = scrape(port)
    assert cards_up(text) == {"0": 1, "1": 1, "2": 1, "3": 1}
    assert get(f"http://127.0.0.1:{port}/healthz")[0] == 200
    status = status_of(container.exec("cat", "/proc/1/status").stdout)
    assert status["Uid"].split()[:2] == ["65534", "65534"]
    assert (status["CapEff"], status["CapPrm"], status["NoNewPrivs"]) == ("0000000000000000", "0000000000000000", "1")
    written = container.exec("touch", "/probe")
    assert written.returncode != 0 and "Read-only file system" in written.stderr
    assert container.stop() == 0
    assert container.logs().rstrip().endswith("velmora-smi-exporter: stopped")


@pytest.fixture
def pod_process():
    """start(path): a process of user 1000 (in the cards' group, 44) holding `path` open, in the
    cgroup of a container of a Kubernetes pod, as the kubelet makes it on a cgroup v1 node;
    (pid, pod UID, container id)."""
    made: list[tuple[subprocess.Popen, Path]] = []
    qos = Path("/sys/fs/cgroup/pids/kubepods/burstable")
    missing = [folder for folder in (qos.parent, qos) if not folder.exists()]  # removed at the end

    def start(path: Path) -> tuple[int, str, str]:
        pod, container = str(uuid.uuid4()), uuid.uuid4().hex + uuid.uuid4().hex
        cgroup = qos / f"pod{pod}" / container
        cgroup.mkdir(parents=True)
        holder = subprocess.Popen(["setpriv", "--reuid", "1000", "--regid", "1000", "--groups", str(CARD_GROUP),
                                   "/bin/sh", "-c", 'exec 3<"$0" && echo && exec sleep 600', str(path)],
                                  stdout=subprocess.PIPE, text=True)  # fmt: skip
        made.append((holder, cgroup))
        (cgroup / "cgroup.procs").write_text(str(holder.pid))
        assert holder.stdout is not None and holder.stdout.readline() == "\n"
        return holder.pid, pod, container

    yield start
    for holder, cgroup in made:
        holder.kill()
        holder.wait()
        cgroup.rmdir()
        cgroup.parent.rmdir()
    for folder in reversed(missing):
        folder.rmdir()


def processes(text: str) -> list[dict[str, str]]:
    return [labels for labels, value in samples(text, "velmora_npu_process_info") if value == 1]


@pytest.fixture
def card_nodes():
    """Four device nodes of the cards' group, mode 0660, in a folder of the host's /dev (a container
    mounts its temporary folders without device files), a scenario that makes them the cards'
    device files, and their CDI file as `velmora-smi --cdi` prints it over that scenario, installed
    where podman reads CDI files (/run/cdi) until the test ends; (nodes' folder, scenario)."""
    folder = Path("/dev") / f"velmora-test-{uuid.uuid4().hex[:12]}"
    folder.mkdir(mode=0o755)
    for card in range(4):
        node = folder / f"velmora{card}"
        os.mknod(node, 0o660 | stat.S_IFCHR, os.makedev(*SOME_CHARACTER_DEVICE))
        os.chown(node, 0, CARD_GROUP)
        node.chmod(0o660)
    try:  # on the host, as the library opens it
        os.close(os.open(folder / "velmora0", os.O_RDWR | os.O_NONBLOCK))
    except OSError as error:
        shutil.rmtree(folder)
        pytest.fail(f"the kernel's fuse device {SOME_CHARACTER_DEVICE} cannot be opened here: {error}")
    scenario = scenario_file("".join(f"device-node {card} {folder / f'velmora{card}'}\n" for card in range(4)))
    printed = subprocess.run([str(Path(sys.executable).with_name("velmora-smi")), "--cdi"], capture_output=True,
                             text=True, timeout=60, env=dict(os.environ, VELMORA_SIM_SCENARIO=str(scenario)))  # fmt: skip
    assert printed.returncode == 0, printed.stderr
    cdi_file = Path("/run/cdi") / f"velmora-npu-test-{uuid.uuid4().hex[:12]}.json"
    cdi_file.parent.mkdir(exist_ok=True)
    cdi_file.write_text(printed.stdout)
    yield folder, scenario
    cdi_file.unlink()
    shutil.rmtree(folder)
    shutil.rmtree(scenario.parent)


def test_the_daemonset_reads_every_card_through_cdi_and_tells_which_pod_holds_one(image, containers, pod_process,
                                                                                   card_nodes):  # fmt: skip
    nodes, scenario = card_nodes
    port = free_port()
    options, args = daemonset_options(port)
    assert ["--device", "velmora.npu/card=all"] == options[options.index("--device") :][:2]
    pid, pod, container_id = pod_process(nodes / "velmora1")
    container = containers(image, [*options, *with_scenario(scenario)], args)
    text = scrape(port)
    assert cards_up(text) == {"0": 1, "1": 1, "2": 1, "3": 1}
    assert {labels["index"] for labels, _ in samples(text, "velmora_npu_power_watts")} == {"0", "1", "2", "3"}
    # The pod's process is there with its pod and container; the exporter's own reading process,
    # which holds every card, is not.
    [process] = processes(text)
    assert process["index"] == "1" and process["bdf"] and process["uuid"]
    assert (process["pid"], process["uid"], process["container_id"]) == (str(pid), pod, container_id)
    assert process["command"] == "sleep 600"
    assert samples(text, "velmora_exporter_processes_hidden") == [({}, 0)]
    # Its series goes with it.
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 10
    while processes(scrape(port)):
        assert time.monotonic() < deadline, "the ended process is still exported"
        time.sleep(0.2)
    assert container.stop() == 0


def test_the_same_nodes_bind_mounted_from_the_host_are_refused(image, containers, card_nodes):
    # What the DaemonSet did before CDI: the host's device files mounted into the container.
    nodes, scenario = card_nodes
    port = free_port()
    options, args = daemonset_options(port, devices=False)
    # Mounted as a hostPath volume is, device files allowed ("dev"): only the runtime's device rules refuse.
    container = containers(image, [*options, "-v", f"{nodes}:{nodes}:dev", *with_scenario(scenario)], args)
    text = scrape(port)
    # Every card down, and named by its position: not even its identity could be read.
    up = cards_up(text)
    assert list(up.values()) == [0, 0, 0, 0] and not set(up) & {"0", "1", "2", "3"}, up
    kinds = {labels["kind"] for labels, _ in samples(text, "velmora_npu_read_errors_total")}
    assert kinds == {"permission_denied"}
    opened = container.exec("/opt/velmora-smi-exporter/bin/python", "-c", "import os, sys\ntry: os.open(sys.argv[1], "
                            "os.O_RDWR)\nexcept OSError as e: print(e.errno)", str(nodes / "velmora0"))  # fmt: skip
    assert opened.stdout.split() == [str(errno.EPERM)], opened.stderr  # "Operation not permitted"
    assert container.stop() == 0


@pytest.fixture(scope="module")
def containerd(tmp_path_factory):
    """A containerd of its own (state, socket and images under a temporary folder); its address."""
    root = tmp_path_factory.mktemp("containerd")
    address = str(root / "containerd.sock")
    (root / "config.toml").write_text('version = 2\ndisabled_plugins = ["io.containerd.grpc.v1.cri"]\n')
    daemon = subprocess.Popen(["containerd", "--config", str(root / "config.toml"), "--root", str(root / "root"),
                               "--state", str(root / "state"), "--address", address],
                              stdout=subprocess.DEVNULL, stderr=open(root / "log", "w"))  # fmt: skip
    deadline = time.monotonic() + 30
    while run("ctr", "--address", address, "version", check=False).returncode != 0:
        assert daemon.poll() is None and time.monotonic() < deadline, (root / "log").read_text()
        time.sleep(0.2)
    yield address
    daemon.terminate()
    daemon.wait(timeout=30)
    shutil.rmtree(root, ignore_errors=True)


def test_containerd_runs_the_same_archive(containerd):
    ctr = ("ctr", "--address", containerd)
    run(*ctr, "images", "import", ARCHIVE)
    # The name the archive carries, then the one the DaemonSet gives the image, which a kubelet asks for.
    assert run(*ctr, "images", "ls", "-q").stdout.split() == [f"velmora-smi-exporter:{VERSION}"]
    ref = daemonset()[1]["image"]
    run(*ctr, "images", "tag", f"velmora-smi-exporter:{VERSION}", ref)
    # The image's own entrypoint, user and port, in a network namespace of its own that has only
    # loopback, where the test reads it from a second process of the container.
    name = f"velmora-test-{uuid.uuid4().hex[:12]}"
    task = subprocess.Popen([*ctr, "run", "--rm", "--read-only", ref, name], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)  # fmt: skip
    fetch = ("import sys, time, urllib.request as u\n"
             "for _ in range(300):\n"
             "    try: a = u.urlopen('http://127.0.0.1:9780' + sys.argv[1], timeout=10); break\n"
             "    except OSError: time.sleep(0.1)\n"
             "print(a.status); print(a.read().decode())")  # fmt: skip
    try:
        deadline = time.monotonic() + 30
        while run(*ctr, "tasks", "ls", "-q", check=False).stdout.split() != [name]:
            assert task.poll() is None and time.monotonic() < deadline, task.communicate()
            time.sleep(0.1)

        def inside(*command: str) -> str:
            return run(*ctr, "tasks", "exec", "--exec-id", uuid.uuid4().hex[:12], name, *command).stdout

        status, text = inside("/opt/velmora-smi-exporter/bin/python", "-c", fetch, "/metrics").split("\n", 1)
        assert status == "200" and cards_up(text) == {"0": 1, "1": 1, "2": 1, "3": 1}
        assert inside("/opt/velmora-smi-exporter/bin/python", "-c", fetch, "/healthz").split("\n", 1)[0] == "200"
        status = status_of(inside("cat", "/proc/1/status"))
        assert status["Uid"].split()[:2] == ["65534", "65534"]
        assert (status["CapEff"], status["CapPrm"], status["NoNewPrivs"]) == (
            "0000000000000000",
            "0000000000000000",
            "1",
        )
        run(*ctr, "tasks", "kill", "--signal", "SIGTERM", name)
        _, err = task.communicate(timeout=30)
        assert task.returncode == 0, err
        assert err.rstrip().endswith("velmora-smi-exporter: stopped")
    finally:
        if task.poll() is None:
            run(*ctr, "tasks", "kill", "--signal", "SIGKILL", name, check=False)
            task.wait(timeout=30)
        run(*ctr, "containers", "rm", name, check=False)
        run(*ctr, "images", "rm", ref, f"velmora-smi-exporter:{VERSION}", check=False)
