"""The subtitle sidecar through its HTTP routes, served by uvicorn, with real ffmpeg and
ffprobe (behind recording wrappers) and a stand-in for faster-whisper."""
import asyncio
import json
import os
import shutil
import subprocess
import threading
from pathlib import Path

import faster_whisper
import httpx
import pytest

from conftest import fetch_while_rewritten, wait_until

SCRIPT = "whisper_app.py"
WRAPPER = """#!/bin/sh
echo "$(basename "$0") $*" >> "{dir}/runs.log"
mode=$(cat "{dir}/$(basename "$0").mode" 2>/dev/null)
if [ "$mode" = fail ]; then exit 1; fi
if [ "$mode" = fail-later ] && [ -e "{dir}/$(basename "$0").ran" ]; then exit 1; fi
touch "{dir}/$(basename "$0").ran"
if [ "$mode" = hang ]; then echo $$ > "{dir}/$(basename "$0").pid"; exec sleep 600; fi
exec /usr/bin/$(basename "$0") "$@"
"""


@pytest.fixture(scope="session")
def clip_sources(tmp_path_factory):
    folder = tmp_path_factory.mktemp("clips")
    made = {}
    for name, seconds, audio in (("clip65", "65", True), ("clip60", "60.3", True), ("silent", "5", False)):
        out = folder / name / f"{name}.mkv"
        out.parent.mkdir()
        args = ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=4"]
        if audio:
            args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000", "-c:a", "pcm_s16le"]
        subprocess.run(args + ["-t", seconds, "-c:v", "mpeg4", str(out)], check=True)
        made[name] = out
    return made


@pytest.fixture
def clips(clip_sources, tmp_path):
    """The clips, each alone in a folder of this test's."""
    copies = {}
    for name, source in clip_sources.items():
        (tmp_path / name).mkdir()
        copies[name] = Path(shutil.copy(source, tmp_path / name))
    return copies


@pytest.fixture
def tools(tmp_path, monkeypatch):
    """ffmpeg and ffprobe wrappers first on PATH: they log their runs and obey a mode file."""
    folder = tmp_path / "tools"
    folder.mkdir()
    for name in ("ffmpeg", "ffprobe"):
        script = folder / name
        script.write_text(WRAPPER.format(dir=folder))
        script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}:{os.environ['PATH']}")

    class Tools:
        dir = folder

        def runs(self, name):
            log = folder / "runs.log"
            lines = log.read_text().splitlines() if log.exists() else []
            return [line for line in lines if line.startswith(name + " ")]

        def mode(self, name, mode):
            (folder / f"{name}.mode").write_text(mode)

    return Tools()


@pytest.fixture
def whisper(start_sidecar, tmp_path, tools):
    faster_whisper.models.clear()
    faster_whisper.endpoints.clear()
    faster_whisper.transcriptions.clear()
    gate = tmp_path / "gate"
    gate.mkdir()
    sidecar = start_sidecar(SCRIPT, WHISPER_STANDIN_GATE=str(gate))
    sidecar.open_gate = lambda: [(gate / size).touch() for size in sidecar.module.MODEL_SIZES]
    sidecar.module.KEEPALIVE_SECONDS = 0.2
    return sidecar


class Events:
    """An event stream read on a thread of its own: the parsed events and comments so far."""

    def __init__(self, sidecar, stream_id):
        self.items = []
        self.comments = []
        self.ended = threading.Event()
        self.status = None
        self.client = httpx.Client(base_url=sidecar.client.base_url, headers=sidecar.client.headers, timeout=60)
        connected = threading.Event()

        def read():
            with self.client.stream("GET", f"/whisper/events/{stream_id}") as r:
                self.status = r.status_code
                connected.set()
                for line in r.iter_lines():
                    if line.startswith("data: "):
                        self.items.append(json.loads(line[6:]))
                    elif line.startswith(":"):
                        self.comments.append(line.strip())
            self.ended.set()

        threading.Thread(target=read, daemon=True).start()
        connected.wait(30)
        # The route subscribes before it answers; the head has arrived, so it is subscribed.

    def types(self):
        return [e["type"] for e in self.items]

    def wait_end(self):
        assert self.ended.wait(60), self.items
        return self.items


