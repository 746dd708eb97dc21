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
