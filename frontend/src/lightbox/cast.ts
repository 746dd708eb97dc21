// Reading the cast status stream and the receiver-side seek arithmetic.

export interface CastStatus { state: string; current_time: number; duration: number; volume: number; title: string | null }
export type CastMessage =
  | { type: 'cast_status'; status: CastStatus }
  | { type: 'cast_disconnected'; status: CastStatus }
  | { type: 'cast_error'; error: string }
  | { type: string; [k: string]: unknown };

const num = (...vs: unknown[]) => {
  for (const v of vs) if (typeof v === 'number' && Number.isFinite(v)) return v;
  return undefined;
};

// A message with a `type` is taken as it is; otherwise the program's status event is read,
// its live part (the receiver's own report) first.
export function readCastMessage(m: any): CastMessage {
  if (m && typeof m.type === 'string') return m;
  const live = m?.live && typeof m.live === 'object' ? m.live : {};
  const media = m?.current_media && typeof m.current_media === 'object' ? m.current_media : {};
  let state = String(live.status ?? m?.status ?? 'idle');
  if (state === 'casting') state = 'playing';
  const status: CastStatus = {
    state,
    current_time: num(live.current_time, live.position, media.position) ?? 0,
    duration: num(live.duration, media.duration) ?? 0,
    volume: num(live.volume) ?? 1,
    title: typeof live.title === 'string' ? live.title : null,
  };
  return { type: state === 'idle' || state === 'stopped' ? 'cast_disconnected' : 'cast_status', status };
}

// A relative seek on the receiver: clamped to the duration when it is known.
export function castSeekTarget(current: number, by: number, duration: number): number {
  const t = current + by;
  return duration > 0 ? Math.min(Math.max(0, t), duration) : Math.max(0, t);
}

export const clampVolume = (v: number) => Math.min(1, Math.max(0, v));
