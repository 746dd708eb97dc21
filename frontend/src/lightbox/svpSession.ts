// The SVP session player: plays an SVP processing session of the server through Media Source
// Extensions. It polls the session's events, fetches each fragmented-MP4 segment they announce,
// appends it to one source buffer of the video element and acknowledges it, so that the server
// may produce more. Every open, seek and close starts a new generation; work of an older
// generation (fetches, waits, events) is aborted or dropped, and never acknowledged.
// Everything runs on the page's one thread.
import {
  acknowledgeSVPInitSegment,
  acknowledgeSVPMediaSegment,
  fetchSVPProcessingSegment,
  getSVPProcessingEvents,
  openSVPProcessingSession,
  pauseSVPProcessingSession,
  resumeSVPProcessingSession,
  seekSVPProcessingSession,
  stopSVPProcessingSession,
} from '../api/client';

export interface SvpMetadata {
  mime_type: string;
  source_duration: number;
  width: number;
  height: number;
  [key: string]: unknown;
}

export interface SvpSessionEvent {
  event_sequence: number;
  generation: number;
  type: string;
  metadata?: SvpMetadata;
  init_segment?: { filename: string };
  segment?: { filename: string; sequence: number };
  buffered_duration?: number;
  buffered_bytes?: number;
  message?: string;
}

export interface SvpOpenAnswer {
  session_id: string;
  [key: string]: unknown;
}

// The nine session calls of the API client, as the player uses them.
export interface SvpSessionClient {
  open(filePath: string, startPosition: number, generation: number): Promise<SvpOpenAnswer>;
  events(sessionId: string, after: number): Promise<{ events?: SvpSessionEvent[] }>;
  segment(sessionId: string, generation: number, filename: string, signal: AbortSignal): Promise<ArrayBuffer>;
  ackInit(sessionId: string, generation: number): Promise<unknown>;
  ackMedia(sessionId: string, generation: number, sequence: number): Promise<unknown>;
  pause(sessionId: string, generation: number): Promise<unknown>;
  resume(sessionId: string, generation: number): Promise<unknown>;
  seek(sessionId: string, expectedGeneration: number, generation: number, position: number): Promise<unknown>;
  stop(sessionId: string, expectedGeneration: number): Promise<unknown>;
}

export function createSvpSessionClient(): SvpSessionClient {
  return {
    open: (filePath, startPosition, generation) => openSVPProcessingSession(filePath, startPosition, generation),
    events: (sessionId, after) => getSVPProcessingEvents(sessionId, after),
    segment: (sessionId, generation, filename, signal) => fetchSVPProcessingSegment(sessionId, generation, filename, signal),
    ackInit: (sessionId, generation) => acknowledgeSVPInitSegment(sessionId, generation),
    ackMedia: (sessionId, generation, sequence) => acknowledgeSVPMediaSegment(sessionId, generation, sequence),
    pause: (sessionId, generation) => pauseSVPProcessingSession(sessionId, generation),
    resume: (sessionId, generation) => resumeSVPProcessingSession(sessionId, generation),
    seek: (sessionId, expectedGeneration, generation, position) =>
      seekSVPProcessingSession(sessionId, expectedGeneration, generation, position),
    stop: (sessionId, expectedGeneration) => stopSVPProcessingSession(sessionId, expectedGeneration),
  };
}

// The parts of the Media Source Extensions objects the player uses; the page's MediaSource
// and SourceBuffer fit them.
export interface SvpSourceBuffer extends EventTarget {
  mode: string;
  readonly updating: boolean;
  timestampOffset: number;
  readonly buffered: { readonly length: number; start(index: number): number; end(index: number): number };
  appendBuffer(data: ArrayBuffer): void;
  remove(start: number, end: number): void;
}

export interface SvpMediaSource extends EventTarget {
  readonly readyState: string;
  addSourceBuffer(type: string): SvpSourceBuffer;
  endOfStream(): void;
}

export type SvpVideoElement = Pick<HTMLVideoElement, 'src' | 'currentTime' | 'removeAttribute' | 'load'>;

export interface SvpSessionOptions {
  mediaSourceFactory?: () => SvpMediaSource;
  createObjectURL?: (source: SvpMediaSource) => string;
  revokeObjectURL?: (url: string) => void;
  pollDelay?: number;
  maxQueueBytes?: number;
  keepBehind?: number;
  onError?: (error: unknown) => void;
  onBuffer?: (bufferedDuration: number, bufferedBytes: number) => void;
  onMetadata?: (metadata: SvpMetadata) => void;
}

