"""Auto Tagger sidecar: tags and a content rating for one image per request.

It runs a WD v3 tagger model with ONNX Runtime and has no database access: the
caller stores what /predict answers. It serves only this machine's own callers:
a request must name the host as 127.0.0.1:<port>, and every route but /health
needs the launch's token.
"""
import contextlib
import csv
import glob
import hashlib
import io
import json
import logging
import os
import platform
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Optional

import numpy as np
from fastapi import FastAPI, HTTPException
from PIL import Image
from pydantic import BaseModel

# The probe beside this file reads the environment and profiles the same way.
from runtime_probe import installed_packages, summarize_profile
from sidecar_guard import guard

logger = logging.getLogger("auto-tagger")
if not logger.handlers:
    _handler = logging.StreamHandler(sys.stderr)
    _handler.setFormatter(logging.Formatter("%(asctime)s [%(name)s] %(message)s"))
    logger.addHandler(_handler)
logger.setLevel(logging.INFO)
logger.propagate = False

MODEL_NAMES = ("vit-v3", "eva02-large-v3", "swinv2-v3")
MODEL_REPOSITORIES = {
    "vit-v3": "SmilingWolf/wd-vit-tagger-v3",
    "eva02-large-v3": "SmilingWolf/wd-eva02-large-tagger-v3",
    "swinv2-v3": "SmilingWolf/wd-swinv2-tagger-v3",
}
MODEL_INPUT_SIZE = 448
VIDEO_EXTENSIONS = (".webm", ".mp4", ".mov", ".avi", ".mkv")
PREDICTION_SLOTS = 2

# Compared at float32, the precision of the model's output, so 0.35 passes 0.35.
GENERAL_THRESHOLD = np.float32(float(os.environ.get("TAGGER_THRESHOLD", "0.35")))
CHARACTER_THRESHOLD = np.float32(float(os.environ.get("TAGGER_CHARACTER_THRESHOLD", "0.75")))
REQUESTED_DEVICE = os.environ.get("TAGGER_REQUESTED_DEVICE", "auto").lower()
MODEL_DIR = os.environ.get("TAGGER_MODEL_DIR")
DATA_DIR = os.environ.get("VARNICA_DATA_DIR")

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"
MIXED = "MixedExecutionProviders"
CUDA_PROVIDERS = [(CUDA, {"device_id": 0}), CPU]
CPU_PROVIDERS = [CPU]

RATING_LEVELS = {"pg": 0, "pg13": 1, "r": 2, "x": 3, "xxx": 4}
RATING_LABELS = {"general": "pg", "sensitive": "r", "questionable": "x", "explicit": "xxx"}

PG13_INDICATOR_TAGS = frozenset("""
bare_shoulders off_shoulder off-shoulder shoulder_cutout short_shorts micro_skirt side_slit
high_slit backless_outfit backless_dress strapless halterneck cleavage_cutout navel_cutout
sports_bra tube_top tankini crop_top_overhang underboob_cutout underboob sideboob sleeveless
thigh_strap garter_straps visible_bra bra_visible_through_clothes tight_clothes skin_tight
wet_clothes see-through_silhouette cleavage navel low_neckline deep_neckline
""".split())
R_INDICATOR_TAGS = frozenset("""
underwear panties bra lingerie bikini swimsuit leotard bodysuit one-piece_swimsuit
string_bikini micro_bikini thong g-string negligee nightgown chemise camisole babydoll
teddy_(clothing) garter_belt fishnets bunny_suit maid_bikini naked_apron naked_shirt
naked_towel bath_towel convenient_censoring hair_censor light_censor ass_focus cameltoe
panty_pull bra_pull lifted_by_self skirt_lift shirt_lift dress_lift clothes_pull undressing
bare_legs midriff crop_top miniskirt stomach
""".split())
X_INDICATOR_TAGS = frozenset("""
nipples areolae nude completely_nude naked topless bottomless pussy anus ass breasts_out
no_bra no_panties pubic_hair groin covering_breasts covering_crotch nude_cover
strategically_covered between_breasts paizuri_invitation presenting spread_pussy spread_legs
""".split())
XXX_INDICATOR_TAGS = frozenset("""
sex vaginal anal oral penis erection cum ejaculation penetration insertion masturbation
fingering handjob blowjob fellatio cunnilingus paizuri titfuck thighjob footjob grinding
69_(position) doggystyle missionary cowgirl_position reverse_cowgirl suspended_congress
sex_from_behind rape gangbang group_sex threesome orgy creampie cum_in_pussy cum_in_mouth
cum_on_body cum_on_face cum_on_breasts facial bukkake after_sex used_tissue condom
used_condom tentacles tentacle_sex monster_sex bestiality incest futanari futa yaoi yuri_sex
object_insertion dildo vibrator sex_toy female_ejaculation squirting ahegao licking_penis
deepthroat irrumatio
""".split())
INNOCENT_CONTEXT_TAGS = frozenset("""
child young kid loli shota flat_chest school_uniform kindergarten_uniform elementary_school
sports_uniform gym_uniform soccer_uniform cheerleader ballet gymnastics_leotard wedding_dress
formal_dress evening_gown kimono yukata hanbok ao_dai cheongsam
""".split())

