"""The producer of one generation of a processing session: FFmpeg decodes the source into
raw frames, vspipe runs the Manager graph on them, FFmpeg encodes fragmented MP4 on its
standard output, and each fragment is written into the session's folder and published.

One daemon thread per producer. It publishes under the session's lock and waits for room
every 20 ms, so a full budget or a paused session stalls the pipes and with them the
children. The child list has its own lock: a stop from a request thread and the worker's own
clean-up never end a child twice.
"""
import math
import os
import shutil
import subprocess
import tempfile
import threading
import time
import uuid
from fractions import Fraction

from fmp4_stream import (find_fragment_decode_time, iter_fragmented_mp4, leading_box,
                         parse_video_track)
from processing_session import GenerationConflict, SegmentRejected, TIME_TOLERANCE
from session_protocol import InitSegmentDescriptor, SegmentDescriptor

ROOM_POLL_SECONDS = 0.02
CHILD_EXIT_SECONDS = 10
ERROR_TAIL = 2000


class Fmp4SessionProcessor:
    def __init__(self, session, script_builder, env_provider, ffmpeg="ffmpeg", vspipe="vspipe"):
        self.session = session
        self.script_builder = script_builder
        self.env_provider = env_provider
        self.ffmpeg = ffmpeg
        self.vspipe = vspipe
        self._stopped = threading.Event()
        self._children = []
        self._children_lock = threading.Lock()
        self._encoder_output = None
        self._thread = threading.Thread(target=self._run, name=f"svp-fmp4-{session.session_id}",
                                        daemon=True)
        self._thread.start()

    def stop(self):
        self._stopped.set()
        self._end_children()
        if threading.current_thread() is not self._thread:
            self._thread.join(5)

    # -- the worker --

    def _run(self):
        generation, start = self.session.current()
        try:
            self._produce(generation, start)
            if not self._stopped.is_set() and self.session.current()[0] == generation:
                self.session.end(generation)
        except (GenerationConflict, SegmentRejected):
            pass
        except Exception as e:  # noqa: BLE001 - every other failure ends the session
            if not self._stopped.is_set() and self.session.current()[0] == generation:
                try:
                    self.session.fail(generation, "fmp4_pipeline_failed", str(e))
                except (GenerationConflict, SegmentRejected):
                    pass
        finally:
            self._end_children()
            if self._encoder_output is not None:
                self._encoder_output.close()

    def _produce(self, generation, start):
        metadata = self.session.metadata
        remaining = float(metadata.source_duration) - start
        if remaining <= 0:
            return
        rate = Fraction(float(metadata.source_fps)).limit_denominator(100000)
        frames = max(1, math.ceil(remaining * rate))
        target = max(1, round(float(metadata.output_fps)))
        folder = tempfile.mkdtemp(prefix="varnica-fmp4-")
        try:
            script = os.path.join(folder, "processor.vpy")
            with open(script, "w", encoding="utf-8") as f:
                f.write(self.script_builder(metadata.width, metadata.height, rate.numerator,
                                            rate.denominator, frames, target))
            logs = [tempfile.TemporaryFile() for _ in range(3)]
            try:
                self._start_children(script, start, remaining, target, logs)
                self._publish_stream(generation, start)
                self._check_exits(logs)
            finally:
                for log in logs:
                    log.close()
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def _start_children(self, script, start, remaining, target, logs):
        seek = ["-ss", str(start)] if start > 0 else []
        source = self.session.file_path
        env = self.env_provider()
        decode = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-threads", "0", *seek,
                  "-i", source, "-an", "-sn", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]
        interpolate = [self.vspipe, "--requests", "1", "-c", "y4m", script, "-"]
        encode = [self.ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "yuv4mpegpipe",
                  "-i", "-", *seek, "-i", source, "-map", "0:v", "-map", "1:a?",
                  "-t", str(remaining), "-c:v", "libx264", "-preset", "ultrafast",
                  "-tune", "zerolatency", "-profile:v", "high", "-level:v", "5.2",
                  "-pix_fmt", "yuv420p", "-g", str(target), "-keyint_min", str(target),
                  "-sc_threshold", "0", "-c:a", "aac", "-b:a", "192k", "-shortest",
                  "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "-"]
        with self._children_lock:
            if self._stopped.is_set():
                raise GenerationConflict("processing generation was stopped")
            decoder = subprocess.Popen(decode, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=logs[0], env=env)
            self._children.append(decoder)
            vspipe = subprocess.Popen(interpolate, stdin=decoder.stdout, stdout=subprocess.PIPE,
                                      stderr=logs[1], env=env)
            self._children.append(vspipe)
            encoder = subprocess.Popen(encode, stdin=vspipe.stdout, stdout=subprocess.PIPE,
                                       stderr=logs[2], env=env)
            self._children.append(encoder)
            # Only the children hold the pipes between them, so each sees the other end close.
            decoder.stdout.close()
            vspipe.stdout.close()
            self._encoder_output = encoder.stdout

    def _check_exits(self, logs):
        with self._children_lock:
            children = list(self._children)
        codes = []
        for child in children:
            try:
                codes.append(child.wait(CHILD_EXIT_SECONDS))
            except subprocess.TimeoutExpired:
                codes.append(None)
        if all(code == 0 for code in codes):
            return
        details = []
        for log in logs:
            log.seek(0)
            text = log.read().decode("utf-8", "replace").strip()
            if text:
                details.append(text[-ERROR_TAIL:])
        raise RuntimeError(f"processing pipeline exited with {codes}: {' | '.join(details)}")

    # -- publishing --

    def _current(self, generation):
        if self._stopped.is_set() or self.session.current()[0] != generation:
            raise GenerationConflict("processing generation is no longer current")

    def _publish_when_room(self, generation, filename, data, descriptor, publish):
        """Waits until the session runs and has room, then writes and publishes the piece.

        Room check, write and publication happen under the session's lock, so a pause or a
        budget change cannot slip in between and turn the publication into a refusal."""
        duration = getattr(descriptor, "duration", 0.0)
        while not self._stopped.is_set():
            if self.session.current()[0] != generation:
                raise GenerationConflict("processing generation is no longer current")
            with self.session.lock:
                if self.session.is_running() and self.session.has_capacity(len(data), duration):
                    self._write(filename, data)
                    if not publish(descriptor):
                        raise RuntimeError("fragment exceeded the configured buffer limit")
                    return
            time.sleep(ROOM_POLL_SECONDS)
        raise GenerationConflict("processing generation was stopped")

    def _write(self, filename, data):
        folder = self.session.folder
        temporary = os.path.join(folder, f".{filename}.tmp")
        with open(temporary, "wb") as f:
            f.write(data)
        os.replace(temporary, os.path.join(folder, filename))

    def _publish_stream(self, generation, start):
        track = None
        held = None  # (part, source start)
        sequence = 0
        for part in iter_fragmented_mp4(self._encoder_output):
            self._current(generation)
            if part.kind == "init":
                track = parse_video_track(part.data)
                filename = f"{generation}-init-{uuid.uuid4().hex}.mp4"
                descriptor = InitSegmentDescriptor(generation=generation,
                                                   byte_length=len(part.data), filename=filename)
                self._publish_when_room(generation, filename, part.data, descriptor,
                                        self.session.publish_init)
                continue
            if track is None:
                raise RuntimeError("media fragment arrived before initialization")
            decode_time = find_fragment_decode_time(leading_box(part.data), track.track_id)
            part_start = start + decode_time / track.timescale
            if held is not None:
                self._publish_media(generation, sequence, held, part_start - held[1])
                sequence += 1
            held = (part, part_start)
        if held is not None:
            duration = float(self.session.metadata.source_duration) - held[1]
            if duration > TIME_TOLERANCE:
                self._publish_media(generation, sequence, held, duration)

    def _publish_media(self, generation, sequence, held, duration):
        part, part_start = held
        if duration <= 0:
            raise RuntimeError("fragment duration is not positive")
        filename = f"{generation}-{sequence}-{uuid.uuid4().hex}.m4s"
        descriptor = SegmentDescriptor(generation=generation, sequence=sequence,
                                       source_start=part_start, duration=duration,
                                       byte_length=len(part.data), filename=filename,
                                       independent=True, av_drift_ms=0.0)
        self._publish_when_room(generation, filename, part.data, descriptor,
                                self.session.publish_segment)

    def _end_children(self):
        with self._children_lock:
            children = list(reversed(self._children))  # the encoder first
            self._children.clear()
        for child in children:
            if child.poll() is None:
                child.terminate()
        for child in children:
            try:
                child.wait(2)
            except subprocess.TimeoutExpired:
                child.kill()
                try:
                    child.wait(2)
                except subprocess.TimeoutExpired:
                    pass
