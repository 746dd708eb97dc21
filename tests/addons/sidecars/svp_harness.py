"""Fixtures of the SVP sidecar tests: the sidecar's modules written into an add-on folder under
the names the program gives them, imported afresh and served by uvicorn on a loopback port;
the stand-in vspipe and vapoursynth; a plugin folder; a private snapshot folder; clips made
by FFmpeg's lavfi sources.
"""
import hashlib
import json
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import httpx
import pytest
import uvicorn

from conftest import SIDECAR_DIR, TOKEN, free_port, wait_until

STANDINS = Path(__file__).resolve().parents[1] / "standins"
VSPIPE = STANDINS / "vspipe"
MODULES = ("app", "session_protocol", "processing_session", "session_api", "manager_graph",
           "fmp4_stream", "fmp4_processor", "components", "sidecar_guard")
CALLS = "standin-calls.jsonl"


def install_addon(folder):
    """The sidecar's files as the program writes them into the add-on folder."""
    folder.mkdir(parents=True, exist_ok=True)
    for name in MODULES:
        source = "sidecar_guard.py" if name == "sidecar_guard" else f"svp_{name}.py"
        shutil.copy(SIDECAR_DIR / source, folder / f"{name}.py")
    return folder


def make_clip(path, fps="24000/1001", seconds=4, audio=True, size="320x240"):
    args = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            f"testsrc2=s={size}:r={fps}:d={seconds}"]
    if audio:
        args += ["-f", "lavfi", "-i", f"sine=frequency=440:d={seconds}", "-c:a", "aac", "-shortest"]
    subprocess.run(args + ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                           str(path)], check=True)
    return path


def probe_streams(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_name,codec_type,nb_read_frames", "-count_frames", "-of",
                          "json", str(path)], capture_output=True, check=True).stdout
    return json.loads(out)["streams"]


def gray_frames(path, size="40x30"):
    """The frames of a video, shrunk to small gray pictures, as byte strings."""
    width, height = (int(v) for v in size.split("x"))
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-an", "-fps_mode", "passthrough", "-vf",
                          f"scale={width}:{height}", "-pix_fmt", "gray", "-f", "rawvideo", "-"],
                         capture_output=True, check=True).stdout
    step = width * height
    return [raw[i:i + step] for i in range(0, len(raw), step)]


def mean_difference(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / max(1, len(a))


class Svp:
    """One served sidecar: `client` sends the launch token, `module` is its app module."""

    def __init__(self, module, port, root):
        self.module = module
        self.port = port
        self.root = root
        self.plugins = root / "plugins"
        self.snapshots = root / "snapshots"
        self.client = httpx.Client(base_url=f"http://127.0.0.1:{port}",
                                   headers={"x-varnica-sidecar-token": TOKEN}, timeout=120)

    def calls(self):
        path = self.plugins / CALLS
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def snapshot(self, text, name="graph-1.vpy", revision=1):
        """A Manager graph written into the snapshot folder, and its `graph` record."""
        data = text.encode()
        path = self.snapshots / name
        path.write_bytes(data)
        return {"kind": "manager_snapshot", "revision": revision, "snapshot_path": str(path),
                "snapshot_sha256": hashlib.sha256(data).hexdigest()}


@pytest.fixture
def svp(monkeypatch, tmp_path):
    """The sidecar over the stand-ins, with plugins, a snapshot folder and its own temp folder."""
    root = tmp_path
    plugins = root / "plugins"
    plugins.mkdir()
    for name in ("libsvpflow1.so", "libsvpflow2.so"):
        (plugins / name).write_bytes(b"")
    snapshots = root / "snapshots"
    snapshots.mkdir(mode=0o700)
    temp = root / "tmp"
    temp.mkdir()
    addon = install_addon(root / "addon")
    port = free_port()
    for name, value in {"VARNICA_SIDECAR_TOKEN": TOKEN, "VARNICA_VSPIPE": str(VSPIPE),
                        "VARNICA_SVP_PLUGIN_PATH": str(plugins),
                        "VARNICA_SVP_SNAPSHOT_ROOT": str(snapshots)}.items():
        monkeypatch.setenv(name, value)
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    monkeypatch.setattr(sys, "argv", ["uvicorn", "app:app", "--port", str(port)])
    monkeypatch.syspath_prepend(str(addon))
    for name in MODULES:
        sys.modules.pop(name, None)
    import app  # noqa: PLC0415 - imported afresh for each test

    server = uvicorn.Server(uvicorn.Config(app.app, host="127.0.0.1", port=port,
                                           log_level="warning"))
    server.install_signal_handlers = lambda: None
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    wait_until(lambda: server.started, "the SVP sidecar to listen")
    sidecar = Svp(app, port, root)
    yield sidecar
    sidecar.client.post("/svp/stop", json={})
    server.should_exit = True
    thread.join(30)
    for name in MODULES:
        sys.modules.pop(name, None)