RUNTIME_DIAGNOSTIC_DEADLINE = 300.0
RUNTIME_INVENTORY_LIMIT = 30.0
DIAGNOSTIC_OUTPUT_LIMIT = 65536
DIAGNOSTIC_HIGHLIGHT_LIMIT = 16384
DIAGNOSTIC_OMISSION = "\n... diagnostic output omitted ...\n"
# "<group> <leader start time>" of the running probe, beside this script (the add-on folder).
DIAGNOSTIC_GROUP_FILE = Path(__file__).resolve().parent / "runtime-diagnostic.pid"
ORT_DEBUG_TAIL = 16000
RUNTIME_DIAGNOSTIC_ENVIRONMENT = {
    "CUDNN_FRONTEND_LOG_INFO": "1",
    "CUDNN_FRONTEND_LOG_FILE": "stderr",
    "CUDNN_LOGLEVEL_DBG": "3",
    "CUDNN_LOGDEST_DBG": "stderr",
}
RUNTIME_DIAGNOSTIC_HIGHLIGHT_TERMS = (
    "cudnn", "cuda", "onnxruntime", "ort ", "dll", "loadlibrary", "backend_api_failed",
    "error", "failed",
)


class TaggerState:
    """The one process-wide model state; the locks below guard its changes."""

    def __init__(self):
        self.session = None
        self.model_path = None
        self.ort = None
        self.tags = None
        self.model_loaded = False
        self.available_providers = None
        self.registered_providers = []
        self.active_provider = None
        self.execution_state = "not_run"
        self.provider_node_counts = {}
        self.provider_duration_ms = {}
        self.warnings = []
        self.provider_warning = None
        self.profile_warning = None
        self.last_timings_ms = None
        self.preload = {"attempted": False, "succeeded": None, "error": None}
        self.runtime_diagnostics = {}
        self.model_identity = None
        self.cuda_failure = None


STATE = TaggerState()
MODEL_LOAD_LOCK = threading.Lock()
FIRST_INFERENCE_LOCK = threading.Lock()
DIAGNOSTIC_LOCK = threading.Lock()
PREDICTION_SLOTS_SEMAPHORE = threading.BoundedSemaphore(PREDICTION_SLOTS)
_TIER_LOOKUP = None

app = FastAPI(title="Auto-Tagger Sidecar")
guard(app)


class PredictRequest(BaseModel):
    file_path: str
    image_id: Optional[int] = None


# --- model files -----------------------------------------------------------------------


def _has_model_files(folder) -> bool:
    return (Path(folder) / "model.onnx").is_file() and (Path(folder) / "selected_tags.csv").is_file()


def find_model_dir() -> Optional[Path]:
    if MODEL_DIR and _has_model_files(MODEL_DIR):
        return Path(MODEL_DIR)
    roots = []
    if DATA_DIR:
        roots.append(Path(DATA_DIR))
    roots.append(Path.home() / ".varnica")
    for root in roots:
        for name in MODEL_NAMES:
            candidate = root / "models" / "tagger" / name
            if _has_model_files(candidate):
                return candidate
    return None


def model_host() -> Optional[str]:
    """The model host the program names (a mirror, or a test's own server); None keeps the
    client library's."""
    return os.environ.get("VARNICA_MODEL_BASE_URL", "").rstrip("/") or None


