"""Whisper Subtitles sidecar: WebVTT subtitles from a local video's speech.

The audio is cut into chunks with ffmpeg, each chunk is transcribed (or translated) by
faster-whisper, and every recognised segment is appended as a cue to a growing VTT file
and sent to the job's event streams. A finished file may be kept beside the video.

It serves only the program (sidecar_guard).
"""
import asyncio
import io
import json
import logging
import os
import re
import shutil
import tempfile
import uuid
from pathlib import Path
from typing import Any, Dict, Optional

from fastapi import FastAPI, HTTPException
from fastapi.responses import Response, StreamingResponse
from pydantic import BaseModel

from sidecar_guard import guard

logging.basicConfig(level=logging.INFO, format="%(asctime)s [%(name)s] %(message)s")
logger = logging.getLogger("whisper-subtitles")

MODEL_SIZES = ("tiny", "base", "small", "medium", "large-v2", "large-v3")
# The language becomes part of the cache file's name.
LANGUAGE_RE = re.compile(r"[A-Za-z]{2,3}([-_][A-Za-z0-9]{2,8})?")
PROBE_SECONDS = 30
EXTRACT_SECONDS = 120
KEEPALIVE_SECONDS = 30
QUEUE_SIZE = 256
MIN_CHUNK_SECONDS = 0.5
MIN_WAV_BYTES = 100
ENDING_EVENTS = ("completed", "error", "stopped")

app = FastAPI(title="Whisper Subtitles Sidecar")
guard(app)

_model_cache: Dict[str, Any] = {"key": None, "model": None}
_active_streams: Dict[str, "WhisperSubtitleStream"] = {}


def _cuda_available() -> bool:
    try:
        import torch

        return bool(torch.cuda.is_available())
    except Exception:
        return False


def _load_model(model_size: str, device: str, compute_type: str):
    key = (model_size, device, compute_type)
    if _model_cache["key"] == key:
        return _model_cache["model"]
    if model_size not in MODEL_SIZES:
        raise ValueError(f"Invalid model_size '{model_size}'")
    resolved = ("cuda" if _cuda_available() else "cpu") if device == "auto" else device
    compute = ("float16" if resolved == "cuda" else "int8") if compute_type == "auto" else compute_type
    # The recogniser downloads its model through the Hugging Face client, which reads its host
    # from the environment when it is first imported.
    host = os.environ.get("VARNICA_MODEL_BASE_URL", "").rstrip("/")
    if host:
        os.environ["HF_ENDPOINT"] = host
    from faster_whisper import WhisperModel

    logger.info("Loading model: %s on %s (%s)", model_size, resolved, compute)
    model = WhisperModel(model_size, device=resolved, compute_type=compute)
    logger.info("Model loaded successfully")
    _model_cache["key"], _model_cache["model"] = key, model
    return model


def _vtt_time(seconds: float) -> str:
    millis = int(round(seconds * 1000))
    hours, rest = divmod(millis, 3_600_000)
    minutes, rest = divmod(rest, 60_000)
    return f"{hours:02d}:{minutes:02d}:{rest // 1000:02d}.{rest % 1000:03d}"


def _valid_language(language: str) -> bool:
    return language == "" or LANGUAGE_RE.fullmatch(language) is not None


def _cache_path(video_path: str, language: str, task: str) -> Optional[Path]:
    """The cache file beside the video, or None when its name would leave the video's folder."""
    video = Path(video_path)
    suffix = f".{language}.translated.vtt" if task == "translate" else f".{language}.vtt"
    cache = video.with_name(video.stem + suffix) if video.suffix else video.with_name(video.name + suffix)
    return cache if cache.parent == video.parent else None


async def _run_bounded(args, seconds):
    """(return code, stdout) of a program run, or None when it cannot run or overruns."""
    try:
        proc = await asyncio.create_subprocess_exec(
            *args, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE
        )
    except OSError:
        return None
    try:
        out, _ = await asyncio.wait_for(proc.communicate(), seconds)
    except asyncio.TimeoutError:
        proc.kill()
        await proc.wait()
        return None
    return proc.returncode, out


def _transcribe(model, wav: bytes, stream: "WhisperSubtitleStream"):
    segments, _info = model.transcribe(
        io.BytesIO(wav),
        language=stream.language or None,
        task=stream.task,
        beam_size=stream.beam_size,
        vad_filter=stream.vad_filter,
        suppress_tokens=[-1] if stream.suppress_nst else None,
    )
    return list(segments)


