"""SVP sidecar: raises the frame rate of a video by motion-compensated interpolation. FFmpeg
decodes raw frames into vspipe, which runs a VapourSynth script over the SVPflow plugins, and
FFmpeg encodes the result, either as one HLS stream from the settings' presets or as bounded
fragmented-MP4 processing sessions running the graph the user's SVP Manager built.

Started by the program it serves only the program (sidecar_guard): every route but /health
needs the launch token.

HTTP API (JSON bodies; errors are {"detail": <text>}, or {"detail": {"code", "message"}} on
the session routes, or the validation error list with 422):
  GET  /health -> {"status": "ok"|"degraded", "ready", "vapoursynth_available",
       "vspipe_available", "svp_plugins_available", "nvenc_available", "nvof_ready",
       "source_filter_available", "bestsource_available", "ffms2_available",
       "lsmas_available", "missing"} (components.py)
  POST /svp/play {"file_path", "target_fps", "preset", "start_position", "use_nvof", "shader",
       "artifact_masking", "frame_interpolation", "custom_super", "custom_analyse",
       "custom_smooth", "target_bitrate", "target_resolution", "transition_id"}
       -> {"success", "stream_id", "stream_url": "/svp/stream/{id}/stream.m3u8", "duration",
       "source_resolution": {"width", "height"}, "message"} (+ "nvof_fallback",
       "fallback_reason" after a CPU fallback), or {"success", "skipped", "reason", "duration",
       "source_resolution", "message": "SVP stream not needed"}; 409 "SVP start was superseded"
  POST /svp/stop {"transition_id"?} -> {"success", "message"} (+ "superseded")
  GET  /svp/stream/{stream_id}/{filename} -> the playlist or a segment_NNN.ts
  POST /svp/sessions {"protocol_version": 1, "generation", "file_path", "start_position",
       "graph": {"kind": "manager_snapshot", "revision", "snapshot_path", "snapshot_sha256"},
       "max_buffer_bytes", "max_buffer_duration"} -> {"protocol_version", "session_id",
       "generation", "state"}
  GET  /svp/sessions/{id} -> {"protocol_version", "session_id", "generation", "state",
       "buffered_bytes", "buffered_duration", "latest_event_sequence"} (the status)
  GET  /svp/sessions/{id}/events?after=-1&limit=128 -> {"protocol_version", "events",
       "next_cursor"}; event types "metadata", "init_ready", "segment_ready", "buffer_state",
       "paused", "resumed", "ended", "stopped", "terminal_error"
  POST /svp/sessions/{id}/pause|resume {"protocol_version", "generation"} -> the status
  POST /svp/sessions/{id}/seek {"protocol_version", "expected_generation", "generation",
       "position"} -> the status
  GET  /svp/sessions/{id}/segments/{generation}/{filename} -> video/mp4 bytes
  DELETE /svp/sessions/{id}/segments/init {"protocol_version", "generation"} -> the status
  DELETE /svp/sessions/{id}/segments {"protocol_version", "generation", "sequence"} -> status
  DELETE /svp/sessions/{id}?expected_generation=N&protocol_version=1 -> the status
"""
import asyncio
import json
import logging
import os
import re
import shutil
import subprocess
import tempfile
import uuid
from fractions import Fraction
from pathlib import Path
from typing import Optional

from fastapi import FastAPI, HTTPException, Request
from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse, Response
from pydantic import BaseModel, StrictBool, ValidationError

from components import (check_nvenc, check_svp_plugins, check_vspipe, component_status,
                        get_clean_env, get_ffmpeg_path, get_ffprobe_path, get_vspipe_path,
                        run_tool, svp_plugin_files)
from fmp4_processor import Fmp4SessionProcessor
from manager_graph import (ManagerGraphUnavailable, generate_manager_snapshot_stdin_script,
                           load_manager_snapshot, stdin_source_script, trusted_snapshot_root)
from session_api import ProcessorUnavailable, ProcessingSessionService, create_router
from session_protocol import SessionMetadata, Text, after_check, integer, number, parse
from sidecar_guard import guard

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s")
logger = logging.getLogger("svp")

