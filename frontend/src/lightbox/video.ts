// Pure rules of the lightbox's video transport: keys, taps, drag seeking, speed, the
// end-of-video decision and the timeline preview frame.

export type VideoAction =
  | { kind: 'toggle' }
  | { kind: 'play' }
  | { kind: 'pause' }
  | { kind: 'seek'; by: number }
  | { kind: 'volume'; by: number }
  | { kind: 'mute' }
  | { kind: 'fullscreen' }
  | { kind: 'speed'; by: number }
  | { kind: 'speed-reset' }
  | { kind: 'frame' }
  | { kind: 'stats' };

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
}

// The transport action of a key while a video is shown; null lets the key go on to the
// viewer's own keys (plain arrows navigate).
export function videoKeyAction(e: KeyLike): VideoAction | null {
  const arrow = e.key === 'ArrowLeft' ? -1 : e.key === 'ArrowRight' ? 1 : 0;
  if (arrow && (e.ctrlKey || e.metaKey)) return { kind: 'seek', by: 30 * arrow };
  if (arrow && e.shiftKey) return { kind: 'seek', by: arrow };
  switch (e.key) {
    case ' ': return { kind: 'toggle' };
    case 'ArrowUp': return { kind: 'volume', by: 0.05 };
    case 'ArrowDown': return { kind: 'volume', by: -0.05 };
    case 'm': case 'M': return { kind: 'mute' };
    case 'f': case 'F': return { kind: 'fullscreen' };
    case '+': case '=': case ']': return { kind: 'speed', by: 0.25 };
    case '-': case '[': return { kind: 'speed', by: -0.25 };
    case 'Backspace': return { kind: 'speed-reset' };
    case 'e': case 'E': return { kind: 'frame' };
    case 'i': case 'I': return { kind: 'stats' };
    default: return null;
  }
}

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function stepSpeed(speed: number, by: number): number {
  return clamp(Math.round((speed + by) * 4) / 4, 0.25, 4);
}

// "1.5x", "2x", "0.25x"; nothing at normal speed.
export function speedBadge(speed: number): string | null {
  if (speed === 1) return null;
  return `${String(Number(speed.toFixed(2)))}x`;
}

export function stepVolume(volume: number, by: number): number {
  return clamp(Math.round((volume + by) * 100) / 100, 0, 1);
}

// What a tap on a video does by where it lands: seek back, seek ahead, or play/pause.
export function tapSeek(x: number, width: number): number {
  const r = width > 0 ? x / width : 0.5;
  if (r < 0.33) return -10;
  if (r > 0.67) return 10;
  return 0;
}

export const DRAG_DEAD_ZONE = 20;

// The seek amount of a horizontal touch drag so far; `last` is kept while the finger is
// back inside the dead zone, and a drag that is mostly vertical is no seek at all.
export function dragSeekAmount(dx: number, dy: number, last: number | null): number | null {
  const ax = Math.abs(dx);
  if (ax <= DRAG_DEAD_ZONE || ax <= 1.5 * Math.abs(dy)) return last;
  return Math.sign(dx) * Math.ceil((ax - DRAG_DEAD_ZONE) / 50 + 0.001) * 10;
}

export const signedSeconds = (s: number) => `${s > 0 ? '+' : ''}${s}s`;

export type DisplayMode = 'fit' | 'original' | 'fill';
export const nextDisplayMode = (m: DisplayMode): DisplayMode => (m === 'fit' ? 'original' : m === 'original' ? 'fill' : 'fit');

// What an "ended" event means with auto-advance on. A stream (SVP or transcode) may report an
// end while it only ran out of what it has made so far: such an end counts only at the
// source's end with the whole source buffered. Positions are absolute (source) seconds.
export interface EndedFacts {
  index: number;
  count: number;
  transitioning: boolean;
  buffering: boolean;
  pendingSeek: number | null;
  streaming: boolean;
  duration: number;
  position: number;
  bufferedEnd: number;
  readyState: number;
}
export type EndedDecision = 'ignore' | 'buffering' | 'unknown-duration' | 'before-end' | 'premature' | 'countdown';

export function endedDecision(o: EndedFacts): EndedDecision {
  if (o.index >= o.count - 1 || o.transitioning) return 'ignore';
  if (o.buffering || o.pendingSeek !== null) return 'buffering';
  const remaining = o.duration - o.position;
  if (o.streaming) {
    if (!Number.isFinite(o.duration) || o.duration <= 0) return 'unknown-duration';
    const bufferedRemaining = o.bufferedEnd > 0 ? o.duration - o.bufferedEnd : Infinity;
    if (remaining > 0.75 || bufferedRemaining > 0.75 || o.readyState < 2) return 'before-end';
  }
  if (Number.isFinite(o.duration) && o.duration > 0 && remaining > 2) return 'premature';
  return 'countdown';
}

export const countdownStart = (delay: unknown) => (typeof delay === 'number' && delay > 0 ? delay : 5);

// The preview frame under the pointer on the timeline.
export function previewFrame(x: number, width: number, duration: number, count: number): { index: number; time: number } | null {
  if (count <= 0 || width <= 0) return null;
  const ratio = clamp(x / width, 0, 1);
  return { index: Math.min(Math.floor(ratio * count), count - 1), time: ratio * (Number.isFinite(duration) ? duration : 0) };
}

// Whether the watch position is worth saving again: both known and moved by 5 s.
export function shouldSavePosition(position: number, duration: number, lastSaved: number | null): boolean {
  if (!(position > 0) || !(duration > 0)) return false;
  return lastSaved === null || Math.abs(position - lastSaved) >= 5;
}

// The stage text of a local direct file's media event for the shell's diagnostics.
export function directFileStage(event: string, v: {
  readyState: number; networkState: number; currentTime: number; duration: number; paused: boolean; loop: boolean;
  error?: { code: number; message: string } | null;
}): string {
  let s = `${event} ready=${v.readyState} network=${v.networkState} time=${v.currentTime.toFixed(3)} duration=${Number(v.duration).toFixed(3)} paused=${v.paused} loop=${v.loop}`;
  if (v.error) s += ` error=${v.error.code}:${v.error.message}`;
  return s;
}
