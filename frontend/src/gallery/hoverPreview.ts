// The hover preview of a video card: frames the server extracts from the video are fetched
// on the first hover (asked again for as long as the server says it is generating them), preloaded,
// and cycled while the pointer stays on the card. Free of React so its rules can be tested
// with fake timers; the card drives it from its mouse events.
import { getItemFileHash, isVideo, tryImageLocator, type Item } from '../api/items';
import { CancellableScheduler, type AttemptToken } from './scheduler';

export interface PreviewLocator {
  libraryId: string;
  directoryId: number;
  imageId: number;
  fileHash: string;
}

export interface FramesAnswer {
  frames?: string[] | null;
  generating?: boolean | null;
}

export interface HoverPreviewDeps {
  fetchFrames: (locator: PreviewLocator, signal: AbortSignal) => Promise<FramesAnswer>;
  // Resolves true once the address has loaded, false when it cannot.
  preload: (address: string, signal: AbortSignal) => Promise<boolean>;
  mediaUrl: (path: string) => string;
  // The frame to show over the thumbnail, or null for the thumbnail itself.
  onFrame: (address: string | null) => void;
  cycleMs?: number;
  retryMs?: number;
}

export const itemIsVideo = (item: Item) => isVideo(item.original_filename) || isVideo(item.filename);

// Only a video with a full locator and a file hash has preview frames.
export function previewLocator(item: Item | null | undefined): PreviewLocator | null {
  if (!item || !itemIsVideo(item)) return null;
  const locator = tryImageLocator(item);
  const fileHash = getItemFileHash(item);
  if (!locator || !locator.libraryId || !fileHash) return null;
  return { ...locator, fileHash };
}

export const previewKey = (l: PreviewLocator | null) =>
  (l ? `${l.libraryId}:${l.directoryId}:${l.imageId}:${l.fileHash}` : '');

export class HoverPreview {
  private readonly scheduler = new CancellableScheduler();
  private locator: PreviewLocator | null = null;
  private key = '';
  private frames: string[] = [];
  private running = false;
  private ended = false;
  private cycle: ReturnType<typeof setInterval> | null = null;
  private shown = false;

  constructor(private readonly deps: HoverPreviewDeps) {}

  // A new item (or a new file of it) forgets everything learnt about the previous one.
  setLocator(locator: PreviewLocator | null) {
    const key = previewKey(locator);
    if (key === this.key) return;
    this.reset();
    this.locator = locator;
    this.key = key;
  }

  // `thumbnailReady`: the card's thumbnail loaded without error.
  enter(thumbnailReady: boolean) {
    if (this.frames.length > 0) {
      this.startCycling();
      return;
    }
    if (!this.locator || !thumbnailReady || this.running || this.ended) return;
    this.running = true;
    const token = this.scheduler.begin(this.key);
    void this.ask(token, this.locator);
  }

  leave() {
    this.stopCycling();
  }

  dispose() {
    this.reset();
  }

  private reset() {
    this.scheduler.cancel();
    this.stopCycling();
    this.frames = [];
    this.running = false;
    this.ended = false;
  }

  private async ask(token: AttemptToken, locator: PreviewLocator) {
    let answer: FramesAnswer;
    try {
      answer = await this.deps.fetchFrames(locator, token.signal);
    } catch {
      // An abort belongs to an attempt already replaced; any other failure lets a later hover retry.
      if (this.scheduler.isCurrent(token)) this.running = false;
      return;
    }
    if (!this.scheduler.isCurrent(token)) return;
    const list = Array.isArray(answer?.frames) ? answer.frames : [];
    if (list.length > 0) {
      const addresses = list.map((f) => this.deps.mediaUrl(f));
      const loaded = await Promise.all(addresses.map((a) => this.deps.preload(a, token.signal).catch(() => false)));
      if (!this.scheduler.isCurrent(token)) return;
      this.frames = addresses.filter((_, i) => loaded[i]);
      this.running = false;
      return;
    }
    if (answer?.generating) {
      this.scheduler.schedule(token, () => void this.ask(token, locator), this.deps.retryMs ?? 3000);
      return;
    }
    this.running = false;
    this.ended = true;
  }

  private startCycling() {
    this.stopCycling();
    let index = 0;
    this.show(this.frames[0]);
    this.cycle = setInterval(() => {
      index = (index + 1) % this.frames.length;
      this.show(this.frames[index]);
    }, this.deps.cycleMs ?? 600);
  }

  private stopCycling() {
    if (this.cycle !== null) clearInterval(this.cycle);
    this.cycle = null;
    if (this.shown) this.show(null);
  }

  private show(address: string | null) {
    this.shown = address !== null;
    this.deps.onFrame(address);
  }
}

// Loads an image address in the browser; answers whether it loaded.
export function preloadImage(address: string, signal: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal.aborted) {
      resolve(false);
      return;
    }
    const img = new Image();
    const done = (ok: boolean) => {
      img.onload = null;
      img.onerror = null;
      signal.removeEventListener('abort', onAbort);
      resolve(ok);
    };
    const onAbort = () => done(false);
    signal.addEventListener('abort', onAbort);
    img.onload = () => done(true);
    img.onerror = () => done(false);
    img.src = address;
  });
}