export const SVP_SESSION_SUPERSEDED = 'SVP session was superseded';
export const SVP_SEEK_SUPERSEDED = 'SVP seek was superseded';
export const SVP_SESSION_CLOSED = 'SVP session closed';
export const SVP_MEDIA_BEFORE_METADATA = 'SVP metadata was not received before media';
export const SVP_QUEUE_LIMIT = 'SVP append queue exceeded its byte limit';
export const SVP_PROCESSING_FAILED = 'SVP processing failed';
export const codecNotSupported = (mimeType: string) => `MSE codec is not supported: ${mimeType}`;

const MAX_POLL_DELAY_MS = 500;

const abortError = (message: string) => new DOMException(message, 'AbortError');

// Resolves on `event` of `target`, rejects with "{event} failed" on its "error" event and with
// an abort error "{event} aborted" when `signal` aborts (at once when it already has). The
// listeners are removed in every case.
export function waitForEvent(target: EventTarget, event: string, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError(`${event} aborted`));
      return;
    }
    const settle = (outcome: () => void) => () => {
      target.removeEventListener(event, onEvent);
      target.removeEventListener('error', onError);
      signal?.removeEventListener('abort', onAbort);
      outcome();
    };
    const onEvent = settle(() => resolve());
    const onError = settle(() => reject(new Error(`${event} failed`)));
    const onAbort = settle(() => reject(abortError(`${event} aborted`)));
    target.addEventListener(event, onEvent);
    target.addEventListener('error', onError);
    signal?.addEventListener('abort', onAbort);
  });
}

async function untilIdle(buffer: SvpSourceBuffer, signal: AbortSignal) {
  while (buffer.updating) await waitForEvent(buffer, 'updateend', signal);
}

// A source-buffer removal, one operation at a time like every append.
async function removeRange(buffer: SvpSourceBuffer, start: number, end: number, signal: AbortSignal) {
  await untilIdle(buffer, signal);
  buffer.remove(start, end);
  await waitForEvent(buffer, 'updateend', signal);
}

// Ends early, without failing, when the generation's signal aborts.
function sleep(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) {
      resolve();
      return;
    }
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done);
  });
}

interface Deferred {
  promise: Promise<void>;
  resolve(): void;
  reject(error: unknown): void;
}

function deferred(): Deferred {
  let resolve!: () => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<void>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  // Whoever waits sees the rejection; a readiness nobody waits for any more must not be
  // reported as unhandled.
  promise.catch(() => {});
  return { promise, resolve, reject };
}

// The static isTypeSupported of the media source's own class (MediaSource, ManagedMediaSource).
function typeSupported(source: SvpMediaSource, mimeType: string): boolean {
  const check = (source.constructor as { isTypeSupported?: (type: string) => boolean }).isTypeSupported;
  return check ? check.call(source.constructor, mimeType) : true;
}

export class SvpSessionPlayer {
  generation = 0;
  serverGeneration = 0;
  cursor = -1;
  sessionId: string | null = null;
  closed = true;
  timestampOffset = 0;
  queuedBytes = 0;
  sourceBuffer: SvpSourceBuffer | null = null;
  mediaSource: SvpMediaSource | null = null;
  objectURL: string | null = null;
  playbackCommandVersion = 0;

  private abort = new AbortController();
  private pendingReady: Deferred | null = null;
  private playbackCommand: Promise<unknown> = Promise.resolve();
  // The acknowledgement on its way, if any: a seek lets it arrive before the new generation does.
  private acknowledging: Promise<unknown> = Promise.resolve();
  private readonly options: Required<SvpSessionOptions>;

  constructor(
    private readonly video: SvpVideoElement,
    private readonly client: SvpSessionClient,
    options: SvpSessionOptions = {},
  ) {
    this.options = {
      mediaSourceFactory: () => new MediaSource(),
      createObjectURL: (source) => URL.createObjectURL(source as unknown as MediaSource),
      revokeObjectURL: (url) => URL.revokeObjectURL(url),
      pollDelay: 40,
      maxQueueBytes: 33_554_432,
      keepBehind: 30,
      onError: () => {},
      onBuffer: () => {},
      onMetadata: () => {},
      ...options,
    };
  }

  // Closes any earlier session and opens a new one; resolves with the open answer once the
  // init segment is appended, rejects on failure or when a newer open, seek or close came.
  async open(filePath: string, startPosition = 0, generation = 1): Promise<SvpOpenAnswer> {
    void this.close();
    this.closed = false;
    this.generation = generation;
    this.cursor = -1;
    this.timestampOffset = startPosition;
    this.abort = new AbortController();
    const { signal } = this.abort;

    const source = this.options.mediaSourceFactory();
    this.mediaSource = source;
    this.objectURL = this.options.createObjectURL(source);
    this.video.src = this.objectURL;
    const sourceOpen = waitForEvent(source, 'sourceopen', signal);
    sourceOpen.catch(() => {});

    const answer = await this.client.open(filePath, startPosition, generation);
    if (!this.isCurrent(generation, signal)) {
      await this.client.stop(answer.session_id, generation).catch(() => {});
      throw new Error(SVP_SESSION_SUPERSEDED);
    }
    this.sessionId = answer.session_id;
    this.serverGeneration = generation;
    await sourceOpen;
    if (!this.isCurrent(generation, signal)) throw new Error(SVP_SESSION_SUPERSEDED);

    await this.startGeneration(generation, signal);
    return answer;
  }

