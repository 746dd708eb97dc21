"""The SVP sidecar's processing sessions over HTTP: a stand-in SVP Manager graph snapshot run
by the stand-in vspipe between real FFmpeg decode and fragmented-MP4 encode, the budget and
acknowledgements, seeks, pause, stop, and the snapshot checks."""
import os
import threading
import time

import pytest

from conftest import wait_until
from svp_harness import gray_frames, make_clip, mean_difference, probe_streams, svp  # noqa: F401

# A graph as SVP Manager writes one: it loads the plugins itself and sets the output.
GRAPH = """
import os
import threading
PLUGINS = os.environ["VARNICA_SVP_PLUGIN_PATH"]
core.std.LoadPlugin(path=PLUGINS + "/libsvpflow1.so")
core.std.LoadPlugin(path=PLUGINS + "/libsvpflow2.so")
super_clip = core.svp1.Super(video_in, "{gpu:0}")
vectors = core.svp1.Analyse(super_clip["clip"], super_clip["data"], video_in, "{gpu:0}")
smooth = core.svp2.SmoothFps(video_in, super_clip["clip"], super_clip["data"], vectors["clip"],
                             vectors["data"], "{rate:{num:1,den:1}}", src=video_in,
                             fps=container_fps)
smooth.set_output()
"""


def open_body(clip, graph, **extra):
    return {"protocol_version": 1, "generation": 1, "file_path": str(clip), "graph": graph, **extra}


def open_session(svp, clip, graph=None, **extra):
    answer = svp.client.post("/svp/sessions", json=open_body(clip, graph or svp.snapshot(GRAPH), **extra))
    assert answer.status_code == 200, answer.text
    return answer.json()["session_id"]


class Events:
    """Reads a session's events as a player does, remembering the cursor."""

    def __init__(self, svp, session):
        self.svp, self.session, self.cursor, self.seen = svp, session, -1, []

    def poll(self):
        batch = self.svp.client.get(f"/svp/sessions/{self.session}/events",
                                    params={"after": self.cursor}).json()
        self.cursor = batch["next_cursor"]
        self.seen += batch["events"]
        return batch["events"]

    def until(self, check, what, limit=60):
        wait_until(lambda: self.poll() is not None and any(check(e) for e in self.seen), what, limit)
        return next(e for e in self.seen if check(e))

    def of(self, type_, generation=None):
        return [e for e in self.seen if e["type"] == type_
                and (generation is None or e["generation"] == generation)]


def fetch(svp, session, generation, filename):
    answer = svp.client.get(f"/svp/sessions/{session}/segments/{generation}/{filename}")
    assert answer.status_code == 200 and answer.headers["content-type"] == "video/mp4", answer.text
    return answer.content


def ack(svp, session, generation, sequence):
    return svp.client.request("DELETE", f"/svp/sessions/{session}/segments",
                              json={"protocol_version": 1, "generation": generation, "sequence": sequence})


def test_a_session_streams_contiguous_pieces_that_decode_to_the_clip(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=4)
    session = open_session(svp, clip)
    events = Events(svp, session)
    events.until(lambda e: e["type"] == "ended", "the session to end", 120)
    first = events.seen[0]
    assert first["event_sequence"] == 0 and first["type"] == "metadata"
    metadata = first["metadata"]
    assert metadata["mime_type"] == 'video/mp4; codecs="avc1.640034, mp4a.40.2"'
    assert (metadata["width"], metadata["height"], metadata["initial_source_position"]) == (320, 240, 0)
    assert metadata["output_fps"] == pytest.approx(24000 / 1001)
    assert [e["event_sequence"] for e in events.seen] == list(range(len(events.seen)))
    assert [e["type"] for e in events.seen if e["type"] != "buffer_state"][:2] == ["metadata", "init_ready"]

    init = events.of("init_ready")[0]["init_segment"]
    segments = [e["segment"] for e in events.of("segment_ready")]
    assert len(segments) >= 3
    position = 0.0
    for n, segment in enumerate(segments):
        assert segment["sequence"] == n and segment["independent"] is True
        assert segment["source_start"] == pytest.approx(position, abs=0.001)
        position = segment["source_start"] + segment["duration"]
    assert position == pytest.approx(metadata["source_duration"], abs=0.001)

    data = fetch(svp, session, 1, init["filename"])
    assert len(data) == init["byte_length"]
    for segment in segments:
        piece = fetch(svp, session, 1, segment["filename"])
        assert len(piece) == segment["byte_length"]
        data += piece
    joined = tmp_path / "joined.mp4"
    joined.write_bytes(data)
    codecs = {s["codec_type"]: s["codec_name"] for s in probe_streams(joined)}
    assert codecs == {"video": "h264", "audio": "aac"}
    produced, source = gray_frames(joined), gray_frames(clip)
    assert len(produced) == len(source) == 96
    assert max(mean_difference(a, b) for a, b in zip(produced, source)) < 6

    status = svp.client.get(f"/svp/sessions/{session}").json()
    assert status["state"] == "ended" and status["buffered_bytes"] == len(data)
    ack(svp, session, 1, 0)
    again = svp.client.get(f"/svp/sessions/{session}/segments/1/{segments[0]['filename']}")
    assert (again.status_code, again.json()["detail"]) == (409, {
        "code": "invalid_state", "message": "segment is not retained by this session"})
    init_ack = svp.client.request("DELETE", f"/svp/sessions/{session}/segments/init",
                                  json={"protocol_version": 1, "generation": 1}).json()
    assert init_ack["buffered_bytes"] == len(data) - init["byte_length"] - segments[0]["byte_length"]


