"""The session service, which joins processing sessions to their producers, and its HTTP
routes under /svp/sessions.

The routes are plain functions that the framework runs on worker threads, so an open that
probes for seconds holds no other request. The service lock serialises the final step of
opens, seeks, stops and stop-alls; the stop generation lets a stop-all cancel an open that is
still probing without holding the lock through the probe.
"""
import threading

from fastapi import APIRouter, Body, HTTPException, Query, Response

from processing_session import (EventHistoryExpired, GenerationConflict,
                                ProcessingSessionRegistry, SegmentRejected)
from session_protocol import (PROTOCOL_VERSION, EventBatchResponse, GenerationCommand,
                              OpenSessionRequest, OpenSessionResponse, SeekSessionRequest,
                              SegmentAcknowledgement, SessionStatusResponse, dump)


class ProcessorUnavailable(Exception):
    """Interpolation cannot run for this request; the text says why."""


class SessionNotFound(LookupError):
    pass


class ProcessingSessionService:
    def __init__(self, root, metadata_provider=None, start_hook=None):
        self.registry = ProcessingSessionRegistry(root)
        self.metadata_provider = metadata_provider
        self.start_hook = start_hook
        self._producers = {}
        self._lock = threading.RLock()
        self._stop_generation = 0

    def _start_producer(self, session):
        if self.start_hook is None:
            return
        producer = self.start_hook(session)
        if producer is not None:
            self._producers[session.session_id] = producer

    def _stop_producer(self, session_id):
        producer = self._producers.pop(session_id, None)
        if producer is not None:
            producer.stop()

    def open(self, request):
        if self.metadata_provider is None:
            raise ProcessorUnavailable("bounded fMP4 processing is not available")
        with self._lock:
            stop_generation = self._stop_generation
        metadata = self.metadata_provider(request)
        with self._lock:
            if self._stop_generation != stop_generation:
                raise ProcessorUnavailable("processing session open was superseded")
            session = self.registry.open(request, metadata)
            try:
                self._start_producer(session)
            except Exception:
                self.registry.stop(session.session_id, session.generation)
                raise
            return session

    def get(self, session_id):
        session = self.registry.get(session_id)
        if session is None:
            raise SessionNotFound(session_id)
        return session

    def pause(self, session, generation):
        session.pause(generation)

    def resume(self, session, generation):
        session.resume(generation)

    def seek(self, session, request):
        with self._lock:
            session.seek(request.expected_generation, request.generation, float(request.position))
            self._stop_producer(session.session_id)
            try:
                self._start_producer(session)
            except Exception as e:
                session.fail(request.generation, "processor_start_failed", str(e))
                raise

    def stop(self, session, expected_generation):
        with self._lock:
            self.registry.stop(session.session_id, expected_generation)
            self._stop_producer(session.session_id)

    def stop_all(self):
        with self._lock:
            self._stop_generation += 1
            producers = list(self._producers.values())
            self._producers.clear()
            self.registry.stop_all()
        for producer in producers:
            producer.stop()

    def status(self, session):
        return SessionStatusResponse(
            protocol_version=PROTOCOL_VERSION, session_id=session.session_id,
            generation=session.generation, state=session.state,
            buffered_bytes=session.buffered_bytes, buffered_duration=session.buffered_duration,
            latest_event_sequence=session.latest_event_sequence)


def _error(status, code, message):
    return HTTPException(status_code=status, detail={"code": code, "message": message})


def create_router(service):
    router = APIRouter(prefix="/svp/sessions", tags=["svp-sessions"])

    def lookup(session_id):
        try:
            return service.get(session_id)
        except SessionNotFound:
            raise _error(404, "session_not_found", "processing session not found") from None

    def run(operation):
        """The operation's result, with the session errors as their HTTP answers. The rest
        (a seek outside the source, metadata failing its own checks, a producer that cannot
        start after a seek) answers 500 with its text, as an answer rather than a dropped
        connection."""
        try:
            return operation()
        except GenerationConflict as e:
            raise _error(409, "generation_conflict", str(e)) from None
        except SegmentRejected as e:
            raise _error(409, "invalid_state", str(e)) from None
        except EventHistoryExpired as e:
            raise _error(410, "cursor_expired", str(e)) from None
        except (ValueError, ProcessorUnavailable) as e:
            raise HTTPException(status_code=500, detail=str(e)) from None

    def status(session):
        return dump(service.status(session))

    @router.post("")
    def open_session(request: OpenSessionRequest):
        def open_or_unavailable():
            try:
                return service.open(request)
            except ProcessorUnavailable as e:
                raise _error(503, "processor_unavailable", str(e)) from None

        session = run(open_or_unavailable)
        return dump(OpenSessionResponse(protocol_version=PROTOCOL_VERSION,
                                        session_id=session.session_id,
                                        generation=session.generation, state=session.state))

    @router.get("/{session_id}")
    def session_status(session_id: str):
        return status(lookup(session_id))

    @router.get("/{session_id}/events")
    def session_events(session_id: str, after: int = Query(-1, ge=-1),
                       limit: int = Query(128, ge=1, le=256)):
        session = lookup(session_id)
        events = run(lambda: session.events_after(after))[:limit]
        batch = EventBatchResponse(protocol_version=PROTOCOL_VERSION, events=events,
                                   next_cursor=events[-1].event_sequence if events else after)
        return dump(batch)

    @router.post("/{session_id}/pause")
    def pause(session_id: str, command: GenerationCommand):
        session = lookup(session_id)
        run(lambda: service.pause(session, command.generation))
        return status(session)

    @router.post("/{session_id}/resume")
    def resume(session_id: str, command: GenerationCommand):
        session = lookup(session_id)
        run(lambda: service.resume(session, command.generation))
        return status(session)

    @router.post("/{session_id}/seek")
    def seek(session_id: str, request: SeekSessionRequest):
        session = lookup(session_id)
        run(lambda: service.seek(session, request))
        return status(session)

    @router.get("/{session_id}/segments/{generation}/{filename}")
    def read_segment(session_id: str, generation: int, filename: str):
        session = lookup(session_id)
        data = run(lambda: session.read_owned_file(generation, filename))
        return Response(content=data, media_type="video/mp4")

    @router.delete("/{session_id}/segments/init")
    def acknowledge_init(session_id: str, command: GenerationCommand = Body(...)):
        session = lookup(session_id)
        run(lambda: session.acknowledge_init(command.generation))
        return status(session)

    @router.delete("/{session_id}/segments")
    def acknowledge_segment(session_id: str, ack: SegmentAcknowledgement = Body(...)):
        session = lookup(session_id)
        run(lambda: session.acknowledge(ack.generation, ack.sequence))
        return status(session)

    @router.delete("/{session_id}")
    def stop_session(session_id: str, expected_generation: int = Query(..., ge=1),
                     protocol_version: int = Query(PROTOCOL_VERSION)):
        if protocol_version != PROTOCOL_VERSION:
            raise _error(422, "invalid_protocol_version", "unsupported protocol version")
        session = lookup(session_id)
        run(lambda: service.stop(session, expected_generation))
        return status(session)

    return router