def fetch_model() -> Optional[Path]:
    try:
        import huggingface_hub
    except ImportError:
        logger.warning("huggingface-hub not installed, cannot auto-download model")
        return None
    data_dir = Path(DATA_DIR) if DATA_DIR else Path.home() / ".varnica"
    name = os.environ.get("TAGGER_MODEL") or "vit-v3"
    repository = MODEL_REPOSITORIES.get(name)
    if repository is None:
        logger.error("Unknown tagger model: %s", name)
        return None
    try:
        target = data_dir / "models" / "tagger" / name
        target.mkdir(parents=True, exist_ok=True)
        logger.info("Downloading tagger model from {}...".format(repository))
        for file_name in ("model.onnx", "selected_tags.csv"):
            huggingface_hub.hf_hub_download(repo_id=repository, filename=file_name, local_dir=str(target),
                                            endpoint=model_host())
            logger.info("Downloaded {}".format(file_name))
        return target
    except Exception as exc:  # any failure of the fetch leaves the model missing
        logger.error("Failed to download model: {}".format(exc))
        return None


def load_tag_table(csv_path):
    table = {"rating": [], "general": [], "character": []}
    with open(csv_path, newline="", encoding="utf-8") as handle:
        rows = csv.reader(handle)
        next(rows, None)
        for index, row in enumerate(rows):
            if len(row) < 3:
                continue
            name, code = row[1], row[2]
            kind = "rating" if code == "9" else "character" if code == "4" else "general"
            table[kind].append((index, name))
    return table


def file_identity(model_path) -> dict:
    path = Path(model_path).resolve()
    identity = {"path": str(path), "name": path.parent.name or path.name}
    if path.is_file():
        digest = hashlib.sha256()
        with open(path, "rb") as handle:
            for chunk in iter(lambda: handle.read(1 << 20), b""):
                digest.update(chunk)
        identity["sha256"] = digest.hexdigest()
        identity["bytes"] = path.stat().st_size
    return identity


@contextlib.contextmanager
def captured_native_output():
    """Both output streams go to a file for the block: the descriptors (native code) and
    Python's stream objects alike."""
    sys.stdout.flush()
    sys.stderr.flush()
    sink = tempfile.TemporaryFile()
    saved = [os.dup(1), os.dup(2)]
    python_text = io.StringIO()
    result = {"text": ""}
    try:
        os.dup2(sink.fileno(), 1)
        os.dup2(sink.fileno(), 2)
        with contextlib.redirect_stdout(python_text), contextlib.redirect_stderr(python_text):
            yield result
    finally:
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        os.close(saved[0])
        os.close(saved[1])
        sink.seek(0)
        result["text"] = sink.read().decode("utf-8", "replace") + python_text.getvalue()
        sink.close()


def ort_debug_printout(ort, tail):
    """The runtime's debug printout as (text, error)."""
    printout = getattr(ort, "print_debug_info", None)
    if printout is None:
        return None, "ONNX Runtime offers no debug printout"
    try:
        with captured_native_output() as out:
            printout()
    except Exception as exc:
        return None, str(exc)
    return out["text"].strip()[-tail:], None


# --- sessions ----------------------------------------------------------------------------


def add_warning(text):
    STATE.warnings.append(text)
    logger.warning(text)


def _profile_prefix(stem):
    return os.path.join(tempfile.gettempdir(), f"{stem}{os.getpid()}-{time.time_ns()}")


def _remove_profiles(prefix):
    for path in glob.glob(glob.escape(prefix) + "*.json"):
        with contextlib.suppress(OSError):
            os.remove(path)


def create_session(ort, model_path, providers):
    options = ort.SessionOptions()
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.intra_op_num_threads = 4
    options.enable_profiling = True
    prefix = _profile_prefix("varnica-ort-")
    options.profile_file_prefix = prefix
    try:
        session = ort.InferenceSession(str(model_path), sess_options=options, providers=providers)
    except Exception:
        _remove_profiles(prefix)
        raise
    return session


def discard_profile(session):
    with contextlib.suppress(Exception):
        path = session.end_profiling()
        if path:
            os.remove(path)


def providers_json(providers):
    return [list(p) if isinstance(p, tuple) else p for p in providers]


def session_evidence(session) -> dict:
    evidence = {"registered_providers": None, "provider_options": None,
                "providers_error": None, "provider_options_error": None}
    try:
        evidence["registered_providers"] = list(session.get_providers())
    except Exception as exc:
        evidence["providers_error"] = str(exc)
    try:
        evidence["provider_options"] = session.get_provider_options()
    except Exception as exc:
        evidence["provider_options_error"] = str(exc)
    return evidence