class WhisperSubtitleStream:
    def __init__(self, stream_id: str, video_path: str, model_size="medium", language="ja", task="translate",
                 chunk_duration=30.0, beam_size=8, device="auto", compute_type="auto", vad_filter=True,
                 suppress_nst=True, cache_subtitles=True, start_position=0.0):
        self.stream_id = stream_id
        self.video_path = video_path
        self.model_size = model_size
        self.language = language
        self.task = task
        self.chunk_duration = float(chunk_duration)
        self.beam_size = beam_size
        self.device = device
        self.compute_type = compute_type
        self.vad_filter = vad_filter
        self.suppress_nst = suppress_nst
        self.cache_subtitles = cache_subtitles
        self.start_position = float(start_position)
        self.running = False
        self.task_handle: Optional[asyncio.Task] = None
        self.temp_dir: Optional[Path] = None
        self.vtt_path: Optional[Path] = None
        self.cached_vtt_path: Optional[Path] = None
        self.error: Optional[str] = None
        self.completed = False
        self.duration = 0.0
        self.process = None
        self.subscribers = []
        # The event that ended the job, told to whoever subscribes after it: they would otherwise
        # wait forever for an end that has already come.
        self.ending: Optional[dict] = None
        _active_streams[stream_id] = self

    def send(self, event: dict):
        if event["type"] in ENDING_EVENTS:
            self.ending = event
        for queue in list(self.subscribers):
            try:
                queue.put_nowait(event)
            except asyncio.QueueFull:
                pass

    def fail(self, message: str):
        self.error = message
        self.send({"type": "error", "stream_id": self.stream_id, "error": message})

    async def start(self) -> bool:
        cache = _cache_path(self.video_path, self.language, self.task)
        # Only a regular file counts: a link beside the video could name any file.
        if cache is not None and not cache.is_symlink() and cache.is_file():
            logger.info("[%s] Found cached VTT: %s", self.stream_id, cache)
            self.cached_vtt_path = self.vtt_path = cache
            self.completed = True
            self.send({"type": "completed", "stream_id": self.stream_id, "cached": True})
            return True
        self.running = True
        self.temp_dir = Path(tempfile.mkdtemp(prefix="whisper_"))
        self.vtt_path = self.temp_dir / "subtitles.vtt"
        self.vtt_path.write_text("WEBVTT\n\n", encoding="utf-8")
        probe = await _run_bounded(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                    "stream=codec_type", "-of", "csv=p=0", self.video_path], PROBE_SECONDS)
        if probe is not None and not probe[1].decode(errors="replace").strip():
            self.error = "No audio stream found in video"
            self.running = False
            return False
        probe = await _run_bounded(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                    self.video_path], PROBE_SECONDS)
        try:
            text = probe[1].decode().strip() if probe else ""
            if text:
                self.duration = float(text)
                logger.info("[%s] Duration: %.1fs", self.stream_id, self.duration)
        except ValueError:
            self.duration = 0.0
        self.task_handle = asyncio.create_task(self._transcription_loop())
        return True

    async def _extract_chunk(self, offset: float, length: float) -> Optional[bytes]:
        args = ["ffmpeg", "-y", "-ss", f"{offset:.3f}", "-i", self.video_path, "-t", f"{length:.3f}", "-vn",
                "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1", "-f", "wav", "pipe:1"]
        try:
            self.process = await asyncio.create_subprocess_exec(
                *args, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE
            )
        except OSError as e:
            logger.info("[%s] Audio extraction failed: %s", self.stream_id, e)
            return None
        try:
            out, _ = await asyncio.wait_for(self.process.communicate(), EXTRACT_SECONDS)
        except asyncio.TimeoutError:
            self.process.kill()
            await self.process.wait()
            logger.info("[%s] Audio extraction failed: no result after %ss", self.stream_id, EXTRACT_SECONDS)
            return None
        finally:
            self.process = None
        return out if len(out) >= MIN_WAV_BYTES else None

    def _append_cue(self, start: float, end: float, text: str):
        with open(self.vtt_path, "a", encoding="utf-8") as f:
            f.write(f"{_vtt_time(start)} --> {_vtt_time(end)}\n{text}\n\n")

    async def _transcription_loop(self):
        loop = asyncio.get_running_loop()
        try:
            model = await loop.run_in_executor(None, _load_model, self.model_size, self.device, self.compute_type)
            self.send({"type": "started", "stream_id": self.stream_id, "duration": self.duration})
            chunk, offset = 0, self.start_position
            reached_end = False
            while self.running and (self.duration <= 0 or offset < self.duration):
                end = offset + self.chunk_duration
                if self.duration > 0:
                    end = min(end, self.duration)
                if end - offset < MIN_CHUNK_SECONDS:
                    reached_end = True
                    break
                wav = await self._extract_chunk(offset, end - offset)
                # A stop ends the extraction it interrupts: that is no failed chunk.
                if not self.running:
                    break
                if wav is None:
                    if chunk == 0:
                        self.fail("Failed to extract audio")
                    # Past the end of a file of unknown length no audio comes: its normal end.
                    reached_end = self.duration <= 0 and chunk > 0
                    break
                segments = await loop.run_in_executor(None, _transcribe, model, wav, self)
                if not self.running:
                    break
                for segment in segments:
                    text = segment.text.strip()
                    if not text:
                        continue
                    start_s, end_s = offset + segment.start, offset + segment.end
                    self._append_cue(start_s, end_s, text)
                    self.send({"type": "cue", "stream_id": self.stream_id, "start": start_s, "end": end_s,
                               "text": text})
                progress = round(end / self.duration * 100, 1) if self.duration > 0 else 0
                self.send({"type": "progress", "stream_id": self.stream_id, "chunk": chunk, "progress": progress,
                           "processed_time": end, "total_time": self.duration})
                offset, chunk = end, chunk + 1
            else:
                reached_end = self.running
            # A failed run ends there: it neither completes nor leaves a cache file.
            if self.running and self.error is None:
                self.completed = True
                if (self.cache_subtitles and reached_end and self.start_position == 0
                        and self.vtt_path.exists()):
                    self._cache_vtt()
                cue_path = self.cached_vtt_path or self.vtt_path
                self.send({"type": "completed", "stream_id": self.stream_id, "chunks_processed": chunk,
                           "cached": self.cache_subtitles, "cue_path": str(cue_path), "cue_format": "vtt",
                           "source_type": "whisper"})
        except asyncio.CancelledError:
            logger.info("[%s] Cancelled", self.stream_id)
        except ImportError as e:
            message = f"faster-whisper not installed: {e}"
            logger.error(message)
            self.fail(message)
        except Exception as e:
            logger.exception("[%s] Error: %s", self.stream_id, e)
            self.fail(str(e))
        finally:
            self.running = False

    def _cache_vtt(self):
        cache = _cache_path(self.video_path, self.language, self.task)
        try:
            if cache is None:
                raise ValueError("the cache file would leave the video's folder")
            meta = Path(str(cache) + ".varnica.json")
            temp = cache.with_name(f".{cache.name}.tmp-{uuid.uuid4().hex}")
            shutil.copy2(self.vtt_path, temp)
            os.replace(temp, cache)
            record = {"source_type": "whisper", "cue_format": "vtt", "language": self.language, "task": self.task,
                      "model_size": self.model_size}
            temp = meta.with_name(f".{meta.name}.tmp-{uuid.uuid4().hex}")
            temp.write_text(json.dumps(record, ensure_ascii=False), encoding="utf-8")
            os.replace(temp, meta)
            self.cached_vtt_path = self.vtt_path = cache
            logger.info("[%s] Cached VTT to %s", self.stream_id, cache)
        except Exception as e:
            logger.warning("[%s] Failed to cache VTT: %s", self.stream_id, e)

    async def stop(self):
        self.running = False
        process = self.process
        if process is not None and process.returncode is None:
            try:
                process.terminate()
                try:
                    await asyncio.wait_for(process.wait(), 2)
                except asyncio.TimeoutError:
                    process.kill()
            except ProcessLookupError:
                pass
        if self.task_handle is not None and not self.task_handle.done():
            self.task_handle.cancel()
            try:
                await self.task_handle
            except (asyncio.CancelledError, Exception):
                pass
        if self.temp_dir is not None:
            shutil.rmtree(self.temp_dir, ignore_errors=True)
        self.send({"type": "stopped", "stream_id": self.stream_id})
        if _active_streams.get(self.stream_id) is self:
            del _active_streams[self.stream_id]

    def state(self) -> str:
        if self.error:
            return "failed"
        if self.completed:
            return "completed"
        return "generating" if self.running else "pending"


