import { describe, expect, it } from 'vitest';
import { guessProjection, limitYaw, normaliseVr, pinchFov } from './vr';

describe('VR settings', () => {
  it('reads stored values back into their sets', () => {
    expect(normaliseVr({ inputProjection: 'equirectangular', projection: '270', fov: 150, stereo: 'x', eye: 'right' }))
      .toEqual({ inputProjection: 'equirectangular', projection: '180', stereo: 'sbs', eye: 'right', fov: 120 });
    expect(normaliseVr({ inputProjection: 'fisheye', projection: '360', fov: Number.NaN }).projection).toBe('180');
    expect(normaliseVr('junk').fov).toBe(100);
  });
  it('limits yaw by coverage', () => {
    expect(limitYaw(130, '180')).toBe(90);
    expect(limitYaw(-400, '180')).toBe(-90);
    expect(limitYaw(190, '360')).toBe(-170);
    expect(limitYaw(180, '360')).toBe(180);
  });
  it('zooms by pinch beyond half a pixel', () => {
    expect(pinchFov(100, 100, 150)).toBe(94);
    expect(pinchFov(100, 150, 100)).toBe(106);
    expect(pinchFov(100, 100, 100.5)).toBe(100);
  });
});

it.each([
  ['trip_VR180_sbs.mp4', '180'], ['Clip vr-180.mp4', '180'], ['x_180deg.mp4', '180'], ['hequirect.mkv', '180'],
  ['tour 360 view.mp4', '360'], ['pano_equirect.mp4', '360'], ['a1800b.mp4', null], ['both_180_360.mp4', '360'],
  ['plain.mp4', null],
])('%s is guessed as %s', (name, guess) => expect(guessProjection(name)).toBe(guess));
