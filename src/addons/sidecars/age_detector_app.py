"""Age Detector sidecar: finds the faces in one picture and estimates each person's age.

Started by the program it serves only the program (sidecar_guard). Started by hand (no
launch token) it may serve other machines, which must then send AGE_SCAN_SECRET.

Model files are fetched from the model host into <data>/models/age-detector and checked
against MODEL_FILES before any library opens them; the libraries only get local paths.
"""
import hashlib
import hmac
import ipaddress
import logging
import os
import re
import sys
import tempfile
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Optional

from fastapi import FastAPI, HTTPException, Request
from pydantic import BaseModel

from sidecar_guard import guard, launch_token

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s")
logger = logging.getLogger("age-detector")

MAX_DOWNLOAD_BYTES = 52_428_800
MAX_REDIRECTS = 5
DOWNLOAD_TIMEOUT = 30
READ_PIECE = 1 << 16

DEFAULT_MODEL_HOST = "https://huggingface.co"
MIVOLO_REPO = os.environ.get("AGE_MIVOLO_REPO", "iitolstykh/mivolo_v2")
# The model's own code runs, so only a commit (never a branch or tag that can move) is taken.
MIVOLO_REVISION = os.environ.get("AGE_MIVOLO_REVISION", "")
COMMIT_RE = re.compile(r"[0-9a-f]{40}")

# Files fetched from the model host, by their path under the models folder: the path on the
# host and the pinned length and SHA-256. A row without a digest is unverified: the body
# detector (a pickle, which runs code when loaded) is then not loaded at all.
MODEL_FILES = {
    "yolov8n.pt": {
        "path": "Ultralytics/YOLOv8/resolve/main/yolov8n.pt",
        "size": None,
        "sha256": None,
    },
    "models/buffalo_l/det_10g.onnx": {
        "path": "public-data/insightface/resolve/main/models/buffalo_l/det_10g.onnx",
        "size": None,
        "sha256": None,
    },
    "models/buffalo_l/genderage.onnx": {
        "path": "public-data/insightface/resolve/main/models/buffalo_l/genderage.onnx",
        "size": None,
        "sha256": None,
    },
}
FACE_PACK_FILES = ["models/buffalo_l/det_10g.onnx", "models/buffalo_l/genderage.onnx"]
# OpenCV's own data folder (cv2.data), else Debian's: its cv2 has no cv2.data, and the
# cascades lie in opencv-data's folder.
CASCADE_DIRS = ["/usr/share/opencv4/haarcascades", "/usr/share/opencv/haarcascades"]
CASCADE_NAME = "haarcascade_frontalface_default.xml"

EMPTY_RESULT = {"num_faces": 0, "faces": [], "min_age": None, "max_age": None, "detected_ages": ""}

app = FastAPI(title="Age Detector Sidecar")
# Started by hand there is no launch token: other machines may then ask, with the secret.
if launch_token():
    guard(app)

_face_detector = None
_face_detector_type = None
_body_detector = None
_mivolo_model = None
_mivolo_processor = None
_mivolo_device = "cpu"
_mivolo_dtype = None
_models_loaded = False


class ModelMissing(Exception):
    """A model the detection needs is not available (answered 503)."""


class ImageUnreadable(Exception):
    """The picture cannot be read (answered 404)."""


class DetectRequest(BaseModel):
    file_path: Optional[str] = None
    url: Optional[str] = None


def _models_dir() -> Path:
    data = os.environ.get("VARNICA_DATA_DIR", "")
    base = Path(data) if data else Path(__file__).resolve().parent
    return base / "models" / "age-detector"


def _model_host() -> str:
    return (os.environ.get("VARNICA_MODEL_BASE_URL", "") or DEFAULT_MODEL_HOST).rstrip("/")


def _sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(READ_PIECE), b""):
            digest.update(piece)
    return digest.hexdigest()


def _matches_pin(path: Path, row: dict) -> bool:
    if row["size"] is not None and path.stat().st_size != row["size"]:
        return False
    return row["sha256"] is None or hmac.compare_digest(_sha256_of(path), row["sha256"])


