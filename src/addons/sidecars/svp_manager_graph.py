"""SVP Manager graph snapshots: the private folder the program writes them into, loading and
verifying one, and the VapourSynth scripts that feed raw source frames from standard input,
either into our own SVPflow chain or into a captured Manager graph.

Every text a script carries (paths, parameter strings, the graph's bytes) is written as a
Python literal, so nothing a caller sends can become code that vspipe runs.
"""
import base64
import hashlib
import hmac
import os
import stat
from dataclasses import dataclass

MAX_MANAGER_GRAPH_BYTES = 8 * 1024 * 1024


class ManagerGraphUnavailable(Exception):
    """The snapshot folder or file cannot be trusted or read; the text says why."""


@dataclass
class CapturedManagerGraph:
    revision: int
    path: str
    sha256: str
    contents: bytes


def trusted_snapshot_root():
    configured = os.environ.get("VARNICA_SVP_SNAPSHOT_ROOT", "")
    if not configured:
        raise ManagerGraphUnavailable("SVP Manager snapshot root is not configured")
    if not os.path.isabs(configured) or os.path.islink(configured):
        raise ManagerGraphUnavailable("SVP Manager snapshot root is invalid")
    try:
        root = os.path.realpath(configured, strict=True)
        info = os.stat(root)
    except (OSError, ValueError):
        raise ManagerGraphUnavailable("SVP Manager snapshot root is unavailable") from None
    if not stat.S_ISDIR(info.st_mode):
        raise ManagerGraphUnavailable("SVP Manager snapshot root is not a directory")
    if info.st_uid != os.geteuid() or info.st_mode & 0o077:
        raise ManagerGraphUnavailable("SVP Manager snapshot root is not private")
    return root


def load_manager_snapshot(graph, root):
    path = graph.snapshot_path
    try:
        parent = os.path.realpath(os.path.dirname(path), strict=True)
    except (OSError, ValueError):
        raise ManagerGraphUnavailable("SVP Manager snapshot is unavailable") from None
    if not os.path.isabs(path) or parent != root:
        raise ManagerGraphUnavailable("SVP Manager snapshot is outside the trusted root")
    try:
        info = os.lstat(path)
    except OSError:
        raise ManagerGraphUnavailable("SVP Manager snapshot is unavailable") from None
    if not stat.S_ISREG(info.st_mode):
        raise ManagerGraphUnavailable("SVP Manager snapshot is not a regular file")
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except OSError:
        raise ManagerGraphUnavailable("SVP Manager snapshot could not be opened") from None
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise ManagerGraphUnavailable("SVP Manager snapshot is not a regular file")
        contents = f.read(MAX_MANAGER_GRAPH_BYTES + 1)
    if len(contents) > MAX_MANAGER_GRAPH_BYTES:
        raise ManagerGraphUnavailable("SVP Manager snapshot is too large")
    digest = hashlib.sha256(contents).hexdigest()
    if not hmac.compare_digest(digest, graph.snapshot_sha256):
        raise ManagerGraphUnavailable("SVP Manager snapshot hash does not match")
    return CapturedManagerGraph(graph.revision, path, digest, contents)


# Frames come as raw planar YUV 4:2:0 on standard input; vspipe has no such source, so a
# blank clip of the right shape has its frames replaced as they are requested. The input is
# never rewound: a request for an earlier frame gets the last one again.
_STDIN_SOURCE = '''
{name} = core.std.BlankClip(width=WIDTH, height=HEIGHT, format=vs.YUV420P8,
                            length=max(1, NUM_FRAMES), fpsnum=FPS_NUM, fpsden=FPS_DEN)
_input = sys.stdin.buffer
_feed = {{"next": 0, "last": None}}
_PLANES = ((WIDTH, HEIGHT), (CHROMA_WIDTH, CHROMA_HEIGHT), (CHROMA_WIDTH, CHROMA_HEIGHT))


def _read(count):
    chunks = []
    while count > 0:
        chunk = _input.read(count)
        if not chunk:
            break
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def _frame(n, f):
    if n < _feed["next"] and _feed["last"] is not None:
        return _feed["last"]
    while _feed["next"] < n:
        if len(_read(FRAME_SIZE)) < FRAME_SIZE:
            break
        _feed["next"] += 1
    data = _read(FRAME_SIZE)
    if len(data) < FRAME_SIZE:
        if _feed["last"] is not None:
            return _feed["last"]
        data = data.ljust(FRAME_SIZE, b"\\0")
    out = f.copy()
    offset = 0
    for plane, (width, height) in enumerate(_PLANES):
        stride = out.get_stride(plane)
        target = out.get_write_ptr(plane).value
        if stride == width:
            ctypes.memmove(target, data[offset:offset + width * height], width * height)
            offset += width * height
            continue
        for row in range(height):
            ctypes.memmove(target + row * stride, data[offset:offset + width], width)
            offset += width
    _feed["next"] = n + 1
    _feed["last"] = out
    return out


{name} = core.std.ModifyFrame(clip={name}, clips={name}, selector=_frame)
'''


def stdin_source_script(width, height, fps_num, fps_den, num_frames, name, plugins=()):
    """The script up to a clip `name` of the frames on standard input, with `plugins` loaded."""
    lines = [
        "import ctypes",
        "import sys",
        "",
        "import vapoursynth as vs",
        "",
        "core = vs.core",
        f"WIDTH = {int(width)}",
        f"HEIGHT = {int(height)}",
        f"FPS_NUM = {int(fps_num)}",
        f"FPS_DEN = {int(fps_den)}",
        f"NUM_FRAMES = {int(num_frames)}",
        "FRAME_SIZE = WIDTH * HEIGHT * 3 // 2",
        "CHROMA_WIDTH = WIDTH // 2",
        "CHROMA_HEIGHT = HEIGHT // 2",
    ]
    lines += [f"core.std.LoadPlugin(path={plugin!r})" for plugin in plugins]
    return "\n".join(lines) + "\n" + _STDIN_SOURCE.format(name=name)


def generate_manager_snapshot_stdin_script(graph, width, height, fps_num, fps_den, num_frames):
    encoded = base64.b64encode(graph.contents).decode("ascii")
    return stdin_source_script(width, height, fps_num, fps_den, num_frames, "video_in") + "\n".join([
        "video_in_dw = WIDTH",
        "video_in_dh = HEIGHT",
        "container_fps = FPS_NUM / FPS_DEN",
        "display_fps = 0.0",
        "display_res = [WIDTH, HEIGHT]",
        "user_data = ''",
        f"__file__ = {graph.path!r}",
        "",
        "import base64 as _base64",
        "",
        f"_GRAPH = {encoded!r}",
        "exec(compile(_base64.b64decode(_GRAPH), __file__, 'exec'), globals())",
        "",
    ])
