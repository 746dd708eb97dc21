import { describe, expect, it } from 'vitest';
import { sidebarSwipe, swipeSide, touchStartsOnControl } from './swipe';

describe('touch swipes', () => {
  it.each([
    [60, 0, 'right'], [-60, 10, 'left'], [50, 0, null], [-51, 0, 'left'],
    [100, 80, null], [100, 79, 'right'], [10, 200, null],
  ])('a movement of %i, %i is %s', (dx, dy, side) => {
    expect(swipeSide(dx, dy)).toBe(side);
  });

  it.each([
    ['right opens a closed sidebar', { dx: 80, sidebarOpen: false }, 'open'],
    ['left closes an open one', { dx: -80, sidebarOpen: true }, 'close'],
    ['right on an open sidebar does nothing', { dx: 80, sidebarOpen: true }, null],
    ['left on a closed one does nothing', { dx: -80, sidebarOpen: false }, null],
    ['nothing on windows wider than 1024 px', { dx: 80, sidebarOpen: false, windowWidth: 1025 }, null],
    ['a 1024 px window still counts as narrow', { dx: 80, sidebarOpen: false, windowWidth: 1024 }, 'open'],
    ['nothing while the lightbox is open', { dx: 80, sidebarOpen: false, fullScreenOpen: true }, null],
  ])('%s', (_name, o, expected) => {
    expect(sidebarSwipe({ dy: 0, windowWidth: 800, fullScreenOpen: false, ...o })).toBe(expected);
  });

  it('a touch on a control is ignored, except on the menu button', () => {
    // Stands in for an element: `closest` matches the selectors of the elements it sits in.
    const inside = (...selectors: string[]) => ({
      closest: (list: string) => list.split(',').some((s) => selectors.includes(s.trim())) || null,
    });
    expect(touchStartsOnControl(inside('button'))).toBe(true);
    expect(touchStartsOnControl(inside('[role="slider"]'))).toBe(true);
    expect(touchStartsOnControl(inside('textarea'))).toBe(true);
    expect(touchStartsOnControl(inside('button', '.gallery-menu-btn'))).toBe(false);
    expect(touchStartsOnControl(inside())).toBe(false);
    expect(touchStartsOnControl(null)).toBe(false);
  });
});