class GenerateRequest(BaseModel):
    file_path: str
    stream_id: Optional[str] = None
    image_id: Optional[int] = None
    language: Optional[str] = None
    task: Optional[str] = None
    start_position: Optional[float] = None
    config: Optional[Dict[str, Any]] = None


@app.get("/health")
async def health():
    # The first answer imports torch, which takes seconds: off the loop, so nothing else waits.
    cuda = await asyncio.to_thread(_cuda_available)
    return {"status": "ok", "cuda_available": cuda, "model_loaded": _model_cache["model"] is not None}


@app.post("/whisper/generate")
async def generate(body: GenerateRequest):
    if not os.path.exists(body.file_path):
        raise HTTPException(status_code=404, detail="Video file not found")
    stream_id = body.stream_id or str(uuid.uuid4())
    config = body.config or {}
    language = body.language if body.language else config.get("language", "ja")
    task = body.task if body.task else config.get("task", "translate")
    if not isinstance(language, str) or not _valid_language(language):
        raise HTTPException(status_code=400, detail=f"Invalid language '{language}'")
    start = body.start_position if body.start_position else config.get("start_position", 0.0)
    stream = WhisperSubtitleStream(
        stream_id, body.file_path, model_size=config.get("model_size", "medium"), language=language, task=task,
        chunk_duration=config.get("chunk_duration", 30), beam_size=config.get("beam_size", 8),
        device=config.get("device", "auto"), compute_type=config.get("compute_type", "auto"),
        vad_filter=config.get("vad_filter", True), suppress_nst=config.get("suppress_nst", True),
        cache_subtitles=config.get("cache_subtitles", True), start_position=start,
    )
    if not await stream.start():
        raise HTTPException(status_code=500, detail=stream.error or "Failed to start")
    return {"stream_id": stream_id, "cached": stream.cached_vtt_path is not None, "completed": stream.completed,
            "cue_path": str(stream.vtt_path) if stream.vtt_path else None, "cue_format": "vtt",
            "source_type": "whisper"}


