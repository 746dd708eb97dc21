"""Profiles a tagger model under ONNX Runtime in this Python environment.

Runs in a process of its own so that a native crash or hang of the accelerated
libraries cannot take the sidecar with it. Prints one JSON report as the last
thing on standard output; exit code 0 on success, 1 on a failed stage, 2 on a
usage error.
"""
import argparse
import contextlib
import glob
import hashlib
import importlib.metadata
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"
DEBUG_TAIL = 65536
NATIVE_SUFFIXES = (".dll", ".dylib", ".pyd", ".so")


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Auto Tagger runtime probe")
    parser.add_argument("model", nargs="?")
    parser.add_argument("--inventory-only", action="store_true")
    parser.add_argument("--provider", choices=("cuda", "cpu"), default="cuda")
    parser.add_argument("--optimization", choices=("all", "basic", "disabled"), default="all")
    parser.add_argument("--disable-cpu-fallback", action="store_true")
    parser.add_argument("--disable-wrapper-fallback", action="store_true")
    parser.add_argument("--strict-on-zero-cuda", action="store_true")
    parser.add_argument("--debug-info", action="store_true")
    parser.add_argument("--verbose", action="store_true")
    arguments = parser.parse_args(argv)
    if not arguments.model and not arguments.inventory_only:
        parser.error("model is required unless --inventory-only is used")
    return arguments


def _normal(name):
    return name.lower().replace("_", "-").replace(".", "-")


def installed_packages():
    found = {}
    for dist in importlib.metadata.distributions():
        name = dist.metadata.get("Name") or ""
        if _normal(name) in ("numpy", "onnxruntime", "onnxruntime-gpu") or _normal(name).startswith("nvidia-"):
            found[name] = dist.version
    return dict(sorted(found.items()))


def native_libraries():
    found, seen = [], set()
    for dist in importlib.metadata.distributions():
        package = dist.metadata.get("Name") or ""
        lowered = package.lower().replace("_", "-")
        if not (lowered.startswith("nvidia-") or lowered.startswith("onnxruntime")):
            continue
        for entry in dist.files or []:
            name = entry.name.lower()
            if not (name.endswith(NATIVE_SUFFIXES) or ".so." in name):
                continue
            listed = Path(dist.locate_file(entry))
            exists = listed.is_file()
            path = str(listed.resolve()) if exists else str(listed)
            if path in seen:
                continue
            seen.add(path)
            found.append({"package": package, "name": entry.name, "path": path, "exists": exists,
                          "bytes": listed.stat().st_size if exists else None})
    return sorted(found, key=lambda item: (item["package"], item["name"], item["path"]))


def nvidia_smi():
    program = shutil.which("nvidia-smi")
    if program is None:
        return {"available": False, "output": None, "error": "nvidia-smi not found"}
    try:
        run = subprocess.run([program, "--query-gpu=name,driver_version,compute_cap,memory.total",
                              "--format=csv,noheader"], capture_output=True, text=True, timeout=10)
    except Exception as exc:
        return {"available": True, "output": None, "error": str(exc)}
    if run.returncode != 0:
        return {"available": True, "output": None,
                "error": (run.stderr or run.stdout).strip() or "nvidia-smi exited with {}".format(run.returncode)}
    return {"available": True, "output": run.stdout.strip(), "error": None}


def metadata_inventory():
    return {"python": sys.version.split()[0], "python_executable": sys.executable,
            "platform": platform.platform(), "architecture": platform.machine(),
            "packages": installed_packages(), "native_libraries": native_libraries(), "nvidia_smi": nvidia_smi()}


def emit(report, indent=None):
    print(json.dumps(report, indent=indent, sort_keys=True), flush=True)


def preload(ort, wanted):
    result = {"attempted": False, "succeeded": None, "error": None}
    function = getattr(ort, "preload_dlls", None)
    if wanted and function is not None:
        result["attempted"] = True
        try:
            function(directory="")
            result["succeeded"] = True
        except Exception as exc:
            result["succeeded"] = False
            result["error"] = str(exc)
    return result


