import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AxiosAdapter, InternalAxiosRequestConfig } from 'axios';
import { api } from '../api/client';
import {
  createSvpSessionClient,
  SvpSessionPlayer,
  waitForEvent,
  type SvpSessionClient,
  type SvpSessionEvent,
  type SvpSessionOptions,
} from './svpSession';

const MP4 = 'video/mp4; codecs="avc1.640028"';
const MiB = 1024 * 1024;
// The fake buffer fails to parse a segment of exactly this size, as a corrupt one would.
const UNPARSABLE_SIZE = 13;

class FakeSourceBuffer extends EventTarget {
  mode = 'sequence';
  updating = false;
  timestampOffset = 0;
  ranges: [number, number][] = [];
  appended: { size: number; offset: number }[] = [];
  removed: [number, number][] = [];

  get buffered() {
    return { length: this.ranges.length, start: (i: number) => this.ranges[i][0], end: (i: number) => this.ranges[i][1] };
  }

  appendBuffer(data: ArrayBuffer) {
    if (this.updating) throw new Error('InvalidStateError: the buffer is updating');
    this.updating = true;
    const failed = data.byteLength === UNPARSABLE_SIZE;
    if (!failed) this.appended.push({ size: data.byteLength, offset: this.timestampOffset });
    this.finishLater(failed);
  }

  remove(start: number, end: number) {
    if (this.updating) throw new Error('InvalidStateError: the buffer is updating');
    this.updating = true;
    this.removed.push([start, end]);
    this.ranges = this.ranges
      .flatMap(([s, e]): [number, number][] => [[s, Math.min(e, start)], [Math.max(s, end), e]])
      .filter(([s, e]) => e > s);
    this.finishLater(false);
  }

  private finishLater(failed: boolean) {
    setTimeout(() => {
      this.updating = false;
      if (failed) this.dispatchEvent(new Event('error'));
      this.dispatchEvent(new Event('updateend'));
    }, 0);
  }
}

class FakeMediaSource extends EventTarget {
  static isTypeSupported = (type: string) => type.startsWith('video/mp4');
  readyState = 'closed';
  buffers: FakeSourceBuffer[] = [];
  types: string[] = [];

  addSourceBuffer(type: string) {
    if (this.readyState !== 'open') throw new Error(`InvalidStateError: media source is ${this.readyState}`);
    const buffer = new FakeSourceBuffer();
    this.buffers.push(buffer);
    this.types.push(type);
    return buffer;
  }

  endOfStream() {
    this.readyState = 'ended';
  }

  attach() {
    this.readyState = 'open';
    this.dispatchEvent(new Event('sourceopen'));
  }
}

// A video element whose `src` attaches the media source behind an object URL, as a browser does.
class FakeVideo {
  currentTime = 0;
  loads = 0;
  private source = '';
  constructor(private readonly urls: Map<string, FakeMediaSource>) {}
  get src() {
    return this.source;
  }
  set src(value: string) {
    this.source = value;
    const media = this.urls.get(value);
    if (media) setTimeout(() => media.attach(), 0);
  }
  removeAttribute(name: string) {
    if (name === 'src') this.source = '';
  }
  load() {
    this.loads += 1;
  }
}

interface Deferred<T> { promise: Promise<T>; resolve(value: T): void; reject(error: unknown): void }
function deferred<T = void>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type EventShape = Omit<SvpSessionEvent, 'event_sequence'>;
const ev = {
  metadata: (generation: number, mime_type = MP4): EventShape =>
    ({ type: 'metadata', generation, metadata: { mime_type, source_duration: 120, width: 1920, height: 1080 } }),
  init: (generation: number, filename = `init-${generation}.mp4`): EventShape =>
    ({ type: 'init_ready', generation, init_segment: { filename } }),
  segment: (generation: number, sequence: number, filename = `seg-${generation}-${sequence}.m4s`): EventShape =>
    ({ type: 'segment_ready', generation, segment: { filename, sequence } }),
  of: (type: string, generation: number, payload: Partial<SvpSessionEvent> = {}): EventShape => ({ type, generation, ...payload }),
};

