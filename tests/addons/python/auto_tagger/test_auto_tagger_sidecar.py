"""The Auto Tagger sidecar: its tag, label and rating rules on real numbers, /predict's
answers and the CUDA fallbacks, against the stand-in runtime and the test model."""
import contextlib
import http.server
import importlib
import os
import sys
import threading
import time
import types
from pathlib import Path

import numpy as np
import pytest

import tagger_model


@contextlib.contextmanager
def model_host(folder):
    """A loopback model host serving `folder`'s files under any repository path; `.paths`
    lists what was asked."""
    paths = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            paths.append(self.path)
            body = (Path(folder) / self.path.rsplit("/", 1)[-1]).read_bytes()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield types.SimpleNamespace(url=f"http://127.0.0.1:{server.server_port}", paths=paths)
    finally:
        server.shutdown()
        server.server_close()


def names(tags):
    return [tag["name"] for tag in tags]


def expected_tags(rgb, general=0.35, character=0.75):
    probs = tagger_model.probabilities(rgb)
    found = []
    for index, kind, threshold in ((4, "general", general), (5, "general", general), (6, "general", general),
                                   (7, "general", general), (9, "character", character)):
        if probs[index] >= np.float32(threshold):
            name = tagger_model.LABELS[index][0].split(",")[1].replace(" ", "_")
            found.append((kind, round(float(probs[index]), 4), index, name))
    general_tags = sorted([t for t in found if t[0] == "general"], key=lambda t: (-t[1], t[2]))
    character_tags = sorted([t for t in found if t[0] == "character"], key=lambda t: (-t[1], t[2]))
    return [{"name": t[3], "confidence": t[1], "category": t[0]} for t in general_tags + character_tags]


TABLE = {"rating": [(0, "general"), (1, "sensitive")], "general": [(2, "a"), (3, "b"), (4, "c")],
         "character": [(5, "hero")]}


@pytest.mark.parametrize("probs, thresholds, expected", [
    # 0.35 passes 0.35: both sides are float32
    ([0.9, 0.1, 0.35, 0.3499, 0.2, 0.7499], (0.35, 0.75), ["a"]),
    ([0.9, 0.1, 0.5, 0.9, 0.5, 0.75], (0.35, 0.75), ["b", "a", "c", "hero"]),  # ties keep file order
    ([0.9, 0.1, 1.0, 0.0, 0.0, 1.0], (1.0, 0.0), ["a", "hero"]),
])
def test_thresholds_and_order(sidecar, probs, thresholds, expected):
    app, _ = sidecar(TAGGER_THRESHOLD=str(thresholds[0]), TAGGER_CHARACTER_THRESHOLD=str(thresholds[1]))
    tags, rating, scores = app.get_tags_from_probs(np.array(probs, dtype=np.float32), TABLE)
    assert names(tags) == expected
    assert rating == "pg"
    assert list(scores) == ["general", "sensitive"]


def test_label_rows_keep_their_numbers(sidecar, model_dir):
    app, _ = sidecar()
    assert "\n8,short_row\n" in (model_dir / "selected_tags.csv").read_text()
    table = app.load_tag_table(model_dir / "selected_tags.csv")
    assert table["rating"] == [(0, "general"), (1, "sensitive"), (2, "questionable"), (3, "explicit")]
    assert table["general"] == [(4, "red_theme"), (5, "green_theme"), (6, "blue_theme"), (7, "bright")]
    assert table["character"] == [(9, "crimson (character)")]


@pytest.mark.parametrize("scores, tag_names, expected", [
    ((0.1, 0.6, 0.2, 0.1), [], "r"),
    ((0.1, 0.6, 0.2, 0.1), ["nude"], "x"),
    ((0.1, 0.1, 0.2, 0.6), ["bikini"], "xxx"),
    ((0.6, 0.1, 0.2, 0.1), ["bare_shoulders", "kimono"], "pg"),
    ((0.6, 0.1, 0.2, 0.1), ["bare shoulders"], "pg13"),
    ((0.6, 0.1, 0.2, 0.1), ["cleavage", "large_breasts"], "r"),
    ((0.1, 0.6, 0.2, 0.1), ["bare_shoulders"], "r"),  # never lowered
    ((0.1, 0.1, 0.6, 0.1), ["sex"], "xxx"),
    ((0.3, 0.3, 0.1, 0.1), [], "pg"),  # a tie goes to the first label
])
def test_rating_table(sidecar, scores, tag_names, expected):
    app, _ = sidecar()
    table = {"rating": [(0, "general"), (1, "sensitive"), (2, "questionable"), (3, "explicit")],
             "general": [], "character": []}
    _, base, _ = app.get_tags_from_probs(np.array(scores, dtype=np.float32), table)
    assert app.adjust_rating_by_tags(base, tag_names) == expected


def test_no_rating_labels_give_pg(sidecar):
    app, _ = sidecar()
    table = {"rating": [], "general": [(0, "navel")], "character": []}
    tags, base, scores = app.get_tags_from_probs(np.array([0.9], dtype=np.float32), table)
    assert (base, scores) == ("pg", {})
    assert app.adjust_rating_by_tags(base, names(tags)) == "pg13"