def new_session(ort, model_path):
    """A session for the requested device, falling back to the CPU on any CUDA trouble."""
    wanted = REQUESTED_DEVICE in ("auto", "cuda")
    STATE.cuda_failure = None
    STATE.preload = {"attempted": wanted, "succeeded": None, "error": None}
    preload = getattr(ort, "preload_dlls", None)
    if wanted and preload is not None:
        try:
            preload(directory="")
            STATE.preload["succeeded"] = True
        except Exception as exc:
            STATE.preload["succeeded"] = False
            STATE.preload["error"] = str(exc)
            add_warning("Unable to preload packaged CUDA libraries: {}".format(exc))
    available = list(ort.get_available_providers())
    STATE.available_providers = available
    logger.info("ONNX Runtime providers for requested device %s: %s", REQUESTED_DEVICE, available)
    if wanted and CUDA in available:
        try:
            session = create_session(ort, model_path, CUDA_PROVIDERS)
        except Exception as exc:
            STATE.cuda_failure = {"stage": "session_creation", "error": str(exc),
                                  "available_providers": available,
                                  "requested_providers": providers_json(CUDA_PROVIDERS),
                                  "preload": dict(STATE.preload)}
            add_warning("CUDA provider initialization failed ({}); using CPUExecutionProvider.".format(exc))
            return create_session(ort, model_path, CPU_PROVIDERS)
        evidence = session_evidence(session)
        options = evidence["provider_options"] or {}
        cuda_options = options.get(CUDA) if isinstance(options, dict) else None
        if (CUDA not in (evidence["registered_providers"] or []) or not isinstance(cuda_options, dict)
                or str(cuda_options.get("device_id")) != "0"):
            reason = ("CUDA session verification failed: live providers and provider options "
                      "must include CUDAExecutionProvider on device_id 0")
            STATE.cuda_failure = {"stage": "session_verification", "error": reason, **evidence}
            add_warning("{}; using CPUExecutionProvider.".format(reason))
            discard_profile(session)
            return create_session(ort, model_path, CPU_PROVIDERS)
        try:
            session.disable_fallback()
        except Exception as exc:
            STATE.cuda_failure = {"stage": "session_verification",
                                  "error": "Unable to disable ONNX Runtime provider fallback: {}".format(exc),
                                  **evidence}
            add_warning("Unable to disable ONNX Runtime provider fallback ({}); using CPUExecutionProvider."
                        .format(exc))
            discard_profile(session)
            return create_session(ort, model_path, CPU_PROVIDERS)
        return session
    if REQUESTED_DEVICE == "cuda":
        add_warning("CUDA was requested but is unavailable; using CPUExecutionProvider.")
    return create_session(ort, model_path, CPU_PROVIDERS)


def deployment_record() -> dict:
    def variable(name):
        return os.environ.get(name) or None

    return {"desired_revision": variable("TAGGER_DEPLOYMENT_DESIRED"),
            "installed_revision": variable("TAGGER_DEPLOYMENT_INSTALLED"),
            "runtime": variable("TAGGER_DEPLOYMENT_RUNTIME"),
            "warning": variable("TAGGER_DEPLOYMENT_WARNING")}


def install_session(session, model_path):
    ort = STATE.ort
    STATE.session = session
    STATE.model_path = str(model_path)
    STATE.model_loaded = True
    STATE.available_providers = list(ort.get_available_providers())
    STATE.registered_providers = list(session.get_providers())
    STATE.active_provider = None
    STATE.execution_state = "not_run"
    STATE.provider_node_counts = {}
    STATE.provider_duration_ms = {}
    STATE.provider_warning = " ".join(STATE.warnings) or None
    STATE.profile_warning = None
    STATE.model_identity = file_identity(model_path)
    debug_output = debug_error = None
    if os.environ.get("TAGGER_ORT_DEBUG", "").lower() in ("1", "true", "yes"):
        debug_output, debug_error = ort_debug_printout(ort, ORT_DEBUG_TAIL)
    try:
        provider_options = session.get_provider_options()
    except Exception:
        provider_options = None
    STATE.runtime_diagnostics = {
        "python_version": platform.python_version(),
        "python_executable": sys.executable,
        "onnxruntime_version": getattr(ort, "__version__", None),
        "platform": platform.platform(),
        "architecture": platform.machine(),
        "packages": installed_packages(),
        "provider_options": provider_options,
        "preload": dict(STATE.preload),
        "deployment": deployment_record(),
        "ort_debug_output": debug_output,
        "ort_debug_error": debug_error,
        "cuda_failure": STATE.cuda_failure,
    }


