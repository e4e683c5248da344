"""The Kubernetes manifests against the API's schemas (kubernetes-validate --strict, given as
KUBERNETES_VALIDATE): the DaemonSet, its privileged variant as the patch makes it, and a field the
API does not have, which must be refused."""

from __future__ import annotations

import copy
import os
import subprocess
from pathlib import Path

import pytest
import yaml

KUBERNETES = Path(__file__).resolve().parents[2] / "deploy" / "kubernetes"
VALIDATE = os.environ.get("KUBERNETES_VALIDATE", "")

pytestmark = pytest.mark.skipif(not VALIDATE, reason="needs kubernetes-validate")


def merged(base: object, patch: object) -> object:
    """`patch` applied to `base` the way kubectl's strategic merge does for these files: mappings
    merged, the containers matched by name."""
    if isinstance(base, dict) and isinstance(patch, dict):
        result = dict(base)
        for key, value in patch.items():
            result[key] = merged(base[key], value) if key in base else value
        return result
    if isinstance(base, list) and isinstance(patch, list) and all(isinstance(i, dict) and "name" in i for i in patch):
        result = list(base)
        for item in patch:
            at = next(i for i, old in enumerate(result) if old.get("name") == item["name"])
            result[at] = merged(result[at], item)
        return result
    return patch


def documents() -> list[dict]:
    return list(yaml.safe_load_all((KUBERNETES / "velmora-smi-exporter.yaml").read_text()))


def privileged() -> list[dict]:
    patch = yaml.safe_load((KUBERNETES / "velmora-smi-exporter.privileged-patch.yaml").read_text())
    return [merged(d, patch) if d["kind"] == "DaemonSet" else d for d in documents()]


def with_unknown_field() -> list[dict]:
    changed = copy.deepcopy(documents())
    daemonset = next(d for d in changed if d["kind"] == "DaemonSet")
    daemonset["spec"]["template"]["spec"]["containers"][0]["securityContext"]["readOnlyRoot"] = True
    return changed


def validate(manifests: list[dict], tmp_path: Path) -> subprocess.CompletedProcess:
    path = tmp_path / "manifests.yaml"
    path.write_text(yaml.safe_dump_all(manifests))
    return subprocess.run([VALIDATE, "--strict", str(path)], capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("manifests", [documents, privileged], ids=["daemonset", "privileged-variant"])
def test_the_manifests_follow_the_kubernetes_schemas(manifests, tmp_path):
    done = validate(manifests(), tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.count(" passed for resource ") + done.stderr.count(" passed for resource ") == 2


def test_the_privileged_variant_is_privileged_and_the_daemonset_is_not():
    def container(manifests: list[dict]) -> dict:
        return next(d for d in manifests if d["kind"] == "DaemonSet")["spec"]["template"]["spec"]["containers"][0]

    variant, default = container(privileged()), container(documents())
    assert variant["securityContext"]["privileged"] is True
    assert default["securityContext"]["privileged"] is False
    assert variant["args"] == default["args"] and variant["image"] == default["image"]


def test_a_field_the_api_does_not_have_is_refused(tmp_path):
    done = validate(with_unknown_field(), tmp_path)
    assert done.returncode != 0
    assert "readOnlyRoot" in done.stdout + done.stderr