def test_the_budget_holds_production_until_pieces_are_acknowledged(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=4, audio=False)
    session = open_session(svp, clip, max_buffer_duration=1.5)
    # The producer's room checks that found no room: (buffered, duration of the piece held).
    held = svp.module.session_service.get(session)
    refused, has_capacity = [], held.has_capacity

    def recording_capacity(byte_length, duration):
        room = has_capacity(byte_length, duration)
        if not room:
            refused.append((held.buffered_duration, duration))
        return room

    held.has_capacity = recording_capacity
    events = Events(svp, session)
    wait_until(lambda: refused, "production to wait for room", 60)
    # Pieces came while they fitted; the next one waits, neither published nor refused.
    buffered, waiting = refused[0]
    assert 0 < buffered <= 1.5 < buffered + waiting
    events.poll()
    status = svp.client.get(f"/svp/sessions/{session}").json()
    assert (status["state"], status["buffered_duration"]) == ("running", buffered)
    published = events.of("segment_ready")
    assert sum(e["segment"]["duration"] for e in published) == pytest.approx(buffered)

    # The acknowledgement's own buffer report comes first; the waiting piece only after it.
    # Acknowledging each piece as it comes lets production run to the end.
    before, acknowledged = events.cursor, 1
    assert ack(svp, session, 1, 0).status_code == 200

    def acknowledge_arrivals():
        nonlocal acknowledged
        for e in events.of("segment_ready")[acknowledged:]:
            assert ack(svp, session, 1, e["segment"]["sequence"]).status_code == 200
            acknowledged += 1
        return events.of("ended")

    wait_until(lambda: events.poll() is not None and acknowledge_arrivals(), "the session to end", 120)
    after = [e for e in events.seen if e["event_sequence"] > before]
    assert after[0]["type"] == "buffer_state"
    assert after[0]["buffered_duration"] == pytest.approx(buffered - published[0]["segment"]["duration"])
    assert after[1]["type"] == "segment_ready"
    assert after[1]["segment"]["sequence"] == len(published)
    assert all(e["buffered_duration"] <= 1.5 for e in events.of("buffer_state"))