def generate(sidecar, **body):
    return sidecar.client.post("/whisper/generate", json=body)


def test_a_65_second_clip_gives_three_chunks_and_a_cache_served_at_once(whisper, clips, tools, monkeypatch):
    # The model is fetched from the host the program names, never the library's default.
    monkeypatch.delenv("HF_ENDPOINT", raising=False)
    monkeypatch.setenv("VARNICA_MODEL_BASE_URL", "http://127.0.0.1:9/")
    clip = str(clips["clip65"])
    answer = generate(whisper, file_path=clip, stream_id="job-1", language="ja", task="translate",
                      config={"chunk_duration": 30}).json()
    temp_vtt = answer.pop("cue_path")
    assert answer == {"stream_id": "job-1", "cached": False, "completed": False, "cue_format": "vtt",
                      "source_type": "whisper"}
    assert Path(temp_vtt).name == "subtitles.vtt" and Path(temp_vtt).parent.name.startswith("whisper_")
    events = Events(whisper, "job-1")
    whisper.open_gate()
    items = events.wait_end()
    cache = clips["clip65"].with_name("clip65.ja.translated.vtt")
    progress = lambda chunk, pct, t: {"type": "progress", "stream_id": "job-1", "chunk": chunk, "progress": pct,
                                      "processed_time": t, "total_time": 65.0}
    cue = lambda s, e, text: {"type": "cue", "stream_id": "job-1", "start": s, "end": e, "text": text}
    assert items == [
        {"type": "started", "stream_id": "job-1", "duration": 65.0},
        cue(0.5, 1.5, "Line 1"), progress(0, 46.2, 30.0),
        cue(30.5, 31.5, "Line 2"), progress(1, 92.3, 60.0),
        cue(60.5, 61.5, "Line 3"), progress(2, 100.0, 65.0),
        {"type": "completed", "stream_id": "job-1", "chunks_processed": 3, "cached": True, "cue_path": str(cache),
         "cue_format": "vtt", "source_type": "whisper"},
    ]
    assert [t["seconds"] for t in faster_whisper.transcriptions] == [30.0, 30.0, pytest.approx(5.0, abs=0.1)]
    assert faster_whisper.transcriptions[0] == {"language": "ja", "task": "translate", "beam_size": 8,
                                                "vad_filter": True, "suppress_tokens": [-1], "seconds": 30.0}
    assert faster_whisper.models == [("medium", "cpu", "int8")]
    assert faster_whisper.endpoints == ["http://127.0.0.1:9"]
    vtt = ("WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nLine 1\n\n00:00:30.500 --> 00:00:31.500\nLine 2\n\n"
           "00:01:00.500 --> 00:01:01.500\nLine 3\n\n")
    assert cache.read_text() == vtt
    assert json.loads(Path(str(cache) + ".varnica.json").read_text()) == {
        "source_type": "whisper", "cue_format": "vtt", "language": "ja", "task": "translate", "model_size": "medium"}
    served = whisper.client.get("/whisper/vtt/job-1/subtitles.vtt")
    assert (served.status_code, served.text) == (200, vtt)
    assert served.headers["content-type"].startswith("text/vtt")
    assert served.headers["cache-control"] == "no-cache, no-store, must-revalidate"
    status = whisper.client.get("/whisper/status/job-1").json()
    assert (status["state"], status["progress"], status["cue_path"]) == ("completed", 100.0, str(cache))
    assert whisper.client.get("/health").json() == {"status": "ok", "cuda_available": False, "model_loaded": True}

    ran = len(tools.runs("ffmpeg")) + len(tools.runs("ffprobe"))
    again = generate(whisper, file_path=clip, stream_id="job-2", language="ja", task="translate").json()
    assert again == {"stream_id": "job-2", "cached": True, "completed": True, "cue_path": str(cache),
                     "cue_format": "vtt", "source_type": "whisper"}
    assert len(tools.runs("ffmpeg")) + len(tools.runs("ffprobe")) == ran
    assert whisper.client.get("/whisper/vtt/job-2/subtitles.vtt").text == vtt
    # A subscriber that comes after a job's end is told that end at once, not left waiting.
    assert Events(whisper, "job-2").wait_end() == [{"type": "completed", "stream_id": "job-2", "cached": True}]
    assert Events(whisper, "job-1").wait_end() == items[-1:]


