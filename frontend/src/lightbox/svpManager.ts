import { useEffect, useRef } from 'react';
import { getFileDimensions, type Item } from '../api/client';
import { getDesktopAPI } from '../bridge';

// Cooperation with SVP Manager in native SVP mode: the desktop window interpolates the
// original's frames itself, so the page tells it what plays and follows its filter and
// pause requests. The element is rebuilt after a filter change, since the native graph is
// attached when an element loads its media.

export interface SvpManagerBridge {
  update: (update: unknown) => Promise<void>;
}

// Play and pause as the player does them, so the player's own wish to play follows the
// Manager's (the element's bare methods would be undone by the player's next "canplay").
export interface Playback {
  play: (el: HTMLVideoElement) => void;
  pause: (el: HTMLVideoElement) => void;
}
const elementPlayback: Playback = { play: (el) => { el.play().catch(() => {}); }, pause: (el) => el.pause() };

export interface CooperationContext {
  element: HTMLVideoElement | null;
  item: Item;
  itemKey: string;
  active: boolean;
}

const RELOAD_DELAY_MS = 150;
const positive = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null);

// The frame rate the item declares, when it does.
export const declaredFps = (item: Item) => positive(item.video_fps) ?? positive(item.frame_rate) ?? positive(item.fps);

// A frame rate measured from two consecutive presented frames, when plausible.
export const measuredFps = (previousMediaTime: number, mediaTime: number) => {
  const fps = 1 / (mediaTime - previousMediaTime);
  return fps > 1 && fps < 240 ? fps : null;
};

const HAVE_METADATA = 1;

interface Remembered { itemKey: string; element: HTMLVideoElement; time: number; paused: boolean }
type VideoWithFrames = HTMLVideoElement & { requestVideoFrameCallback?: (cb: (now: number, meta: { mediaTime: number }) => void) => number };

export class SvpManagerCooperation {
  private ctx: CooperationContext | null = null;
  private filterOn = false;
  private broken = false;
  private fps: number | null = null;
  private remembered: Remembered | null = null;
  private reloading = false;
  private change = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private detach: (() => void) | null = null;

  constructor(
    private readonly bridge: SvpManagerBridge,
    private readonly remount: () => void,
    private readonly fileFps: (path: string) => Promise<number | null>,
    private readonly playback: Playback = elementPlayback,
  ) {}

  private get key() { return this.ctx?.itemKey; }
  private get element() { return this.ctx?.element ?? null; }
  private get path() { return String(this.ctx?.item.file_path ?? ''); }

  update(next: CooperationContext) {
    const before = this.ctx;
    const itemChanged = !!before && before.itemKey !== next.itemKey;
    const elementChanged = before?.element !== next.element;
    this.ctx = next;
    if (itemChanged) {
      this.disable();
      this.filterOn = false;
      this.broken = false;
      this.fps = null;
      this.remembered = null;
      this.reloading = false;
      this.change++;
    } else if (before?.active && !next.active) {
      this.disable();
    }
    if (itemChanged || elementChanged || before?.active !== next.active) this.attach();
  }

  private disable() {
    this.bridge.update({ enabled: false }).catch((e) => console.warn('[SVPManager] playback update failed:', e));
  }

  // The element's listeners while cooperation is active; the frame rate is found once per item.
  private attach() {
    this.detach?.();
    this.detach = null;
    const el = this.element;
    if (!el || !this.ctx?.active) return;
    const ctx = this.ctx;
    const facts = () => this.sendFacts(ctx);
    const error = () => this.graphBroke(ctx);
    el.addEventListener('loadedmetadata', facts);
    el.addEventListener('play', facts);
    el.addEventListener('pause', facts);
    el.addEventListener('error', error);
    this.detach = () => {
      el.removeEventListener('loadedmetadata', facts);
      el.removeEventListener('play', facts);
      el.removeEventListener('pause', facts);
      el.removeEventListener('error', error);
    };
    this.restoreAfterReload(ctx);
    if (this.fps === null) this.findFps(ctx);
    else facts();
  }

  private current(ctx: CooperationContext) {
    return this.ctx === ctx && ctx.active && !!ctx.element;
  }

  // Before its metadata the element knows neither size nor duration; the Manager would be told a 0x0 clip.
  private sendFacts(ctx: CooperationContext) {
    const el = ctx.element;
    if (!this.current(ctx) || !el || !this.path || this.broken) return;
    if (el.readyState < HAVE_METADATA) return;
    this.bridge.update({
      enabled: true, mediaKey: ctx.itemKey, path: this.path, width: el.videoWidth, height: el.videoHeight,
      fps: this.fps, duration: Number.isFinite(el.duration) ? el.duration : 0, paused: el.paused,
    }).catch((e) => console.warn('[SVPManager] playback update failed:', e));
  }