@pytest.mark.parametrize("name, mode, colour, rgb", [
    ("red.png", "RGB", (255, 0, 0), (255, 0, 0)),
    ("white.jpg", "RGB", (255, 255, 255), None),
    ("rgba.png", "RGBA", (0, 200, 0, 10), (0, 200, 0)),  # alpha is dropped, not composited
    ("palette.png", "P", (0, 0, 255), (0, 0, 255)),
    ("grey.png", "L", 180, (180, 180, 180)),
])
def test_predict_answers_the_computed_tags(sidecar, picture, name, mode, colour, rgb):
    _, client = sidecar()
    path = picture(name, mode, colour)
    answer = client.post("/predict", json={"file_path": str(path), "image_id": None})
    assert answer.status_code == 200, answer.text
    body = answer.json()
    if rgb is None:  # JPEG may move a channel by a step; white stays white enough
        assert names(body["tags"]) == ["red_theme", "green_theme", "blue_theme", "bright"]
    else:
        assert body["tags"] == expected_tags(rgb)
    assert body["general_count"] + body["character_count"] == len(body["tags"])
    assert body["rating"] == "pg"
    assert list(body["rating_scores"]) == ["general", "sensitive", "questionable", "explicit"]
    assert set(body["timings_ms"]) == {"preprocess", "inference", "postprocess", "total"}


def test_predict_answers(sidecar, picture, machine, model_dir, tmp_path, monkeypatch):
    app, client = sidecar(TAGGER_MODEL_DIR=str(tmp_path / "nowhere"))
    red = picture("red.png")
    assert client.get("/health", headers={"X-Varnica-Sidecar-Token": ""}).status_code == 200
    assert client.post("/predict", json={"file_path": str(red)}, headers={"X-Varnica-Sidecar-Token": ""}
                       ).status_code == 401
    skipped = client.post("/predict", json={"file_path": str(tmp_path / "missing.MKV")})
    assert skipped.status_code == 200
    assert skipped.json() == {"tags": [], "rating": "pg", "rating_scores": {}, "skipped": True,
                              "reason": "video_file"}
    assert client.post("/predict", json={"image_id": 3}).status_code == 422
    missing = client.post("/predict", json={"file_path": str(tmp_path / "missing.png")})
    assert (missing.status_code, missing.json()) == (404, {"detail": "Image file not found"})

    # No model and no hub client: 503 on every request, and a later request fetches.
    unloaded = client.post("/predict", json={"file_path": str(red)})
    assert (unloaded.status_code, unloaded.json()) == (
        503, {"detail": "Tagger model not loaded. Check model directory."})
    # The hub client's stand-in fetches as the library does: {endpoint}/{repo}/resolve/main/{file}.
    (machine.site / "huggingface_hub.py").write_text(
        "import os, urllib.request\n"
        "def hf_hub_download(repo_id, filename, local_dir, endpoint=None):\n"
        "    host = endpoint or os.environ.get('HF_ENDPOINT') or 'https://huggingface.co'\n"
        "    target = os.path.join(local_dir, filename)\n"
        "    with urllib.request.urlopen(f'{host}/{repo_id}/resolve/main/{filename}', timeout=30) as r:\n"
        "        open(target, 'wb').write(r.read())\n"
        "    return target\n")
    importlib.invalidate_caches()
    with model_host(model_dir) as host:
        monkeypatch.setenv("VARNICA_MODEL_BASE_URL", host.url + "/")
        fetched = client.post("/predict", json={"file_path": str(red), "image_id": 7})
    assert fetched.status_code == 200, fetched.text
    assert host.paths == ["/SmilingWolf/wd-vit-tagger-v3/resolve/main/model.onnx",
                          "/SmilingWolf/wd-vit-tagger-v3/resolve/main/selected_tags.csv"]
    assert (tmp_path / "data" / "models" / "tagger" / "vit-v3" / "model.onnx").is_file()
    health = client.get("/health").json()
    assert health["model_loaded"] and health["model_identity"]["name"] == "vit-v3"
    assert len(health["model_identity"]["sha256"]) == 64


def test_a_name_that_is_not_utf8_reaches_its_file(sidecar, picture, tmp_path):
    _, client = sidecar()
    red = picture("red.png")
    odd = os.path.join(os.fsencode(str(tmp_path)), b"bad\xff name.png")
    os.rename(red, odd)
    body = '{"file_path": "%s/bad\\udcff name.png", "image_id": 1}' % tmp_path
    answer = client.post("/predict", content=body.encode(), headers={"Content-Type": "application/json"})
    assert answer.status_code == 200, answer.text
    assert answer.json()["tags"] == expected_tags((255, 0, 0))


def test_health_before_any_prediction(sidecar, machine):
    machine.set(cuda=True)
    _, client = sidecar(TAGGER_DEPLOYMENT_RUNTIME="cpu", TAGGER_DEPLOYMENT_WARNING="")
    health = client.get("/health").json()
    assert health["model_loaded"] is False
    assert health["execution_state"] == "not_run" and health["execution_verified"] is False
    assert health["available_providers"] == ["CUDAExecutionProvider", "CPUExecutionProvider"]
    assert health["runtime_diagnostics"] == {} and health["model_identity"] is None