def debug_printout(ort):
    """ONNX Runtime's debug printout, captured from both descriptors: (text, error)."""
    printout = getattr(ort, "print_debug_info", None)
    if printout is None:
        return None, "ONNX Runtime offers no debug printout"
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    error = None
    with tempfile.TemporaryFile() as sink:
        try:
            os.dup2(sink.fileno(), 1)
            os.dup2(sink.fileno(), 2)
            printout()
        except Exception as exc:
            error = str(exc)
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os.dup2(saved[0], 1)
            os.dup2(saved[1], 2)
            os.close(saved[0])
            os.close(saved[1])
        sink.seek(0)
        text = sink.read().decode("utf-8", "replace").strip()
    if error is not None:
        return None, error
    return text[-DEBUG_TAIL:], None


def provider_list(provider, strict=False):
    if strict:
        return [(CUDA, {"device_id": 0})]
    return [(CUDA, {"device_id": 0}), CPU] if provider == "cuda" else [CPU]


def providers_json(providers):
    return [list(p) if isinstance(p, tuple) else p for p in providers]


def model_facts(path):
    resolved = Path(path).resolve()
    digest = hashlib.sha256()
    with open(resolved, "rb") as handle:
        for chunk in iter(lambda: handle.read(1 << 20), b""):
            digest.update(chunk)
    return {"path": str(resolved), "name": resolved.parent.name or resolved.name,
            "sha256": digest.hexdigest(), "bytes": resolved.stat().st_size}


def element_type(np, name):
    types = {"tensor(float)": np.float32, "tensor(float16)": np.float16, "tensor(double)": np.float64,
             "tensor(int64)": np.int64, "tensor(int32)": np.int32, "tensor(uint8)": np.uint8,
             "tensor(int8)": np.int8}
    if name not in types:
        raise TypeError("Unsupported model input type: {}".format(name))
    return types[name]


def summarize_profile(events):
    counts, micros = {}, {}
    if isinstance(events, dict):
        events = events.get("traceEvents", [])
    for event in events or []:
        if not isinstance(event, dict) or event.get("cat") != "Node":
            continue
        args = event.get("args")
        provider = args.get("provider") if isinstance(args, dict) else None
        if not provider:
            continue
        counts[provider] = counts.get(provider, 0) + 1
        micros[provider] = micros.get(provider, 0) + (event.get("dur") or 0)
    return counts, {name: round(value / 1000.0, 3) for name, value in micros.items()}


