import { describe, expect, it, vi } from 'vitest';
import { normalisationGain, offeredQualities, transcodeSeek, TransitionController } from './sources';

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