// A player on fakes: the session's events come from `push`ed batches (an empty batch when none
// is waiting), segments are `sizes[name]` bytes (1 KiB by default), and every call is recorded.
function harness(options: SvpSessionOptions = {}) {
  const urls = new Map<string, FakeMediaSource>();
  const sources: FakeMediaSource[] = [];
  const revoked: string[] = [];
  const video = new FakeVideo(urls);
  const batches: SvpSessionEvent[][] = [];
  const sizes: Record<string, number> = {};
  const errors: unknown[] = [];
  let sequence = 0;
  let sessions = 0;
  const client = {
    open: vi.fn(async (_filePath: string, _start: number, _generation: number) => ({ session_id: `s${++sessions}` })),
    events: vi.fn(async (_sessionId: string, _after: number) => ({ events: batches.shift() ?? [] })),
    segment: vi.fn(async (_sessionId: string, _generation: number, name: string, _signal: AbortSignal) => new ArrayBuffer(sizes[name] ?? 1024)),
    ackInit: vi.fn(async (_sessionId: string, _generation: number) => ({})),
    ackMedia: vi.fn(async (_sessionId: string, _generation: number, _sequence: number) => ({})),
    pause: vi.fn(async (_sessionId: string, _generation: number) => ({})),
    resume: vi.fn(async (_sessionId: string, _generation: number) => ({})),
    seek: vi.fn(async (_sessionId: string, _expected: number, _generation: number, _position: number) => ({})),
    stop: vi.fn(async (_sessionId: string, _expected: number) => ({})),
  } satisfies SvpSessionClient;
  const player = new SvpSessionPlayer(video, client, {
    mediaSourceFactory: () => {
      const source = new FakeMediaSource();
      sources.push(source);
      return source;
    },
    createObjectURL: (source) => {
      const url = `blob:svp/${urls.size + 1}`;
      urls.set(url, source as FakeMediaSource);
      return url;
    },
    revokeObjectURL: (url) => revoked.push(url),
    onError: (error) => errors.push(error),
    ...options,
  });
  players.push(player);
  const push = (...events: EventShape[]) => batches.push(events.map((e) => ({ ...e, event_sequence: sequence++ }) as SvpSessionEvent));
  const buffer = () => sources[sources.length - 1].buffers[0];
  // Opens generation 1 at `start` through its metadata and init segment.
  const opened = async (start = 0) => {
    push(ev.metadata(1), ev.init(1));
    return player.open('/media/clip.mp4', start);
  };
  return { player, client, video, sources, revoked, sizes, errors, push, buffer, opened };
}

const players: SvpSessionPlayer[] = [];
afterEach(async () => {
  vi.useRealTimers();
  await Promise.all(players.splice(0).map((p) => p.close()));
});

const messageOf = (error: unknown) => (error as Error).message;

