import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { declaredFps, measuredFps, SvpManagerCooperation, type CooperationContext } from './svpManager';

// A video element as far as the cooperation uses it.
class FakeVideo extends EventTarget {
  currentTime = 0;
  paused = true;
  duration = 60;
  videoWidth = 1920;
  videoHeight = 1080;
  src = 'original.mp4';
  readyState = 1;
  loads = 0;
  play() { this.paused = false; this.dispatchEvent(new Event('play')); return Promise.resolve(); }
  pause() { this.paused = true; this.dispatchEvent(new Event('pause')); }
  removeAttribute(name: string) { if (name === 'src') this.src = ''; }
  load() { this.loads++; }
}

const item = (key: string, extra: Record<string, unknown> = {}) => ({ id: key, file_path: `/media/${key}.mp4`, video_fps: 24, ...extra });
const flush = () => vi.advanceTimersByTimeAsync(0);

describe('SVP Manager cooperation', () => {
  let updates: any[];
  let remounts: number;
  let c: SvpManagerCooperation;
  const ctx = (element: FakeVideo | null, key = 'a', active = true, extra = {}): CooperationContext =>
    ({ element: element as unknown as HTMLVideoElement, item: item(key, extra) as any, itemKey: key, active });

  beforeEach(() => {
    vi.useFakeTimers();
    updates = [];
    remounts = 0;
    c = new SvpManagerCooperation({ update: async (u) => { updates.push(u); } }, () => { remounts++; }, async () => 30);
  });
  afterEach(() => vi.useRealTimers());

  it('reports the playing facts on play and pause, and disables on item change and when inactive', async () => {
    const v = new FakeVideo();
    c.update(ctx(v));
    expect(updates.at(-1)).toEqual({ enabled: true, mediaKey: 'a', path: '/media/a.mp4', width: 1920, height: 1080, fps: 24, duration: 60, paused: true });
    await v.play();
    expect(updates.at(-1)).toMatchObject({ paused: false });
    c.update(ctx(new FakeVideo(), 'b'));
    expect(updates.at(-2)).toEqual({ enabled: false });
    c.update(ctx(v, 'b', false));
    expect(updates.at(-1)).toEqual({ enabled: false });
    const n = updates.length;
    v.pause();
    expect(updates.length).toBe(n);
  });

  it('tells nothing before the element has its metadata, then its size and duration', async () => {
    const v = new FakeVideo();
    Object.assign(v, { readyState: 0, videoWidth: 0, videoHeight: 0, duration: NaN });
    c.update(ctx(v));
    await v.play();
    expect(updates).toEqual([]);
    Object.assign(v, { readyState: 1, videoWidth: 640, videoHeight: 360, duration: 12 });
    v.dispatchEvent(new Event('loadedmetadata'));
    expect(updates).toEqual([{ enabled: true, mediaKey: 'a', path: '/media/a.mp4', width: 640, height: 360, fps: 24, duration: 12, paused: false }]);
  });

  it('takes the file probe, then measured frames, when the item declares no rate', async () => {
    c.update(ctx(new FakeVideo(), 'a', true, { video_fps: null }));
    await flush();
    expect(updates.at(-1)).toMatchObject({ fps: 30 });
    expect([measuredFps(1, 1 + 1 / 25), measuredFps(1, 1.0001), measuredFps(1, 2)]).toEqual([expect.closeTo(25, 5), null, null]);
    expect(declaredFps({ frame_rate: 50 } as any)).toBe(50);
  });

  it('rebuilds the element after a filter change and restores its time and play', async () => {
    const v = new FakeVideo();
    c.update(ctx(v));
    await v.play();
    v.currentTime = 42;
    c.filterChanged({ enabled: true, mediaKey: 'a' });
    expect([v.src, v.loads]).toEqual(['', 1]);
    c.setPaused({ paused: true, mediaKey: 'a' });
    c.setPaused(false);
    vi.advanceTimersByTime(150);
    expect(remounts).toBe(1);
    const fresh = new FakeVideo();
    fresh.readyState = 0;
    c.update(ctx(fresh));
    fresh.readyState = 1;
    fresh.dispatchEvent(new Event('loadedmetadata'));
    expect([fresh.currentTime, fresh.paused]).toEqual([42, false]);
  });

  it('restores an element whose metadata came before it was handed over, keeping a pause', async () => {
    const v = new FakeVideo();
    c.update(ctx(v));
    v.currentTime = 7;
    c.filterChanged({ enabled: false });
    vi.advanceTimersByTime(150);
    const fresh = new FakeVideo();
    fresh.readyState = 1;
    await fresh.play();
    c.update(ctx(fresh));
    expect([fresh.currentTime, fresh.paused]).toEqual([7, true]);
  });

  it.each([
    ['another item\'s key', () => c.filterChanged({ enabled: true, mediaKey: 'z' })],
    ['a pause for another item', () => c.setPaused({ paused: true, mediaKey: 'z' })],
  ])('ignores %s', async (_name, act) => {
    const v = new FakeVideo();
    c.update(ctx(v));
    await v.play();
    act();
    vi.advanceTimersByTime(500);
    expect([v.paused, v.src, remounts]).toEqual([false, 'original.mp4', 0]);
  });

  it('a second filter change within 150 ms rebuilds once', () => {
    const v = new FakeVideo();
    c.update(ctx(v));
    c.filterChanged({ enabled: true });
    vi.advanceTimersByTime(100);
    c.filterChanged({ enabled: false });
    vi.advanceTimersByTime(150);
    expect(remounts).toBe(1);
  });

  it('a broken graph with the filter on disables it once and pauses', async () => {
    const v = new FakeVideo();
    c.update(ctx(v));
    c.filterChanged({ enabled: true });
    vi.advanceTimersByTime(150);
    const fresh = new FakeVideo();
    c.update(ctx(fresh));
    await fresh.play();
    updates = [];
    fresh.dispatchEvent(new Event('error'));
    fresh.dispatchEvent(new Event('error'));
    expect(updates.filter((u) => u.enabled === false)).toHaveLength(1);
    expect(fresh.paused).toBe(true);
    expect(updates.some((u) => u.enabled === true)).toBe(false);
  });
});
