"""A stand-in for the onnxruntime module, with the calls the tagger sidecar and its probes make.

It evaluates the model for real (python3-onnx reads it, numpy runs its few operators)
and writes a real profile file. A JSON file named by FAKE_ORT_CONFIG sets how the
machine looks: {"cuda": true} offers CUDA; "import_error", "preload_error",
"session_error", "first_run_error", "disable_fallback_error" make those calls fail;
"unverified_device" registers CUDA on another device; "zero_cuda_nodes" profiles every
node on the CPU; "noise" writes UTF-16 text into both streams at import; "hang" makes
session creation hang (after starting a helper whose pid goes to "hang_pid_file");
"run_gate" (read at each run) makes a run wait until that file exists, after appending
a line to "run_log".
"""
import json
import os
import subprocess
import sys
import time

__version__ = "1.23.2"

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"


def _config():
    path = os.environ.get("FAKE_ORT_CONFIG")
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as handle:
        return json.load(handle)


_CONFIG = _config()
if _CONFIG.get("import_error"):
    raise ImportError(_CONFIG["import_error"])
if _CONFIG.get("noise"):
    for fd in (1, 2):
        os.write(fd, b"\xff\xfe" + "cudnn noise: Could not load library\n".encode("utf-16-le"))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import numpy_helper  # noqa: E402


class GraphOptimizationLevel:
    ORT_DISABLE_ALL = 0
    ORT_ENABLE_BASIC = 1
    ORT_ENABLE_EXTENDED = 2
    ORT_ENABLE_ALL = 99


class SessionOptions:
    def __init__(self):
        self.enable_profiling = False
        self.profile_file_prefix = "onnxruntime_profile_"
        self.graph_optimization_level = GraphOptimizationLevel.ORT_ENABLE_ALL
        self.intra_op_num_threads = 0
        self.log_severity_level = 2
        self.log_verbosity_level = 0
        self.logid = ""
        self.config = {}

    def add_session_config_entry(self, key, value):
        self.config[key] = value


def get_available_providers():
    return [CUDA, CPU] if _CONFIG.get("cuda") else [CPU]


def preload_dlls(cuda=True, cudnn=True, msvc=True, directory=None):
    if _CONFIG.get("preload_error"):
        raise OSError(_CONFIG["preload_error"])


def print_debug_info():
    print("onnxruntime debug info: stand-in build", flush=True)


class _Arg:
    def __init__(self, value_info):
        tensor = value_info.type.tensor_type
        self.name = value_info.name
        self.shape = [d.dim_param if d.dim_param else d.dim_value for d in tensor.shape.dim]
        self.type = {1: "tensor(float)", 10: "tensor(float16)", 11: "tensor(double)", 7: "tensor(int64)",
                     6: "tensor(int32)", 2: "tensor(uint8)", 3: "tensor(int8)"}.get(tensor.elem_type, "tensor(?)")


def _provider_name(p):
    return p[0] if isinstance(p, (tuple, list)) else p


class InferenceSession:
    def __init__(self, path, sess_options=None, providers=None):
        options = sess_options or SessionOptions()
        requested = [_provider_name(p) for p in (providers or [CPU])]
        if _CONFIG.get("hang"):
            helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)"])
            with open(_CONFIG["hang_pid_file"], "w") as handle:
                handle.write(str(helper.pid))
            time.sleep(600)
        if CUDA in requested and _CONFIG.get("session_error"):
            raise RuntimeError(_CONFIG["session_error"])
        registered = []
        for name in requested:
            if name == CUDA and not _CONFIG.get("cuda"):
                if options.config.get("session.disable_cpu_ep_fallback") == "1" or CPU not in requested:
                    raise RuntimeError("CUDAExecutionProvider is not available on this machine")
                continue
            registered.append(name)
        self._providers = registered
        self._model = onnx.load(str(path))
        self._options = options
        self._events = [{"cat": "Session", "name": "model_loading", "dur": 5, "args": {}}]
        self._fallback = True

    def get_providers(self):
        return list(self._providers)

    def get_provider_options(self):
        device = str(_CONFIG.get("unverified_device", "0"))
        return {name: ({"device_id": device} if name == CUDA else {}) for name in self._providers}

    def disable_fallback(self):
        if _CONFIG.get("disable_fallback_error"):
            raise RuntimeError(_CONFIG["disable_fallback_error"])
        self._fallback = False

    def get_inputs(self):
        return [_Arg(v) for v in self._model.graph.input]

    def get_outputs(self):
        return [_Arg(v) for v in self._model.graph.output]

    def run(self, output_names, feed):
        gated = _config()  # read per run, so a test can hold runs of a loaded session
        if gated.get("run_gate"):
            with open(gated["run_log"], "a") as handle:
                handle.write("run\n")
            while not os.path.exists(gated["run_gate"]):
                time.sleep(0.01)
        if CUDA in self._providers and _CONFIG.get("first_run_error") and not getattr(self, "_ran", False):
            self._ran = True
            raise RuntimeError(_CONFIG["first_run_error"])
        values = dict(feed)
        for tensor in self._model.graph.initializer:
            values[tensor.name] = numpy_helper.to_array(tensor)
        on_cuda = CUDA in self._providers and not _CONFIG.get("zero_cuda_nodes")
        for node in self._model.graph.node:
            args = [values[name] for name in node.input]
            values[node.output[0]] = _evaluate(node, args)
            self._events.append({"cat": "Node", "name": node.name or node.op_type, "dur": 7,
                                 "args": {"provider": CUDA if on_cuda else CPU, "op_name": node.op_type}})
        names = output_names or [o.name for o in self._model.graph.output]
        return [values[name] for name in names]

    def end_profiling(self):
        path = "{}_{}.json".format(self._options.profile_file_prefix, time.time_ns())
        with open(path, "w", encoding="utf-8") as handle:
            json.dump(self._events, handle)
        return path


def _evaluate(node, args):
    attributes = {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}
    if node.op_type == "ReduceMean":
        # Accumulated in float64: a float32 sum over 200,704 pixels drifts visibly.
        return np.mean(args[0], axis=tuple(attributes["axes"]), keepdims=bool(attributes.get("keepdims", 1)),
                       dtype=np.float64).astype(np.float32)
    if node.op_type == "MatMul":
        return np.matmul(args[0], args[1]).astype(np.float32)
    if node.op_type == "Add":
        return (args[0] + args[1]).astype(np.float32)
    if node.op_type == "Sigmoid":
        return (1.0 / (1.0 + np.exp(-args[0]))).astype(np.float32)
    raise RuntimeError("stand-in cannot run operator {}".format(node.op_type))