def _fetch_model_file(name: str) -> Path:
    """The checked local copy of MODEL_FILES[name], fetched when missing; ModelMissing else."""
    row = MODEL_FILES[name]
    target = _models_dir() / name
    if not target.is_file():
        target.parent.mkdir(parents=True, exist_ok=True)
        url = f"{_model_host()}/{row['path']}"
        logger.info("Fetching model file %s from %s", name, url)
        fd, part = tempfile.mkstemp(prefix="." + target.name + ".part-", dir=target.parent)
        try:
            with os.fdopen(fd, "wb") as out, urllib.request.urlopen(url, timeout=DOWNLOAD_TIMEOUT) as answer:
                for piece in iter(lambda: answer.read(READ_PIECE), b""):
                    out.write(piece)
            os.replace(part, target)
        except Exception as e:
            Path(part).unlink(missing_ok=True)
            raise ModelMissing(f"Failed to fetch model file {name}: {e}") from e
    if not _matches_pin(target, row):
        target.unlink(missing_ok=True)
        logger.error("Model file %s does not match its pinned size and SHA-256; removed", name)
        raise ModelMissing(f"Model file {name} does not match its pinned digest")
    if row["sha256"] is None:
        logger.warning("Model file %s has no pinned digest; it is used unverified", name)
    return target


def _load_face_detector():
    global _face_detector, _face_detector_type
    try:
        for name in FACE_PACK_FILES:
            _fetch_model_file(name)
        from insightface.app import FaceAnalysis

        detector = FaceAnalysis(name="buffalo_l", root=str(_models_dir()), providers=["CPUExecutionProvider"])
        detector.prepare(ctx_id=-1, det_size=(640, 640))
        _face_detector, _face_detector_type = detector, "insightface"
        logger.info("InsightFace face detector loaded (CPU)")
        return
    except Exception as e:
        logger.warning("InsightFace not available (%s), trying OpenCV", e)
    try:
        import cv2

        own = getattr(getattr(cv2, "data", None), "haarcascades", None)
        for folder in ([own] if own else []) + CASCADE_DIRS:
            path = Path(folder) / CASCADE_NAME
            if path.is_file():
                break
        else:
            raise FileNotFoundError(f"{CASCADE_NAME} not found in {', '.join(CASCADE_DIRS)}")
        cascade = cv2.CascadeClassifier(str(path))
        if cascade.empty():
            raise RuntimeError(f"Failed to load {path}")
        _face_detector, _face_detector_type = cascade, "opencv"
        logger.info("OpenCV Haar Cascade face detector loaded")
    except Exception as e:
        logger.error("No face detector available: %s", e)


def _load_body_detector():
    global _body_detector
    try:
        if MODEL_FILES["yolov8n.pt"]["sha256"] is None:
            raise ModelMissing("yolov8n.pt has no pinned digest, so it is not loaded")
        path = _fetch_model_file("yolov8n.pt")
        from ultralytics import YOLO

        _body_detector = YOLO(str(path))
        logger.info("YOLO body detector loaded")
    except Exception as e:
        logger.warning("YOLO not available: %s", e)


def _load_mivolo():
    global _mivolo_model, _mivolo_processor, _mivolo_device, _mivolo_dtype
    try:
        packages = os.environ.get("VARNICA_PACKAGES_DIR", "")
        if packages:
            cache = str(Path(packages) / "huggingface")
            os.environ["HF_HOME"] = cache
            os.environ["TRANSFORMERS_CACHE"] = cache
            if cache not in sys.path:
                sys.path.append(cache)
        host = os.environ.get("VARNICA_MODEL_BASE_URL", "")
        if host:
            os.environ["HF_ENDPOINT"] = host.rstrip("/")
        if not COMMIT_RE.fullmatch(MIVOLO_REVISION):
            raise ValueError(f"revision {MIVOLO_REVISION!r} is not a 40-hex commit")
        import torch
        from transformers import AutoImageProcessor, AutoModelForImageClassification

        _mivolo_device = "cuda" if torch.cuda.is_available() else "cpu"
        _mivolo_dtype = torch.float16 if _mivolo_device == "cuda" else torch.float32
        logger.info("Loading MiVOLO v2 on %s...", _mivolo_device)
        model = AutoModelForImageClassification.from_pretrained(
            MIVOLO_REPO, revision=MIVOLO_REVISION, trust_remote_code=True, torch_dtype=_mivolo_dtype
        )
        _mivolo_model = model.to(_mivolo_device).eval()
        _mivolo_processor = AutoImageProcessor.from_pretrained(
            MIVOLO_REPO, revision=MIVOLO_REVISION, trust_remote_code=True
        )
        logger.info("MiVOLO v2 loaded successfully")
    except Exception as e:
        _mivolo_model = _mivolo_processor = None
        logger.error("MiVOLO not available: %s", e)


