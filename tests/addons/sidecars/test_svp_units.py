"""The SVP sidecar's session store and state rules and its MP4 box reader, called directly
(the modules as the served sidecar imported them)."""
import io
import os
import struct
import sys
from pathlib import Path

import pytest

from svp_harness import svp  # noqa: F401 - the fixture


def box(kind, payload=b"", large=False):
    if large:
        return struct.pack(">I4sQ", 1, kind.encode(), 16 + len(payload)) + payload
    return struct.pack(">I4s", 8 + len(payload), kind.encode()) + payload


@pytest.fixture
def units(svp):
    return {name: sys.modules[name] for name in
            ("processing_session", "session_protocol", "fmp4_stream")}


def new_session(units, tmp_path, **request):
    protocol, sessions = units["session_protocol"], units["processing_session"]
    graph = {"kind": "manager_snapshot", "revision": 1, "snapshot_path": "/s/g.vpy",
             "snapshot_sha256": "0" * 64}
    opened = protocol.parse(protocol.OpenSessionRequest, {
        "protocol_version": 1, "generation": 1, "file_path": "/v.mp4", "graph": graph, **request})
    metadata = protocol.SessionMetadata(
        source_duration=10.0, width=64, height=48, source_fps=24.0, output_fps=60.0,
        mime_type="video/mp4", initial_source_position=opened.start_position)
    return sessions.ProcessingSessionRegistry(str(tmp_path / "root")).open(opened, metadata)


def piece(units, session, name, size, sequence=None, start=0.0, duration=1.0, generation=1):
    protocol = units["session_protocol"]
    (Path(session.folder) / name).write_bytes(b"x" * size)
    if sequence is None:
        return protocol.InitSegmentDescriptor(generation=generation, byte_length=size, filename=name)
    return protocol.SegmentDescriptor(generation=generation, sequence=sequence, source_start=start,
                                      duration=duration, byte_length=size, filename=name,
                                      independent=True)


def test_publication_rules_budget_and_acknowledgements(units, tmp_path):
    sessions = units["processing_session"]
    s = new_session(units, tmp_path, max_buffer_bytes=1000)
    assert [e.type for e in s.events_after(-1)] == ["metadata"] and s.latest_event_sequence == 0
    early = piece(units, s, "early.m4s", 10, sequence=0)
    with pytest.raises(sessions.SegmentRejected, match="initialization segment is not published"):
        s.publish_segment(early)
    assert not (tmp_path / "root" / s.session_id / "early.m4s").exists()

    assert s.publish_init(piece(units, s, "init.mp4", 600))
    big = piece(units, s, "big.m4s", 500, sequence=0)
    assert s.publish_segment(big) is False
    assert not (tmp_path / "root" / s.session_id / "big.m4s").exists()
    assert s.events_after(-1)[-1].type == "buffer_state"
    with pytest.raises(sessions.GenerationConflict):
        s.acknowledge_init(2)
    assert s.acknowledge_init(1) and s.buffered_bytes == 0
    assert s.publish_segment(piece(units, s, "0.m4s", 500, sequence=0, start=0.0))

    with pytest.raises(sessions.SegmentRejected, match="timestamp is not contiguous"):
        s.publish_segment(piece(units, s, "late.m4s", 10, sequence=1, start=1.0015))
    assert s.publish_segment(piece(units, s, "1.m4s", 10, sequence=1, start=1.0009))
    with pytest.raises(sessions.SegmentRejected, match="sequence is not contiguous"):
        s.publish_segment(piece(units, s, "3.m4s", 10, sequence=3, start=2.0009))
    assert s.acknowledge(1, 0) and not s.acknowledge(1, 0)
    s.fail(1, "boom", "it broke")
    failure = s.events_after(-1)[-1]
    assert (failure.type, failure.error_code, failure.last_safe_position) == ("terminal_error", "boom", 1.0)
    assert s.buffered_bytes == 0