  // Moves the session to `position` under a new generation; resolves once the new init
  // segment is appended.
  async seek(position: number): Promise<void> {
    const sessionId = this.sessionId;
    if (!sessionId || this.closed) return;
    this.pendingReady?.reject(new Error(SVP_SEEK_SUPERSEDED));
    const expected = this.generation;
    const generation = expected + 1;
    this.generation = generation;
    this.timestampOffset = position;
    this.abort.abort();
    this.abort = new AbortController();
    const { signal } = this.abort;

    const buffer = this.sourceBuffer;
    try {
      if (buffer && buffer.buffered.length > 0) {
        await untilIdle(buffer, signal);
        if (buffer.buffered.length > 0) await removeRange(buffer, 0, buffer.buffered.end(buffer.buffered.length - 1), signal);
      }
    } catch (error) {
      if (!this.isCurrent(generation, signal)) throw new Error(SVP_SEEK_SUPERSEDED);
      throw error;
    }
    if (!this.isCurrent(generation, signal)) throw new Error(SVP_SEEK_SUPERSEDED);
    // Sent after the new generation, an older acknowledgement would be refused as a conflict.
    await this.acknowledging;
    if (!this.isCurrent(generation, signal)) throw new Error(SVP_SEEK_SUPERSEDED);

    await this.client.seek(sessionId, expected, generation, position);
    this.serverGeneration = generation;
    if (!this.isCurrent(generation, signal)) {
      await this.client.stop(sessionId, generation).catch(() => {});
      throw new Error(SVP_SEEK_SUPERSEDED);
    }
    await this.startGeneration(generation, signal);
  }

  pause(): Promise<void> {
    return this.playbackCommandFor('pause');
  }

  resume(): Promise<void> {
    return this.playbackCommandFor('resume');
  }

  // Ends everything; the promise settles once the server was told (or could not be), and
  // never rejects.
  close(): Promise<void> {
    const ownGeneration = this.generation;
    this.closed = true;
    this.playbackCommandVersion += 1;
    this.generation += 1;
    this.pendingReady?.reject(new Error(SVP_SESSION_CLOSED));
    this.pendingReady = null;
    this.abort.abort();

    const sessionId = this.sessionId;
    const serverGeneration = this.serverGeneration;
    const url = this.objectURL;
    this.sessionId = null;
    this.sourceBuffer = null;
    this.mediaSource = null;
    this.objectURL = null;
    this.queuedBytes = 0;
    if (url) {
      this.options.revokeObjectURL(url);
      if (this.video.src === url) {
        this.video.removeAttribute('src');
        this.video.load();
      }
    }
    if (!sessionId) return Promise.resolve();
    return this.stopSession(sessionId, serverGeneration, ownGeneration);
  }

  // The server may not have confirmed a seek yet, so a stop under the generation it last
  // confirmed can miss; the player's own generation is then tried.
  private async stopSession(sessionId: string, serverGeneration: number, ownGeneration: number) {
    const attempts = serverGeneration === ownGeneration ? [serverGeneration] : [serverGeneration, ownGeneration];
    for (const generation of attempts) {
      try {
        await this.client.stop(sessionId, generation);
        return;
      } catch {
        // The next generation is tried; a session that cannot be stopped ends on the server's own.
      }
    }
  }

  private isCurrent(generation: number, signal: AbortSignal) {
    return !this.closed && this.generation === generation && !signal.aborted;
  }

  private startGeneration(generation: number, signal: AbortSignal): Promise<void> {
    const ready = deferred();
    this.pendingReady = ready;
    void this.poll(generation, signal, ready);
    return ready.promise;
  }

  private async poll(generation: number, signal: AbortSignal, ready: Deferred) {
    let delay = this.options.pollDelay;
    try {
      while (this.isCurrent(generation, signal)) {
        const batch = await this.client.events(this.sessionId as string, this.cursor);
        if (!this.isCurrent(generation, signal)) return;
        const events = batch?.events ?? [];
        if (events.length === 0) {
          await sleep(delay, signal);
          delay = Math.min(delay * 2, MAX_POLL_DELAY_MS);
          continue;
        }
        delay = this.options.pollDelay;
        for (const event of events) {
          if (!this.isCurrent(generation, signal)) return;
          this.cursor = Math.max(this.cursor, event.event_sequence);
          if (event.generation !== generation) continue;
          if (await this.handle(event, generation, signal, ready)) return;
        }
      }
    } catch (error) {
      ready.reject(error);
      if (this.isCurrent(generation, signal)) this.options.onError(error);
    }
  }

