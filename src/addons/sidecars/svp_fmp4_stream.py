"""A reader of ISO base media boxes that cuts a fragmented MP4 stream into its initialization
segment and one media part per fragment, and the few facts read from those boxes.
"""
import io
import struct
from dataclasses import dataclass
from typing import Optional

MAX_BOX_SIZE = 256 * 1024 * 1024


@dataclass
class Mp4Part:
    kind: str  # "init" or "media"
    data: bytes
    decode_time: Optional[int] = None


@dataclass
class Mp4VideoTrack:
    track_id: int
    timescale: int
    codec: str


def _read_exactly(stream, count):
    chunks = []
    while count > 0:
        chunk = stream.read(count)
        if not chunk:
            break
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def read_box(stream):
    """(type, whole box with its header), or None at the end of the stream."""
    header = _read_exactly(stream, 8)
    if not header:
        return None
    if len(header) < 8:
        raise ValueError("truncated MP4 box header")
    size = struct.unpack(">I", header[:4])[0]
    box_type = header[4:8].decode("latin-1")
    header_size = 8
    if size == 1:
        extended = _read_exactly(stream, 8)
        if len(extended) < 8:
            raise ValueError("truncated extended MP4 box header")
        header += extended
        size = struct.unpack(">Q", extended)[0]
        header_size = 16
    elif size == 0:
        return box_type, header + stream.read()
    if size < header_size or size > MAX_BOX_SIZE:
        raise ValueError(f"invalid MP4 box size: {size}")
    body = _read_exactly(stream, size - header_size)
    if len(body) < size - header_size:
        raise ValueError(f"truncated MP4 {box_type} box")
    return box_type, header + body


def _children(payload):
    """(type, payload) of each box laid end to end in `payload`; stops at a malformed one."""
    offset = 0
    while offset + 8 <= len(payload):
        size, box_type = struct.unpack(">I4s", payload[offset:offset + 8])
        header = 8
        if size == 1:
            if offset + 16 > len(payload):
                return
            size = struct.unpack(">Q", payload[offset + 8:offset + 16])[0]
            header = 16
        elif size == 0:
            size = len(payload) - offset
        if size < header or offset + size > len(payload):
            return
        yield box_type.decode("latin-1"), payload[offset + header:offset + size]
        offset += size


def _child(payload, box_type):
    return next((body for name, body in _children(payload) if name == box_type), None)


def _box_payload(box):
    size = struct.unpack(">I", box[:4])[0]
    return box[16:] if size == 1 else box[8:]


def leading_box(data):
    """The first whole box of a byte string of boxes."""
    return read_box(io.BytesIO(data))[1]


def iter_fragmented_mp4(stream, video_track_id=None):
    init = []
    fragment = None
    while True:
        box = read_box(stream)
        if box is None:
            break
        box_type, data = box
        if box_type == "mfra":
            break
        if box_type == "moof":
            if fragment is None:
                if not init:
                    raise ValueError("fragmented MP4 has no initialization segment")
                yield Mp4Part("init", b"".join(init))
            else:
                yield _media(fragment, video_track_id)
            fragment = [data]
        elif fragment is None:
            init.append(data)
        else:
            fragment.append(data)
    if fragment is not None:
        yield _media(fragment, video_track_id)


def _media(boxes, video_track_id):
    decode_time = None
    if video_track_id is not None:
        decode_time = find_fragment_decode_time(boxes[0], video_track_id)
    return Mp4Part("media", b"".join(boxes), decode_time)


def _versioned_field(payload, v1_offset, v0_offset):
    offset = v1_offset if payload and payload[0] == 1 else v0_offset
    if len(payload) < offset + 4:
        return None
    return struct.unpack(">I", payload[offset:offset + 4])[0]


def parse_video_track(init_bytes):
    moov = _child(init_bytes, "moov")
    if moov is None:
        raise ValueError("initialization segment has no moov box")
    for name, trak in _children(moov):
        if name != "trak":
            continue
        tkhd = _child(trak, "tkhd")
        if tkhd is None:
            raise ValueError("track has no tkhd box")
        track_id = _versioned_field(tkhd, 20, 12)
        mdia = _child(trak, "mdia")
        if mdia is None:
            continue
        hdlr = _child(mdia, "hdlr")
        if hdlr is None or len(hdlr) < 12:
            raise ValueError("media track has no handler")
        if hdlr[8:12] != b"vide":
            continue
        mdhd = _child(mdia, "mdhd")
        if mdhd is None:
            raise ValueError("media track has no mdhd box")
        timescale = _versioned_field(mdhd, 20, 12)
        if not timescale:
            raise ValueError("video track has an invalid timescale")
        # Profile, compatibility and level follow the configuration version, which follows
        # the box type.
        avcc = init_bytes.find(b"avcC")
        if avcc < 0 or len(init_bytes) < avcc + 8:
            raise ValueError("initialization segment has no AVC configuration")
        profile, compatibility, level = init_bytes[avcc + 5:avcc + 8]
        return Mp4VideoTrack(track_id, timescale,
                             f"avc1.{profile:02x}{compatibility:02x}{level:02x}")
    raise ValueError("initialization segment has no video track")


def find_fragment_decode_time(moof, track_id):
    for name, traf in _children(_box_payload(moof)):
        if name != "traf":
            continue
        tfhd = _child(traf, "tfhd")
        tfdt = _child(traf, "tfdt")
        if tfhd is None or len(tfhd) < 8 or tfdt is None or len(tfdt) < 8:
            continue
        if struct.unpack(">I", tfhd[4:8])[0] != track_id:
            continue
        if tfdt[0] == 1:
            if len(tfdt) >= 12:
                return struct.unpack(">Q", tfdt[4:12])[0]
        else:
            return struct.unpack(">I", tfdt[4:8])[0]
    raise ValueError("fragment has no decode time for the video track")
