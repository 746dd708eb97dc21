"""The age detector through its HTTP routes, served by uvicorn, with stand-ins for the face,
body and age models (insightface, ultralytics, transformers) and real OpenCV and torch."""
import hashlib
import tempfile

import cv2
import insightface.app
import numpy as np
import pytest
import transformers
import ultralytics

SCRIPT = "age_detector_app.py"
COMMIT = "0123456789abcdef0123456789abcdef01234567"
FACE_PACK = ["models/buffalo_l/det_10g.onnx", "models/buffalo_l/genderage.onnx"]


@pytest.fixture(autouse=True)
def fresh_standins():
    for log in (insightface.app.created, ultralytics.loaded, transformers.calls):
        log.clear()


def picture(path, faces=(), persons=(), size=(600, 800)):
    """A white picture with person regions and face squares (x, y, w, h[, age])."""
    img = np.full((size[0], size[1], 3), 255, np.uint8)
    for x, y, w, h in persons:
        img[y:y + h, x:x + w] = (0, 100, 0)
    for x, y, w, h, age in faces:
        img[y:y + h, x:x + w] = (0, 200, age)
    cv2.imwrite(str(path), img)
    return str(path)


def serve_models(host, module, yolo=b"yolo weights", pack=True):
    for name, row in module.MODEL_FILES.items():
        body = yolo if name == "yolov8n.pt" else b"onnx bytes of " + name.encode()
        if pack or name == "yolov8n.pt":
            host.routes["/" + row["path"]] = (200, {}, body)


def start(start_sidecar, host, revision="", **env):
    sidecar = start_sidecar(SCRIPT, VARNICA_MODEL_BASE_URL=host.url, AGE_MIVOLO_REVISION=revision, **env)
    return sidecar


def test_faces_are_padded_sorted_by_area_and_summarised(start_sidecar, host, tmp_path):
    sidecar = start(start_sidecar, host)
    serve_models(host, sidecar.module)
    c = sidecar.client
    assert c.get("/health").json() == {"status": "ok", "backends": {"insightface": False, "mivolo": False, "opencv": False}}
    # Padded: 84 x 100 grows to 100 x 120, 168 x 184 to 200 x 220.
    path = picture(tmp_path / "two.png", faces=[(50, 40, 84, 100, 34), (400, 200, 168, 184, 7)])
    answer = c.post("/detect", json={"file_path": path}).json()
    assert answer == {
        "num_faces": 2,
        "faces": [
            {"age": 7, "gender": "M", "confidence": 0.988, "bbox": [384, 182, 584, 402], "age_bracket": "child"},
            {"age": 34, "gender": "F", "confidence": 0.988, "bbox": [42, 30, 142, 150], "age_bracket": "30s"},
        ],
        "min_age": 7,
        "max_age": 34,
        "detected_ages": "7,34",
    }
    assert c.get("/health").json()["backends"] == {"insightface": True, "mivolo": False, "opencv": False}
    # The pack was fetched into <data>/models/age-detector and handed over as a local root.
    assert insightface.app.created[0]["root"].endswith("data/models/age-detector")
    assert sorted(host.requested) == sorted("/" + sidecar.module.MODEL_FILES[n]["path"] for n in FACE_PACK)

    edge = picture(tmp_path / "edge.png", faces=[(0, 300, 60, 60, 18), (200, 300, 60, 60, 17), (400, 300, 60, 60, 70)])
    faces = c.post("/detect", json={"file_path": edge}).json()["faces"]
    assert [(f["age"], f["age_bracket"]) for f in faces] == [(17, "teen"), (70, "elderly"), (18, "20s")]
    assert faces[2]["bbox"] == [0, 294, 66, 366]

    blank = picture(tmp_path / "blank.png")
    assert c.post("/detect", json={"file_path": blank}).json() == {
        "num_faces": 0, "faces": [], "min_age": None, "max_age": None, "detected_ages": ""}


