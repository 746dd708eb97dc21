import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HoverPreview, previewKey, previewLocator, type FramesAnswer, type PreviewLocator } from './hoverPreview';
import { CancellableScheduler } from './scheduler';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('cancellable scheduler', () => {
  it('runs only the newest pending action of the newest attempt', () => {
    const s = new CancellableScheduler();
    const ran: string[] = [];
    const a = s.begin('a');
    s.schedule(a, () => ran.push('a1'), 100);
    s.schedule(a, () => ran.push('a2'), 100); // replaces a1
    vi.advanceTimersByTime(100);
    expect(ran).toEqual(['a2']);

    s.schedule(a, () => ran.push('a3'), 100);
    const b = s.begin('b'); // aborts a and its timer
    expect(a.signal.aborted).toBe(true);
    expect(s.isCurrent(a)).toBe(false);
    expect(s.isCurrent(b)).toBe(true);
    s.schedule(a, () => ran.push('stale'), 10); // a stale token schedules nothing
    vi.advanceTimersByTime(200);
    expect(ran).toEqual(['a2']);

    s.schedule(b, () => ran.push('b'), 50);
    s.cancel();
    vi.advanceTimersByTime(100);
    expect(ran).toEqual(['a2']);
    expect(s.isCurrent(b)).toBe(false);
  });
});

const video = { id: 7, directory_id: 2, library_id: 'lib', file_hash: 'h1', filename: 'clip.MP4' };
const locator = previewLocator(video)!;

// A preview whose frame requests are answered from a script, one answer per request.
function harness(answers: (FramesAnswer | Error)[], failing: string[] = []) {
  const shown: (string | null)[] = [];
  const requests: PreviewLocator[] = [];
  const signals: AbortSignal[] = [];
  const preview = new HoverPreview({
    fetchFrames: async (l, signal) => {
      requests.push(l);
      signals.push(signal);
      const next = answers.shift() ?? { frames: [], generating: false };
      if (next instanceof Error) throw next;
      return next;
    },
    preload: async (address) => !failing.includes(address),
    mediaUrl: (p) => `M${p}`,
    onFrame: (f) => shown.push(f),
  });
  preview.setLocator(locator);
  return { preview, shown, requests, signals };
}

describe('hover preview', () => {
  it('has a locator only for a video with library, directory, id and file hash', () => {
    expect(previewKey(locator)).toBe('lib:2:7:h1');
    expect(previewLocator({ ...video, filename: 'still.png' })).toBeNull();
    expect(previewLocator({ ...video, file_hash: undefined })).toBeNull();
    expect(previewLocator({ ...video, directory_id: undefined })).toBeNull();
    // The library and the hash may come from the media address.
    expect(previewLocator({ id: 3, directory_id: 1, original_filename: 'a.webm', url: '/api/images/3/file?library_id=x&file_hash=zz' }))
      .toEqual({ libraryId: 'x', directoryId: 1, imageId: 3, fileHash: 'zz' });
  });

  it('fetches on the first hover, keeps the frames that load and cycles them every 600 ms from the next hover', async () => {
    const h = harness([{ frames: ['/f0', '/f1', '/f2'] }], ['M/f1']);
    h.preview.enter(false); // thumbnail not loaded yet: nothing is asked
    expect(h.requests).toHaveLength(0);
    h.preview.enter(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.requests).toHaveLength(1);
    expect(h.shown).toEqual([]);
    h.preview.leave();

    h.preview.enter(true);
    expect(h.shown).toEqual(['M/f0']);
    await vi.advanceTimersByTimeAsync(600 * 3);
    expect(h.shown).toEqual(['M/f0', 'M/f2', 'M/f0', 'M/f2']);
    h.preview.leave();
    expect(h.shown.at(-1)).toBeNull();
    await vi.advanceTimersByTimeAsync(2000);
    expect(h.shown).toHaveLength(5);
    expect(h.requests).toHaveLength(1);
  });

  it('asks again every 3 s for as long as the server says it is generating', async () => {
    const generating = Array.from({ length: 15 }, () => ({ frames: [], generating: true }));
    const h = harness([...generating, { frames: ['/g'] }]);
    h.preview.enter(true);
    await vi.advanceTimersByTimeAsync(2999);
    expect(h.requests).toHaveLength(1);
    h.preview.enter(true); // an attempt is running: no second request
    await vi.advanceTimersByTimeAsync(1);
    expect(h.requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(3000 * 20);
    expect(h.requests).toHaveLength(16);

    h.preview.enter(true);
    expect(h.shown).toEqual(['M/g']);
  });

  it.each([
    ['an answer without frames that is not generating ends the attempts', [{ frames: [], generating: false }], 1],
    ['a failed request lets a later hover try again', [new Error('boom')], 2],
    ['frames that all fail to load let a later hover try again', [{ frames: ['/bad'] }], 2],
  ])('%s', async (_name, answers, expected) => {
    const h = harness(answers as (FramesAnswer | Error)[], ['M/bad']);
    h.preview.enter(true);
    await vi.advanceTimersByTimeAsync(0);
    h.preview.leave();
    h.preview.enter(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.requests).toHaveLength(expected);
    expect(h.shown).toEqual([]);
  });

  it('a new preview key cancels the pending request and timer and forgets frames and the ended attempt', async () => {
    const h = harness([{ frames: ['/a'] }, { frames: [], generating: true }, { frames: [], generating: false }, { frames: ['/new'] }]);
    h.preview.enter(true);
    await vi.advanceTimersByTimeAsync(0);
    h.preview.enter(true);
    expect(h.shown).toEqual(['M/a']);

    h.preview.setLocator({ ...locator, fileHash: 'h2' });
    expect(h.shown.at(-1)).toBeNull(); // the thumbnail shows again
    h.preview.enter(true);
    await vi.advanceTimersByTimeAsync(0); // generating: a re-ask is pending
    h.preview.setLocator({ ...locator, fileHash: 'h3' });
    expect(h.signals[1].aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(h.requests.map((r) => r.fileHash)).toEqual(['h1', 'h2']);

    h.preview.enter(true); // h3 answers that it has no frames: attempts end ...
    await vi.advanceTimersByTimeAsync(0);
    h.preview.setLocator({ ...locator, fileHash: 'h4' }); // ... which a new key forgets
    h.preview.enter(true);
    await vi.advanceTimersByTimeAsync(0);
    h.preview.enter(true);
    expect(h.requests.map((r) => r.fileHash)).toEqual(['h1', 'h2', 'h3', 'h4']);
    expect(h.shown.at(-1)).toBe('M/new');
  });
});
