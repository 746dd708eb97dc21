import { describe, expect, it, vi } from 'vitest';
import { applySync, GuestSync, inOrder, playlistSegments, readShareEvent, type SyncTarget } from './sync';

const video = (currentTime: number, paused = true): SyncTarget & { plays: number } => {
  const v = {
    currentTime, playbackRate: 1, paused, plays: 0,
    play() { v.plays++; v.paused = false; return Promise.reject(new Error('refused')); },
    pause() { v.paused = true; },
  };
  return v;
};

describe('share events', () => {
  it.each([
    [{ type: 'playback_sync', data: { is_playing: true, current_time: 12, speed: 1.5 } }, { kind: 'sync', playing: true, position: 12, speed: 1.5 }],
    [{ type: 'connected', data: { is_playing: false, current_time: 0 } }, { kind: 'sync', playing: false, position: 0, speed: undefined }],
    [{ type: 'sync', playing: true, position: 3 }, { kind: 'sync', playing: true, position: 3, speed: undefined }],
    [{ type: 'disconnected' }, { kind: 'disconnected' }],
    [{ type: 'other' }, null],
  ])('%j reads as %j', (event, read) => expect(readShareEvent(event)).toEqual(read));
});

describe('applying a host state', () => {
  it('seeks only beyond 2 s and holds later states for 500 ms', () => {
    const v = video(99);
    expect(applySync(v, { kind: 'sync', position: 100 }, 1000, 0)).toBe(0);
    expect(v.currentTime).toBe(99);
    v.currentTime = 97;
    const hold = applySync(v, { kind: 'sync', position: 100 }, 1000, 0);
    expect(v.currentTime).toBe(100);
    expect(hold).toBe(1500);
    applySync(v, { kind: 'sync', position: 200, speed: 2 }, 1400, hold);
    expect(v.currentTime).toBe(100);
    expect(v.playbackRate).toBe(1);
    applySync(v, { kind: 'sync', position: 200, speed: 2 }, 1500, hold);
    expect([v.currentTime, v.playbackRate]).toEqual([200, 2]);
  });

  it('plays (a refusal ignored) and pauses by the host', async () => {
    const v = video(0, true);
    applySync(v, { kind: 'sync', playing: true }, 0, 0);
    expect(v.plays).toBe(1);
    await vi.waitFor(() => expect(v.paused).toBe(false));
    applySync(v, { kind: 'sync', playing: false }, 0, 0);
    expect(v.paused).toBe(true);
  });
});

describe('the guest follower', () => {
  it('applies the newest state held back by a jump when the hold ends', () => {
    vi.useFakeTimers();
    let now = 1000;
    const v = video(0, false);
    const follower = new GuestSync(() => v, () => now);
    follower.apply({ kind: 'sync', position: 45, playing: true });
    expect(v.currentTime).toBe(45);
    now = 1300;
    follower.apply({ kind: 'sync', position: 70, speed: 1.5 });
    follower.apply({ kind: 'sync', position: 95 });
    expect(v.currentTime).toBe(45);
    now = 1500;
    vi.advanceTimersByTime(200);
    expect([v.currentTime, v.playbackRate]).toEqual([95, 1.5]);
    now = 1600;
    follower.apply({ kind: 'sync', position: 20 });
    follower.stop();
    vi.advanceTimersByTime(1000);
    expect(v.currentTime).toBe(95);
    vi.useRealTimers();
  });
});

it('resolves playlist segments against the playlist', () => {
  expect(playlistSegments('#EXTM3U\n#EXTINF:9.5,\nmedia\n#EXT-X-ENDLIST\n', 'http://h:1/api/share/t/hls/playlist.m3u8'))
    .toEqual(['http://h:1/api/share/t/hls/media']);
});

describe('the host reports', () => {
  it('are sent one at a time, the newest of those made meanwhile next, and a failure stops none', async () => {
    const sent: string[] = [];
    const answers: Array<{ resolve: () => void; reject: (e: Error) => void }> = [];
    const report = inOrder((s: string) => {
      sent.push(s);
      return new Promise<void>((resolve, reject) => answers.push({ resolve, reject }));
    });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    report('playing');
    report('seeked');
    report('paused');
    expect(sent).toEqual(['playing']);
    answers[0].reject(new Error('offline'));
    await settle();
    expect(sent).toEqual(['playing', 'paused']);
    answers[1].resolve();
    await settle();
    report('playing again');
    expect(sent).toEqual(['playing', 'paused', 'playing again']);
  });
});
