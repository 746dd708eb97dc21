// Playback sources of the lightbox's video: the quality choices, the transitions that let a
// newer source change supersede an older one, where a seek lands in a transcode, and the
// audio normalisation gain.

export const QUALITY_KEY = 'video_quality_preference';

export const QUALITIES: { id: string; label: string; description: string; maxHeight: number | null }[] = [
  { id: 'original', label: 'Original', description: 'No transcoding', maxHeight: null },
  { id: '1440p', label: '1440p (QHD)', description: '30 Mbps', maxHeight: 1440 },
  { id: '1080p_enhanced', label: '1080p Enhanced', description: '20 Mbps', maxHeight: 1080 },
  { id: '1080p', label: '1080p', description: '12 Mbps', maxHeight: 1080 },
  { id: '720p', label: '720p', description: '8 Mbps', maxHeight: 720 },
  { id: '480p', label: '480p', description: '4 Mbps', maxHeight: 480 },
];

// What the quality menu offers, logged with the source height it was chosen by: "original"
// and every option whose height limit is not above the source's; all without one.
export function offeredQualities(sourceHeight: number | null | undefined) {
  if (!sourceHeight) {
    console.info('[QualitySelector] No source resolution provided, showing all options');
    return QUALITIES;
  }
  const options = QUALITIES.filter((q) => q.maxHeight === null || q.maxHeight <= sourceHeight);
  console.info('[QualitySelector] Source resolution:', sourceHeight);
  console.info('[QualitySelector] Available options:', options.map((q) => q.id));
  return options;
}

export const qualityLabel = (q: string) => (q === 'original' ? 'Original' : q);

export function readQualityPreference(): string {
  try {
    return localStorage.getItem(QUALITY_KEY) || 'original';
  } catch {
    return 'original';
  }
}
export function storeQualityPreference(q: string) {
  try {
    localStorage.setItem(QUALITY_KEY, q);
  } catch {
    /* the choice still holds for this page */
  }
}

// A page-wide counter from the current time in microseconds, only growing: a generation
// is never reused, even across lightboxes.
let lastGeneration = Date.now() * 1000;
export const nextGeneration = () => (lastGeneration = Math.max(lastGeneration + 1, Date.now() * 1000));

export interface Transition { generation: number; signal: AbortSignal; position: number; shouldPlay: boolean }

// Every source change is a transition; beginning one aborts the one before.
export class TransitionController {
  private generation = 0;
  private abort: AbortController | null = null;
  current: Transition | null = null;
  // While an earlier transition is still running its intent is kept (the element is paused
  // or emptied by then), unless `reuse` is false.
  begin(position: number, shouldPlay: boolean, reuse = true): Transition {
    this.abort?.abort();
    this.abort = new AbortController();
    this.generation = nextGeneration();
    const keep = reuse ? this.current : null;
    this.current = {
      generation: this.generation, signal: this.abort.signal,
      position: keep ? keep.position : position, shouldPlay: keep ? keep.shouldPlay : shouldPlay,
    };
    return this.current;
  }
  isCurrent(t: Transition) { return t.generation === this.generation; }
  generationNow() { return this.generation; }
  finish(t: Transition) { if (this.isCurrent(t)) this.current = null; }
  invalidate() {
    this.abort?.abort();
    this.abort = null;
    this.generation = nextGeneration();
    this.current = null;
  }
  get transitioning() { return this.current !== null; }
}

// Where a seek to `target` (absolute seconds) goes while a transcode that starts at `offset`
// with `buffered` seconds made plays: inside it, the element's own time; else a restart.
export function transcodeSeek(target: number, offset: number, buffered: number): { inside: true; elementTime: number } | { inside: false } {
  if (target >= offset - 1 && target <= offset + buffered + 2) return { inside: true, elementTime: Math.max(0, target - offset) };
  return { inside: false };
}

// The normalisation gain of the original: attenuation only, at most 12 dB, none below 0.5 dB.
export function normalisationGain(gainDb: unknown): number {
  const db = Number(gainDb);
  if (!Number.isFinite(db) || db >= -0.5) return 1;
  return 10 ** (Math.max(db, -12) / 20);
}

