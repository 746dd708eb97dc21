"""The SVP sidecar's tools, health, SVPflow script and HLS path, served by uvicorn over the
stand-in vspipe and vapoursynth, with real FFmpeg on clips made by its lavfi sources."""
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import fetch_while_rewritten, wait_until
from svp_harness import VSPIPE, make_clip, probe_streams, svp  # noqa: F401 - the fixture

EVIL = [
    "'+__import__('os').mkdir(__import__('os').environ['VARNICA_SVP_PLUGIN_PATH']+'/owned')+'",
    '"+__import__("os").mkdir(__import__("os").environ["VARNICA_SVP_PLUGIN_PATH"]+"/owned")+"',
    "{}\n__import__('os').mkdir(__import__('os').environ['VARNICA_SVP_PLUGIN_PATH']+'/owned')",
]


def play(svp, clip, **body):
    return svp.client.post("/svp/play", json={"file_path": str(clip), **body})


def test_health_reports_each_tool_and_is_open_without_the_token(svp, monkeypatch, tmp_path):
    bare = svp.client.get("/health", headers={"x-varnica-sidecar-token": ""})
    assert bare.status_code == 200
    health = bare.json()
    assert {k: health[k] for k in ("status", "ready", "vapoursynth_available", "vspipe_available",
                                   "svp_plugins_available")} == {
        "status": "ok", "ready": True, "vapoursynth_available": True, "vspipe_available": True,
        "svp_plugins_available": True}
    assert isinstance(health["nvenc_available"], bool)
    assert (health["missing"], health["source_filter_available"]) == ([], False)
    assert svp.client.post("/svp/stop", headers={"x-varnica-sidecar-token": "x"}).status_code == 401

    failing = tmp_path / "failing-vspipe"
    failing.write_text("#!/bin/sh\nexit 3\n")
    failing.chmod(0o755)
    for env, key in [({"VARNICA_SVP_PLUGIN_PATH": str(tmp_path / "nowhere")}, "svp_plugins_available"),
                     ({"VARNICA_VSPIPE": str(failing)}, "vspipe_available")]:
        with monkeypatch.context() as m:
            for name, value in env.items():
                m.setenv(name, value)
            health = svp.client.get("/health").json()
        assert health["status"] == "degraded" and health["ready"] is False and health[key] is False, key
        assert health["missing"] == [{"svp_plugins_available": "SVPflow", "vspipe_available": "vspipe"}[key]]
    (svp.plugins / "libsvpflow2.so").unlink()
    assert svp.client.get("/health").json()["svp_plugins_available"] is False


@pytest.mark.parametrize("args, super_, analyse_start, smooth", [
    ({}, "{gpu:1,pel:2,scale:{up:0,down:2}}", "{gpu:1,nvof:1,block:{w:16,h:16,overlap:2}",
     "{rate:{num:60,den:1,abs:true},gpuid:0,algo:23,mask:{area:100},scene:{}}"),
    ({"use_nvof": False}, "{gpu:0,pel:2,scale:{up:0,down:2}}", "{gpu:0,block:{w:16,h:16,overlap:2}",
     "{rate:{num:60,den:1,abs:true},algo:23,mask:{area:100},scene:{}}"),
    ({"preset": "nope", "target_fps": 48, "shader": 13, "artifact_masking": 50},
     "{gpu:1,pel:2,scale:{up:0,down:2}}", "{gpu:1,nvof:1,block:{w:16,h:16,",
     "{rate:{num:48,den:1,abs:true},gpuid:0,algo:13,mask:{area:50},scene:{}}"),
    ({"preset": "fast"}, "{gpu:1,pel:1,scale:{up:0,down:4}}", "{gpu:1,nvof:1,block:{w:32,h:32,overlap:0}",
     "{rate:{num:60,den:1,abs:true},gpuid:0,algo:23,mask:{area:100},scene:{}}"),
    ({"use_nvof": False, "custom_super": "{gpu:1,pel:1}", "custom_analyse": "{gpu:1,nvof:1,x:1}",
      "custom_smooth": "{gpuid:0,algo:2}"},
     "{gpu:0,pel:1}", "{gpu:0,x:1}", "{rate:{num:60,den:1,abs:true},gpuid:0,algo:2}"),
    ({"custom_analyse": "{gpu:1,x:1}", "custom_smooth": "{rate:{num:2,den:1},algo:2}",
      "custom_super": ""},
     "{gpu:1,pel:2,scale:{up:0,down:2}}", "{gpu:1,x:1}", "{rate:{num:2,den:1},algo:2}"),
])
def test_svpflow_strings(svp, args, super_, analyse_start, smooth):
    got_super, got_analyse, got_smooth = svp.module.svpflow_strings(**args)
    assert (got_super, got_smooth) == (super_, smooth)
    assert got_analyse.startswith(analyse_start)


