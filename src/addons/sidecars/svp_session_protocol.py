"""Wire records of the SVP processing sessions, protocol version 1.

Every record refuses unknown keys and non-finite numbers, and integers must be JSON integers,
so that a record reads the same under Pydantic 1.10 and 2.x (the venv of the add-on may hold
either). The few cross-field rules run through `after_check`, the one place that knows both.
"""
import os
from types import SimpleNamespace
from typing import List, Literal, Optional, Union

from pydantic import BaseModel, StrictBool, confloat, conint, constr

PROTOCOL_VERSION = 1

try:  # Pydantic 2.x
    from pydantic import ConfigDict, model_validator

    def after_check(check):
        """Runs `check(record)` once the fields are valid; it raises ValueError to refuse."""

        def run(self):
            check(self)
            return self

        return model_validator(mode="after")(run)

    def dump(record):
        return record.model_dump()

    def parse(model, data):
        return model.model_validate(data)

    class Record(BaseModel):
        model_config = ConfigDict(extra="forbid")

except ImportError:  # Pydantic 1.10
    from pydantic import Extra, root_validator

    def after_check(check):
        def run(cls, values):
            check(SimpleNamespace(**values))
            return values

        return root_validator(skip_on_failure=True, allow_reuse=True)(run)

    def dump(record):
        return record.dict()

    def parse(model, data):
        return model.parse_obj(data)

    class Record(BaseModel):
        class Config:
            extra = Extra.forbid


def integer(**bounds):
    return conint(strict=True, **bounds)


def number(**bounds):
    """A JSON number (integer or fraction, not a boolean or text), finite."""
    return Union[conint(strict=True, **bounds), confloat(strict=True, allow_inf_nan=False, **bounds)]


Text = constr(strict=True)
NonEmptyText = constr(strict=True, min_length=1)
Version = conint(strict=True, ge=PROTOCOL_VERSION, le=PROTOCOL_VERSION)
Generation = integer(ge=1)
Sequence = integer(ge=0)

SessionState = Literal["opening", "running", "paused", "ended", "failed", "stopped"]


def check_basename(name):
    if name in (".", "..") or os.path.basename(name) != name:
        raise ValueError("segment filename must be a basename")


# The digest pattern is spelled differently by the two Pydantic generations.
try:
    Sha256 = constr(strict=True, pattern=r"^[0-9a-f]{64}$")
except TypeError:
    Sha256 = constr(strict=True, regex=r"^[0-9a-f]{64}$")


class SessionGraph(Record):
    kind: Literal["manager_snapshot"]
    revision: integer(ge=1)
    snapshot_path: NonEmptyText
    snapshot_sha256: Sha256


class OpenSessionRequest(Record):
    protocol_version: Version
    generation: Generation
    file_path: NonEmptyText
    start_position: number(ge=0) = 0.0
    graph: SessionGraph
    max_buffer_bytes: integer(gt=0) = 134217728
    max_buffer_duration: number(gt=0) = 30.0


class OpenSessionResponse(Record):
    protocol_version: Version = PROTOCOL_VERSION
    session_id: Text
    generation: Generation
    state: SessionState


class GenerationCommand(Record):
    protocol_version: Version
    generation: Generation


class SegmentAcknowledgement(Record):
    protocol_version: Version
    generation: Generation
    sequence: Sequence


class SessionStatusResponse(Record):
    protocol_version: Version = PROTOCOL_VERSION
    session_id: Text
    generation: Generation
    state: SessionState
    buffered_bytes: integer(ge=0)
    buffered_duration: number(ge=0)
    latest_event_sequence: integer(ge=0)


def _seek_increases(r):
    if r.generation <= r.expected_generation:
        raise ValueError("seek generation must increase")


class SeekSessionRequest(Record):
    protocol_version: Version
    expected_generation: Generation
    generation: Generation
    position: number(ge=0)

    check_increases = after_check(_seek_increases)


def _position_inside(r):
    if r.initial_source_position > r.source_duration:
        raise ValueError("initial position exceeds source duration")


class SessionMetadata(Record):
    source_duration: number(gt=0)
    width: integer(gt=0)
    height: integer(gt=0)
    source_fps: number(gt=0)
    output_fps: number(gt=0)
    mime_type: NonEmptyText
    initial_source_position: number(ge=0)
    max_av_drift_ms: number(ge=0) = 50.0
    seekable: StrictBool = True

    check_inside = after_check(_position_inside)


def _named_file(r):
    check_basename(r.filename)


class InitSegmentDescriptor(Record):
    generation: Generation
    byte_length: integer(gt=0)
    filename: Text

    check_filename = after_check(_named_file)


class SegmentDescriptor(Record):
    generation: Generation
    sequence: Sequence
    source_start: number(ge=0)
    duration: number(gt=0)
    byte_length: integer(gt=0)
    filename: Text
    independent: StrictBool
    av_drift_ms: number() = 0.0

    check_filename = after_check(_named_file)


# The payload each event type must carry; the rest of the payload must be absent.
_REQUIRED = {
    "metadata": {"metadata"},
    "init_ready": {"init_segment"},
    "segment_ready": {"segment"},
    "buffer_state": {"buffered_bytes", "buffered_duration"},
    "paused": set(), "resumed": set(), "ended": set(), "stopped": set(),
    "terminal_error": {"error_code", "message"},
}
_ALLOWED = {"terminal_error": {"last_safe_position"}}
PAYLOAD_FIELDS = ("metadata", "init_segment", "segment", "buffered_bytes", "buffered_duration",
                  "error_code", "message", "last_safe_position")


def _payload_fits(r):
    required = _REQUIRED[r.type]
    present = {name for name in PAYLOAD_FIELDS if getattr(r, name) is not None}
    if not required <= present:
        raise ValueError(f"{r.type} event is missing its required payload")
    if present - required - _ALLOWED.get(r.type, set()):
        raise ValueError(f"{r.type} event has an unexpected payload")


class SessionEvent(Record):
    protocol_version: Version = PROTOCOL_VERSION
    event_sequence: integer(ge=0)
    session_id: Text
    generation: Generation
    type: Literal["metadata", "init_ready", "segment_ready", "buffer_state", "paused", "resumed",
                  "ended", "stopped", "terminal_error"]
    metadata: Optional[SessionMetadata] = None
    init_segment: Optional[InitSegmentDescriptor] = None
    segment: Optional[SegmentDescriptor] = None
    buffered_bytes: Optional[integer(ge=0)] = None
    buffered_duration: Optional[number(ge=0)] = None
    error_code: Optional[Text] = None
    message: Optional[Text] = None
    last_safe_position: Optional[number(ge=0)] = None

    check_payload = after_check(_payload_fits)


class EventBatchResponse(Record):
    protocol_version: Version = PROTOCOL_VERSION
    events: List[SessionEvent]
    next_cursor: integer(ge=-1)