describe('SvpSessionPlayer', () => {
  it('opens, appends the init segment at the start position, then appends, acknowledges and ends', async () => {
    const metadata: unknown[] = [];
    const reports: [number, number][] = [];
    const h = harness({ onMetadata: (m) => metadata.push(m), onBuffer: (d, b) => reports.push([d, b]) });
    h.push(ev.metadata(1), ev.init(1));
    const answer = await h.player.open('/media/clip.mp4', 12);

    expect(answer).toEqual({ session_id: 's1' });
    expect(h.client.open).toHaveBeenCalledWith('/media/clip.mp4', 12, 1);
    expect(h.client.segment.mock.calls[0].slice(0, 3)).toEqual(['s1', 1, 'init-1.mp4']);
    expect(h.client.ackInit.mock.calls).toEqual([['s1', 1]]);
    expect(h.sources[0].types).toEqual([MP4]);
    expect(h.buffer().mode).toBe('segments');
    expect(h.buffer().appended).toEqual([{ size: 1024, offset: 12 }]);
    expect(h.video.src).toBe('blob:svp/1');
    expect(metadata).toEqual([expect.objectContaining({ mime_type: MP4, source_duration: 120 })]);

    h.push(ev.segment(1, 0), ev.of('paused', 1), ev.of('buffer_state', 1, { buffered_duration: 8, buffered_bytes: 4096 }), ev.segment(1, 1));
    h.push(ev.of('ended', 1));
    await vi.waitFor(() => expect(h.sources[0].readyState).toBe('ended'), { timeout: 5000 });

    expect(h.client.ackMedia.mock.calls).toEqual([['s1', 1, 0], ['s1', 1, 1]]);
    expect(h.buffer().appended).toHaveLength(3);
    expect(reports).toEqual([[8, 4096]]);
    expect(h.player.cursor).toBe(6);
    // The loop ended with the stream: no more event requests go out.
    const polls = h.client.events.mock.calls.length;
    await new Promise((r) => setTimeout(r, 60));
    expect(h.client.events.mock.calls.length).toBe(polls);
    expect(h.client.events.mock.calls.map(([, after]) => after).slice(0, 2)).toEqual([-1, 1]);
    expect(h.errors).toEqual([]);
  });

  it.each([
    { name: 'a terminal error with its message', events: [ev.of('terminal_error', 1, { message: 'decoder crashed' })], message: 'decoder crashed', appended: 1 },
    { name: 'a terminal error without a message', events: [ev.of('terminal_error', 1)], message: 'SVP processing failed', appended: 1 },
    { name: 'a 40 MiB segment', events: [ev.segment(1, 0, 'huge.m4s')], message: 'SVP append queue exceeded its byte limit', appended: 1 },
    { name: 'a segment the buffer cannot parse', events: [ev.segment(1, 0, 'corrupt.m4s')], message: 'updateend failed', appended: 1 },
    { name: 'a type the media source cannot play', before: [ev.metadata(1, 'video/webm; codecs="vp9"')], message: 'MSE codec is not supported: video/webm; codecs="vp9"', appended: 0 },
    { name: 'media before metadata', before: [ev.init(1)], message: 'SVP metadata was not received before media', appended: 0 },
  ])('$name reaches onError and nothing more is acknowledged', async ({ events, before, message, appended }) => {
    const h = harness();
    h.sizes['huge.m4s'] = 40 * MiB;
    h.sizes['corrupt.m4s'] = UNPARSABLE_SIZE;
    if (before) {
      h.push(...before);
      await expect(h.player.open('/media/clip.mp4')).rejects.toThrow(message);
    } else {
      await h.opened();
      h.push(...events);
    }
    await vi.waitFor(() => expect(h.errors.map(messageOf)).toEqual([message]), { timeout: 5000 });
    expect(h.sources[0].buffers[0]?.appended.length ?? 0).toBe(appended);
    expect(h.client.ackMedia).not.toHaveBeenCalled();
    expect(h.player.queuedBytes).toBe(0);
  });

  it.each([
    ['a close', (p: SvpSessionPlayer) => void p.close(), null],
    ['a newer open of the same generation', (p: SvpSessionPlayer) => void p.open('/media/other.mp4').catch(() => {}), 's1'],
  ])('an open overtaken by %s stops its new session and rejects as superseded', async (_name, overtake, keptSession) => {
    const h = harness();
    const answer = deferred<{ session_id: string }>();
    h.client.open.mockImplementationOnce(() => answer.promise);
    const opening = h.player.open('/media/clip.mp4');
    overtake(h.player);
    answer.resolve({ session_id: 'held' });

    await expect(opening).rejects.toThrow('SVP session was superseded');
    expect(h.client.stop.mock.calls).toEqual([['held', 1]]);
    if (keptSession) await vi.waitFor(() => expect(h.player.sessionId).toBe(keptSession));
    else expect(h.player.sessionId).toBeNull();
    expect(h.client.segment.mock.calls.filter(([id]) => id === 'held')).toEqual([]);
  });

  it('close rejects a waiting open, stops the session and empties the element', async () => {
    const h = harness();
    h.push(ev.metadata(1));
    const opening = h.player.open('/media/clip.mp4');
    await vi.waitFor(() => expect(h.buffer()).toBeDefined());
    const closing = h.player.close();

    await expect(opening).rejects.toThrow('SVP session closed');
    await expect(closing).resolves.toBeUndefined();
    expect(h.client.stop.mock.calls).toEqual([['s1', 1]]);
    expect(h.revoked).toEqual(['blob:svp/1']);
    expect(h.video.src).toBe('');
    expect(h.video.loads).toBe(1);
    expect(h.player.sourceBuffer).toBeNull();
    expect(h.errors).toEqual([]);
  });

  it('a seek empties the buffer, skips the old generation\'s segments without acknowledging them and waits for the new init', async () => {
    const h = harness();
    await h.opened();
    h.buffer().ranges = [[0, 24]];

    // The server still reports a segment of generation 1 after it moved to 2.
    h.push(ev.segment(1, 3), ev.metadata(2), ev.init(2), ev.segment(2, 0));
    await h.player.seek(50);

    expect(h.client.seek.mock.calls).toEqual([['s1', 1, 2, 50]]);
    expect(h.buffer().removed).toEqual([[0, 24]]);
    expect(h.player.generation).toBe(2);
    expect(h.player.serverGeneration).toBe(2);
    expect(h.client.ackInit.mock.calls).toEqual([['s1', 1], ['s1', 2]]);
    await vi.waitFor(() => expect(h.client.ackMedia.mock.calls).toEqual([['s1', 2, 0]]));
    expect(h.client.segment.mock.calls.map(([, g, name]) => `${g}/${name}`)).toEqual(['1/init-1.mp4', '2/init-2.mp4', '2/seg-2-0.m4s']);
    expect(h.buffer().appended.map((a) => a.offset)).toEqual([0, 50, 50]);
    expect(h.errors).toEqual([]);
  });

  it('a seek aborts the older generation\'s fetch and drops its late bytes unacknowledged', async () => {
    const h = harness();
    await h.opened();
    const late = deferred<ArrayBuffer>();
    let fetchSignal: AbortSignal | undefined;
    h.client.segment.mockImplementationOnce(async (_id, _g, _name, signal) => {
      fetchSignal = signal;
      return late.promise;
    });
    h.push(ev.segment(1, 0));
    await vi.waitFor(() => expect(fetchSignal).toBeDefined());

    h.push(ev.metadata(2), ev.init(2));
    await h.player.seek(30);
    expect(fetchSignal?.aborted).toBe(true);
    late.resolve(new ArrayBuffer(2048));
    await new Promise((r) => setTimeout(r, 20));

    expect(h.buffer().appended.map((a) => a.size)).toEqual([1024, 1024]);
    expect(h.client.ackMedia).not.toHaveBeenCalled();
    expect(h.errors).toEqual([]);
  });

  it('a seek tells the server only once the acknowledgement on its way has arrived', async () => {
    const h = harness();
    await h.opened();
    const ack = deferred<object>();
    h.client.ackMedia.mockImplementationOnce(() => ack.promise);
    h.push(ev.segment(1, 0), ev.segment(1, 1));
    await vi.waitFor(() => expect(h.client.ackMedia).toHaveBeenCalledTimes(1));

    h.push(ev.metadata(2), ev.init(2));
    const seeking = h.player.seek(30);
    await new Promise((r) => setTimeout(r, 20));
    expect(h.client.seek).not.toHaveBeenCalled();
    ack.resolve({});
    await seeking;

    expect(h.client.seek.mock.calls).toEqual([['s1', 1, 2, 30]]);
    expect(h.client.ackMedia.mock.calls).toEqual([['s1', 1, 0]]);
    expect(h.errors).toEqual([]);
  });

  it.each([
    ['fails', [['s1', 1], ['s1', 2]]],
    ['succeeds', [['s1', 1]]],
  ])('close while a seek from 1 to 2 awaits the server: the stop with generation 1 %s', async (outcome, stopsByClose) => {
    const h = harness();
    await h.opened();
    const confirmed = deferred<object>();
    h.client.seek.mockImplementationOnce(() => confirmed.promise);
    if (outcome === 'fails') h.client.stop.mockRejectedValueOnce(new Error('generation_conflict'));
    const seeking = h.player.seek(40);
    await vi.waitFor(() => expect(h.client.seek).toHaveBeenCalled());

    await h.player.close();
    expect(h.client.stop.mock.calls).toEqual(stopsByClose);

    // The server moves to 2 after all; that session is stopped too.
    confirmed.resolve({});
    await expect(seeking).rejects.toThrow('SVP seek was superseded');
    expect(h.client.stop.mock.calls).toEqual([...stopsByClose, ['s1', 2]]);
  });

  it.each([
    { name: 'element at 100 s, buffer from 0', time: 100, ranges: [[0, 110]], removed: [[0, 70]] },
    { name: 'fewer than 30 s played', time: 25, ranges: [[0, 40]], removed: [] },
    { name: 'buffer starting after the kept span', time: 100, ranges: [[75, 110]], removed: [] },
  ] as { name: string; time: number; ranges: [number, number][]; removed: [number, number][] }[])(
    'trim after a segment: $name', async ({ time, ranges, removed }) => {
      const h = harness();
      await h.opened();
      h.buffer().ranges = ranges;
      h.video.currentTime = time;
      h.push(ev.segment(1, 0));
      await vi.waitFor(() => expect(h.client.ackMedia).toHaveBeenCalled());
      await vi.waitFor(() => expect(h.buffer().removed).toEqual(removed));
    });

  it('polls back off from 40 ms to 500 ms and return to 40 ms on the first event', async () => {
    vi.useFakeTimers();
    const h = harness();
    const times: number[] = [];
    const events = h.client.events.getMockImplementation()!;
    h.client.events.mockImplementation(async (id, after) => {
      times.push(Date.now());
      return events(id, after);
    });
    h.push(ev.metadata(1), ev.init(1));
    for (let i = 0; i < 6; i++) h.push();
    h.push(ev.of('buffer_state', 1, { buffered_duration: 1, buffered_bytes: 1 }));
    const opening = h.player.open('/media/clip.mp4');
    await vi.advanceTimersByTimeAsync(3000);
    await opening;

    const gaps = times.slice(1, 11).map((t, i) => times[i + 2] - t);
    expect(gaps.slice(0, 9)).toEqual([40, 80, 160, 320, 500, 500, 0, 40, 80]);
  });

  it('pause and resume run in order, past a failed one, and are skipped once the player closed', async () => {
    const h = harness();
    await h.opened();
    h.client.pause.mockRejectedValueOnce(new Error('offline'));
    await expect(h.player.pause()).rejects.toThrow('offline');
    await h.player.resume();
    expect(h.client.resume.mock.calls).toEqual([['s1', 1]]);

    const held = deferred<object>();
    h.client.pause.mockImplementationOnce(() => held.promise);
    const first = h.player.pause();
    const second = h.player.resume();
    await vi.waitFor(() => expect(h.client.pause).toHaveBeenCalledTimes(2));
    void h.player.close();
    held.resolve({});
    await Promise.all([first, second]);
    expect(h.client.resume.mock.calls).toEqual([['s1', 1]]);
    // Without a session they do nothing.
    await h.player.pause();
    expect(h.client.pause).toHaveBeenCalledTimes(2);
  });
});