def test_refusals_of_a_path(start_sidecar, host, tmp_path):
    sidecar = start(start_sidecar, host)
    serve_models(host, sidecar.module)
    text = tmp_path / "notes.png"
    text.write_text("not a picture")
    cases = [
        ({}, 422, "file_path or url required"),
        ({"file_path": ""}, 422, "file_path or url required"),
        ({"file_path": str(tmp_path / "none.png")}, 404, "Image file not found"),
        ({"file_path": str(text)}, 404, f"Failed to load image: {text}"),
    ]
    for body, status, detail in cases:
        r = sidecar.client.post("/detect", json=body)
        assert (r.status_code, r.json()["detail"]) == (status, detail), body


def test_url_mode_fetches_web_urls_only_within_the_cap(start_sidecar, host, tmp_path, monkeypatch):
    sidecar = start(start_sidecar, host)
    serve_models(host, sidecar.module)
    monkeypatch.setattr(sidecar.module, "MAX_DOWNLOAD_BYTES", 4096)
    spill = tmp_path / "spill"
    spill.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(spill))
    face = (tmp_path / "face.png")
    picture(face, faces=[(100, 100, 80, 80, 41)], size=(300, 300))
    host.routes.update({
        "/face.png": (200, {}, face.read_bytes()),
        "/cap": (200, {}, b"x" * 4096),
        "/over": (200, {}, b"x" * 4097),
        "/empty": (200, {}, b""),
        "/to-face": (302, {"Location": "/face.png"}, b""),
        "/to-file": (302, {"Location": "file:///etc/passwd"}, b""),
        **{f"/loop{i}": (302, {"Location": f"/loop{i + 1}"}, b"") for i in range(7)},
    })
    c = sidecar.client
    cases = [
        ({"url": host.url + "/face.png"}, 200, None),
        ({"url": host.url + "/to-face", "file_path": "/nowhere.png"}, 200, None),
        ({"url": host.url + "/cap"}, 404, "Failed to load image: "),
        ({"url": host.url + "/over"}, 413, "Image exceeds size cap"),
        ({"url": host.url + "/empty"}, 502, "Empty image response"),
        ({"url": host.url + "/missing"}, 502, "Failed to fetch image: "),
        ({"url": host.url + "/loop0"}, 502, "Failed to fetch image: "),
        ({"url": "file:///etc/passwd"}, 400, "Only http and https URLs are allowed"),
        ({"url": "ftp://127.0.0.1/x.png"}, 400, "Only http and https URLs are allowed"),
        ({"url": host.url + "/to-file"}, 400, "Only http and https URLs are allowed"),
    ]
    for body, status, detail in cases:
        r = c.post("/detect", json=body)
        assert r.status_code == status, (body, r.text)
        if detail is None:
            assert r.json()["detected_ages"] == "41"
        else:
            assert r.json()["detail"].startswith(detail), (body, r.text)
    assert list(spill.iterdir()) == []


def test_scan_secret_and_peers_of_other_machines(start_sidecar, host, tmp_path, monkeypatch):
    sidecar = start(start_sidecar, host)
    serve_models(host, sidecar.module)
    path = picture(tmp_path / "one.png", faces=[(100, 100, 80, 80, 25)])
    c = sidecar.client
    remote = {"x-forwarded-for": "192.168.1.20"}  # uvicorn trusts the loopback proxy's word
    detect = lambda headers: c.post("/detect", json={"file_path": path}, headers=headers)

    r = detect(remote)
    assert (r.status_code, r.json()) == (401, {"detail": "Invalid scan secret"})
    monkeypatch.setenv("AGE_SCAN_SECRET", "s3cret")
    for headers in ({}, {"x-scan-secret": "wrong"}, {**remote, "x-scan-secret": "s3cre"}):
        assert detect(headers).status_code == 401, headers
    # Refused requests ran no detection: nothing is loaded yet.
    assert c.get("/health").json()["backends"]["insightface"] is False
    assert detect({**remote, "x-scan-secret": "s3cret"}).json()["detected_ages"] == "25"
    monkeypatch.delenv("AGE_SCAN_SECRET")
    assert detect({"x-scan-secret": "anything"}).status_code == 200
    # Started by the program, the sidecar answers only its own caller.
    assert c.post("/detect", json={"file_path": path}, headers={"x-varnica-sidecar-token": "nope"}).status_code == 401