def _load_models():
    global _models_loaded
    if _models_loaded:
        return
    _load_face_detector()
    _load_body_detector()
    _load_mivolo()
    _models_loaded = True


def _get_age_bracket(age: int) -> str:
    for bound, bracket in ((13, "child"), (18, "teen"), (30, "20s"), (40, "30s"), (50, "40s"), (60, "50s"), (70, "60s")):
        if age < bound:
            return bracket
    return "elderly"


def _area(box) -> int:
    return max(0, box[2] - box[0]) * max(0, box[3] - box[1])


def _get_body_for_face(face_box, person_boxes):
    cx = (face_box[0] + face_box[2]) / 2
    cy = (face_box[1] + face_box[3]) / 2
    face_area = _area(face_box)
    best, best_score = None, -1.0
    for box in person_boxes:
        height = box[3] - box[1]
        if not (box[0] <= cx <= box[2] and box[1] <= cy <= box[1] + 0.4 * height):
            continue
        ratio = _area(box) / face_area if face_area else 0
        if not (3 < ratio < 100):
            continue
        score = min(ratio, 50) / 50
        if score > best_score:
            best, best_score = box, score
    return best


def _estimate_age_gender_mivolo(face_crop, body_crop):
    import cv2
    import torch

    def pixels(crop):
        values = _mivolo_processor(images=[cv2.cvtColor(crop, cv2.COLOR_BGR2RGB)])["pixel_values"]
        return values.to(_mivolo_device, dtype=_mivolo_dtype)

    faces = pixels(face_crop)
    bodies = pixels(body_crop) if body_crop is not None else torch.zeros_like(faces)
    with torch.no_grad():
        output = _mivolo_model(faces_input=faces, body_input=bodies)
    age = int(round(float(output.age_output[0].item())))
    gender = "M" if int(output.gender_class_idx[0].item()) == 1 else "F"
    return age, gender


def _summary(faces) -> dict:
    if not faces:
        return dict(EMPTY_RESULT, faces=[])
    ages = [f["age"] for f in faces]
    return {
        "num_faces": len(faces),
        "faces": faces,
        "min_age": min(ages),
        "max_age": max(ages),
        "detected_ages": ",".join(str(a) for a in ages),
    }


def _person_boxes(img):
    if _body_detector is None:
        return []
    try:
        boxes = []
        for result in _body_detector(img, verbose=False):
            for cls, xyxy in zip(result.boxes.cls.tolist(), result.boxes.xyxy.tolist()):
                if int(cls) == 0:
                    boxes.append(tuple(int(v) for v in xyxy))
        return boxes
    except Exception as e:
        logger.warning("YOLO detection failed: %s", e)
        return []


