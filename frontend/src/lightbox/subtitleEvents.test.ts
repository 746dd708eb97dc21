import { expect, it } from 'vitest';
import { cueKey, endsStream, readSubtitleEvent, readVttCues } from './subtitleEvents';

it.each([
  [{ type: 'cue', stream_id: 's', start: 30.5, end: 31.5, text: 'Line 2' }, { kind: 'cue', start: 30.5, end: 31.5, text: 'Line 2' }],
  [{ type: 'subtitle_cue', data: { start: 1, end: 2, text: '<b>x</b>' } }, { kind: 'cue', start: 1, end: 2, text: '<b>x</b>' }],
  [{ type: 'progress', progress: 75 }, { kind: 'progress', progress: 75 }],
  [{ type: 'subtitle_progress', data: { progress: 'x' } }, { kind: 'progress', progress: 0 }],
  [{ type: 'completed', chunks_processed: 2, cached: true }, { kind: 'completed' }],
  [{ type: 'error', error: 'Failed to extract audio' }, { kind: 'error', error: 'Failed to extract audio' }],
  [{ type: 'subtitle_error', data: {} }, { kind: 'error', error: null }],
  [{ type: 'stopped' }, { kind: 'stopped' }],
  [{ type: 'started', duration: 40 }, { kind: 'other' }],
  [null, { kind: 'other' }],
])('reads %j', (event, read) => expect(readSubtitleEvent(event)).toEqual(read));

it('the last events of a run end the stream', () => {
  expect(['cue', 'progress', 'started', 'completed', 'error', 'stopped'].map((type) => endsStream(readSubtitleEvent({ type, text: '' }))))
    .toEqual([false, false, false, true, true, true]);
});

it('reads the whole cues of a growing VTT, keyed as their events are', () => {
  const vtt = 'WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nLine 1\n\n01:02:05.500 --> 01:02:06.000\nDeux\nlignes\n\n00:00:30.500 --> 00:00:31';
  expect(readVttCues(vtt)).toEqual([{ start: 0.5, end: 1.5, text: 'Line 1' }, { start: 3725.5, end: 3726, text: 'Deux\nlignes' }]);
  expect(readVttCues('WEBVTT\n\n')).toEqual([]);
  expect(cueKey(readVttCues(vtt)[0])).toBe(cueKey({ start: 0.5000001, end: 1.5, text: 'Line 1' }));
});