def ensure_model_loaded() -> bool:
    if STATE.model_loaded:
        return True
    with MODEL_LOAD_LOCK:
        if STATE.model_loaded:
            return True
        folder = find_model_dir() or fetch_model()
        if folder is None:
            logger.error("No tagger model found. Set TAGGER_MODEL_DIR or place model in data dir.")
            return False
        import onnxruntime as ort

        model_path = Path(folder) / "model.onnx"
        STATE.warnings = []
        session = new_session(ort, model_path)
        tags = load_tag_table(Path(folder) / "selected_tags.csv")
        STATE.ort = ort
        STATE.tags = tags
        install_session(session, model_path)
        logger.info("Loaded tagger model with registered providers %s; execution is unverified",
                    STATE.registered_providers)
        logger.info("Loaded %d general, %d character, %d rating tags",
                    len(tags["general"]), len(tags["character"]), len(tags["rating"]))
        return True


def replace_with_cpu_session(old_session, reason):
    discard_profile(old_session)
    add_warning("CUDA execution failed ({}); using CPUExecutionProvider.".format(reason))
    session = create_session(STATE.ort, STATE.model_path, CPU_PROVIDERS)
    install_session(session, STATE.model_path)
    return session


def execution_of(counts):
    cuda, cpu = counts.get(CUDA, 0) > 0, counts.get(CPU, 0) > 0
    if cuda and cpu:
        return "mixed", MIXED
    if cuda:
        return "cuda", CUDA
    if cpu:
        return "cpu", CPU
    return "unknown", None


def observe_first_inference(session):
    path = None
    try:
        path = session.end_profiling()
        with open(path, encoding="utf-8") as handle:
            events = json.load(handle)
        counts, durations = summarize_profile(events)
        state, active = execution_of(counts)
        STATE.provider_node_counts, STATE.provider_duration_ms = counts, durations
        STATE.execution_state, STATE.active_provider = state, active
        if state == "unknown":
            STATE.profile_warning = "ONNX Runtime profiling did not identify which provider executed model nodes."
    except Exception as exc:
        STATE.execution_state, STATE.active_provider = "unknown", None
        STATE.provider_node_counts, STATE.provider_duration_ms = {}, {}
        STATE.profile_warning = "Unable to read ONNX Runtime execution profile: {}".format(exc)
        logger.warning(STATE.profile_warning)
    finally:
        if path:
            try:
                os.remove(path)
            except OSError as exc:
                logger.warning("Unable to remove ONNX Runtime profile %s: %s", path, exc)
    cuda_registered = CUDA in STATE.registered_providers
    extra = None
    if STATE.execution_state == "cpu" and REQUESTED_DEVICE == "cuda":
        extra = "CUDA was requested but observed model execution used CPU only."
    elif STATE.execution_state == "cpu" and REQUESTED_DEVICE == "auto" and cuda_registered:
        extra = "CUDA was registered but observed model execution used CPU only."
    if extra:
        STATE.warnings.append(extra)
        STATE.provider_warning = " ".join(STATE.warnings)


def run_session(output_names, feed):
    if STATE.execution_state != "not_run":
        return STATE.session.run(output_names, feed)
    with FIRST_INFERENCE_LOCK:
        if STATE.execution_state != "not_run":
            return STATE.session.run(output_names, feed)
        session = STATE.session
        try:
            outputs = session.run(output_names, feed)
        except Exception as exc:
            if REQUESTED_DEVICE in ("auto", "cuda") and STATE.registered_providers[:1] == [CUDA]:
                STATE.cuda_failure = {"stage": "first_inference", "error": str(exc), **session_evidence(session)}
                session = replace_with_cpu_session(session, exc)
                outputs = session.run(output_names, feed)
            else:
                raise
        observe_first_inference(session)
        if (STATE.session is session and REQUESTED_DEVICE in ("auto", "cuda")
                and CUDA in STATE.registered_providers and STATE.execution_state == "cpu"
                and STATE.provider_node_counts.get(CUDA, 0) == 0):
            reason = "completed inference recorded zero CUDA model nodes"
            observed = {"state": STATE.execution_state, "active_provider": STATE.active_provider,
                        "provider_node_counts": STATE.provider_node_counts,
                        "provider_duration_ms": STATE.provider_duration_ms}
            STATE.cuda_failure = {"stage": "first_inference_verification", "error": reason,
                                  **session_evidence(session), **observed}
            replace_with_cpu_session(session, reason)
            STATE.execution_state = observed["state"]
            STATE.active_provider = observed["active_provider"]
            STATE.provider_node_counts = observed["provider_node_counts"]
            STATE.provider_duration_ms = observed["provider_duration_ms"]
        return outputs