def test_script_texts_stay_literals_and_run_no_caller_code(svp, tmp_path, monkeypatch):
    # A plugin folder whose name a naive script would break on.
    odd = tmp_path / "plug'ins \"x\""
    odd.mkdir()
    for name in ("libsvpflow1.so", "libsvpflow2.so"):
        (odd / name).write_bytes(b"")
    monkeypatch.setenv("VARNICA_SVP_PLUGIN_PATH", str(odd))
    for evil in EVIL:
        script = tmp_path / "evil.vpy"
        script.write_text(svp.module.generate_vspipe_stdin_script(
            64, 48, 24, 1, 4, preset="x\nimport os", custom_smooth=evil, custom_super=evil))
        assert "# Preset: balanced\n" in script.read_text()
        run = subprocess.run([str(VSPIPE), "--info", str(script), "-"], capture_output=True,
                             env=svp.module.get_clean_env(), stdin=subprocess.DEVNULL)
        assert run.returncode == 0, run.stderr
        assert not (odd / "owned").exists()
    calls = [c for c in (odd / "standin-calls.jsonl").read_text().splitlines() if "SmoothFps" in c]
    assert len(calls) == len(EVIL)


@pytest.mark.parametrize("key", ["custom_smooth", "custom_super", "custom_analyse"])
def test_play_refuses_custom_strings_that_are_not_svpflow_parameters(svp, tmp_path, key):
    clip = make_clip(tmp_path / "clip.mp4", seconds=1, audio=False)
    for evil in EVIL + ["x" * 2049]:
        answer = play(svp, clip, **{key: evil})
        assert answer.status_code == 422
        assert f"Invalid {key}: only SVPflow parameter characters are allowed" in str(answer.json())
    assert not (svp.plugins / "owned").exists() and svp.calls() == []


def test_video_info_and_audio_gain(svp, tmp_path, monkeypatch):
    clip = make_clip(tmp_path / "a.mp4", seconds=2)
    info = svp.module.get_video_info(str(clip))
    assert (info["success"], info["width"], info["height"], info["src_fps_num"],
            info["src_fps_den"], info["num_frames"], info["has_audio"]) == (
        True, 320, 240, 24000, 1001, 48, True)
    assert info["src_fps"] == pytest.approx(23.976, abs=0.001)
    assert info["duration"] == pytest.approx(2.0, abs=0.1)
    silent = svp.module.get_video_info(str(make_clip(tmp_path / "v.mp4", seconds=1, audio=False)))
    assert silent["has_audio"] is False
    loud = tmp_path / "loud.wav"
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=d=1,volume=8", str(loud)],
                   check=True)
    assert -12 <= svp.module.detect_audio_gain(str(loud)) < -0.5
    assert svp.module.get_video_info(str(tmp_path / "missing.mp4")) == {"success": False}
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    assert svp.module.get_video_info(str(clip)) == {"success": False}
    assert svp.module.detect_audio_gain(str(clip)) is None


def test_play_streams_hls_with_h264_and_aac_then_stop_removes_it(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=5)
    answer = play(svp, clip, start_position=0.5)
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert body["message"] == "SVP stream started" and body["success"] is True
    assert body["source_resolution"] == {"width": 320, "height": 240}
    assert body["stream_url"] == f"/svp/stream/{body['stream_id']}/stream.m3u8"
    playlist = svp.client.get(body["stream_url"])
    assert playlist.headers["content-type"] == "application/vnd.apple.mpegurl"
    assert playlist.headers["cache-control"] == "no-cache, no-store, must-revalidate"
    assert playlist.headers["access-control-allow-origin"] == "*"
    assert "segment_000.ts" in playlist.text
    segment = svp.client.get(f"/svp/stream/{body['stream_id']}/segment_000.ts")
    assert segment.headers["content-type"] == "video/mp2t"
    (tmp_path / "s.ts").write_bytes(segment.content)
    codecs = {s["codec_type"]: s["codec_name"] for s in probe_streams(tmp_path / "s.ts")}
    assert codecs == {"video": "h264", "audio": "aac"}
    supers = [c["params"] for c in svp.calls() if c["call"] == "Super"]
    assert supers == ["{gpu:1,pel:2,scale:{up:0,down:2}}"]
    folder = svp.module.active_streams[body["stream_id"]].folder
    (Path(folder) / "link.ts").symlink_to(clip)
    for name in ["link.ts", "missing.ts", "..%2Fclip.mp4"]:
        assert svp.client.get(f"/svp/stream/{body['stream_id']}/{name}").status_code == 404, name
    assert svp.client.get(f"/svp/stream/{body['stream_id']}/link.ts").json() == {
        "detail": "File not found"}
    assert svp.client.get("/svp/stream/nope/stream.m3u8").json() == {"detail": "Stream not found"}

    assert svp.client.post("/svp/stop").json() == {"success": True,
                                                   "message": "All SVP streams stopped"}
    assert svp.client.get(body["stream_url"]).status_code == 404