def test_the_start_position_and_a_last_chunk_too_short(whisper, clips):
    clip = str(clips["clip60"])
    whisper.open_gate()
    # A zero start in the request counts as absent: the config's 12.5 holds, and such a run
    # is never cached.
    generate(whisper, file_path=clip, stream_id="late", start_position=0, config={"start_position": 12.5})
    events = Events(whisper, "late")
    items = events.wait_end() if events.status == 200 else []
    wait_until(lambda: whisper.client.get("/whisper/status/late").json()["state"] == "completed", "the run")
    assert faster_whisper.transcriptions[0]["seconds"] == 30.0
    assert not list(clips["clip60"].parent.glob("*.vtt"))
    assert all(e["start"] >= 12.5 for e in items if e["type"] == "cue")

    generate(whisper, file_path=clip, stream_id="whole", config={"suppress_nst": False, "model_size": "tiny"})
    wait_until(lambda: whisper.client.get("/whisper/status/whole").json()["state"] == "completed", "the run")
    assert [t["seconds"] for t in faster_whisper.transcriptions[-2:]] == [30.0, 30.0]
    assert faster_whisper.transcriptions[-1]["suppress_tokens"] is None
    assert clips["clip60"].with_name("clip60.ja.translated.vtt").is_file()


def test_refusals_and_failed_jobs(whisper, clips, tools):
    whisper.open_gate()
    c = whisper.client
    clip = str(clips["clip65"])
    cases = [
        ({"file_path": str(clips["silent"]), "stream_id": "mute"}, 500, "No audio stream found in video"),
        ({"file_path": clip + ".none"}, 404, "Video file not found"),
        ({"file_path": clip, "language": "../x"}, 400, "Invalid language '../x'"),
        ({"file_path": clip, "config": {"language": "ja/../../x"}}, 400, "Invalid language 'ja/../../x'"),
    ]
    for body, status, detail in cases:
        r = c.post("/whisper/generate", json=body)
        assert (r.status_code, r.json()["detail"]) == (status, detail), body
    assert c.post("/whisper/generate", json={"language": "en"}).status_code == 422
    assert c.get("/whisper/status/mute").json()["state"] == "failed"
    assert not list(clips["clip65"].parent.glob("*.vtt"))

    for path in ("/whisper/status/nope", "/whisper/events/nope"):
        assert (c.get(path).status_code, c.get(path).json()) == (404, {"detail": "Stream not found"})
    assert c.get("/whisper/vtt/nope/subtitles.vtt").json() == {"detail": "VTT not found"}

    # A model name outside the six, and a first chunk without audio, fail the job: an
    # "error" event ends the stream, nothing completes and nothing is cached.
    for stream_id, config, tool_mode, error in (
            ("model", {"model_size": "../huge"}, None, "Invalid model_size '../huge'"),
            ("chunk", {}, "fail", "Failed to extract audio")):
        if tool_mode:
            tools.mode("ffmpeg", tool_mode)
        assert generate(whisper, file_path=clip, stream_id=stream_id, config=config).status_code == 200
        events = Events(whisper, stream_id)
        wait_until(lambda: c.get(f"/whisper/status/{stream_id}").json()["state"] == "failed", "the failure")
        status = c.get(f"/whisper/status/{stream_id}").json()
        assert status["error"] == error
        if events.items:
            assert events.wait_end()[-1] == {"type": "error", "stream_id": stream_id, "error": error}
        assert "completed" not in events.types()
        assert not list(clips["clip65"].parent.glob("*.vtt"))