# --- prediction --------------------------------------------------------------------------


def preprocess_image(path):
    with Image.open(path) as image:
        rgb = image.convert("RGB")
    rgb = rgb.resize((MODEL_INPUT_SIZE, MODEL_INPUT_SIZE), Image.LANCZOS)
    pixels = np.asarray(rgb, dtype=np.float32)[:, :, ::-1]
    return np.ascontiguousarray(pixels[np.newaxis, ...])


def get_tags_from_probs(probs, table, general_threshold=None, character_threshold=None):
    """(tags, base rating, rating scores) from one probability vector."""
    general_threshold = GENERAL_THRESHOLD if general_threshold is None else np.float32(general_threshold)
    character_threshold = CHARACTER_THRESHOLD if character_threshold is None else np.float32(character_threshold)
    probs = np.asarray(probs, dtype=np.float32)
    rating_scores = {name: float(probs[index]) for index, name in table["rating"]}
    rating = "pg"
    if table["rating"]:
        best_index, best_name = table["rating"][0]
        for index, name in table["rating"][1:]:
            if probs[index] > probs[best_index]:
                best_index, best_name = index, name
        rating = RATING_LABELS.get(best_name, "pg")

    def passing(kind, threshold):
        found = [{"name": name.replace(" ", "_"), "confidence": round(float(probs[index]), 4), "category": kind}
                 for index, name in table[kind] if probs[index] >= threshold]
        return sorted(found, key=lambda tag: -tag["confidence"])

    tags = passing("general", general_threshold) + passing("character", character_threshold)
    return tags, rating, rating_scores


def tier_lookup():
    global _TIER_LOOKUP
    if _TIER_LOOKUP is None:
        lookup = {}
        for level, names in (("pg13", PG13_INDICATOR_TAGS), ("r", R_INDICATOR_TAGS),
                             ("x", X_INDICATOR_TAGS), ("xxx", XXX_INDICATOR_TAGS)):
            for name in names:
                lookup[name] = RATING_LEVELS[level]
        _TIER_LOOKUP = lookup
    return _TIER_LOOKUP


def adjust_rating_by_tags(base_rating, tag_names):
    """Raises the base rating to what the passing tags show; never lowers it."""
    names = {name.lower().replace(" ", "_") for name in tag_names}
    innocent = any(name in INNOCENT_CONTEXT_TAGS for name in names)
    lookup = tier_lookup()
    highest = max((lookup.get(name, 0) for name in names), default=0)
    if "cleavage" in names and "large_breasts" in names:
        highest = max(highest, RATING_LEVELS["r"])
    base = RATING_LEVELS.get(base_rating, 0)
    if highest == RATING_LEVELS["xxx"]:
        return "xxx"
    if highest == RATING_LEVELS["x"]:
        return "x" if base < RATING_LEVELS["x"] else base_rating
    if highest == RATING_LEVELS["r"]:
        return "r" if base < RATING_LEVELS["r"] else base_rating
    if highest == RATING_LEVELS["pg13"] and not innocent:
        return "pg13" if base == RATING_LEVELS["pg"] else base_rating
    return base_rating


def predict_file(path):
    started = time.perf_counter()
    pixels = preprocess_image(path)
    prepared = time.perf_counter()
    session = STATE.session
    feed = {session.get_inputs()[0].name: pixels}
    outputs = run_session([session.get_outputs()[0].name], feed)
    inferred = time.perf_counter()
    probs = np.asarray(outputs[0])[0]
    tags, base_rating, rating_scores = get_tags_from_probs(probs, STATE.tags)
    rating = adjust_rating_by_tags(base_rating, [tag["name"] for tag in tags])
    done = time.perf_counter()
    timings = {"preprocess": round((prepared - started) * 1000, 3),
               "inference": round((inferred - prepared) * 1000, 3),
               "postprocess": round((done - inferred) * 1000, 3),
               "total": round((done - started) * 1000, 3)}
    STATE.last_timings_ms = timings
    logger.info("Prediction timings (ms): preprocess=%.3f inference=%.3f postprocess=%.3f total=%.3f",
                timings["preprocess"], timings["inference"], timings["postprocess"], timings["total"])
    general = sum(1 for tag in tags if tag["category"] == "general")
    return {"tags": tags, "rating": rating, "rating_scores": rating_scores,
            "general_count": general, "character_count": len(tags) - general, "timings_ms": timings}


