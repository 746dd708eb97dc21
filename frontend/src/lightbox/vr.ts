// The VR view's settings, orientation limits and the projection a file name suggests.

export interface VrSettings {
  inputProjection: 'fisheye' | 'equirectangular';
  projection: '180' | '360';
  stereo: 'sbs' | 'tb' | 'mono';
  eye: 'left' | 'right';
  fov: number;
}

export const VR_SETTINGS_KEY = 'varnica_vr_view_settings';
export const DEFAULT_VR: VrSettings = { inputProjection: 'fisheye', projection: '180', stereo: 'sbs', eye: 'left', fov: 100 };
export const FOV_MIN = 30;
export const FOV_MAX = 120;

const oneOf = <T extends string>(v: unknown, options: readonly T[], fallback: T): T =>
  (options as readonly unknown[]).includes(v) ? (v as T) : fallback;

export const clampFov = (f: number) => Math.min(FOV_MAX, Math.max(FOV_MIN, f));

export function normaliseVr(raw: unknown): VrSettings {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const inputProjection = oneOf(r.inputProjection, ['fisheye', 'equirectangular'] as const, DEFAULT_VR.inputProjection);
  const fov = typeof r.fov === 'number' && Number.isFinite(r.fov) ? clampFov(r.fov) : DEFAULT_VR.fov;
  return {
    inputProjection,
    projection: inputProjection === 'fisheye' ? '180' : oneOf(r.projection, ['180', '360'] as const, DEFAULT_VR.projection),
    stereo: oneOf(r.stereo, ['sbs', 'tb', 'mono'] as const, DEFAULT_VR.stereo),
    eye: oneOf(r.eye, ['left', 'right'] as const, DEFAULT_VR.eye),
    fov,
  };
}

export function readVrSettings(): VrSettings {
  try {
    const raw = localStorage.getItem(VR_SETTINGS_KEY);
    return raw ? normaliseVr(JSON.parse(raw)) : { ...DEFAULT_VR };
  } catch {
    return { ...DEFAULT_VR };
  }
}
export function writeVrSettings(s: VrSettings) {
  try {
    localStorage.setItem(VR_SETTINGS_KEY, JSON.stringify(s));
  } catch {
    /* kept for this page only */
  }
}

// Yaw stops at ±90 with 180° coverage and wraps into -180..180 with 360°; pitch stays in ±89.
export function limitYaw(yaw: number, projection: '180' | '360'): number {
  if (projection === '180') return Math.min(90, Math.max(-90, yaw));
  const w = ((((yaw + 180) % 360) + 360) % 360) - 180;
  return w === -180 && yaw > 0 ? 180 : w;
}
export const limitPitch = (p: number) => Math.min(89, Math.max(-89, p));

const SEP = '[\\s._-]*';
const P180 = new RegExp(`hequirect|vr${SEP}180|180${SEP}vr|180${SEP}(?:deg|degrees?)|(?<!\\d)180(?!\\d)`, 'i');
const P360 = new RegExp(`(?<![a-z])equirect|vr${SEP}360|360${SEP}vr|360${SEP}(?:deg|degrees?)|(?<!\\d)360(?!\\d)`, 'i');

export function guessProjection(name: string | null | undefined): '180' | '360' | null {
  if (!name) return null;
  if (P360.test(name)) return '360';
  if (P180.test(name)) return '180';
  return null;
}

// Drag and pinch steps (degrees per pixel).
export const DRAG_DEG_PER_PX = 0.18;
export const PINCH_DEG_PER_PX = 0.12;

export function pinchFov(fov: number, previousDistance: number, distance: number): number {
  const change = distance - previousDistance;
  if (Math.abs(change) <= 0.5) return fov;
  return clampFov(fov - change * PINCH_DEG_PER_PX);
}