def test_seek_starts_generation_two_and_pause_holds_production(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=6)
    session = open_session(svp, clip, max_buffer_duration=1.5)
    events = Events(svp, session)
    old = events.until(lambda e: e["type"] == "segment_ready", "the first piece")["segment"]
    folder = svp.module.session_service.get(session).folder

    pause = svp.client.post(f"/svp/sessions/{session}/pause", json={"protocol_version": 1, "generation": 1})
    assert pause.json()["state"] == "paused"
    seek = svp.client.post(f"/svp/sessions/{session}/seek", json={
        "protocol_version": 1, "expected_generation": 1, "generation": 2, "position": 3.0})
    assert seek.status_code == 200, seek.text
    assert (seek.json()["generation"], seek.json()["state"]) == (2, "paused")
    assert os.listdir(folder) == []
    stale = svp.client.get(f"/svp/sessions/{session}/segments/1/{old['filename']}")
    assert stale.json()["detail"] == {"code": "generation_conflict",
                                      "message": "generation 1 does not own session generation 2"}
    # Paused: the new generation's producer publishes nothing.
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        events.poll()
        time.sleep(0.05)
    assert events.of("init_ready", 2) == [] and events.of("segment_ready", 2) == []

    resume = svp.client.post(f"/svp/sessions/{session}/resume", json={"protocol_version": 1, "generation": 2})
    assert resume.json()["state"] == "running"
    first = events.until(lambda e: e["type"] == "segment_ready" and e["generation"] == 2,
                         "a piece of generation 2")["segment"]
    assert (first["sequence"], first["generation"]) == (0, 2)
    assert first["source_start"] == pytest.approx(3.0, abs=0.001)
    assert all(name.startswith("2-") for name in os.listdir(folder))
    assert [e["type"] for e in events.seen if e["type"] in ("paused", "resumed")] == ["paused", "resumed"]

    wrong = svp.client.request("DELETE", f"/svp/sessions/{session}", params={"expected_generation": 1})
    assert (wrong.status_code, wrong.json()["detail"]["code"]) == (409, "generation_conflict")
    stopped = svp.client.request("DELETE", f"/svp/sessions/{session}", params={"expected_generation": 2})
    assert stopped.json()["state"] == "stopped"
    assert not os.path.exists(folder)
    assert svp.client.get(f"/svp/sessions/{session}").json()["detail"] == {
        "code": "session_not_found", "message": "processing session not found"}


def test_event_paging_and_route_validation(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=4, audio=False)
    session = open_session(svp, clip)
    Events(svp, session).until(lambda e: e["type"] == "ended", "the session to end", 120)
    page = svp.client.get(f"/svp/sessions/{session}/events", params={"after": 5, "limit": 2}).json()
    assert [e["event_sequence"] for e in page["events"]] == [6, 7] and page["next_cursor"] == 7
    latest = svp.client.get(f"/svp/sessions/{session}").json()["latest_event_sequence"]
    empty = svp.client.get(f"/svp/sessions/{session}/events", params={"after": latest}).json()
    assert (empty["events"], empty["next_cursor"]) == ([], latest)
    for params in ({"limit": 0}, {"limit": 257}, {"after": -2}):
        assert svp.client.get(f"/svp/sessions/{session}/events", params=params).status_code == 422
    bad = svp.client.request("DELETE", "/svp/sessions/unknown",
                             params={"expected_generation": 1, "protocol_version": 2})
    assert (bad.status_code, bad.json()["detail"]["code"]) == (422, "invalid_protocol_version")
    for body in ({"protocol_version": 2, "generation": 1}, {"protocol_version": 1, "generation": 1.0},
                 {"protocol_version": 1, "generation": 1, "extra": 1}):
        answer = svp.client.post(f"/svp/sessions/{session}/pause", json=body)
        assert answer.status_code == 422, body
    nan = svp.client.post(f"/svp/sessions/{session}/seek", headers={"content-type": "application/json"},
                          content=b'{"protocol_version":1,"expected_generation":1,"generation":2,"position":NaN}')
    assert nan.status_code == 422
    ended = svp.client.post(f"/svp/sessions/{session}/pause", json={"protocol_version": 1, "generation": 1})
    assert ended.json()["detail"] == {"code": "invalid_state", "message": "session is ended"}


@pytest.mark.parametrize("change, message", [
    ("changed", "SVP Manager snapshot hash does not match"),
    ("subfolder", "SVP Manager snapshot is outside the trusted root"),
    ("link", "SVP Manager snapshot is not a regular file"),
    ("ten-bit", "Manager graph output must be constant YUV420P8"),
    ("root-shared", "SVP Manager snapshot root is not private"),
    ("root-unset", "SVP Manager snapshot root is not configured"),
    ("broken", "vspipe"),
])
def test_open_refuses_untrusted_or_unusable_graphs(svp, tmp_path, monkeypatch, change, message):
    clip = make_clip(tmp_path / "clip.mp4", seconds=1, audio=False)
    graph = svp.snapshot(GRAPH)
    path = svp.snapshots / "graph-1.vpy"
    if change == "changed":
        path.write_text(GRAPH + " ")
    elif change == "subfolder":
        (svp.snapshots / "sub").mkdir()
        graph = svp.snapshot(GRAPH, name="sub/graph.vpy")
    elif change == "link":
        (svp.snapshots / "link.vpy").symlink_to(path)
        graph["snapshot_path"] = str(svp.snapshots / "link.vpy")
    elif change == "ten-bit":
        graph = svp.snapshot("core.resize.Point(video_in, format=vs.YUV420P10).set_output()")
    elif change == "root-shared":
        svp.snapshots.chmod(0o750)
    elif change == "root-unset":
        monkeypatch.delenv("VARNICA_SVP_SNAPSHOT_ROOT")
    elif change == "broken":
        graph = svp.snapshot("raise RuntimeError('graph is broken')")
    answer = svp.client.post("/svp/sessions", json=open_body(clip, graph))
    assert answer.status_code == 503
    assert answer.json()["detail"]["code"] == "processor_unavailable"
    assert message in answer.json()["detail"]["message"]
    assert svp.module.session_service.registry._sessions == {}


