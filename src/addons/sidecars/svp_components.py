"""The SVP sidecar's outside tools and the components its health reports: where vspipe,
FFmpeg, ffprobe and the SVPflow plugins are, the environment of their runs, and each check.
The program runs this file with the add-on's interpreter when the sidecar does not run, so
both answer from the same checks; it prints the status as one JSON line.
"""
import functools
import json
import os
import shutil
import subprocess

DEFAULT_PLUGIN_DIR = "/opt/svp/plugins"
PLUGIN_DIRS = (DEFAULT_PLUGIN_DIR, "/usr/lib/svp/plugins")
PLUGIN_FILES = ("libsvpflow1.so", "libsvpflow2.so")
FORWARDED_VARIABLES = ("VARNICA_SVP_PLUGIN_PATH", "VARNICA_VSPIPE", "VARNICA_FFMPEG",
                       "VARNICA_FFPROBE", "VARNICA_SVP_SNAPSHOT_ROOT", "VARNICA_VS_PYTHON",
                       "VARNICA_VS_PLUGIN_PATH")
TOOL_CHECK_SECONDS = 5


def _env_file(variable):
    value = os.environ.get(variable, "")
    return value if value and os.path.isfile(value) else None


def get_svp_plugin_path():
    configured = os.environ.get("VARNICA_SVP_PLUGIN_PATH", "")
    if configured and os.path.isdir(configured):
        return configured
    return next((d for d in PLUGIN_DIRS if os.path.isdir(d)), None)


def svp_plugin_files():
    folder = get_svp_plugin_path() or DEFAULT_PLUGIN_DIR
    return [os.path.join(folder, name).replace("\\", "/") for name in PLUGIN_FILES]


def get_vspipe_path():
    return _env_file("VARNICA_VSPIPE") or shutil.which("vspipe")


def get_ffmpeg_path():
    return _env_file("VARNICA_FFMPEG") or shutil.which("ffmpeg")


def get_ffprobe_path():
    found = _env_file("VARNICA_FFPROBE") or shutil.which("ffprobe")
    if found:
        return found
    ffmpeg = get_ffmpeg_path()
    beside = os.path.join(os.path.dirname(ffmpeg), "ffprobe") if ffmpeg else None
    return beside if beside and os.path.isfile(beside) else None


def get_clean_env():
    """The environment of every child: system folders first, nothing of the sidecar's own
    beyond what the tools need (no token, no PYTHONPATH)."""
    path = []
    for entry in ["/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
                  *os.environ.get("PATH", "").split(":")]:
        if entry and entry not in path:
            path.append(entry)
    env = {
        "PATH": ":".join(path),
        "HOME": os.environ.get("HOME", "/tmp"),
        "USER": os.environ.get("USER", "user"),
        "LANG": os.environ.get("LANG", "en_US.UTF-8"),
        "DISPLAY": os.environ.get("DISPLAY", ":0"),
        "XDG_RUNTIME_DIR": os.environ.get("XDG_RUNTIME_DIR", f"/run/user/{os.getuid()}"),
    }
    for name in ("LD_LIBRARY_PATH", "LD_PRELOAD", "PKG_CONFIG_PATH", *FORWARDED_VARIABLES):
        if os.environ.get(name):
            env[name] = os.environ[name]
    return env


def run_tool(args, timeout, **kwargs):
    return subprocess.run(args, capture_output=True, timeout=timeout, env=get_clean_env(),
                          stdin=subprocess.DEVNULL, **kwargs)


def check_vapoursynth():
    try:
        import vapoursynth  # noqa: F401
    except Exception:  # noqa: BLE001 - any import failure means no VapourSynth
        return False
    return True


def check_vspipe():
    vspipe = get_vspipe_path()
    if not vspipe:
        return False
    try:
        return run_tool([vspipe, "--version"], TOOL_CHECK_SECONDS).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def check_svp_plugins():
    folder = get_svp_plugin_path()
    return bool(folder) and all(os.path.isfile(os.path.join(folder, n)) for n in PLUGIN_FILES)


@functools.cache
def check_nvenc():
    """True only when one frame really encodes: FFmpeg lists h264_nvenc without a GPU too.
    Asked once a run: the answer is the machine's, and its two FFmpeg runs on every health
    probe made the probe outlast the program's wait on a busy machine."""
    ffmpeg = get_ffmpeg_path()
    if not ffmpeg:
        return False
    try:
        listed = run_tool([ffmpeg, "-hide_banner", "-encoders"], TOOL_CHECK_SECONDS)
        if listed.returncode != 0 or b"h264_nvenc" not in listed.stdout:
            return False
        encoded = run_tool([ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            "color=black:s=256x256:d=0.04", "-frames:v", "1", "-c:v",
                            "h264_nvenc", "-f", "null", "-"], TOOL_CHECK_SECONDS)
        return encoded.returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


# A source filter by the name the panels show and the namespace its plugin registers.
SOURCE_FILTERS = {"bestsource": "bs", "ffms2": "ffms2", "lsmas": "lsmas"}
# NVIDIA Optical Flow came with Turing (compute capability 7.5).
NVOF_COMPUTE_CAPABILITY = (7, 5)


def check_source_filters():
    """Which source filters VapourSynth has loaded."""
    try:
        import vapoursynth  # noqa: PLC0415 - absent on machines without VapourSynth
        core = vapoursynth.core
        return {name: hasattr(core, namespace) for name, namespace in SOURCE_FILTERS.items()}
    except Exception:  # noqa: BLE001 - any failure means no filter to use
        return dict.fromkeys(SOURCE_FILTERS, False)


@functools.cache
def check_nvof():
    """True when nvidia-smi reports a GPU with NVIDIA Optical Flow. Asked once a run, as NVENC."""
    smi = shutil.which("nvidia-smi")
    if not smi:
        return False
    try:
        listed = run_tool([smi, "--query-gpu=compute_cap", "--format=csv,noheader"],
                          TOOL_CHECK_SECONDS)
    except (OSError, subprocess.SubprocessError):
        return False
    if listed.returncode != 0:
        return False
    for line in listed.stdout.decode(errors="replace").splitlines():
        try:
            capability = tuple(int(part) for part in line.strip().split("."))
        except ValueError:
            continue
        if capability >= NVOF_COMPUTE_CAPABILITY:
            return True
    return False


def component_status():
    """The health answer: each component, `ready` when VapourSynth, vspipe and the plugins
    are there, and the names of those missing."""
    vapoursynth = check_vapoursynth()
    vspipe = check_vspipe()
    plugins = check_svp_plugins()
    ready = vapoursynth and vspipe and plugins
    filters = check_source_filters()
    missing = [name for name, present in (("VapourSynth", vapoursynth), ("SVPflow", plugins),
                                          ("vspipe", vspipe)) if not present]
    return {"status": "ok" if ready else "degraded", "ready": ready,
            "vapoursynth_available": vapoursynth, "vspipe_available": vspipe,
            "svp_plugins_available": plugins, "nvenc_available": check_nvenc(),
            "nvof_ready": check_nvof(), "source_filter_available": any(filters.values()),
            **{f"{name}_available": present for name, present in filters.items()},
            "missing": missing}


if __name__ == "__main__":
    print(json.dumps(component_status()))