# --- routes ------------------------------------------------------------------------------


@app.get("/health")
async def health():
    available = STATE.available_providers
    if available is None:
        try:
            import onnxruntime as ort

            available = list(ort.get_available_providers())
        except Exception:
            available = []
    return {
        "status": "ok",
        "model_loaded": STATE.model_loaded,
        "requested_device": REQUESTED_DEVICE,
        "requested_provider": REQUESTED_DEVICE,
        "available_providers": available,
        "registered_providers": STATE.registered_providers,
        "execution_state": STATE.execution_state,
        "execution_verified": STATE.execution_state in ("cuda", "cpu", "mixed"),
        "active_provider": STATE.active_provider,
        "provider_node_counts": STATE.provider_node_counts,
        "provider_duration_ms": STATE.provider_duration_ms,
        "last_timings_ms": STATE.last_timings_ms,
        "provider_warning": STATE.provider_warning,
        "profile_warning": STATE.profile_warning,
        "model_identity": STATE.model_identity,
        "runtime_diagnostics": STATE.runtime_diagnostics,
        "cuda_failure": STATE.cuda_failure,
    }


@app.post("/predict")
def predict(request: PredictRequest):
    path = request.file_path
    if os.path.splitext(path)[1].lower() in VIDEO_EXTENSIONS:
        return {"tags": [], "rating": "pg", "rating_scores": {}, "skipped": True, "reason": "video_file"}
    if not os.path.exists(path):
        raise HTTPException(status_code=404, detail="Image file not found")
    with PREDICTION_SLOTS_SEMAPHORE:
        if not ensure_model_loaded():
            raise HTTPException(status_code=503, detail="Tagger model not loaded. Check model directory.")
        try:
            return predict_file(path)
        except Exception as exc:
            logger.exception("Prediction failed for %s: %s", path, exc)
            raise HTTPException(status_code=500, detail=str(exc))


# --- runtime diagnostic ------------------------------------------------------------------


def normalize_output(data: bytes) -> str:
    if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
        data = data[2:]
    return data.decode("utf-8", "replace").replace("\x00", "")


def bound_text(text: str) -> str:
    if len(text) <= DIAGNOSTIC_OUTPUT_LIMIT:
        return text
    head = (DIAGNOSTIC_OUTPUT_LIMIT - len(DIAGNOSTIC_OMISSION)) // 2
    tail = DIAGNOSTIC_OUTPUT_LIMIT - len(DIAGNOSTIC_OMISSION) - head
    return text[:head] + DIAGNOSTIC_OMISSION + text[-tail:]


def trailing_report(text: str):
    """The first JSON object that runs to the end of the output (only whitespace after it)."""
    decoder = json.JSONDecoder()
    position = text.find("{")
    while position != -1:
        try:
            value, end = decoder.raw_decode(text, position)
            if isinstance(value, dict) and not text[end:].strip():
                return value
        except json.JSONDecodeError:
            pass
        position = text.find("{", position + 1)
    raise json.JSONDecodeError("No trailing JSON report found", text, 0)


def highlight_lines(texts) -> str:
    taken, lines = set(), []
    for text in texts:
        for line in text.splitlines():
            line = line.strip()
            lowered = line.lower()
            if not line or line in taken:
                continue
            if any(term in lowered for term in RUNTIME_DIAGNOSTIC_HIGHLIGHT_TERMS):
                taken.add(line)
                lines.append(line)
    return bound_text("\n".join(lines))[:DIAGNOSTIC_HIGHLIGHT_LIMIT]


def skipped_stage(reason):
    return {"status": "timed_out", "timeout_seconds": 0, "exit_code": None, "error": reason, "probe": None,
            "stdout": "", "stderr": "", "highlights": ""}