def test_a_graph_changed_after_the_open_fails_the_next_seek(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=4, audio=False)
    session = open_session(svp, clip, max_buffer_duration=1.5)
    events = Events(svp, session)
    events.until(lambda e: e["type"] == "init_ready", "the initialization piece")
    (svp.snapshots / "graph-1.vpy").write_text(GRAPH + "\n# edited\n")
    seek = svp.client.post(f"/svp/sessions/{session}/seek", json={
        "protocol_version": 1, "expected_generation": 1, "generation": 2, "position": 1.0})
    assert (seek.status_code, seek.json()) == (500, {"detail": "SVP Manager snapshot hash does not match"})
    failure = events.until(lambda e: e["type"] == "terminal_error", "the session to fail")
    assert (failure["generation"], failure["error_code"], failure["message"]) == (
        2, "processor_start_failed", "SVP Manager snapshot hash does not match")


@pytest.mark.parametrize("graph", [
    None,
    {"kind": "script", "revision": 1, "snapshot_path": "/tmp/x.vpy", "snapshot_sha256": "0" * 64},
    {"kind": "manager_snapshot", "revision": 0, "snapshot_path": "/tmp/x.vpy", "snapshot_sha256": "0" * 64},
    {"kind": "manager_snapshot", "revision": 1, "snapshot_path": "/tmp/x.vpy", "snapshot_sha256": "A" * 64},
    {"kind": "manager_snapshot", "revision": 1, "snapshot_path": "", "snapshot_sha256": "0" * 64},
    {"kind": "manager_snapshot", "revision": 1, "snapshot_path": "/tmp/x.vpy", "snapshot_sha256": "0" * 64,
     "code": "import os"},
])
def test_open_validates_the_request_and_its_graph(svp, tmp_path, graph):
    body = open_body(tmp_path / "clip.mp4", graph)
    if graph is None:
        del body["graph"]
    answer = svp.client.post("/svp/sessions", json=body)
    assert answer.status_code == 422, answer.text


def test_a_caller_chosen_snapshot_outside_the_root_is_refused(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=1, audio=False)
    planted = tmp_path / "planted.vpy"
    planted.write_text(GRAPH)
    graph = svp.snapshot(GRAPH)
    graph["snapshot_path"] = str(planted)
    answer = svp.client.post("/svp/sessions", json=open_body(clip, graph))
    assert answer.json()["detail"]["message"] == "SVP Manager snapshot is outside the trusted root"
    late = svp.client.post("/svp/sessions", json=open_body(clip, svp.snapshot(GRAPH), start_position=5.0))
    assert late.status_code == 500
    assert "initial position exceeds source duration" in late.json()["detail"]


def test_a_stop_supersedes_an_open_still_probing_its_graph(svp, tmp_path):
    clip = make_clip(tmp_path / "clip.mp4", seconds=1, audio=False)
    hold, probing = tmp_path / "hold", tmp_path / "probing"
    hold.write_text("")
    # The graph's evaluation (the open's probe) waits while the hold file lies there.
    graph = svp.snapshot(f"""
import os, time
open({str(probing)!r}, "w").close()
while os.path.exists({str(hold)!r}):
    time.sleep(0.01)
video_in.set_output()
""")
    answers = []
    opening = threading.Thread(target=lambda: answers.append(
        svp.client.post("/svp/sessions", json=open_body(clip, graph))))
    opening.start()
    wait_until(probing.exists, "the open to probe its graph", 60)
    assert svp.client.post("/svp/stop").json()["message"] == "All SVP streams stopped"
    hold.unlink()
    opening.join(60)
    assert (answers[0].status_code, answers[0].json()["detail"]) == (503, {
        "code": "processor_unavailable", "message": "processing session open was superseded"})
    assert svp.module.session_service.registry._sessions == {}
