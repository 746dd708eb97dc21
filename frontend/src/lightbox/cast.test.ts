import { expect, it } from 'vitest';
import { castSeekTarget, readCastMessage } from './cast';

it.each([
  [{ live: { status: 'casting', position: 12 } }, { type: 'cast_status', status: { state: 'playing', current_time: 12, duration: 0, volume: 1, title: null } }],
  [{ status: 'stopped' }, { type: 'cast_disconnected', status: { state: 'stopped', current_time: 0, duration: 0, volume: 1, title: null } }],
  [{ status: 'paused', current_media: { position: 4, duration: 60 }, live: { volume: 0.5, title: 'A' } },
    { type: 'cast_status', status: { state: 'paused', current_time: 4, duration: 60, volume: 0.5, title: 'A' } }],
  [{ type: 'cast_error', error: 'gone' }, { type: 'cast_error', error: 'gone' }],
])('reads %j', (m, read) => expect(readCastMessage(m)).toEqual(read));

it.each([[50, 30, 60, 60], [10, -30, 60, 0], [50, 30, 0, 80]])('seeks %d by %d of %d to %d', (at, by, d, t) =>
  expect(castSeekTarget(at, by, d)).toBe(t));
