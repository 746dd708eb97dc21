"""Test stand-in for VapourSynth (API 4 names): clips of 8-bit YUV frames in plain memory,
the few std filters the SVP scripts use, and svp1/svp2 namespaces whose filters pass frames
through unchanged.

svp1 and svp2 appear once LoadPlugin has loaded an existing file named libsvpflow1.so or
libsvpflow2.so. The source filters bs, ffms2 and lsmas are there from the start (autoloaded)
when the folder named by VARNICA_VS_PLUGIN_PATH holds libbestsource.so, libffms2.so or
liblsmas.so; they offer no function. Every plugin load and SVPflow call is recorded as a JSON line in
"standin-calls.jsonl" beside the plugin. When the plugin's folder holds a file named
"gpu-unavailable", an SVPflow call whose parameters ask for gpu:1 fails as a machine without
a usable GPU does. While a file named "hold-frames" lies there, SmoothFps delivers no frame,
so a test can catch a pipeline before its stream is ready.

Frame planes have strides padded to 64 bytes, as real frames may, so a script that ignores
the stride corrupts the picture.
"""
import ctypes
import json
import os
import time
from fractions import Fraction

GPU_MARKER = "gpu-unavailable"
HOLD_MARKER = "hold-frames"
CALL_LOG = "standin-calls.jsonl"


class Error(Exception):
    pass


class VideoFormat:
    def __init__(self, name, bits):
        self.name = name
        self.bits_per_sample = bits
        self.bytes_per_sample = 1 if bits <= 8 else 2
        self.num_planes = 3
        self.subsampling_w = self.subsampling_h = 1

    def __repr__(self):
        return self.name


YUV420P8 = VideoFormat("YUV420P8", 8)
YUV420P10 = VideoFormat("YUV420P10", 10)


def _stride(width):
    return (width + 63) // 64 * 64


class VideoFrame:
    def __init__(self, width, height, format):
        self.width, self.height, self.format = width, height, format
        self._sizes = [(width, height), (width // 2, height // 2), (width // 2, height // 2)]
        self._planes = [ctypes.create_string_buffer(_stride(w * format.bytes_per_sample) * h)
                        for w, h in self._sizes]

    def copy(self):
        out = VideoFrame(self.width, self.height, self.format)
        for source, target in zip(self._planes, out._planes):
            ctypes.memmove(target, source, len(source))
        return out

    def get_stride(self, plane):
        return _stride(self._sizes[plane][0] * self.format.bytes_per_sample)

    def get_write_ptr(self, plane):
        return ctypes.c_void_p(ctypes.addressof(self._planes[plane]))

    get_read_ptr = get_write_ptr

    def plane_bytes(self, plane):
        """The plane's rows without their stride padding."""
        width, height = self._sizes[plane]
        width *= self.format.bytes_per_sample
        stride, raw = self.get_stride(plane), self._planes[plane].raw
        if stride == width:
            return raw[:width * height]
        return b"".join(raw[row * stride:row * stride + width] for row in range(height))


_outputs = {}


class VideoNode:
    def __init__(self, width, height, format, num_frames, fps_num, fps_den, frame):
        self.width, self.height, self.format = width, height, format
        self.num_frames = num_frames
        self.fps = Fraction(fps_num, fps_den)
        self.fps_num, self.fps_den = self.fps.numerator, self.fps.denominator
        self._frame = frame

    def get_frame(self, n):
        if not 0 <= n < self.num_frames:
            raise Error(f"Requested frame number {n} is out of range")
        return self._frame(n)

    def set_output(self, index=0):
        _outputs[index] = self

    def _like(self, frame, **changes):
        shape = dict(width=self.width, height=self.height, format=self.format,
                     num_frames=self.num_frames, fps_num=self.fps_num, fps_den=self.fps_den)
        shape.update(changes)
        return VideoNode(frame=frame, **shape)


def get_output(index=0):
    return _outputs[index]


def _record(folder, **call):
    with open(os.path.join(folder, CALL_LOG), "a", encoding="utf-8") as f:
        f.write(json.dumps(call) + "\n")


class _Std:
    def BlankClip(self, width=640, height=480, format=YUV420P8, length=240, fpsnum=24,
                  fpsden=1, **_):
        blank = VideoFrame(width, height, format)
        return VideoNode(width, height, format, length, fpsnum, fpsden, lambda n: blank)

    def ModifyFrame(self, clip, clips, selector):
        source = clips[0] if isinstance(clips, list) else clips
        return clip._like(lambda n: selector(n, source.get_frame(n)))

    def AssumeFPS(self, clip, fpsnum, fpsden=1, **_):
        return clip._like(clip.get_frame, fps_num=fpsnum, fps_den=fpsden)

    def LoadPlugin(self, path, **_):
        name = os.path.basename(path)
        if not os.path.isfile(path) or name not in _SVP_PLUGINS:
            raise Error(f"Failed to load {path}")
        folder = os.path.dirname(path)
        _record(folder, call="LoadPlugin", path=path)
        namespace, make = _SVP_PLUGINS[name]
        setattr(core, namespace, make(folder))


class _Resize:
    def Point(self, clip, format=None, **_):
        return clip._like(clip.get_frame, format=format or clip.format)


class _SvpFlow:
    def __init__(self, folder):
        self._folder = folder

    def _call(self, name, params, **extra):
        _record(self._folder, call=name, params=params, **extra)
        if "gpu:1" in params and os.path.exists(os.path.join(self._folder, GPU_MARKER)):
            raise Error("SVPflow: unable to init GPU-based renderer")


class _Svp1(_SvpFlow):
    def Super(self, clip, params):
        self._call("Super", params)
        return {"clip": clip, "data": b"super"}

    def Analyse(self, super_clip, super_data, clip, params):
        self._call("Analyse", params)
        return {"clip": clip, "data": b"vectors"}


class _Svp2(_SvpFlow):
    def SmoothFps(self, clip, super_clip, super_data, vectors_clip, vectors_data, params,
                  src=None, fps=None):
        self._call("SmoothFps", params, fps=fps)
        hold = os.path.join(self._folder, HOLD_MARKER)

        def frame(n):
            waited = 0.0
            while os.path.exists(hold) and waited < 120:
                time.sleep(0.01)
                waited += 0.01
            return clip.get_frame(n)

        return clip._like(frame)


_SVP_PLUGINS = {"libsvpflow1.so": ("svp1", _Svp1), "libsvpflow2.so": ("svp2", _Svp2)}


_SOURCE_PLUGINS = {"libbestsource.so": "bs", "libffms2.so": "ffms2", "liblsmas.so": "lsmas"}


class _SourceFilter:
    pass


class Core:
    def __init__(self):
        self.std = _Std()
        self.resize = _Resize()
        autoload = os.environ.get("VARNICA_VS_PLUGIN_PATH", "")
        for name, namespace in _SOURCE_PLUGINS.items():
            if autoload and os.path.isfile(os.path.join(autoload, name)):
                setattr(self, namespace, _SourceFilter())


core = Core()