describe('waitForEvent', () => {
  it.each([
    ['the event', (t: EventTarget) => t.dispatchEvent(new Event('updateend')), null],
    ['an error', (t: EventTarget) => t.dispatchEvent(new Event('error')), 'updateend failed'],
    ['an abort', (_t: EventTarget, c: AbortController) => c.abort(), 'updateend aborted'],
    ['an earlier abort', null, 'updateend aborted'],
  ] as const)('settles on %s and leaves no listener behind', async (_name, act, failure) => {
    const target = new EventTarget();
    let listeners = 0;
    const add = target.addEventListener.bind(target);
    const remove = target.removeEventListener.bind(target);
    target.addEventListener = (...args: Parameters<EventTarget['addEventListener']>) => { listeners += 1; add(...args); };
    target.removeEventListener = (...args: Parameters<EventTarget['removeEventListener']>) => { listeners -= 1; remove(...args); };
    const controller = new AbortController();
    if (!act) controller.abort();
    const waiting = waitForEvent(target, 'updateend', controller.signal);
    act?.(target, controller);
    if (failure) await expect(waiting).rejects.toThrow(failure);
    else await expect(waiting).resolves.toBeUndefined();
    if (failure?.endsWith('aborted')) await expect(waiting).rejects.toMatchObject({ name: 'AbortError' });
    expect(listeners).toBe(0);
  });
});