export const outputVolume = (volume: number, gain: number) => Math.min(1, Math.max(0, volume * gain));

// ---- the SVP stream ----

// `svpStreamUrl` while the desktop window's session player feeds the element.
export const SVP_SESSION_URL = 'mse://svp-session';

const PHONE = /Android|iPhone|iPad|iPod/;
// The desktop window on Linux attaches SVP Manager to the original file itself.
export const nativeSvpMode = (userAgent: string, inShell: boolean) => inShell && !PHONE.test(userAgent) && /Linux/.test(userAgent);
// The desktop window on Windows or a Mac plays SVP through the session player, which needs MSE.
export const sessionPlayerMode = (userAgent: string, inShell: boolean, hasMse: boolean) =>
  inShell && !PHONE.test(userAgent) && /Windows|Macintosh|Mac OS X/.test(userAgent) && hasMse;

export type Ranges = [number, number][];
export function rangesOf(b: TimeRanges): Ranges {
  const out: Ranges = [];
  for (let i = 0; i < b.length; i++) out.push([b.start(i), b.end(i)]);
  return out;
}

// Where a seek to `target` (absolute seconds) goes while an SVP stream whose time 0 lies at
// `offset` plays: inside what the element holds (or, before anything is held, what the
// stream has made), the element's own time; else a restart there.
export function svpSeek(target: number, offset: number, ranges: Ranges, made: number): { inside: true; elementTime: number } | { inside: false } {
  const r = target - offset;
  const inside = ranges.length > 0
    ? r >= -0.25 && ranges.some(([a, b]) => r >= a - 0.5 && r <= b + 0.5)
    : r >= -0.5 && r <= made + 0.5;
  return inside ? { inside: true, elementTime: Math.max(0, r) } : { inside: false };
}

// Seconds held ahead of `t`: the end of the buffered range holding it, less `t`.
export function bufferedAhead(ranges: Ranges, t: number): number {
  const holding = ranges.find(([a, b]) => t >= a && t <= b);
  return holding ? holding[1] - t : 0;
}

// The pause before manual retry `n` (from 1) of a failed SVP playlist or network load.
export const svpRetryDelay = (n: number) => Math.min(1000 * 2 ** (n - 1), 30_000);

// Restarts of the SVP HLS stream at a new position, one at a time: a restart asked while
// another runs is queued (the newest target wins), and the running one's result is dropped
// when the queue has moved more than 0.25 s away from it.
export class SvpRestarts {
  private latest = 0;
  running: number | null = null;
  queued: { targetTime: number; imageKey: string } | null = null;
  // The id of a restart to run now, or null when it was queued behind the running one.
  request(targetTime: number, imageKey: string): number | null {
    if (this.running !== null) {
      this.queued = { targetTime, imageKey };
      return null;
    }
    this.running = ++this.latest;
    return this.running;
  }
  // What to do with restart `id`'s answer for `t`.
  fate(id: number, t: number): 'apply' | 'stale' | 'queued' {
    if (id !== this.latest || this.running !== id) return 'stale';
    if (this.queued && Math.abs(this.queued.targetTime - t) > 0.25) return 'queued';
    return 'apply';
  }
  // Restart `id` for `t` has ended: the queued target to restart at now, if any; the queue
  // is emptied either way.
  end(id: number, t: number, imageKey: string): number | null {
    if (this.running !== id) return null;
    this.running = null;
    const q = this.queued;
    this.queued = null;
    return q && q.imageKey === imageKey && Math.abs(q.targetTime - t) > 0.25 ? q.targetTime : null;
  }
  forgetQueued() { this.queued = null; }
  // Drops the running restart too: its answer is stale from now on.
  forgetAll() {
    this.queued = null;
    this.running = null;
    this.latest++;
  }
}

export const svpRate = (config: { target_fps?: unknown } | null | undefined) => Number(config?.target_fps) || 60;
