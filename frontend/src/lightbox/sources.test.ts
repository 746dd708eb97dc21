import { describe, expect, it, vi } from 'vitest';
import {
  bufferedAhead, nativeSvpMode, normalisationGain, offeredQualities, sessionPlayerMode, SvpRestarts, svpRetryDelay, svpSeek, transcodeSeek,
  TransitionController,
} from './sources';

describe('the quality menu', () => {
  it.each([
    [1080, ['original', '1080p_enhanced', '1080p', '720p', '480p']],
    [720, ['original', '720p', '480p']],
    [700, ['original', '480p']],
  ])('a %s-line source offers %j and says so', (h, ids) => {
    const log = vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(offeredQualities(h).map((q) => q.id)).toEqual(ids);
    expect(log.mock.calls).toEqual([['[QualitySelector] Source resolution:', h], ['[QualitySelector] Available options:', ids]]);
    log.mockRestore();
  });
  it('offers all without a source height', () => {
    const log = vi.spyOn(console, 'info').mockImplementation(() => {});
    expect(offeredQualities(null).map((q) => q.id)).toEqual(['original', '1440p', '1080p_enhanced', '1080p', '720p', '480p']);
    expect(log.mock.calls).toEqual([['[QualitySelector] No source resolution provided, showing all options']]);
    log.mockRestore();
  });
});

describe('seeking in a transcode', () => {
  it('stays inside what was made, else restarts', () => {
    // Started at 120 s with 10 s made, playing at 125 s.
    expect(transcodeSeek(128, 120, 10)).toEqual({ inside: true, elementTime: 8 });
    expect(transcodeSeek(119.5, 120, 10)).toEqual({ inside: true, elementTime: 0 });
    expect(transcodeSeek(140, 120, 10)).toEqual({ inside: false });
    expect(transcodeSeek(100, 120, 10)).toEqual({ inside: false });
  });
});

describe('transitions', () => {
  it('a newer one supersedes and aborts the older', () => {
    const c = new TransitionController();
    const a = c.begin(10, true);
    const b = c.begin(20, false);
    expect([c.isCurrent(a), c.isCurrent(b), a.signal.aborted]).toEqual([false, true, true]);
    expect([b.position, b.shouldPlay]).toEqual([10, true]);
    expect(c.begin(30, false, false).position).toBe(30);
    expect(b.generation).toBeGreaterThan(a.generation);
    c.finish(a);
    expect(c.transitioning).toBe(true);
    c.finish(c.current!);
    expect(c.transitioning).toBe(false);
    c.begin(0, false);
    c.invalidate();
    expect(c.transitioning).toBe(false);
  });
  it('generations only grow across controllers', () => {
    const one = new TransitionController().begin(0, false).generation;
    expect(new TransitionController().begin(0, false).generation).toBeGreaterThan(one);
  });
});

it.each([[-20, 10 ** (-12 / 20)], [-0.3, 1], [-6, 10 ** (-6 / 20)], [undefined, 1], [3, 1]])('gain %s dB gives %f', (db, g) =>
  expect(normalisationGain(db)).toBeCloseTo(g));

describe('seeking in an SVP stream', () => {
  // The stream starts at 100 s of the source; the element holds its first 20 s.
  it.each([
    ['inside the held range', 112, [[0, 20]], 5, { inside: true, elementTime: 12 }],
    ['within half a second past its end', 120.25, [[0, 20]], 5, { inside: true, elementTime: 20.25 }],
    ['a moment before the stream starts', 99.8, [[0, 20]], 5, { inside: true, elementTime: 0 }],
    ['before the stream by more than 0.25 s', 99.7, [[0, 20]], 5, { inside: false }],
    ['past what is held', 125, [[0, 20]], 60, { inside: false }],
    ['in a later held range', 131, [[0, 20], [30, 40]], 0, { inside: true, elementTime: 31 }],
    ['nothing held yet, inside what was made', 104, [], 5, { inside: true, elementTime: 4 }],
    ['nothing held yet, past what was made', 106, [], 5, { inside: false }],
  ])('%s', (_what, target, ranges, made, expected) => {
    expect(svpSeek(target as number, 100, ranges as [number, number][], made as number)).toEqual(expected);
  });
  it('counts what is held ahead of the playhead', () => {
    expect(bufferedAhead([[0, 5], [10, 30]], 12)).toBe(18);
    expect(bufferedAhead([[0, 5]], 7)).toBe(0);
  });
});

describe('restarts of the SVP stream', () => {
  it('queues a second restart and drops the first result once the queue is 5 s away', () => {
    const r = new SvpRestarts();
    const first = r.request(40, 'a')!;
    expect(r.request(45, 'a')).toBeNull();
    expect(r.fate(first, 40)).toBe('queued');
    expect(r.end(first, 40, 'a')).toBe(45);
    const second = r.request(45, 'a')!;
    expect(r.fate(second, 45)).toBe('apply');
    expect(r.end(second, 45, 'a')).toBeNull();
  });
  it('applies a result whose queued target is within 0.25 s, and empties the queue', () => {
    const r = new SvpRestarts();
    const id = r.request(40, 'a')!;
    r.request(40.2, 'a');
    expect(r.fate(id, 40)).toBe('apply');
    expect(r.end(id, 40, 'a')).toBeNull();
    expect(r.queued).toBeNull();
  });
  it('a forgotten restart is stale and a new one runs at once', () => {
    const r = new SvpRestarts();
    const old = r.request(40, 'a')!;
    r.forgetAll();
    const fresh = r.request(50, 'a')!;
    expect(r.fate(old, 40)).toBe('stale');
    expect(r.end(old, 40, 'a')).toBeNull();
    expect(r.fate(fresh, 50)).toBe('apply');
  });
  it('a target queued for another item is not restarted', () => {
    const r = new SvpRestarts();
    const id = r.request(40, 'a')!;
    r.request(90, 'b');
    expect(r.end(id, 40, 'a')).toBeNull();
  });
  it('superseded transitions: an older start is no longer current and its signal is aborted', () => {
    const c = new TransitionController();
    const start = c.begin(0, true);
    const restart = c.begin(40, start.shouldPlay, false);
    expect([c.isCurrent(start), start.signal.aborted, c.isCurrent(restart), restart.position]).toEqual([false, true, true, 40]);
    c.invalidate();
    expect([c.isCurrent(restart), restart.signal.aborted, c.generationNow()]).toEqual([false, true, expect.any(Number)]);
    expect(c.generationNow()).toBeGreaterThan(restart.generation);
  });
  it.each([[1, 1000], [2, 2000], [5, 16_000], [6, 30_000], [10, 30_000]])('manual retry %i waits %i ms', (n, ms) =>
    expect(svpRetryDelay(n)).toBe(ms));
});

describe('where SVP runs', () => {
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36';
  const windows = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36';
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15';
  const android = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36';
  it.each([
    [linux, true, true, true, false],
    [linux, false, true, false, false],
    [windows, true, true, false, true],
    [windows, true, false, false, false],
    [mac, true, true, false, true],
    [windows, false, true, false, false],
    [android, true, true, false, false],
  ])('%s in shell %s with MSE %s: native %s, session player %s', (ua, shell, mse, native, session) => {
    expect(nativeSvpMode(ua, shell)).toBe(native);
    expect(sessionPlayerMode(ua, shell, mse)).toBe(session);
  });
});