describe('createSvpSessionClient', () => {
  it('sends the nine session calls as the server takes them', async () => {
    const sent: InternalAxiosRequestConfig[] = [];
    const adapter: AxiosAdapter = async (config) => {
      sent.push(config);
      return { data: {}, status: 200, statusText: 'OK', headers: { 'content-type': 'application/json' }, config };
    };
    api.defaults.adapter = adapter;
    const client = createSvpSessionClient();
    const signal = new AbortController().signal;
    await client.open('/m/a b.mp4', 7.5, 1);
    await client.events('s/1', -1);
    await client.segment('s/1', 2, 'seg 1?.m4s', signal);
    await client.ackInit('s/1', 2);
    await client.ackMedia('s/1', 2, 5);
    await client.pause('s/1', 2);
    await client.resume('s/1', 2);
    await client.seek('s/1', 2, 3, 61);
    await client.stop('s/1', 3);

    const v = 'protocol_version":1';
    expect(sent.map((c) => `${c.method} ${c.url} ${c.data ?? ''}`.trim())).toEqual([
      `post /settings/svp/sessions {"${v},"generation":1,"file_path":"/m/a b.mp4","start_position":7.5,"max_buffer_bytes":134217728,"max_buffer_duration":30}`,
      'get /settings/svp/sessions/s%2F1/events?after=-1&limit=128',
      'get /settings/svp/sessions/s%2F1/segments/2/seg%201%3F.m4s',
      `delete /settings/svp/sessions/s%2F1/segments/init {"${v},"generation":2}`,
      `delete /settings/svp/sessions/s%2F1/segments {"${v},"generation":2,"sequence":5}`,
      `post /settings/svp/sessions/s%2F1/pause {"${v},"generation":2}`,
      `post /settings/svp/sessions/s%2F1/resume {"${v},"generation":2}`,
      `post /settings/svp/sessions/s%2F1/seek {"${v},"expected_generation":2,"generation":3,"position":61}`,
      'delete /settings/svp/sessions/s%2F1?expected_generation=3&protocol_version=1',
    ]);
    expect(sent[0].timeout).toBe(60_000);
    expect(sent[2].responseType).toBe('arraybuffer');
    expect(sent[2].signal).toBe(signal);
  });
});