CUDA_REASON = ("CUDA session verification failed: live providers and provider options must include "
               "CUDAExecutionProvider on device_id 0")


@pytest.mark.parametrize("config, device, stage, state, warning", [
    ({"cuda": True}, "auto", None, "cuda", None),
    ({"cuda": True, "session_error": "no device"}, "auto", "session_creation", "cpu",
     "CUDA provider initialization failed (no device); using CPUExecutionProvider."),
    ({"cuda": True, "unverified_device": "1"}, "cuda", "session_verification", "cpu",
     CUDA_REASON + "; using CPUExecutionProvider. CUDA was requested but observed model execution used CPU only."),
    ({"cuda": True, "disable_fallback_error": "locked"}, "auto", "session_verification", "cpu",
     "Unable to disable ONNX Runtime provider fallback (locked); using CPUExecutionProvider."),
    ({"cuda": True, "first_run_error": "kernel died"}, "auto", "first_inference", "cpu",
     "CUDA execution failed (kernel died); using CPUExecutionProvider."),
    ({"cuda": True, "zero_cuda_nodes": True}, "auto", "first_inference_verification", "cpu",
     "CUDA was registered but observed model execution used CPU only. CUDA execution failed "
     "(completed inference recorded zero CUDA model nodes); using CPUExecutionProvider."),
    ({}, "cuda", None, "cpu", "CUDA was requested but is unavailable; using CPUExecutionProvider. "
     "CUDA was requested but observed model execution used CPU only."),
    ({"cuda": True, "preload_error": "libcudnn missing"}, "auto", None, "cuda",
     "Unable to preload packaged CUDA libraries: libcudnn missing"),
])
def test_cuda_fallback_stages(sidecar, machine, picture, config, device, stage, state, warning):
    machine.set(**config)
    _, client = sidecar(TAGGER_REQUESTED_DEVICE=device.upper())
    answer = client.post("/predict", json={"file_path": str(picture("red.png"))})
    assert answer.status_code == 200, answer.text
    assert answer.json()["tags"] == expected_tags((255, 0, 0))
    health = client.get("/health").json()
    assert health["execution_state"] == state
    assert health["execution_verified"] is True
    assert health["provider_warning"] == warning
    assert (health["cuda_failure"] or {}).get("stage") == stage
    expected_provider = "CUDAExecutionProvider" if state == "cuda" else "CPUExecutionProvider"
    assert health["active_provider"] == expected_provider
    assert health["provider_node_counts"] == {expected_provider: 4}
    if stage == "first_inference_verification":
        assert health["cuda_failure"]["provider_node_counts"] == {"CPUExecutionProvider": 4}
        assert health["registered_providers"] == ["CPUExecutionProvider"]


def test_cpu_device_attempts_no_preload(sidecar, machine, picture):
    machine.set(cuda=True)
    _, client = sidecar(TAGGER_REQUESTED_DEVICE="cpu", TAGGER_ORT_DEBUG="yes",
                        TAGGER_DEPLOYMENT_RUNTIME="cpu", TAGGER_DEPLOYMENT_WARNING="why")
    assert client.post("/predict", json={"file_path": str(picture("red.png"))}).status_code == 200
    health = client.get("/health").json()
    diagnostics = health["runtime_diagnostics"]
    assert diagnostics["preload"] == {"attempted": False, "succeeded": None, "error": None}
    assert health["provider_warning"] is None and health["registered_providers"] == ["CPUExecutionProvider"]
    assert diagnostics["deployment"] == {"desired_revision": None, "installed_revision": None,
                                         "runtime": "cpu", "warning": "why"}
    assert "stand-in build" in diagnostics["ort_debug_output"]


def test_a_third_prediction_waits_for_a_slot(sidecar, machine, picture, tmp_path):
    gate, log = tmp_path / "gate", tmp_path / "runs"
    app, client = sidecar()
    path = str(picture("red.png"))
    assert client.post("/predict", json={"file_path": path}).status_code == 200  # loads the model
    machine.set(run_gate=str(gate), run_log=str(log))
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(
        client.post("/predict", json={"file_path": path}).status_code)) for _ in range(3)]
    for thread in threads:
        thread.start()

    def waiting_for_slot():
        waiting = 0
        for frame in sys._current_frames().values():
            while frame is not None and frame.f_back is not None:
                if frame.f_code.co_name == "acquire" and frame.f_back.f_code.co_name == "predict":
                    waiting += 1
                    break
                frame = frame.f_back
        return waiting

    try:
        deadline = time.monotonic() + 60
        while not (log.exists() and log.read_text().count("run") == 2 and waiting_for_slot() == 1):
            assert time.monotonic() < deadline, "two runs and one request waiting were never seen"
            time.sleep(0.01)
        assert log.read_text().count("run") == 2
    finally:
        gate.write_text("open")
        for thread in threads:
            thread.join()
    assert answers == [200, 200, 200]
    assert log.read_text().count("run") == 3