def _detected_faces(img, height, width):
    """(box, confidence, face record or None) in detection order."""
    import cv2

    if _face_detector_type == "insightface":
        return [(tuple(int(v) for v in f.bbox), float(f.det_score), f) for f in _face_detector.get(img)]
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    edge = max(50, min(height, width) // 15)
    found = _face_detector.detectMultiScale(grey, scaleFactor=1.1, minNeighbors=8, minSize=(edge, edge))
    return [((int(x), int(y), int(x + w), int(y + h)), 0.9, None) for (x, y, w, h) in found]


def detect_ages(image_path: str) -> dict:
    import cv2

    _load_models()
    if _face_detector is None:
        raise ModelMissing("No face detector available")
    if _face_detector_type == "opencv" and _mivolo_model is None:
        raise ModelMissing("MiVOLO required for age estimation with OpenCV detector")
    img = cv2.imread(image_path, cv2.IMREAD_COLOR)
    if img is None:
        raise ImageUnreadable(f"Failed to load image: {image_path}")
    height, width = img.shape[:2]
    persons = _person_boxes(img)
    faces = []
    for box, confidence, record in _detected_faces(img, height, width):
        left, top, right, bottom = box
        pad_x, pad_y = int((right - left) / 10), int((bottom - top) / 10)
        padded = [max(0, left - pad_x), max(0, top - pad_y), min(width, right + pad_x), min(height, bottom + pad_y)]
        face_crop = img[padded[1]:padded[3], padded[0]:padded[2]]
        if face_crop.size == 0:
            continue
        body = _get_body_for_face(box, persons)
        body_crop = None
        if body is not None:
            crop = img[max(0, body[1]):body[3], max(0, body[0]):body[2]]
            body_crop = crop if crop.size else None
        estimate = None
        if _mivolo_model is not None:
            try:
                estimate = _estimate_age_gender_mivolo(face_crop, body_crop)
            except Exception as e:
                logger.warning("MiVOLO failed: %s", e)
        if estimate is None:
            if record is None:
                continue
            estimate = (int(record.age), "M" if record.gender == 1 else "F")
        age, gender = estimate
        faces.append(
            {"age": age, "gender": gender, "confidence": round(confidence, 3), "bbox": padded, "age_bracket": _get_age_bracket(age)}
        )
    faces.sort(key=lambda f: _area(f["bbox"]), reverse=True)
    return _summary(faces)


class _OnlyWebRedirects(urllib.request.HTTPRedirectHandler):
    max_redirections = MAX_REDIRECTS

    def http_error_302(self, req, fp, code, msg, headers):
        target = headers.get("location") or headers.get("uri")
        if target and urllib.parse.urlsplit(urllib.parse.urljoin(req.full_url, target)).scheme.lower() not in ("http", "https"):
            raise HTTPException(status_code=400, detail="Only http and https URLs are allowed")
        return super().http_error_302(req, fp, code, msg, headers)

    http_error_301 = http_error_303 = http_error_307 = http_error_308 = http_error_302


# Only the web schemes: no file:, ftp: or data: handler is installed.
_opener = urllib.request.OpenerDirector()
for _handler in (urllib.request.HTTPHandler(), urllib.request.HTTPSHandler(), _OnlyWebRedirects(),
                 urllib.request.HTTPErrorProcessor(), urllib.request.HTTPDefaultErrorHandler()):
    _opener.add_handler(_handler)


def _download_to_temp(url: str) -> str:
    if urllib.parse.urlsplit(url).scheme.lower() not in ("http", "https"):
        raise HTTPException(status_code=400, detail="Only http and https URLs are allowed")
    request = urllib.request.Request(url, headers={"User-Agent": "age-detector/1.0"})
    data = bytearray()
    try:
        with _opener.open(request, timeout=DOWNLOAD_TIMEOUT) as answer:
            while len(data) <= MAX_DOWNLOAD_BYTES:
                piece = answer.read(min(READ_PIECE, MAX_DOWNLOAD_BYTES + 1 - len(data)))
                if not piece:
                    break
                data += piece
    except HTTPException:
        raise
    except Exception as e:
        raise HTTPException(status_code=502, detail=f"Failed to fetch image: {e}")
    if len(data) > MAX_DOWNLOAD_BYTES:
        raise HTTPException(status_code=413, detail="Image exceeds size cap")
    if not data:
        raise HTTPException(status_code=502, detail="Empty image response")
    fd, path = tempfile.mkstemp(suffix=".img")
    with os.fdopen(fd, "wb") as out:
        out.write(data)
    return path


def _is_loopback(host: Optional[str]) -> bool:
    try:
        return host is not None and ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _check_scan_secret(request: Request):
    secret = os.environ.get("AGE_SCAN_SECRET", "")
    if secret:
        sent = request.headers.get("x-scan-secret")
        if sent is None or not hmac.compare_digest(sent.encode(), secret.encode()):
            raise HTTPException(status_code=401, detail="Invalid scan secret")
    elif not _is_loopback(request.client.host if request.client else None):
        # Another machine may ask only when the shared secret guards the endpoint.
        raise HTTPException(status_code=401, detail="Invalid scan secret")


def _run_detection(path: str, label: str) -> dict:
    try:
        return detect_ages(path)
    except ImageUnreadable as e:
        raise HTTPException(status_code=404, detail=str(e))
    except ModelMissing as e:
        raise HTTPException(status_code=503, detail=str(e))
    except Exception as e:
        logger.exception("Detection failed for %s: %s", label, e)
        raise HTTPException(status_code=500, detail=str(e))


@app.get("/health")
async def health():
    return {
        "status": "ok",
        "backends": {
            "insightface": _face_detector_type == "insightface",
            "mivolo": _mivolo_model is not None,
            "opencv": _face_detector_type == "opencv",
        },
    }


@app.post("/detect")
async def detect(body: DetectRequest, request: Request):
    _check_scan_secret(request)
    if body.url:
        path = _download_to_temp(body.url)
        try:
            return _run_detection(path, f"url {body.url}")
        finally:
            try:
                os.unlink(path)
            except OSError:
                pass
    if not body.file_path:
        raise HTTPException(status_code=422, detail="file_path or url required")
    if not os.path.exists(body.file_path):
        raise HTTPException(status_code=404, detail="Image file not found")
    return _run_detection(body.file_path, body.file_path)
