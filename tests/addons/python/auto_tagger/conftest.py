"""Fixtures of the Auto Tagger sidecar tests: the stand-in runtime, the test model and a
freshly imported sidecar for each test (it reads its environment at import)."""
import importlib
import json
import os
import shutil
import sys
from pathlib import Path

import pytest
from fastapi.testclient import TestClient

HERE = Path(__file__).resolve().parent
SIDECARS = HERE.parents[3] / "src" / "addons" / "sidecars"
TOKEN = "test-token"

sys.path.insert(0, str(HERE))
import tagger_model  # noqa: E402


class Machine:
    """The stand-in runtime's view of the machine, written where FAKE_ORT_CONFIG points."""

    def __init__(self, path):
        self.path = path
        self.set()

    def set(self, **config):
        self.path.write_text(json.dumps(config), encoding="utf-8")


@pytest.fixture
def machine(tmp_path, monkeypatch):
    site = tmp_path / "site"
    (site / "onnxruntime").mkdir(parents=True)
    shutil.copy(HERE / "fake_onnxruntime.py", site / "onnxruntime" / "__init__.py")
    monkeypatch.setenv("FAKE_ORT_CONFIG", str(tmp_path / "ort.json"))
    monkeypatch.setenv("PYTHONPATH", str(site))
    monkeypatch.syspath_prepend(str(site))
    for name in ("onnxruntime", "huggingface_hub"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    machine = Machine(tmp_path / "ort.json")
    machine.site = site
    return machine


@pytest.fixture
def model_dir(tmp_path):
    return tagger_model.write_model(tmp_path / "model")


@pytest.fixture
def sidecar(tmp_path, monkeypatch, machine, model_dir):
    """sidecar(env...) imports app.py as deployed and answers (module, client)."""

    def start(**env):
        addon = tmp_path / "addon"
        addon.mkdir(exist_ok=True)
        shutil.copy(SIDECARS / "auto_tagger_app.py", addon / "app.py")
        shutil.copy(SIDECARS / "auto_tagger_runtime_probe.py", addon / "runtime_probe.py")
        shutil.copy(SIDECARS / "sidecar_guard.py", addon / "sidecar_guard.py")
        values = {"VARNICA_SIDECAR_TOKEN": TOKEN, "TAGGER_MODEL_DIR": str(model_dir),
                  "VARNICA_DATA_DIR": str(tmp_path / "data"), "HOME": str(tmp_path / "home")}
        values.update(env)
        for name in ("TAGGER_THRESHOLD", "TAGGER_CHARACTER_THRESHOLD", "TAGGER_REQUESTED_DEVICE",
                     "TAGGER_MODEL", "TAGGER_ORT_DEBUG"):
            monkeypatch.delenv(name, raising=False)
        for name, value in values.items():
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)
        monkeypatch.setattr(sys, "argv", ["uvicorn", "app:app", "--port", "18001"])
        monkeypatch.syspath_prepend(str(addon))
        for name in ("app", "sidecar_guard"):
            monkeypatch.delitem(sys.modules, name, raising=False)
        module = importlib.import_module("app")
        client = TestClient(module.app, base_url="http://127.0.0.1:18001",
                            headers={"X-Varnica-Sidecar-Token": TOKEN})
        return module, client

    return start


@pytest.fixture
def picture(tmp_path):
    """picture(name, mode, colour) writes a solid picture and answers its path."""
    from PIL import Image

    def make(name, mode="RGB", colour=(255, 0, 0)):
        path = tmp_path / "pictures" / name
        path.parent.mkdir(exist_ok=True)
        if mode == "P":
            image = Image.new("RGB", (64, 48), colour).convert("P", palette=Image.ADAPTIVE, colors=4)
        else:
            image = Image.new(mode, (64, 48), colour)
        image.save(path)
        return path

    return make