@pytest.mark.parametrize("writer", ["rename", "append"])
def test_a_stream_file_changing_while_served_comes_whole(svp, tmp_path, writer):
    stream = svp.module.SVPStream(svp.module.PlayRequest(file_path="clip.mp4"), False, False)
    stream.folder = str(tmp_path / "stream")
    Path(stream.folder).mkdir()
    url = f"/svp/stream/{stream.stream_id}/stream.m3u8"
    fetch_while_rewritten(lambda: svp.client.get(url), Path(stream.folder) / "stream.m3u8", writer)


def test_play_at_59_94_fps_is_not_needed(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", fps="60000/1001", seconds=1, audio=False)
    body = play(svp, clip).json()
    assert body["skipped"] is True and body["message"] == "SVP stream not needed"
    assert body["reason"] == "Source fps (59.94) already near target (60fps)"
    assert body["source_resolution"] == {"width": 320, "height": 240}
    assert svp.module.active_streams == {}


def test_gpu_renderer_failure_falls_back_to_cpu(svp, tmp_path):
    (svp.plugins / "gpu-unavailable").write_text("")
    clip = make_clip(tmp_path / "clip.mp4", seconds=5)
    answer = play(svp, clip)
    assert answer.status_code == 200, answer.text
    body = answer.json()
    assert body["message"] == "SVP stream started with CPU fallback (NVOF unavailable or failed)"
    assert body["nvof_fallback"] is True
    assert body["fallback_reason"] == ("SVP NVIDIA Optical Flow/GPU renderer failed to initialize. "
                                       "vspipe error: Script evaluation failed:")
    assert [c["params"] for c in svp.calls() if c["call"] == "Super"] == [
        "{gpu:1,pel:2,scale:{up:0,down:2}}", "{gpu:0,pel:2,scale:{up:0,down:2}}"]
    assert "#EXTINF" in svp.client.get(body["stream_url"]).text


def test_play_errors(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=1, audio=False)
    raw = svp.client.post("/svp/play", content=b"{nope", headers={"content-type": "application/json"})
    assert (raw.status_code, raw.json()) == (422, {"detail": "Invalid SVP play request"})
    invalid = play(svp, clip, target_fps="60")
    assert invalid.status_code == 422 and invalid.json()["detail"][0]["loc"] == ["target_fps"]
    assert play(svp, tmp_path / "missing.mp4").json() == {"detail": "Video file not found"}
    (svp.plugins / "libsvpflow1.so").unlink()
    answer = play(svp, clip)
    assert (answer.status_code, answer.json()) == (503, {"detail": "SVP plugins not found"})


@pytest.mark.parametrize("bad", [0, -1, 1.5, "3", True, None])
def test_transition_ids_must_be_positive_integers(svp, tmp_path, bad):
    for path in ("/svp/play", "/svp/stop"):
        answer = svp.client.post(path, json={"file_path": "x", "transition_id": bad})
        assert (answer.status_code, answer.json()) == (
            422, {"detail": "transition_id must be a positive integer"}), path


def test_older_transitions_lose_to_newer_ones(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=5, audio=False)
    started = play(svp, clip, transition_id=3).json()
    assert svp.client.get(started["stream_url"]).status_code == 200
    stale = play(svp, clip, transition_id=2)
    assert (stale.status_code, stale.json()) == (409, {"detail": "SVP start was superseded"})
    assert svp.client.get(started["stream_url"]).status_code == 200  # nothing was stopped
    assert svp.client.post("/svp/stop", json={"transition_id": 2}).json() == {
        "success": True, "superseded": True,
        "message": "A newer SVP transition already completed this cleanup"}
    assert svp.client.get(started["stream_url"]).status_code == 200
    # A stop without a number claims the next one.
    assert svp.client.post("/svp/stop", content=b"not json").json()["message"] == "All SVP streams stopped"
    assert svp.client.get(started["stream_url"]).status_code == 404
    assert play(svp, clip, transition_id=3).status_code == 409


def test_a_stop_supersedes_a_play_still_waiting_for_its_stream(svp, tmp_path):
    (svp.plugins / "hold-frames").write_text("")
    clip = make_clip(tmp_path / "clip.mp4", seconds=5, audio=False)
    answers = []
    waiting = threading.Thread(target=lambda: answers.append(play(svp, clip)))
    waiting.start()
    wait_until(lambda: any(c["call"] == "SmoothFps" for c in svp.calls()), "vspipe to run", 60)
    assert svp.client.post("/svp/stop").json()["message"] == "All SVP streams stopped"
    (svp.plugins / "hold-frames").unlink()
    waiting.join(60)
    assert (answers[0].status_code, answers[0].json()) == (409, {"detail": "SVP start was superseded"})
    assert svp.module.active_streams == {}
