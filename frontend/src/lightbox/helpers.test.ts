import { describe, expect, it } from 'vitest';
import { clickNavigation, curationKey, DEFAULT_ZOOM, fillScale, formatTime, pinchZoom, swipeDirection, wheelZoom, zoomTransform } from './helpers';
import { reasonForStatus, reasonForSuccess, unavailableFor } from './diagnostics';
import { fullscreenAvailable } from './useControls';

describe('lightbox helpers', () => {
  it.each([
    [{ deltaX: 50, deltaY: 0, zoomScale: 1 }, null],
    [{ deltaX: 51, deltaY: 10, zoomScale: 1 }, 'right'],
    [{ deltaX: -80, deltaY: 79, zoomScale: 1 }, 'left'],
    [{ deltaX: -80, deltaY: 80, zoomScale: 1 }, null],
    [{ deltaX: 200, deltaY: 0, zoomScale: 1.5 }, null],
    [{ deltaX: 200, deltaY: 0, zoomScale: 1, touchCount: 2 }, null],
    [{ deltaX: 200, deltaY: 0, zoomScale: 1, blocked: true }, null],
  ])('swipe %j is %s', (input, expected) => {
    expect(swipeDirection(input)).toBe(expected);
  });

  it('wheel zoom keeps the pointed point in place and resets at scale 1', () => {
    const z = wheelZoom(DEFAULT_ZOOM, -1, 100, 0);
    expect(z.scale).toBeCloseTo(1.05);
    expect(z.x).toBeCloseTo(-5);
    expect(wheelZoom({ scale: 1.02, x: 7, y: 3 }, 1, 0, 0)).toEqual(DEFAULT_ZOOM);
    let big = DEFAULT_ZOOM;
    for (let i = 0; i < 100; i++) big = wheelZoom(big, -1, 0, 0);
    expect(big.scale).toBe(10);
    expect(zoomTransform(DEFAULT_ZOOM)).toBeNull();
    expect(zoomTransform({ scale: 2, x: 1, y: 2 })).toEqual({ transform: 'translate(1px, 2px) scale(2)', cursor: 'grab' });
  });

  it('a pinch scales with the fingers\' distance around their midpoint, and closing it resets', () => {
    const z = pinchZoom(DEFAULT_ZOOM, 150, 100, 40, 0);
    expect(z).toEqual({ scale: 1.5, x: -20, y: 0 });
    expect(pinchZoom(z, 50, 150, 0, 0)).toEqual(DEFAULT_ZOOM);
  });

  it('fill scale of a wide picture in a tall box', () => {
    expect(fillScale({ w: 200, h: 100 }, { w: 100, h: 100 })).toBe(2);
    expect(fillScale({ w: 0, h: 100 }, { w: 100, h: 100 })).toBeNull();
  });

  it('clicks inside the side margin do not navigate', () => {
    expect(clickNavigation(30, 1000)).toBe(0);
    expect(clickNavigation(300, 1000)).toBe(-1);
    expect(clickNavigation(500, 1000)).toBe(0);
    expect(clickNavigation(700, 1000)).toBe(1);
    expect(clickNavigation(50, 700)).toBe(-1);
  });

  it('fullscreen is asked of the browser only outside the Android shell, in either form', () => {
    const request = () => Promise.resolve();
    expect(fullscreenAvailable({ requestFullscreen: request }, false)).toBe(true);
    expect(fullscreenAvailable({ webkitRequestFullscreen: request }, false)).toBe(true);
    expect(fullscreenAvailable({ requestFullscreen: request }, true)).toBe(false);
    expect(fullscreenAvailable({}, false)).toBe(false);
  });

  it.each([
    [{ key: 'd' }, false, false, 'discard'],
    [{ key: 'ArrowRight' }, false, false, 'keep'],
    [{ key: 'f' }, false, false, 'swallow'],
    [{ key: 'u' }, false, true, 'undo'],
    [{ key: 'u' }, false, false, 'swallow'],
    [{ key: 'd', repeat: true }, false, false, 'ignore'],
    [{ key: 'k' }, true, false, 'ignore'],
    [{ key: ' ' }, false, false, null],
  ])('curation key %j (busy %s, last action %s) is %s', (e, busy, last, expected) => {
    expect(curationKey(e, busy, last)).toBe(expected);
  });

  it('time texts', () => {
    expect([formatTime(0), formatTime(0, true), formatTime(NaN), formatTime(65), formatTime(3725)]).toEqual(['0:00', '--:--', '0:00', '1:05', '62:05']);
  });

  it('media-load reasons', () => {
    expect(reasonForStatus(404, 'Image not found')).toBe('The image is no longer in this directory.');
    expect(reasonForStatus(404, undefined)).toBe('The media server could not find the original image.');
    expect(reasonForStatus(503, 'other')).toMatch(/^The media server failed/);
    expect(reasonForSuccess('text/html; charset=utf-8')).toEqual({ mediaType: 'text/html', reason: 'A repeat request returned non-image content. Check the media route and server log.' });
    expect(reasonForSuccess('application/octet-stream').reason).toMatch(/^A repeat request returned the image/);
  });

  it.each([
    [404, 'File not found on disk', 'missing'],
    // The record went with its file.
    [404, 'Image not found', 'missing'],
    [404, "Library 'b4fa-1' not found or not mounted", 'library_unmounted'],
    [404, 'Directory not found', undefined],
    [404, undefined, undefined],
    [400, 'Image not found', undefined],
    [403, "Library 'x' not found or not mounted", undefined],
  ])('a %d answer "%s" marks the picture %s', (status, detail, marked) => expect(unavailableFor(status, detail)).toBe(marked));
});
