"""Processing sessions: the bounded store of produced pieces, the session state machine with
its numbered event history, and the registry of open sessions.

A session is shared by its producer thread and the request handlers; every operation takes the
session's re-entrant `lock`, which a producer also holds from its room check to the publication. The registry lock guards only its map.
"""
import collections
import os
import shutil
import stat
import threading
import uuid

from session_protocol import PROTOCOL_VERSION, InitSegmentDescriptor, SessionEvent

EVENT_HISTORY_LIMIT = 512
# Positions and durations closer than this are the same instant.
TIME_TOLERANCE = 0.001


class GenerationConflict(Exception):
    """The request names a generation the session no longer (or never) had."""


class SegmentRejected(Exception):
    """The session's state or the piece itself does not allow the operation."""


class EventHistoryExpired(Exception):
    """The cursor points before the retained event history."""


def _unlink(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _is_init(descriptor):
    return isinstance(descriptor, InitSegmentDescriptor)


def _duration(descriptor):
    return 0.0 if _is_init(descriptor) else float(descriptor.duration)


class BoundedSegmentStore:
    """Pieces produced and not yet acknowledged, with their byte and duration totals."""

    def __init__(self, folder, max_bytes, max_duration):
        self.folder = folder
        self.max_bytes = max_bytes
        self.max_duration = float(max_duration)
        self._retained = collections.deque()
        self.buffered_bytes = 0
        self.buffered_duration = 0.0

    def owns(self, filename):
        return any(d.filename == filename for d in self._retained)

    def can_accept(self, byte_length, duration):
        return (self.buffered_bytes + byte_length <= self.max_bytes
                and self.buffered_duration + duration <= self.max_duration)

    def try_add(self, descriptor):
        if not self.can_accept(descriptor.byte_length, _duration(descriptor)):
            self.unlink(descriptor.filename)
            return False
        self._retained.append(descriptor)
        self.buffered_bytes += descriptor.byte_length
        self.buffered_duration += _duration(descriptor)
        return True

    def _release(self, match):
        for descriptor in self._retained:
            if match(descriptor):
                self._retained.remove(descriptor)
                self.buffered_bytes -= descriptor.byte_length
                self.buffered_duration = max(0.0, self.buffered_duration - _duration(descriptor))
                self.unlink(descriptor.filename)
                return descriptor
        return None

    def acknowledge_segment(self, generation, sequence):
        return self._release(lambda d: not _is_init(d) and d.generation == generation
                             and d.sequence == sequence)

    def acknowledge_init(self, generation):
        return self._release(lambda d: _is_init(d) and d.generation == generation)

    def clear(self):
        for descriptor in self._retained:
            self.unlink(descriptor.filename)
        self.discard()

    def discard(self):
        self._retained.clear()
        self.buffered_bytes = 0
        self.buffered_duration = 0.0

    def unlink(self, filename):
        _unlink(os.path.join(self.folder, filename))


class ProcessingSession:
    def __init__(self, request, metadata, folder, history_limit=EVENT_HISTORY_LIMIT):
        if history_limit <= 0:
            raise ValueError("event history limit must be positive")
        if abs(float(metadata.initial_source_position) - float(request.start_position)) > TIME_TOLERANCE:
            raise ValueError("metadata and request start positions differ")
        self.session_id = uuid.uuid4().hex
        self.file_path = request.file_path
        self.graph = request.graph
        self.metadata = metadata
        self.folder = os.path.join(folder, self.session_id)
        os.makedirs(self.folder)  # a fresh id: the folder must not exist yet
        self.generation = request.generation
        self.start_position = float(request.start_position)
        self.state = "running"
        self.store = BoundedSegmentStore(self.folder, request.max_buffer_bytes,
                                         request.max_buffer_duration)
        self.lock = threading.RLock()
        self._events = collections.deque(maxlen=history_limit)
        self._next_event = 0
        self._reset_production(self.start_position)
        self._emit("metadata", metadata=metadata)

    # -- helpers, called with the lock held --

    def _reset_production(self, position):
        self._last_sequence = -1
        self._last_media_end = position
        self._acknowledged_end = position
        self._init_published = False

    def _emit(self, type_, **payload):
        event = SessionEvent(protocol_version=PROTOCOL_VERSION, event_sequence=self._next_event,
                             session_id=self.session_id, generation=self.generation, type=type_,
                             **payload)
        self._events.append(event)
        self._next_event += 1

    def _buffer_event(self):
        self._emit("buffer_state", buffered_bytes=self.store.buffered_bytes,
                   buffered_duration=self.store.buffered_duration)

    def _own(self, generation):
        if generation != self.generation:
            raise GenerationConflict(
                f"generation {generation} does not own session generation {self.generation}")

    def _require(self, *states):
        if self.state not in states:
            raise SegmentRejected(f"session is {self.state}")

    def _check_file(self, descriptor):
        if self.store.owns(descriptor.filename):
            raise SegmentRejected("segment filename is already owned")
        try:
            info = os.lstat(os.path.join(self.folder, descriptor.filename))
        except OSError:
            info = None
        if info is None or not stat.S_ISREG(info.st_mode):
            raise SegmentRejected("segment file is missing or invalid")
        if info.st_size != descriptor.byte_length:
            raise SegmentRejected("segment byte length does not match file size")

    def _empty_folder(self):
        try:
            names = os.listdir(self.folder)
        except OSError:
            return
        for name in names:
            path = os.path.join(self.folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                _unlink(path)

    def _publish(self, descriptor, checks):
        try:
            self._own(descriptor.generation)
            self._require("running")
            checks()
            self._check_file(descriptor)
        except (GenerationConflict, SegmentRejected):
            if not self.store.owns(descriptor.filename):
                self.store.unlink(descriptor.filename)
            raise
        if not self.store.try_add(descriptor):
            self._buffer_event()
            return False
        return True

    # -- operations --

    def read_owned_file(self, generation, filename):
        with self.lock:
            self._own(generation)
            if not self.store.owns(filename):
                raise SegmentRejected("segment is not retained by this session")
            with open(os.path.join(self.folder, filename), "rb") as f:
                return f.read()

    def publish_init(self, descriptor):
        def checks():
            if self._init_published:
                raise SegmentRejected("initialization segment is already published")

        with self.lock:
            if not self._publish(descriptor, checks):
                return False
            self._init_published = True
            self._emit("init_ready", init_segment=descriptor)
            self._buffer_event()
            return True

    def publish_segment(self, descriptor):
        def checks():
            if not self._init_published:
                raise SegmentRejected("initialization segment is not published")
            if descriptor.sequence != self._last_sequence + 1:
                raise SegmentRejected("segment sequence is not contiguous")
            if abs(float(descriptor.source_start) - self._last_media_end) > TIME_TOLERANCE:
                raise SegmentRejected("segment timestamp is not contiguous")
            if abs(float(descriptor.av_drift_ms)) > float(self.metadata.max_av_drift_ms):
                raise SegmentRejected("segment exceeds A/V drift tolerance")
            end = float(descriptor.source_start) + float(descriptor.duration)
            if end > float(self.metadata.source_duration) + TIME_TOLERANCE:
                raise SegmentRejected("segment exceeds source duration")

        with self.lock:
            if not self._publish(descriptor, checks):
                return False
            self._last_sequence = descriptor.sequence
            self._last_media_end = float(descriptor.source_start) + float(descriptor.duration)
            self._emit("segment_ready", segment=descriptor)
            self._buffer_event()
            return True

    def acknowledge(self, generation, sequence):
        with self.lock:
            self._own(generation)
            released = self.store.acknowledge_segment(generation, sequence)
            if released is None:
                return False
            end = float(released.source_start) + float(released.duration)
            self._acknowledged_end = max(self._acknowledged_end, end)
            self._buffer_event()
            return True

    def acknowledge_init(self, generation):
        with self.lock:
            self._own(generation)
            if self.store.acknowledge_init(generation) is None:
                return False
            self._buffer_event()
            return True

    def production_cursor(self):
        with self.lock:
            if self.state != "running" or not self._init_published:
                return None
            return self.generation, self._last_sequence + 1, self._last_media_end

    def has_capacity(self, byte_length, duration):
        with self.lock:
            return self.store.can_accept(byte_length, duration)

    def is_running(self):
        with self.lock:
            return self.state == "running"

    def current(self):
        """(generation, start position) of the generation being produced."""
        with self.lock:
            return self.generation, self.start_position

    def seek(self, expected_generation, generation, position):
        with self.lock:
            self._own(expected_generation)
            self._require("running", "paused")
            if not self.metadata.seekable:
                raise SegmentRejected("session is not seekable")
            if generation <= self.generation:
                raise GenerationConflict("seek generation must increase")
            if not 0 <= position <= float(self.metadata.source_duration):
                raise ValueError("seek position is outside the source duration")
            self.store.clear()
            self._empty_folder()
            self.generation = generation
            self.start_position = float(position)
            self._reset_production(self.start_position)
            self._buffer_event()

    def _change(self, generation, from_state, to_state, event):
        with self.lock:
            self._own(generation)
            if self.state == to_state:
                return
            self._require(from_state)
            self.state = to_state
            self._emit(event)

    def pause(self, generation):
        self._change(generation, "running", "paused", "paused")

    def resume(self, generation):
        self._change(generation, "paused", "running", "resumed")

    def end(self, generation):
        with self.lock:
            self._own(generation)
            if self.state == "ended":
                return
            self._require("running", "paused")
            self.state = "ended"
            self._emit("ended")

    def fail(self, generation, code, message):
        with self.lock:
            self._own(generation)
            if self.state == "failed":
                return
            self._require("running", "paused")
            self.state = "failed"
            self._emit("terminal_error", error_code=code, message=message,
                       last_safe_position=self._acknowledged_end)
            self.store.clear()
            self._empty_folder()

    def stop(self, generation):
        with self.lock:
            self._own(generation)
            self.stop_current()

    def stop_current(self):
        with self.lock:
            if self.state == "stopped":
                return
            self.state = "stopped"
            self.store.discard()
            self._emit("stopped")
            shutil.rmtree(self.folder, ignore_errors=True)

    def events_after(self, cursor):
        with self.lock:
            if self._events and cursor < self._events[0].event_sequence - 1:
                raise EventHistoryExpired("event cursor is older than retained history")
            return [e for e in self._events if e.event_sequence > cursor]

    @property
    def buffered_bytes(self):
        with self.lock:
            return self.store.buffered_bytes

    @property
    def buffered_duration(self):
        with self.lock:
            return self.store.buffered_duration

    @property
    def latest_event_sequence(self):
        with self.lock:
            return self._next_event - 1


class ProcessingSessionRegistry:
    def __init__(self, root, history_limit=EVENT_HISTORY_LIMIT):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.history_limit = history_limit
        self._sessions = {}
        self._lock = threading.RLock()

    def open(self, request, metadata):
        session = ProcessingSession(request, metadata, self.root, self.history_limit)
        with self._lock:
            self._sessions[session.session_id] = session
        return session

    def get(self, session_id):
        with self._lock:
            return self._sessions.get(session_id)

    def stop(self, session_id, expected_generation):
        with self._lock:
            session = self._sessions.get(session_id)
        if session is None:
            return False
        session.stop(expected_generation)
        with self._lock:
            self._sessions.pop(session_id, None)
        return True

    def stop_all(self):
        with self._lock:
            sessions = list(self._sessions.values())
            self._sessions.clear()
        for session in sessions:
            session.stop_current()