SVP_PRESETS = {
    "fast": {
        "super": "{gpu:1,pel:1,scale:{up:0,down:4}}",
        "analyse": "{gpu:1,block:{w:32,h:32,overlap:0},main:{search:{coarse:{type:2,distance:-6,bad:{sad:2000,range:24}},type:2,distance:6}},refine:[{thsad:200}]}",
    },
    "balanced": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,distance:-8,bad:{sad:2000,range:24}},type:2,distance:8}},refine:[{thsad:200}]}",
    },
    "quality": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:8,h:8,overlap:2},main:{search:{coarse:{type:2,distance:-10,bad:{sad:2000,range:24}},type:2,distance:10}},refine:[{thsad:200},{thsad:100}]}",
    },
    "max": {
        "super": "{gpu:1,pel:4,scale:{up:2,down:2}}",
        "analyse": "{gpu:1,block:{w:8,h:8,overlap:3},main:{search:{coarse:{type:4,distance:-12,bad:{sad:1000,range:24}},type:4,distance:12}},refine:[{thsad:200},{thsad:100},{thsad:50}]}",
    },
    "animation": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:32,h:32,overlap:2},main:{search:{coarse:{type:2,distance:-8,bad:{sad:1500,range:24}},type:2,distance:8}},refine:[{thsad:150}]}",
    },
    "film": {
        "super": "{gpu:1,pel:2,scale:{up:0,down:2}}",
        "analyse": "{gpu:1,block:{w:16,h:16,overlap:2},main:{search:{coarse:{type:2,distance:-10,bad:{sad:2000,range:24}},type:2,distance:10}},refine:[{thsad:200},{thsad:100}]}",
    },
}
DEFAULT_PRESET = "balanced"
GPU_RENDERER_FAILURE = "unable to init GPU-based renderer"

TARGET_RESOLUTIONS = {"480p": (854, 480), "720p": (1280, 720), "1080p": (1920, 1080),
                      "1440p": (2560, 1440), "4k": (3840, 2160)}
STDERR_KEEP = 12000
PIPELINE_POLL_SECONDS = 0.5
READY_POLL_SECONDS = 0.3
READY_LIMIT_SECONDS = 45
SUPERSEDED = "SVP start was superseded"
# The characters of an SVPflow parameter string: enough for its JSON-like syntax, too few for
# a string literal or a call, whatever the script generator does with it.
CUSTOM_PARAMETER = re.compile(r"[A-Za-z0-9 \t_:{}\[\],.\-]*")
CUSTOM_PARAMETER_LIMIT = 2048


def _rate(text):
    """(rate, numerator, denominator) of an ffprobe frame rate text."""
    if "/" in text:
        num, den = text.split("/", 1)
        num, den = int(num), int(den)
        return (num / den if den > 0 else 30.0), num, den
    rate = float(text) if text else 30.0
    return rate, int(rate * 1000), 1000