def test_seek_while_paused_and_the_event_history_limit(units, tmp_path):
    sessions = units["processing_session"]
    s = new_session(units, tmp_path)
    assert s.publish_init(piece(units, s, "init.mp4", 10))
    s.pause(1)
    s.seek(1, 2, 4.0)
    assert (s.state, s.generation, s.production_cursor()) == ("paused", 2, None)
    assert list((tmp_path / "root" / s.session_id).iterdir()) == []
    with pytest.raises(ValueError, match="outside the source duration"):
        s.seek(2, 3, 10.5)
    with pytest.raises(sessions.GenerationConflict, match="seek generation must increase"):
        s.seek(2, 2, 1.0)
    for _ in range(300):
        s.resume(2)
        s.pause(2)
    oldest = s.events_after(s.latest_event_sequence - 512)[0].event_sequence
    with pytest.raises(sessions.EventHistoryExpired):
        s.events_after(-1)
    assert len(s.events_after(oldest - 1)) == 512


def test_box_reader_and_track_facts(units):
    mp4 = units["fmp4_stream"]
    large = box("free", b"abc", large=True)
    assert mp4.read_box(io.BytesIO(large + box("mdat"))) == ("free", large)
    with pytest.raises(ValueError, match="invalid MP4 box size: 314572800"):
        mp4.read_box(io.BytesIO(struct.pack(">I4s", 300 * 1024 * 1024, b"mdat")))
    with pytest.raises(ValueError, match="truncated MP4 mdat box"):
        mp4.read_box(io.BytesIO(box("mdat", b"12345")[:-1]))
    with pytest.raises(ValueError, match="no initialization segment"):
        list(mp4.iter_fragmented_mp4(io.BytesIO(box("moof") + box("mdat"))))

    tkhd = box("tkhd", bytes(12) + struct.pack(">I", 7) + bytes(68))
    hdlr = box("hdlr", bytes(8) + b"vide" + bytes(12))
    mdhd = box("mdhd", bytes(12) + struct.pack(">I", 90000) + bytes(8))
    avcc = box("avcC", bytes([1, 0x64, 0x00, 0x34]) + bytes(4))
    init = box("ftyp", b"isom") + box("moov", box("trak", tkhd + box("mdia", hdlr + mdhd + avcc)))
    track = mp4.parse_video_track(init)
    assert (track.track_id, track.timescale, track.codec) == (7, 90000, "avc1.640034")

    traf = box("traf", box("tfhd", struct.pack(">II", 0, 7)) + box("tfdt", struct.pack(">BxxxQ", 1, 180000)))
    parts = list(mp4.iter_fragmented_mp4(io.BytesIO(init + box("moof", traf) + box("mdat", b"x")), 7))
    assert [(p.kind, p.decode_time) for p in parts] == [("init", None), ("media", 180000)]
    with pytest.raises(ValueError, match="no decode time"):
        mp4.find_fragment_decode_time(box("moof", traf), 8)


def test_snapshot_size_limit_and_the_private_session_root(svp):
    graphs = sys.modules["manager_graph"]
    protocol = sys.modules["session_protocol"]
    root = graphs.trusted_snapshot_root()
    for size, fits in ((graphs.MAX_MANAGER_GRAPH_BYTES, True), (graphs.MAX_MANAGER_GRAPH_BYTES + 1, False)):
        record = svp.snapshot("#" * size)
        graph = protocol.parse(protocol.SessionGraph, record)
        if fits:
            assert len(graphs.load_manager_snapshot(graph, root).contents) == size
        else:
            with pytest.raises(graphs.ManagerGraphUnavailable, match="snapshot is too large"):
                graphs.load_manager_snapshot(graph, root)
    sessions_root = Path(svp.module.session_service.registry.root)
    assert sessions_root.stat().st_mode & 0o777 == 0o700
    assert sessions_root.name.startswith(f"varnica-svp-sessions-{os.getpid()}-")
    assert len(sessions_root.name) > len(f"varnica-svp-sessions-{os.getpid()}-")
