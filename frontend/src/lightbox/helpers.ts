// Pure pieces of the lightbox: time texts, swipe recognition and wheel/pinch zoom.

export function formatTime(seconds: number | null | undefined, placeholder = false): string {
  if (!seconds || !Number.isFinite(seconds)) return placeholder ? '--:--' : '0:00';
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

export function swipeDirection(o: {
  deltaX: number; deltaY: number; zoomScale: number; touchCount?: number; blocked?: boolean; handled?: boolean;
}): 'left' | 'right' | null {
  const { deltaX, deltaY, zoomScale, touchCount = 1, blocked = false, handled = false } = o;
  if (touchCount !== 1 || blocked || handled || zoomScale > 1) return null;
  if (Math.abs(deltaX) <= 50 || Math.abs(deltaX) <= Math.abs(deltaY)) return null;
  return deltaX > 0 ? 'right' : 'left';
}

export interface Zoom {
  scale: number;
  x: number;
  y: number;
}
export const DEFAULT_ZOOM: Zoom = { scale: 1, x: 0, y: 0 };
export const MIN_SCALE = 1;
export const MAX_SCALE = 10;

// Zooms to a new scale keeping the point p (offset from the container's centre) in place.
export function zoomAround(old: Zoom, newScale: number, px: number, py: number): Zoom {
  const scale = Math.min(MAX_SCALE, Math.max(MIN_SCALE, newScale));
  if (scale <= 1) return DEFAULT_ZOOM;
  const f = scale / old.scale;
  return { scale, x: px - (px - old.x) * f, y: py - (py - old.y) * f };
}

export function wheelZoom(old: Zoom, deltaY: number, px: number, py: number): Zoom {
  return zoomAround(old, old.scale * (deltaY < 0 ? 1.05 : 0.95), px, py);
}

// One step of a two-finger pinch: the scale follows the change of the fingers' distance.
export function pinchZoom(old: Zoom, distance: number, previous: number, px: number, py: number): Zoom {
  return zoomAround(old, old.scale * (1 + (distance - previous) * 0.01), px, py);
}

export function fillScale(natural: { w: number; h: number }, box: { w: number; h: number }): number | null {
  if (!natural.w || !natural.h || !box.w || !box.h) return null;
  const fit = Math.min(box.w / natural.w, box.h / natural.h);
  const cw = natural.w * fit;
  const ch = natural.h * fit;
  return Math.max(box.w / cw, box.h / ch);
}

export function zoomTransform(z: Zoom): { transform: string; cursor: string } | null {
  if (z.scale === 1 && z.x === 0 && z.y === 0) return null;
  return { transform: `translate(${z.x}px, ${z.y}px) scale(${z.scale})`, cursor: z.scale > 1 ? 'grab' : 'default' };
}

// Where a click on an image goes: -1 previous, +1 next, 0 nowhere.
export function clickNavigation(x: number, width: number): -1 | 0 | 1 {
  const margin = width > 768 ? 100 : 40;
  if (x < 0.4 * width && x > margin) return -1;
  if (x > 0.6 * width) return 1;
  return 0;
}

export type CurationKey = 'close' | 'discard' | 'keep' | 'undo' | 'swallow' | 'ignore' | null;

// A key while the curation game drives the viewer: held keys and keys while busy do
// nothing, favourite and delete keys are swallowed, null lets the key go on.
export function curationKey(e: { key: string; repeat?: boolean }, busy: boolean, hasLastAction: boolean): CurationKey {
  if (e.repeat || busy) return 'ignore';
  switch (e.key) {
    case 'Escape': return 'close';
    case 'ArrowLeft': case 'd': case 'D': return 'discard';
    case 'ArrowRight': case 'k': case 'K': return 'keep';
    case 'Backspace': case 'u': case 'U': return hasLastAction ? 'undo' : 'swallow';
    case 'Delete': case 'f': case 'F': return 'swallow';
    default: return null;
  }
}