def test_body_detector_loads_only_with_a_matching_pin(start_sidecar, host, tmp_path, monkeypatch):
    path = picture(tmp_path / "body.png", faces=[(300, 100, 80, 80, 30)], persons=[(200, 60, 280, 500)])
    weights = b"yolo weights"
    for digest, loaded in ((hashlib.sha256(weights).hexdigest(), True), ("0" * 64, False)):
        ultralytics.loaded.clear()
        sidecar = start(start_sidecar, host, revision=COMMIT)
        serve_models(host, sidecar.module, yolo=weights)
        monkeypatch.setitem(sidecar.module.MODEL_FILES["yolov8n.pt"], "sha256", digest)
        face = sidecar.client.post("/detect", json={"file_path": path}).json()["faces"][0]
        # MiVOLO's stand-in says "M" only when it got a body crop.
        assert (face["age"], face["gender"]) == (31, "M" if loaded else "F")
        assert bool(ultralytics.loaded) == loaded
        yolo_file = tmp_path / "data/models/age-detector/yolov8n.pt"
        assert yolo_file.exists() == loaded
        if loaded:
            yolo_file.unlink()


def test_unpinned_body_detector_is_never_fetched(start_sidecar, host, tmp_path):
    sidecar = start(start_sidecar, host)
    serve_models(host, sidecar.module)
    path = picture(tmp_path / "body.png", faces=[(300, 100, 80, 80, 30)], persons=[(200, 60, 280, 500)])
    assert sidecar.client.post("/detect", json={"file_path": path}).json()["detected_ages"] == "30"
    assert ultralytics.loaded == []
    assert "/" + sidecar.module.MODEL_FILES["yolov8n.pt"]["path"] not in host.requested


def test_body_match_bounds(start_sidecar, host):
    match = start(start_sidecar, host).module._get_body_for_face
    face = (100, 100, 110, 110)  # area 100, centre (105, 105)
    assert match(face, [(100, 100, 110, 130)]) is None  # ratio exactly 3
    assert match(face, [(100, 100, 111, 130)]) == (100, 100, 111, 130)
    assert match(face, [(0, 90, 200, 110)]) is None  # the centre lies below the top 0.4
    assert match(face, [(90, 95, 190, 395)]) is None  # ratio 300
    # The higher score wins; of equal scores the first stays.
    assert match(face, [(100, 100, 111, 130), (95, 100, 135, 160), (96, 100, 136, 160)]) == (95, 100, 135, 160)


def test_mivolo_needs_a_commit_as_revision(start_sidecar, host, tmp_path):
    path = picture(tmp_path / "one.png", faces=[(100, 100, 80, 80, 34)])
    for revision, age in (("main", 34), (COMMIT.upper(), 34), (COMMIT, 35)):
        transformers.calls.clear()
        sidecar = start(start_sidecar, host, revision=revision)
        serve_models(host, sidecar.module)
        assert sidecar.client.post("/detect", json={"file_path": path}).json()["faces"][0]["age"] == age, revision
        assert sidecar.client.get("/health").json()["backends"]["mivolo"] == (revision == COMMIT)
    assert transformers.calls == [("model", "iitolstykh/mivolo_v2", COMMIT, True),
                                  ("processor", "iitolstykh/mivolo_v2", COMMIT, True)]


def test_the_cascade_needs_mivolo(start_sidecar, host, tmp_path):
    path = picture(tmp_path / "blank.png")
    for revision, status in (("", 503), (COMMIT, 200)):
        sidecar = start(start_sidecar, host, revision=revision)
        serve_models(host, sidecar.module, pack=False)  # the face pack cannot be fetched
        r = sidecar.client.post("/detect", json={"file_path": path})
        assert r.status_code == status, r.text
        if status == 503:
            assert r.json() == {"detail": "MiVOLO required for age estimation with OpenCV detector"}
        else:
            assert r.json()["num_faces"] == 0
        assert sidecar.client.get("/health").json()["backends"]["opencv"] is True