  private async findFps(ctx: CooperationContext) {
    const found = (fps: number) => {
      if (this.ctx?.itemKey !== ctx.itemKey) return;
      this.fps = fps;
      this.sendFacts(this.ctx);
    };
    const declared = declaredFps(ctx.item);
    if (declared) { found(declared); return; }
    if (!ctx.item.is_local_direct_file && this.path) {
      const fromFile = await this.fileFps(this.path).catch(() => null);
      if (fromFile) { found(fromFile); return; }
    }
    const el = ctx.element as VideoWithFrames | null;
    if (!el?.requestVideoFrameCallback) return;
    let previous: number | null = null;
    const onFrame = (_now: number, meta: { mediaTime: number }) => {
      if (this.ctx !== ctx) return;
      const fps = previous === null ? null : measuredFps(previous, meta.mediaTime);
      previous = meta.mediaTime;
      if (fps) found(fps); else el.requestVideoFrameCallback!(onFrame);
    };
    el.requestVideoFrameCallback(onFrame);
  }

  // Another item's key, or none, is for whatever plays now.
  private accepts(mediaKey: unknown) {
    return !!this.ctx?.active && (mediaKey === undefined || mediaKey === null || mediaKey === this.key);
  }

  private remember(paused?: boolean) {
    const el = this.element;
    if (this.remembered || !el || !this.key) return;
    this.remembered = { itemKey: this.key, element: el, time: el.currentTime, paused: paused ?? el.paused };
  }

  filterChanged(payload: unknown) {
    const p = (payload ?? {}) as { enabled?: unknown; mediaKey?: unknown };
    if (!this.accepts(p.mediaKey)) return;
    const el = this.element;
    if (!el) return;
    this.filterOn = !!p.enabled;
    this.remember();
    this.reloading = true;
    el.removeAttribute('src');
    el.load();
    const change = ++this.change;
    const key = this.key;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      if (change !== this.change || key !== this.key) return;
      this.remount();
    }, RELOAD_DELAY_MS);
  }

  setPaused(payload: unknown) {
    const p = typeof payload === 'boolean' ? { paused: payload } : ((payload ?? {}) as { paused?: unknown; mediaKey?: unknown });
    if (!this.accepts((p as { mediaKey?: unknown }).mediaKey)) return;
    const el = this.element;
    const r = this.remembered;
    if (r && (r.itemKey !== this.key || (r.element !== el && !this.reloading))) this.remembered = null;
    if (p.paused) {
      this.remember(true);
      if (el) this.playback.pause(el);
      return;
    }
    if (this.reloading && this.remembered) { this.remembered.paused = false; return; }
    this.remembered = null;
    if (el) this.playback.play(el);
  }

  // The new element after a filter change: the remembered time and wish to play return.
  private restoreAfterReload(ctx: CooperationContext) {
    const el = ctx.element;
    const r = this.remembered;
    if (!this.reloading || !el || !r || r.element === el || r.itemKey !== ctx.itemKey) return;
    const onMeta = () => {
      el.removeEventListener('loadedmetadata', onMeta);
      if (this.ctx !== ctx || this.remembered !== r) return;
      this.remembered = null;
      this.reloading = false;
      el.currentTime = r.time;
      if (r.paused) this.playback.pause(el); else this.playback.play(el);
    };
    // The element reaches this page after its source was set: its metadata may be in already.
    if (el.readyState >= HAVE_METADATA) onMeta();
    else el.addEventListener('loadedmetadata', onMeta);
  }

  private graphBroke(ctx: CooperationContext) {
    if (!this.current(ctx) || !this.filterOn || this.broken) return;
    this.broken = true;
    this.filterOn = false;
    if (ctx.element) this.playback.pause(ctx.element);
    this.bridge.update({ enabled: false }).catch((e) => console.warn('[SVPManager] failed to disable broken native graph:', e));
  }

  dispose() {
    if (this.timer) clearTimeout(this.timer);
    this.detach?.();
    this.detach = null;
    this.change++;
    if (this.ctx) this.disable();
    this.ctx = null;
  }
}

const fileFps = async (path: string) => positive((await getFileDimensions(path))?.fps);

// The lightbox's cooperation; `remount` bumps the video element's generation.
export function useSvpManager(context: CooperationContext, remount: () => void, playback: Playback) {
  const remountRef = useRef(remount);
  remountRef.current = remount;
  const playbackRef = useRef(playback);
  playbackRef.current = playback;
  const cooperation = useRef<SvpManagerCooperation | null>(null);
  const desktop = getDesktopAPI();

  useEffect(() => {
    if (!desktop) return;
    const c = new SvpManagerCooperation(
      { update: (u) => desktop.updateSvpManagerPlayback(u) },
      () => remountRef.current(), fileFps,
      { play: (el) => playbackRef.current.play(el), pause: (el) => playbackRef.current.pause(el) });
    cooperation.current = c;
    let unsubscribe: (() => void) | null = null;
    let live = true;
    desktop.subscribeToSvpManager({ onFilterChanged: (e) => c.filterChanged(e), onPaused: (e) => c.setPaused(e) })
      .then((stop) => { if (live) unsubscribe = stop; else stop(); });
    return () => {
      live = false;
      unsubscribe?.();
      c.dispose();
      cooperation.current = null;
    };
  }, [desktop]);

  const { element, item, itemKey, active } = context;
  useEffect(() => {
    if (item) cooperation.current?.update({ element, item, itemKey, active });
  }, [element, item, itemKey, active]);
}
