import { describe, expect, it } from 'vitest';
import {
  countdownStart, directFileStage, dragSeekAmount, endedDecision, nextDisplayMode, previewFrame, shouldSavePosition,
  signedSeconds, speedBadge, stepSpeed, stepVolume, tapSeek, videoKeyAction,
} from './video';

describe('video keys', () => {
  it.each([
    [{ key: ' ' }, { kind: 'toggle' }],
    [{ key: 'ArrowRight', ctrlKey: true }, { kind: 'seek', by: 30 }],
    [{ key: 'ArrowLeft', metaKey: true }, { kind: 'seek', by: -30 }],
    [{ key: 'ArrowLeft', shiftKey: true }, { kind: 'seek', by: -1 }],
    [{ key: 'ArrowUp' }, { kind: 'volume', by: 0.05 }],
    [{ key: 'M' }, { kind: 'mute' }],
    [{ key: 'f' }, { kind: 'fullscreen' }],
    [{ key: ']' }, { kind: 'speed', by: 0.25 }],
    [{ key: '[' }, { kind: 'speed', by: -0.25 }],
    [{ key: 'Backspace' }, { kind: 'speed-reset' }],
    [{ key: 'e' }, { kind: 'frame' }],
    [{ key: 'i' }, { kind: 'stats' }],
    // Plain arrows are the viewer's: they page.
    [{ key: 'ArrowRight' }, null],
    [{ key: 'ArrowLeft' }, null],
    [{ key: 'Escape' }, null],
  ])('%j gives %j', (key, action) => {
    expect(videoKeyAction(key)).toEqual(action);
  });

  it('speed stays in quarter steps between 0.25 and 4, and volume between 0 and 1', () => {
    expect(stepSpeed(1, 0.25)).toBe(1.25);
    expect(stepSpeed(0.25, -0.25)).toBe(0.25);
    expect(stepSpeed(4, 0.25)).toBe(4);
    expect([speedBadge(1), speedBadge(1.5), speedBadge(2), speedBadge(0.25)]).toEqual([null, '1.5x', '2x', '0.25x']);
    expect(stepVolume(0.98, 0.05)).toBe(1);
    expect(stepVolume(0.03, -0.05)).toBe(0);
    expect(stepVolume(0.5, 0.05)).toBe(0.55);
  });
});

describe('video pointer', () => {
  it('a tap seeks by the side it lands on, the middle plays or pauses', () => {
    expect([tapSeek(100, 1000), tapSeek(500, 1000), tapSeek(900, 1000)]).toEqual([-10, 0, 10]);
    expect([signedSeconds(10), signedSeconds(-10)]).toEqual(['+10s', '-10s']);
  });

  it.each([
    [95, 0, null, 20],
    [60, 50, null, null], // mostly vertical: no seek
    [20, 0, null, null], // inside the dead zone
    [-71, 0, null, -20],
    [-120, 0, null, -30],
    [10, 0, 20, 20], // back into the dead zone keeps the last amount
  ])('a drag of %i,%i (last %s) seeks %s', (dx, dy, last, amount) => {
    expect(dragSeekAmount(dx, dy, last)).toBe(amount);
  });

  it('the timeline preview picks the frame under the pointer', () => {
    expect(previewFrame(0, 200, 100, 10)).toEqual({ index: 0, time: 0 });
    expect(previewFrame(100, 200, 100, 10)).toEqual({ index: 5, time: 50 });
    expect(previewFrame(500, 200, 100, 10)).toEqual({ index: 9, time: 100 });
    expect(previewFrame(-5, 200, 100, 10)).toEqual({ index: 0, time: 0 });
    expect(previewFrame(50, 200, 100, 0)).toBeNull();
  });
});

describe('end of a video', () => {
  const plain = {
    index: 0, count: 5, transitioning: false, buffering: false, pendingSeek: null, streaming: false,
    duration: 10, position: 10, bufferedEnd: 0, readyState: 4,
  };
  // A stream from 120 s of a 200 s source, buffered to its end.
  const stream = { ...plain, streaming: true, duration: 200, position: 199.6, bufferedEnd: 200 };
  it.each([
    ['the last item', { ...plain, index: 4 }, 'ignore'],
    ['during a stream transition', { ...plain, transitioning: true }, 'ignore'],
    ['while SVP buffers', { ...stream, buffering: true }, 'buffering'],
    ['while a seek is pending', { ...stream, pendingSeek: 150 }, 'buffering'],
    ['an early end of the original', { ...plain, position: 6 }, 'premature'],
    ['the end of the original', { ...plain, position: 8.5 }, 'countdown'],
    ['the original of unknown length', { ...plain, duration: NaN, position: 3 }, 'countdown'],
    ['a stream of unknown length', { ...stream, duration: NaN }, 'unknown-duration'],
    ['a stream that ran out of what it made', { ...stream, position: 150 }, 'before-end'],
    ['a stream not buffered to the end', { ...stream, bufferedEnd: 190 }, 'before-end'],
    ['a stream with nothing to show', { ...stream, readyState: 1 }, 'before-end'],
    ['a stream at the source\'s end', stream, 'countdown'],
    ['a stream whose buffer is not known', { ...stream, bufferedEnd: 0 }, 'before-end'],
  ])('%s', (_name, facts, want) => {
    expect(endedDecision(facts)).toBe(want);
  });

  it('a delay of 0 or none counts down from 5', () => {
    expect([countdownStart(0), countdownStart(undefined), countdownStart(8)]).toEqual([5, 5, 8]);
  });

  it('the watch position is saved once known and moved by 5 s', () => {
    expect(shouldSavePosition(12, 60, null)).toBe(true);
    expect(shouldSavePosition(14, 60, 12)).toBe(false);
    expect(shouldSavePosition(17, 60, 12)).toBe(true);
    expect(shouldSavePosition(0, 60, null)).toBe(false);
    expect(shouldSavePosition(12, NaN, null)).toBe(false);
  });

  it('display modes cycle fit, original, fill', () => {
    expect([nextDisplayMode('fit'), nextDisplayMode('original'), nextDisplayMode('fill')]).toEqual(['original', 'fill', 'fit']);
  });

  it('a direct file stage names the element state', () => {
    const v = { readyState: 4, networkState: 1, currentTime: 1.5, duration: 10, paused: false, loop: false };
    expect(directFileStage('playing', v)).toBe('playing ready=4 network=1 time=1.500 duration=10.000 paused=false loop=false');
    expect(directFileStage('error', { ...v, error: { code: 4, message: 'bad' } })).toMatch(/ error=4:bad$/);
  });
});