def get_video_info(path):
    ffprobe = get_ffprobe_path()
    if not ffprobe:
        return {"success": False}
    try:
        probe = run_tool([ffprobe, "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,duration,r_frame_rate,avg_frame_rate,nb_frames",
                          "-show_entries", "format=duration", "-of", "json", path], 30)
        if probe.returncode != 0:
            return {"success": False}
        data = json.loads(probe.stdout or b"{}")
        stream = (data.get("streams") or [{}])[0]
        container = data.get("format") or {}
        rate, num, den = _rate(str(stream.get("avg_frame_rate") or "30/1"))
        duration = float(stream.get("duration") or container.get("duration") or 0)
        frames = int(stream.get("nb_frames") or 0)
        if frames == 0 and duration > 0 and rate > 0:
            frames = int(duration * rate)
        audio = run_tool([ffprobe, "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "stream=codec_type", "-of", "csv=p=0", path], 10)
        return {"success": True, "width": int(stream.get("width") or 0),
                "height": int(stream.get("height") or 0), "src_fps": rate, "src_fps_num": num,
                "src_fps_den": den, "duration": duration, "num_frames": frames,
                "has_audio": audio.returncode == 0 and bool(audio.stdout.strip())}
    except Exception as e:  # noqa: BLE001 - a failed probe is only an unsuccessful result
        logger.error(f"ffprobe error: {e}")
        return {"success": False}


def detect_audio_gain(path):
    """The attenuation (dB, -12 to 0) that brings the peak to -2 dB, or None. Never a boost."""
    ffmpeg = get_ffmpeg_path()
    if not ffmpeg:
        return None
    try:
        run = run_tool([ffmpeg, "-i", path, "-vn", "-af", "volumedetect", "-t", "15", "-f",
                        "null", "-"], 30)
        match = re.search(r"max_volume:\s*([-\d.]+)\s*dB", run.stderr.decode("utf-8", "replace"))
        if run.returncode != 0 or not match:
            return None
        return max(-12.0, min(0.0, -2.0 - float(match.group(1))))
    except Exception as e:  # noqa: BLE001
        logger.warning(f"Audio gain detection failed: {e}")
        return None


def svpflow_strings(target_fps=60, preset=DEFAULT_PRESET, use_nvof=True, shader=23,
                    artifact_masking=100, custom_super=None, custom_analyse=None,
                    custom_smooth=None):
    """The (super, analyse, smooth) parameter strings of the SVPflow chain."""
    chosen = SVP_PRESETS.get(preset, SVP_PRESETS[DEFAULT_PRESET])
    super_ = custom_super or chosen["super"]
    analyse = custom_analyse or chosen["analyse"]
    if not custom_analyse:
        if use_nvof and "nvof:" not in analyse:
            analyse = analyse.replace("{gpu:1,", "{gpu:1,nvof:1,")
        elif not use_nvof:
            analyse = analyse.replace(",nvof:1", "").replace("nvof:1,", "")
    smooth = custom_smooth or f"{{gpuid:0,algo:{int(shader)},mask:{{area:{int(artifact_masking)}}},scene:{{}}}}"
    if "rate:" not in smooth:
        at = smooth.find("{") + 1
        smooth = smooth[:at] + f"rate:{{num:{int(target_fps)},den:1,abs:true}}," + smooth[at:]
    if not use_nvof:
        super_ = super_.replace("gpu:1", "gpu:0")
        analyse = analyse.replace("gpu:1", "gpu:0").replace(",nvof:1", "").replace("nvof:1,", "")
        if not custom_smooth:
            smooth = smooth.replace("gpuid:0,", "")
    return super_, analyse, smooth


def generate_vspipe_stdin_script(width, height, fps_num, fps_den, num_frames, target_fps=60,
                                 preset=DEFAULT_PRESET, use_nvof=True, shader=23,
                                 artifact_masking=100, frame_interpolation=2, custom_super=None,
                                 custom_analyse=None, custom_smooth=None):
    # frame_interpolation is carried for the settings' sake; the SVPflow chain has no use for it.
    del frame_interpolation
    super_, analyse, smooth = svpflow_strings(target_fps, preset, use_nvof, shader,
                                              artifact_masking, custom_super, custom_analyse,
                                              custom_smooth)
    resolved = preset if preset in SVP_PRESETS else DEFAULT_PRESET
    head = stdin_source_script(width, height, fps_num, fps_den, num_frames, "clip",
                               plugins=svp_plugin_files())
    return head + "\n".join([
        f"# Preset: {resolved}",
        f"SUPER_PARAMS = {super_!r}",
        f"ANALYSE_PARAMS = {analyse!r}",
        f"SMOOTH_PARAMS = {smooth!r}",
        "super_clip = core.svp1.Super(clip, SUPER_PARAMS)",
        'vectors = core.svp1.Analyse(super_clip["clip"], super_clip["data"], clip, ANALYSE_PARAMS)',
        'smooth = core.svp2.SmoothFps(clip, super_clip["clip"], super_clip["data"], vectors["clip"],',
        '                             vectors["data"], SMOOTH_PARAMS, src=clip,',
        "                             fps=FPS_NUM / FPS_DEN)",
        "smooth.set_output()",
        "",
    ])


# ---------------------------------------------------------------------------------------
# The HLS stream


def _custom_parameters(request):
    for key in ("custom_super", "custom_analyse", "custom_smooth"):
        value = getattr(request, key)
        if value is not None and (len(value) > CUSTOM_PARAMETER_LIMIT
                                  or not CUSTOM_PARAMETER.fullmatch(value)):
            raise ValueError(f"Invalid {key}: only SVPflow parameter characters are allowed")


class PlayRequest(BaseModel):
    file_path: Text
    target_fps: integer() = 60
    preset: Text = DEFAULT_PRESET
    start_position: number() = 0.0
    use_nvof: StrictBool = True
    shader: integer() = 23
    artifact_masking: integer() = 100
    frame_interpolation: integer() = 2
    custom_super: Optional[Text] = None
    custom_analyse: Optional[Text] = None
    custom_smooth: Optional[Text] = None
    target_bitrate: Optional[Text] = None
    target_resolution: Optional[Text] = None

    check_custom = after_check(_custom_parameters)


class SVPStream:
    def __init__(self, request, use_nvof, use_nvenc):
        self.request = request
        self.source = request.file_path
        self.target_fps = request.target_fps
        self.preset = request.preset if request.preset in SVP_PRESETS else DEFAULT_PRESET
        self.use_nvof = use_nvof
        self.start_position = float(request.start_position)
        self.target_size = TARGET_RESOLUTIONS.get(request.target_resolution or "")
        self.stream_id = uuid.uuid4().hex[:8]
        self.use_nvenc = use_nvenc  # decided once per stream: the check encodes a frame
        self.ffmpeg = get_ffmpeg_path() or "ffmpeg"
        self.vspipe = get_vspipe_path() or "vspipe"
        self.running = False
        self.stopped = False
        self.task = None
        self.children = {}
        self.stderr = {"decode": b"", "vspipe": b"", "encode": b""}
        self.folder = None
        self.error = None
        self.audio_gain = None
        self.width = self.height = 0
        self.src_fps = self.duration = 0.0
        active_streams[self.stream_id] = self

    @property
    def playlist(self):
        return os.path.join(self.folder, "stream.m3u8") if self.folder else None

    def is_ready(self):
        try:
            with open(self.playlist, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except (OSError, TypeError):
            return False
        return "segment_" in text and "#EXTINF" in text

    def _prepare(self):
        info = get_video_info(self.source)
        if not info["success"]:
            self.error = "Failed to get video info"
            return False
        self.width, self.height = info["width"], info["height"]
        self.src_fps, self.duration = info["src_fps"], info["duration"]
        ratio = self.target_fps / self.src_fps if self.src_fps > 0 else 2.0
        if 0.95 <= ratio <= 1.05:
            self.error = f"Source fps ({self.src_fps:.2f}) already near target ({self.target_fps}fps)"
            return False
        self.folder = tempfile.mkdtemp(prefix="svp_stream_")
        width, height = self.target_size or (self.width, self.height)
        r = self.request
        script = generate_vspipe_stdin_script(
            width, height, info["src_fps_num"], info["src_fps_den"], info["num_frames"],
            self.target_fps, self.preset, self.use_nvof, r.shader, r.artifact_masking,
            r.frame_interpolation, r.custom_super, r.custom_analyse, r.custom_smooth)
        with open(os.path.join(self.folder, "svp_stdin.vpy"), "w", encoding="utf-8") as f:
            f.write(script)
        if info["has_audio"]:
            self.audio_gain = detect_audio_gain(self.source)
        return True

    async def start(self):
        if not await asyncio.to_thread(self._prepare):
            return False
        if self.stopped:
            shutil.rmtree(self.folder, ignore_errors=True)
            return False
        self.running = True
        self.task = asyncio.create_task(self._pipeline())
        return True

    def _commands(self):
        seek = ["-ss", str(self.start_position)] if self.start_position > 0 else []
        scale = []
        if self.target_size:
            scale = ["-vf", "scale={}:{}:flags=lanczos".format(*self.target_size)]
        decode = [self.ffmpeg, "-hwaccel", "auto", "-threads", "0", *seek, "-i", self.source,
                  *scale, "-an", "-sn", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]
        interpolate = [self.vspipe, "--requests", "1", "-c", "y4m",
                       os.path.join(self.folder, "svp_stdin.vpy"), "-"]
        bitrate = self.request.target_bitrate
        if self.use_nvenc:
            video = ["-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ll"]
            video += ["-rc", "cbr", "-b:v", bitrate] if bitrate else ["-rc", "vbr", "-cq", "23", "-b:v", "0"]
        else:
            video = ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"]
            video += ["-b:v", bitrate] if bitrate else ["-crf", "23"]
        audio = ["-c:a", "aac", "-b:a", "192k"]
        if self.audio_gain is not None and self.audio_gain < -0.5:
            audio += ["-af", f"volume={self.audio_gain:.2f}dB"]
            logger.info(f"[SVP {self.stream_id}] Audio peak attenuation: {self.audio_gain:+.1f} dB")
        encode = [self.ffmpeg, "-y", "-probesize", "1000000", "-analyzeduration", "1000000",
                  "-fflags", "+nobuffer+flush_packets", "-f", "yuv4mpegpipe", "-i", "-", *seek,
                  "-probesize", "5000000", "-i", self.source, "-map", "0:v", "-map", "1:a?",
                  "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", *video, *audio,
                  "-g", str(2 * self.target_fps), "-keyint_min", str(self.target_fps),
                  "-f", "hls", "-hls_time", "4", "-hls_list_size", "0",
                  "-hls_flags", "append_list+split_by_time",
                  "-hls_segment_filename", os.path.join(self.folder, "segment_%03d.ts"),
                  self.playlist]
        return decode, interpolate, encode

    def _spawn(self):
        decode, interpolate, encode = self._commands()
        env = get_clean_env()
        logger.info(f"[SVP {self.stream_id}] Starting pipeline")
        decoder = subprocess.Popen(decode, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=env)
        self.children["decode"] = decoder
        vspipe = subprocess.Popen(interpolate, stdin=decoder.stdout, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=env)
        self.children["vspipe"] = vspipe
        encoder = subprocess.Popen(encode, stdin=vspipe.stdout, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, env=env)
        self.children["encode"] = encoder
        # Only the children hold the pipes between them, so each sees the other end close.
        decoder.stdout.close()
        vspipe.stdout.close()
        for child in self.children.values():
            os.set_blocking(child.stderr.fileno(), False)

    def _collect(self):
        for name, child in self.children.items():
            try:
                while True:
                    chunk = child.stderr.read()
                    if not chunk:
                        break
                    self.stderr[name] = (self.stderr[name] + chunk)[-STDERR_KEEP:]
            except (OSError, ValueError):
                pass

    def _text(self, name, tail):
        return self.stderr[name].decode("utf-8", "replace").strip()[-tail:]

    def _vspipe_error(self):
        text = self._text("vspipe", 2000)
        child = self.children.get("vspipe")
        if not text:
            code = child.returncode if child is not None else "unknown"
            return f"vspipe exited with code {code} but produced no stderr"
        if GPU_RENDERER_FAILURE in text:
            return ("SVP NVIDIA Optical Flow/GPU renderer failed to initialize. "
                    f"vspipe error: {text}")
        return f"vspipe error: {text}"

    def _with_decode_error(self, error):
        decode = self._text("decode", 1000)
        return f"{error}\nDecode stderr: {decode}" if decode else error

    async def _pipeline(self):
        try:
            self._spawn()
            vspipe, encoder = self.children["vspipe"], self.children["encode"]
            while self.running:
                await asyncio.sleep(PIPELINE_POLL_SECONDS)
                self._collect()
                if vspipe.poll() not in (None, 0):
                    self._collect()
                    self._fail(self._with_decode_error(self._vspipe_error()))
                    break
                if encoder.poll() is not None:
                    self._collect()
                    if encoder.returncode == 0:
                        logger.info(f"[SVP {self.stream_id}] Pipeline finished")
                        break
                    try:
                        await asyncio.to_thread(vspipe.wait, 1)
                    except subprocess.TimeoutExpired:
                        pass
                    self._collect()
                    if vspipe.poll() not in (None, 0):
                        self._fail(self._with_decode_error(self._vspipe_error()))
                    else:
                        self._fail(f"FFmpeg encode error: {self._text('encode', 1000)}")
                    break
        except asyncio.CancelledError:
            logger.info(f"[SVP {self.stream_id}] Cancelled")
        except Exception as e:  # noqa: BLE001 - the stream fails with the error's text
            self.error = str(e)
            logger.exception(f"[SVP {self.stream_id}] Error: {e}")
        finally:
            self.running = False
            await asyncio.to_thread(self._end_children)

    def _fail(self, error):
        self.error = error
        logger.error(f"[SVP {self.stream_id}] {error}")

    def _end_children(self):
        for name in ("encode", "vspipe", "decode"):
            child = self.children.get(name)
            if child is None or child.poll() is not None:
                continue
            child.terminate()
            try:
                child.wait(2)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        for child in self.children.values():
            child.stderr.close()
        self.children = {}

    async def stop(self):
        self.stopped = True
        self.running = False
        if self.task is not None:
            self.task.cancel()
            try:
                await asyncio.wait_for(asyncio.shield(self.task), 3)
            except (asyncio.CancelledError, asyncio.TimeoutError, Exception):  # noqa: BLE001
                pass
        await asyncio.to_thread(self._end_children)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
        active_streams.pop(self.stream_id, None)

    async def wait_ready(self):
        loop = asyncio.get_running_loop()
        end = loop.time() + READY_LIMIT_SECONDS
        while loop.time() < end:
            if self.is_ready():
                return True
            if self.error or not self.running:
                return False
            await asyncio.sleep(READY_POLL_SECONDS)
        return False


active_streams = {}
_transition = {"current": 0}


def claim_transition(requested=None):
    if requested is None:
        _transition["current"] += 1
        return _transition["current"]
    _transition["current"] = max(_transition["current"], requested)
    return requested


def owns_transition(number):
    return number == _transition["current"]


async def stop_all_streams(claim=True):
    if claim:
        claim_transition()
    await asyncio.gather(*(s.stop() for s in list(active_streams.values())),
                         return_exceptions=True)


def _transition_id(body):
    if isinstance(body, dict) and "transition_id" in body:
        value = body["transition_id"]
        if type(value) is not int or value < 1:
            raise HTTPException(422, "transition_id must be a positive integer")
        return value
    return None


async def _json_body(request):
    raw = await request.body()
    if not raw.strip():
        return None
    return json.loads(raw)


# ---------------------------------------------------------------------------------------
# The session path's hooks


def _checked_source(path):
    info = get_video_info(path)
    if not (info["success"] and info["width"] > 0 and info["height"] > 0
            and info["duration"] > 0 and info["src_fps"] > 0):
        raise ProcessorUnavailable("Source metadata is unavailable for SVP processing")
    return info


_INFO_LINE = re.compile(r"^\s*([A-Za-z ]+?)\s*:\s*(.*?)\s*$")


def _probe_graph(graph, info, vspipe):
    folder = tempfile.mkdtemp(prefix="varnica-svp-probe-")
    try:
        script = os.path.join(folder, "manager-probe.vpy")
        with open(script, "w", encoding="utf-8") as f:
            f.write(generate_manager_snapshot_stdin_script(
                graph, info["width"], info["height"], info["src_fps_num"], info["src_fps_den"],
                info["num_frames"]))
        run = run_tool([vspipe, "--info", script, "-"], 30)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if run.returncode != 0:
        error = run.stderr.decode("utf-8", "replace").strip()[-1000:]
        raise ProcessorUnavailable(error or "vspipe graph evaluation failed")
    facts = {}
    for line in run.stdout.decode("utf-8", "replace").splitlines():
        match = _INFO_LINE.match(line)
        if match:
            facts.setdefault(match.group(1).lower(), match.group(2))
    size = {}
    for label in ("width", "height"):
        if not re.fullmatch(r"\d+", facts.get(label, "")):
            raise ProcessorUnavailable(f"Manager graph did not report {label}")
        size[label] = int(facts[label])
    rate = re.match(r"(\d+)\s*/\s*(\d+)", facts.get("fps", ""))
    if not rate or int(rate.group(2)) <= 0:
        raise ProcessorUnavailable("Manager graph did not report a constant frame rate")
    fmt = facts.get("format name", facts.get("format", ""))
    if "YUV420P8" not in fmt.upper():
        raise ProcessorUnavailable("Manager graph output must be constant YUV420P8")
    output = Fraction(int(rate.group(1)), int(rate.group(2)))
    if not (1 <= size["width"] <= 16384 and 1 <= size["height"] <= 16384 and 0 < output <= 1000):
        raise ProcessorUnavailable("Manager graph output metadata is invalid")
    return size["width"], size["height"], float(output)


def processing_session_metadata(request):
    try:
        graph = load_manager_snapshot(request.graph, trusted_snapshot_root())
        info = _checked_source(request.file_path)
        vspipe, ffmpeg, ffprobe = get_vspipe_path(), get_ffmpeg_path(), get_ffprobe_path()
        if not (vspipe and ffmpeg and ffprobe):
            raise ProcessorUnavailable("FFmpeg, ffprobe, and vspipe are required")
        width, height, output_fps = _probe_graph(graph, info, vspipe)
    except ManagerGraphUnavailable as e:
        raise ProcessorUnavailable(str(e)) from None
    except (OSError, subprocess.SubprocessError) as e:
        raise ProcessorUnavailable(f"Manager graph evaluation failed: {e}") from None
    codecs = "avc1.640034, mp4a.40.2" if info["has_audio"] else "avc1.640034"
    return SessionMetadata(source_duration=info["duration"], width=width, height=height,
                           source_fps=info["src_fps"], output_fps=output_fps,
                           mime_type=f'video/mp4; codecs="{codecs}"',
                           initial_source_position=request.start_position, max_av_drift_ms=50.0)


def start_processing_session(session):
    try:
        graph = load_manager_snapshot(session.graph, trusted_snapshot_root())
    except ManagerGraphUnavailable as e:
        raise ProcessorUnavailable(str(e)) from None
    info = _checked_source(session.file_path)
    ffmpeg, vspipe = get_ffmpeg_path(), get_vspipe_path()
    if not (ffmpeg and vspipe):
        raise ProcessorUnavailable("FFmpeg and vspipe are required")

    def script(width, height, fps_num, fps_den, frames, target_fps):
        # The decoder feeds frames of the source's size, whatever size the graph puts out.
        return generate_manager_snapshot_stdin_script(graph, info["width"], info["height"],
                                                      fps_num, fps_den, frames)

    return Fmp4SessionProcessor(session, script, get_clean_env, ffmpeg, vspipe)


# ---------------------------------------------------------------------------------------
# The application

app = FastAPI(title="SVP Sidecar")
guard(app)

# Made like mkdtemp (private, unguessable), so no other user can plant files in it.
session_service = ProcessingSessionService(
    tempfile.mkdtemp(prefix=f"varnica-svp-sessions-{os.getpid()}-"),
    metadata_provider=processing_session_metadata, start_hook=start_processing_session)
app.include_router(create_router(session_service))


@app.get("/health")
def health():
    return component_status()


async def _stop_everything():
    await asyncio.to_thread(session_service.stop_all)
    await stop_all_streams(claim=False)


def _answer(stream, message, **extra):
    return {"success": True, "stream_id": stream.stream_id,
            "stream_url": f"/svp/stream/{stream.stream_id}/stream.m3u8",
            "duration": stream.duration,
            "source_resolution": {"width": stream.width, "height": stream.height},
            "message": message, **extra}


@app.post("/svp/play")
async def play(request: Request):
    try:
        body = json.loads(await request.body())
    except ValueError:
        raise HTTPException(422, "Invalid SVP play request") from None
    transition = claim_transition(_transition_id(body))

    def check_owned():
        if not owns_transition(transition):
            raise HTTPException(409, SUPERSEDED)

    check_owned()
    await _stop_everything()
    check_owned()
    try:
        req = parse(PlayRequest, body)
    except ValidationError as e:
        # As FastAPI answers its own 422s (Pydantic 2 puts the raised error in the context).
        return JSONResponse({"detail": jsonable_encoder(e.errors())}, status_code=422)
    if not os.path.exists(req.file_path):
        raise HTTPException(404, "Video file not found")
    vspipe_ok, ffmpeg_ok, plugins_ok = await asyncio.to_thread(
        lambda: (check_vspipe(), get_ffmpeg_path() is not None, check_svp_plugins()))
    check_owned()
    for ok, missing in ((vspipe_ok, "vspipe not available"), (ffmpeg_ok, "FFmpeg not available"),
                        (plugins_ok, "SVP plugins not found")):
        if not ok:
            raise HTTPException(503, missing)
    check_owned()

    async def started(use_nvof):
        stream = SVPStream(req, use_nvof, await asyncio.to_thread(check_nvenc))
        ok = await stream.start()
        if not owns_transition(transition):
            await stream.stop()
            raise HTTPException(409, SUPERSEDED)
        return stream, ok

    async def ready(stream):
        is_ready = await stream.wait_ready()
        if not owns_transition(transition):
            await stream.stop()
            raise HTTPException(409, SUPERSEDED)
        return is_ready

    stream, ok = await started(req.use_nvof)
    if not ok:
        error = stream.error or "Failed to start SVP stream"
        await stream.stop()
        if "already near target" in error:
            return {"success": True, "skipped": True, "reason": error, "duration": stream.duration,
                    "source_resolution": {"width": stream.width, "height": stream.height},
                    "message": "SVP stream not needed"}
        raise HTTPException(500, error)
    if await ready(stream):
        return _answer(stream, "SVP stream started")
    error = stream.error
    await stream.stop()
    if not error:
        raise HTTPException(504, "SVP stream did not become ready")
    if not (req.use_nvof and GPU_RENDERER_FAILURE in error):
        raise HTTPException(500, error)
    logger.warning("[SVP] vspipe failed with NVOF enabled; retrying with CPU SVP")
    await asyncio.sleep(0)
    check_owned()
    fallback, ok = await started(False)
    if not ok:
        reason = fallback.error or "Failed to start SVP CPU fallback stream"
        await fallback.stop()
        raise HTTPException(500, f"{error}\nCPU fallback also failed: {reason}")
    if await ready(fallback):
        return _answer(fallback, "SVP stream started with CPU fallback (NVOF unavailable or failed)",
                       nvof_fallback=True, fallback_reason=error.splitlines()[0])
    reason = fallback.error or "SVP CPU fallback timed out"
    await fallback.stop()
    raise HTTPException(500, f"{error}\nCPU fallback also failed: {reason}")


@app.post("/svp/stop")
async def stop(request: Request):
    try:
        body = await _json_body(request)
    except ValueError:
        body = None
    transition = claim_transition(_transition_id(body))
    if not owns_transition(transition):
        return {"success": True, "superseded": True,
                "message": "A newer SVP transition already completed this cleanup"}
    await _stop_everything()
    return {"success": True, "message": "All SVP streams stopped"}


MEDIA_TYPES = {".m3u8": "application/vnd.apple.mpegurl", ".ts": "video/mp2t"}
FILE_NOT_FOUND = "File not found"


@app.get("/svp/stream/{stream_id}/{filename}")
async def stream_file(stream_id: str, filename: str):
    stream = active_streams.get(stream_id)
    if stream is None or not stream.folder:
        raise HTTPException(404, "Stream not found")
    folder = os.path.realpath(stream.folder)
    path = os.path.realpath(os.path.join(folder, filename))
    if os.path.dirname(path) != folder or not os.path.isfile(path):
        raise HTTPException(404, FILE_NOT_FOUND)
    media_type = MEDIA_TYPES.get(os.path.splitext(path)[1], "application/octet-stream")
    # FFmpeg replaces the playlist and writes segments while they are served: one read of
    # one open file gives the length and the body together. A segment holds 4 s of video.
    try:
        body = await asyncio.to_thread(Path(path).read_bytes)
    except FileNotFoundError:
        raise HTTPException(404, FILE_NOT_FOUND) from None
    return Response(body, media_type=media_type,
                    headers={"Cache-Control": "no-cache, no-store, must-revalidate",
                             "Access-Control-Allow-Origin": "*"})