def run_stage(ort, np, arguments, model_path, providers, cpu_fallback_disabled):
    stage = {"requested_providers": providers_json(providers), "registered_providers": [],
             "provider_options": {}, "cpu_ep_fallback_disabled": cpu_fallback_disabled,
             "wrapper_fallback_disabled": arguments.disable_wrapper_fallback, "model_input": None}
    execution = {"inference_ms": None, "provider_node_counts": {}, "provider_duration_ms": {},
                 "error_type": None, "error": None}
    options = ort.SessionOptions()
    prefix = os.path.join(tempfile.gettempdir(), "varnica-runtime-probe-{}-{}".format(os.getpid(), time.time_ns()))
    options.enable_profiling = True
    options.profile_file_prefix = prefix
    levels = {"all": ort.GraphOptimizationLevel.ORT_ENABLE_ALL,
              "basic": ort.GraphOptimizationLevel.ORT_ENABLE_BASIC,
              "disabled": ort.GraphOptimizationLevel.ORT_DISABLE_ALL}
    options.graph_optimization_level = levels[arguments.optimization]
    if cpu_fallback_disabled:
        options.add_session_config_entry("session.disable_cpu_ep_fallback", "1")
    if arguments.verbose:
        options.log_severity_level = 0
        options.log_verbosity_level = 1
        options.logid = "varnica-runtime-probe"
    session = None
    profile_ended = False
    try:
        session = ort.InferenceSession(str(model_path), sess_options=options, providers=providers)
        if arguments.disable_wrapper_fallback:
            session.disable_fallback()
        stage["registered_providers"] = list(session.get_providers())
        stage["provider_options"] = session.get_provider_options()
        first = session.get_inputs()[0]
        stage["model_input"] = {"input_name": first.name, "input_shape": list(first.shape),
                                "input_type": first.type}
        shape = [d if isinstance(d, int) and d > 0 else 1 for d in first.shape]
        feed = {first.name: np.zeros(shape, dtype=element_type(np, first.type))}
        started = time.perf_counter()
        session.run([output.name for output in session.get_outputs()], feed)
        execution["inference_ms"] = round((time.perf_counter() - started) * 1000, 3)
        profile_path = session.end_profiling()
        profile_ended = True
        with open(profile_path, encoding="utf-8") as handle:
            counts, durations = summarize_profile(json.load(handle))
        execution["provider_node_counts"], execution["provider_duration_ms"] = counts, durations
    except Exception as exc:
        execution.update({"inference_ms": None, "provider_node_counts": {}, "provider_duration_ms": {},
                          "error_type": type(exc).__name__, "error": str(exc)})
    finally:
        if session is not None and not profile_ended:
            with contextlib.suppress(Exception):
                session.end_profiling()
        session = None
        for path in glob.glob(glob.escape(prefix) + "*.json"):
            with contextlib.suppress(OSError):
                os.remove(path)
    stage["execution"] = execution
    return stage


def main(argv):
    arguments = parse_arguments(argv)
    runtime = metadata_inventory()
    if arguments.inventory_only:
        runtime["ort_import"] = "pending"
        emit({"inventory_only": True, "runtime": runtime})
        try:
            import numpy as np  # noqa: F401
            import onnxruntime as ort
        except Exception as exc:
            runtime["ort_import"] = "failed"
            runtime["ort_import_error"] = str(exc)
            emit({"inventory_only": True, "runtime": runtime}, indent=2)
            return 1
        runtime["ort_import"] = "succeeded"
    else:
        import numpy as np
        import onnxruntime as ort

    providers = provider_list(arguments.provider)
    runtime.update({
        "onnxruntime": getattr(ort, "__version__", None),
        "available_providers": list(ort.get_available_providers()),
        "requested_providers": providers_json(providers),
        "preload": preload(ort, arguments.provider == "cuda"),
        "optimization": arguments.optimization,
        "cpu_fallback_disabled": arguments.disable_cpu_fallback,
        "ort_debug_output": None,
        "ort_debug_error": None,
    })
    if arguments.debug_info:
        runtime["ort_debug_output"], runtime["ort_debug_error"] = debug_printout(ort)
    if arguments.inventory_only:
        emit({"inventory_only": True, "runtime": runtime}, indent=2)
        return 0

    model = model_facts(arguments.model)
    primary = run_stage(ort, np, arguments, arguments.model, providers, arguments.disable_cpu_fallback)
    runtime["registered_providers"] = primary["registered_providers"]
    runtime["provider_options"] = primary["provider_options"]
    runtime["wrapper_fallback_disabled"] = primary["wrapper_fallback_disabled"]
    if primary["model_input"]:
        model.update(primary["model_input"])
    strict = None
    cuda_nodes = primary["execution"]["provider_node_counts"].get(CUDA, 0)
    if arguments.provider == "cuda" and arguments.strict_on_zero_cuda and cuda_nodes == 0:
        strict = run_stage(ort, np, arguments, arguments.model, provider_list("cuda", strict=True), True)
    emit({"model": model, "runtime": runtime, "execution": primary["execution"], "strict_stage": strict}, indent=2)
    failed = primary["execution"]["error"] is not None
    if strict is not None:
        failed = failed or strict["execution"]["error"] is not None or \
            strict["execution"]["provider_node_counts"].get(CUDA, 0) == 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