@pytest.mark.parametrize("writer", ["rename", "append"])
def test_a_vtt_changing_while_served_comes_whole(whisper, tmp_path, writer):
    stream = whisper.module.WhisperSubtitleStream("growing", str(tmp_path / "clip.mkv"))
    stream.vtt_path = tmp_path / "subtitles.vtt"
    fetch_while_rewritten(lambda: whisper.client.get("/whisper/vtt/growing/subtitles.vtt"), stream.vtt_path,
                          writer)


def test_a_run_cut_short_completes_uncached(whisper, clips, tools):
    tools.mode("ffmpeg", "fail-later")
    generate(whisper, file_path=str(clips["clip65"]), stream_id="cut")
    events = Events(whisper, "cut")
    whisper.open_gate()
    items = events.wait_end()
    assert [e["type"] for e in items] == ["started", "cue", "progress", "completed"]
    assert items[-1]["chunks_processed"] == 1 and items[-1]["cue_path"].endswith("/subtitles.vtt")
    assert not list(clips["clip65"].parent.glob("*.vtt"))


def test_stop_ends_ffmpeg_the_streams_and_the_temporary_files(whisper, clips, tools):
    whisper.open_gate()
    tools.mode("ffmpeg", "hang")
    streams = {}
    for stream_id, clip in (("a", clips["clip65"]), ("b", clips["clip60"])):
        assert generate(whisper, file_path=str(clip), stream_id=stream_id).status_code == 200
        streams[stream_id] = Events(whisper, stream_id)
    pid_file = tools.dir / "ffmpeg.pid"
    wait_until(pid_file.exists, "ffmpeg to run")
    pid = int(pid_file.read_text())
    # A stream with nothing to tell keeps its connection alive with comments.
    wait_until(lambda: len(streams["a"].comments) >= 2, "two keep-alive comments")
    assert set(streams["a"].comments) == {": keepalive"}
    temp_dirs = [s.temp_dir for s in whisper.module._active_streams.values()]
    assert all(d.is_dir() for d in temp_dirs)

    assert whisper.client.post("/whisper/stop").json() == {"success": True, "message": "All streams stopped"}
    for stream_id, events in streams.items():
        assert events.wait_end()[-1] == {"type": "stopped", "stream_id": stream_id}
        assert "completed" not in events.types()
        assert whisper.client.get(f"/whisper/vtt/{stream_id}/subtitles.vtt").status_code == 404
    wait_until(lambda: not Path(f"/proc/{pid}").exists() or "Z" in Path(f"/proc/{pid}/stat").read_text().split()[2],
               "ffmpeg to end")
    assert not any(d.exists() for d in temp_dirs)
    assert not list(clips["clip65"].parent.glob("*.vtt")) and not list(clips["clip60"].parent.glob("*.vtt"))


def test_cue_times_and_the_cache_name(whisper, tmp_path):
    m = whisper.module
    assert f"{m._vtt_time(3725.5)} --> {m._vtt_time(3727.25)}" == "01:02:05.500 --> 01:02:07.250"
    assert m._vtt_time(0.0004) == "00:00:00.000"
    assert m._cache_path("/v/clip.mp4", "ja", "translate") == Path("/v/clip.ja.translated.vtt")
    assert m._cache_path("/v/clip.x.mkv", "pt-BR", "transcribe") == Path("/v/clip.x.pt-BR.vtt")
    for language, valid in (("", True), ("ja", True), ("zh_Hant", True), ("en-US", True), ("j", False),
                            ("../x", False), ("ja/x", False), ("english", False)):
        assert m._valid_language(language) == valid, language
    # A folder or a link under the cache file's name is no cache hit.
    secret = tmp_path / "secret.txt"
    secret.write_text("not subtitles")
    for name, make in (("d.mkv", lambda p: p.mkdir()), ("l.mkv", lambda p: p.symlink_to(secret))):
        video = tmp_path / name
        video.write_bytes(b"")
        make(video.with_name(video.stem + ".ja.translated.vtt"))
        stream = m.WhisperSubtitleStream(name, str(video))
        assert asyncio.run(stream.start()) is False  # it went on to probe: no audio
        assert stream.cached_vtt_path is None and not stream.completed
        asyncio.run(stream.stop())
