// Share synchronisation: reading the server's share events, applying a host's state to the
// guest's video, and the host's debounced reports.

export type ShareEvent =
  | { kind: 'sync'; playing?: boolean; position?: number; speed?: number }
  | { kind: 'disconnected' };

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const bool = (v: unknown) => (typeof v === 'boolean' ? v : undefined);

// Takes both the page's keys (playing, position) and the server's (is_playing, current_time),
// under `data` or at the top level; "connected" carries the state a late guest starts from.
export function readShareEvent(e: any): ShareEvent | null {
  if (!e || typeof e !== 'object') return null;
  if (e.type === 'disconnected') return { kind: 'disconnected' };
  if (e.type !== 'sync' && e.type !== 'playback_sync' && e.type !== 'connected') return null;
  const d = e.data && typeof e.data === 'object' ? e.data : e;
  return {
    kind: 'sync',
    playing: bool(d.playing) ?? bool(d.is_playing),
    position: num(d.position) ?? num(d.current_time),
    speed: num(d.speed),
  };
}

export interface SyncTarget {
  currentTime: number;
  playbackRate: number;
  paused: boolean;
  play: () => Promise<void> | void;
  pause: () => void;
}

export const SEEK_TOLERANCE_S = 2;
export const JUMP_HOLD_MS = 500;

// Applies a host state; returns the time until which later states are ignored (a jump's hold).
export function applySync(v: SyncTarget, s: Extract<ShareEvent, { kind: 'sync' }>, now: number, holdUntil: number): number {
  if (now < holdUntil) return holdUntil;
  let hold = holdUntil;
  if (s.speed !== undefined && s.speed !== v.playbackRate) v.playbackRate = s.speed;
  if (s.position !== undefined && Math.abs(s.position - v.currentTime) > SEEK_TOLERANCE_S) {
    v.currentTime = s.position;
    hold = now + JUMP_HOLD_MS;
  }
  if (s.playing === true && v.paused) {
    try {
      Promise.resolve(v.play()).catch(() => {});
    } catch {
      /* a refused play is the browser's choice */
    }
  } else if (s.playing === false && !v.paused) {
    v.pause();
  }
  return hold;
}

// The guest's follower. States arriving during a jump's hold are not applied then, but the
// newest of them is applied when the hold ends: a host that seeks twice in quick succession
// would otherwise leave the guest at the first target until the next keep-alive.
export class GuestSync {
  private holdUntil = 0;
  private pending: Extract<ShareEvent, { kind: 'sync' }> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(private readonly target: () => SyncTarget | null, private readonly now: () => number = () => performance.now()) {}

  apply(s: Extract<ShareEvent, { kind: 'sync' }>) {
    const v = this.target();
    if (!v) return;
    const now = this.now();
    if (now < this.holdUntil) {
      // Keys the newer state leaves out keep the values of the one it replaces.
      this.pending = { ...this.pending, ...Object.fromEntries(Object.entries(s).filter(([, x]) => x !== undefined)) } as typeof s;
      if (!this.timer) this.timer = setTimeout(() => this.release(), this.holdUntil - now);
      return;
    }
    this.holdUntil = applySync(v, s, now, this.holdUntil);
  }

  private release() {
    this.timer = null;
    const s = this.pending;
    this.pending = null;
    if (s) this.apply(s);
  }

  stop() {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
  }
}

// The host's reports: the last event wins after `quietMs` of quiet.
export function debounced<T>(send: (value: T) => void, quietMs = 200) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const fn = (value: T) => {
    if (timer) clearTimeout(timer);
    timer = setTimeout(() => { timer = null; send(value); }, quietMs);
  };
  fn.cancel = () => { if (timer) clearTimeout(timer); timer = null; };
  return fn;
}

// The host's reports, one request at a time: a report made while one is on its way is sent
// after it, and of several such only the newest. Two reports on two connections could reach
// the server in either order, and a stale "playing" heard after a pause would leave the
// guests playing. A failed report is left to the next one, which tells the whole state again.
export function inOrder<T>(send: (value: T) => Promise<unknown>) {
  let next: { value: T } | null = null;
  let running = false;
  const run = async () => {
    running = true;
    while (next) {
      const { value } = next;
      next = null;
      try {
        await send(value);
      } catch {
        /* the next report carries the state */
      }
    }
    running = false;
  };
  return (value: T) => {
    next = { value };
    if (!running) void run();
  };
}

// Segment addresses of an HLS media playlist, resolved against the playlist's own address.
export function playlistSegments(text: string, base: string): string[] {
  return text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l && !l.startsWith('#')).map((l) => new URL(l, base).toString());
}