  // Acts on one event of the current generation; true when the stream has ended.
  private async handle(event: SvpSessionEvent, generation: number, signal: AbortSignal, ready: Deferred): Promise<boolean> {
    switch (event.type) {
      case 'metadata': {
        const metadata = event.metadata as SvpMetadata;
        this.options.onMetadata(metadata);
        if (!this.sourceBuffer && this.mediaSource) {
          if (!typeSupported(this.mediaSource, metadata.mime_type)) throw new Error(codecNotSupported(metadata.mime_type));
          const buffer = this.mediaSource.addSourceBuffer(metadata.mime_type);
          buffer.mode = 'segments';
          this.sourceBuffer = buffer;
        }
        return false;
      }
      case 'init_ready': {
        const sessionId = this.sessionId as string;
        const appended = await this.append(generation, signal, (event.init_segment as { filename: string }).filename);
        if (appended && this.isCurrent(generation, signal)) {
          await this.acknowledge(this.client.ackInit(sessionId, generation));
          ready.resolve();
        }
        return false;
      }
      case 'segment_ready': {
        const sessionId = this.sessionId as string;
        const segment = event.segment as { filename: string; sequence: number };
        const buffer = await this.append(generation, signal, segment.filename);
        if (buffer && this.isCurrent(generation, signal)) {
          await this.acknowledge(this.client.ackMedia(sessionId, generation, segment.sequence));
          await this.trim(buffer, signal);
        }
        return false;
      }
      case 'buffer_state':
        this.options.onBuffer(event.buffered_duration ?? 0, event.buffered_bytes ?? 0);
        return false;
      case 'terminal_error':
        throw new Error(event.message || SVP_PROCESSING_FAILED);
      case 'ended': {
        if (this.sourceBuffer) await untilIdle(this.sourceBuffer, signal);
        if (this.isCurrent(generation, signal) && this.mediaSource?.readyState === 'open') this.mediaSource.endOfStream();
        return true;
      }
      default:
        return false;
    }
  }

  // Fetches and appends one segment of `generation`; the buffer it went into, or null when
  // the generation ended meanwhile and the bytes were dropped.
  private async append(generation: number, signal: AbortSignal, filename: string): Promise<SvpSourceBuffer | null> {
    const buffer = this.sourceBuffer;
    if (!buffer) throw new Error(SVP_MEDIA_BEFORE_METADATA);
    const bytes = await this.client.segment(this.sessionId as string, generation, filename, signal);
    if (!this.isCurrent(generation, signal)) return null;
    const size = bytes.byteLength;
    const limit = this.options.maxQueueBytes;
    // Covers a segment larger than the limit on its own as well.
    if (this.queuedBytes + size > limit) throw new Error(SVP_QUEUE_LIMIT);
    this.queuedBytes += size;
    try {
      await untilIdle(buffer, signal);
      buffer.timestampOffset = this.timestampOffset;
      buffer.appendBuffer(bytes);
      await waitForEvent(buffer, 'updateend', signal);
    } finally {
      // A close meanwhile has already emptied the count.
      this.queuedBytes = Math.max(0, this.queuedBytes - size);
    }
    return buffer;
  }

  private acknowledge(sent: Promise<unknown>) {
    this.acknowledging = sent.catch(() => {});
    return sent;
  }

  // Keeps `keepBehind` seconds of played media; older media is removed.
  private async trim(buffer: SvpSourceBuffer, signal: AbortSignal) {
    const end = this.video.currentTime - this.options.keepBehind;
    if (end > 0 && buffer.buffered.length > 0 && buffer.buffered.start(0) < end) await removeRange(buffer, 0, end, signal);
  }

  // Pause and resume run one after the other, in the order asked; one is skipped when the
  // player was closed, reopened or moved to another generation before its turn came.
  private playbackCommandFor(kind: 'pause' | 'resume'): Promise<void> {
    const sessionId = this.sessionId;
    if (!sessionId || this.closed) return Promise.resolve();
    const version = this.playbackCommandVersion;
    const generation = this.generation;
    const run = async () => {
      if (this.closed || this.playbackCommandVersion !== version || this.sessionId !== sessionId || this.generation !== generation) return;
      await this.client[kind](sessionId, generation);
    };
    const command = this.playbackCommand.then(run, run);
    this.playbackCommand = command;
    return command;
  }
}