def record_diagnostic_group(pid):
    """Leaves the probe's group where the program's stop finds it: the group is the probe's
    own, so killing the sidecar's group does not reach it."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as handle:
            start = handle.read().rsplit(")", 1)[1].split()[19]
        partial = DIAGNOSTIC_GROUP_FILE.with_suffix(".tmp")
        partial.write_text(f"{pid} {start}\n", encoding="utf-8")
        partial.replace(DIAGNOSTIC_GROUP_FILE)
    except (OSError, IndexError) as exc:
        logger.warning("Could not record the CUDA diagnostic's process group: %s", exc)


def run_stage(command, limit):
    environment = dict(os.environ)
    environment.update(RUNTIME_DIAGNOSTIC_ENVIRONMENT)
    try:
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment,
                                 start_new_session=True)
    except Exception as exc:
        return {"status": "failed", "exit_code": None,
                "error": "Failed to launch CUDA diagnostic: {}".format(exc), "probe": None,
                "stdout": "", "stderr": "", "highlights": ""}
    record_diagnostic_group(child.pid)
    timed_out = False
    try:
        out, err = child.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        timed_out = True
        # The probe may have started helpers of its own: the whole group goes.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, 9)
        out, err = child.communicate()
    finally:
        with contextlib.suppress(OSError):
            DIAGNOSTIC_GROUP_FILE.unlink()
    stdout, stderr = normalize_output(out), normalize_output(err)
    record = {"stdout": bound_text(stdout), "stderr": bound_text(stderr),
              "highlights": highlight_lines([stdout, stderr])}
    try:
        probe = trailing_report(stdout)
        error = None
    except json.JSONDecodeError as exc:
        probe, error = None, str(exc)
    if timed_out:
        return {"status": "timed_out", "timeout_seconds": limit, "exit_code": None, "probe": probe, **record}
    if probe is None:
        return {"status": "invalid_output", "exit_code": child.returncode, "error": error, "probe": None,
                **record}
    return {"status": "completed" if child.returncode == 0 else "failed", "exit_code": child.returncode,
            "probe": probe, **record}


def cuda_node_count(report):
    execution = report.get("execution") if isinstance(report, dict) else None
    counts = execution.get("provider_node_counts") if isinstance(execution, dict) else None
    value = counts.get(CUDA, 0) if isinstance(counts, dict) else 0
    return value if isinstance(value, (int, float)) else 0


def run_runtime_diagnostic(model_path):
    started = time.monotonic()

    def remaining():
        return RUNTIME_DIAGNOSTIC_DEADLINE - (time.monotonic() - started)

    probe = str(Path(__file__).resolve().parent / "runtime_probe.py")
    inventory = run_stage([sys.executable, probe, "--inventory-only", "--debug-info"],
                          min(RUNTIME_INVENTORY_LIMIT, max(remaining(), 0)))
    primary_command = [sys.executable, probe, model_path, "--provider", "cuda", "--verbose", "--debug-info",
                       "--disable-wrapper-fallback"]
    if remaining() <= 0:
        primary = skipped_stage("Runtime inventory consumed the diagnostic deadline")
    else:
        primary = run_stage(primary_command, remaining())
    report = primary["probe"]
    if report is None:
        return {"status": "failed", "exit_code": primary["exit_code"], "probe": None,
                "stdout": primary["stdout"], "stderr": primary["stderr"], "highlights": primary["highlights"],
                "inventory": inventory, "primary": primary, "strict_stage": None}
    execution = report.get("execution") if isinstance(report.get("execution"), dict) else {}
    strict = None
    if execution.get("error") is not None or cuda_node_count(report) <= 0:
        if remaining() <= 0:
            strict = skipped_stage("Primary CUDA probe consumed the diagnostic deadline")
        else:
            strict = run_stage(primary_command + ["--disable-cpu-fallback"], remaining())
    verified = cuda_node_count(report) > 0
    exit_code = primary["exit_code"]
    if not verified:
        if strict is not None and strict["exit_code"] is None:
            exit_code = None
        elif strict is not None and strict["exit_code"] != 0:
            exit_code = strict["exit_code"]
        elif exit_code == 0:
            exit_code = 1
    highlights = highlight_lines([primary["highlights"]] + ([strict["highlights"]] if strict else []))
    return {"status": "completed" if primary["exit_code"] == 0 and verified else "failed",
            "exit_code": exit_code, "probe": report, "stdout": primary["stdout"], "stderr": primary["stderr"],
            "highlights": highlights, "inventory": inventory, "primary": primary, "strict_stage": strict}


@app.post("/runtime-diagnostic")
def runtime_diagnostic():
    model_path = STATE.model_path
    if not STATE.model_loaded or not model_path or not os.path.isfile(model_path):
        raise HTTPException(status_code=503, detail="No loaded Auto Tagger model to probe")
    if not DIAGNOSTIC_LOCK.acquire(blocking=False):
        raise HTTPException(status_code=409, detail="CUDA diagnostic is already running")
    try:
        return run_runtime_diagnostic(model_path)
    finally:
        DIAGNOSTIC_LOCK.release()