async def _stop_all():
    for stream in list(_active_streams.values()):
        await stream.stop()


@app.post("/whisper/stop")
async def stop_all():
    await _stop_all()
    return {"success": True, "message": "All streams stopped"}


@app.on_event("shutdown")
async def stop_at_exit():
    await _stop_all()


VTT_NOT_FOUND = "VTT not found"


@app.get("/whisper/vtt/{stream_id}/subtitles.vtt")
async def vtt(stream_id: str):
    stream = _active_streams.get(stream_id)
    path = stream.vtt_path if stream is not None else None
    if path is None:
        raise HTTPException(status_code=404, detail=VTT_NOT_FOUND)
    # Cues are appended while the file is served, and a stop removes it: one read of one
    # open file gives the length and the body together, and tells a missing file.
    try:
        body = await asyncio.to_thread(path.read_bytes)
    except FileNotFoundError:
        raise HTTPException(status_code=404, detail=VTT_NOT_FOUND) from None
    return Response(body, media_type="text/vtt", headers={
        "Cache-Control": "no-cache, no-store, must-revalidate", "Access-Control-Allow-Origin": "*"})


@app.get("/whisper/status/{stream_id}")
async def status(stream_id: str):
    stream = _active_streams.get(stream_id)
    if stream is None:
        raise HTTPException(status_code=404, detail="Stream not found")
    cue = stream.cached_vtt_path or stream.vtt_path
    return {"stream_id": stream_id, "state": stream.state(), "error": stream.error,
            "cue_path": str(cue) if cue else None, "cue_format": "vtt", "source_type": "whisper",
            "language": stream.language, "progress": 100.0 if stream.completed else None}


@app.get("/whisper/events/{stream_id}")
async def events(stream_id: str):
    stream = _active_streams.get(stream_id)
    if stream is None:
        raise HTTPException(status_code=404, detail="Stream not found")
    queue: asyncio.Queue = asyncio.Queue(maxsize=QUEUE_SIZE)
    if stream.ending is not None:
        queue.put_nowait(stream.ending)
    else:
        stream.subscribers.append(queue)

    async def body():
        try:
            while True:
                try:
                    event = await asyncio.wait_for(queue.get(), KEEPALIVE_SECONDS)
                except asyncio.TimeoutError:
                    yield ": keepalive\n\n"
                    continue
                yield "data: " + json.dumps(event) + "\n\n"
                if event["type"] in ENDING_EVENTS:
                    break
        finally:
            if queue in stream.subscribers:
                stream.subscribers.remove(queue)

    return StreamingResponse(body(), media_type="text/event-stream", headers={
        "Cache-Control": "no-cache", "Connection": "keep-alive", "Access-Control-Allow-Origin": "*"})
