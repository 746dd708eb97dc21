// Touch swipes of the gallery on narrow screens: a right swipe opens the sidebar, a left one
// closes it (or the lightbox's sidebar).

export const SWIPE_MIN_PX = 50;
export const SWIPE_RATIO = 1.25;
export const NARROW_MAX_WIDTH = 1024;

const CONTROLS = 'button, input, select, textarea, [role="slider"]';
const SWIPE_STARTERS = '.gallery-menu-btn';

// A touch that starts on a control belongs to the control, except on the menu button.
export function touchStartsOnControl(target: { closest?: (selector: string) => unknown } | null): boolean {
  if (!target || typeof target.closest !== 'function') return false;
  return !!target.closest(CONTROLS) && !target.closest(SWIPE_STARTERS);
}

// "left", "right", or null when the movement is short or not mainly horizontal.
export function swipeSide(dx: number, dy: number): 'left' | 'right' | null {
  if (Math.abs(dx) <= SWIPE_MIN_PX || Math.abs(dx) <= SWIPE_RATIO * Math.abs(dy)) return null;
  return dx > 0 ? 'right' : 'left';
}

// What a finished swipe does to the gallery's sidebar; nothing on wide windows or while a
// full-screen view (the lightbox) is open.
export function sidebarSwipe(o: { dx: number; dy: number; windowWidth: number; sidebarOpen: boolean; fullScreenOpen: boolean }): 'open' | 'close' | null {
  if (o.windowWidth > NARROW_MAX_WIDTH || o.fullScreenOpen) return null;
  const side = swipeSide(o.dx, o.dy);
  if (side === 'right' && !o.sidebarOpen) return 'open';
  if (side === 'left' && o.sidebarOpen) return 'close';
  return null;
}
