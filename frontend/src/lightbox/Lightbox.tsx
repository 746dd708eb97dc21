import { useCallback, useEffect, useRef, useState } from 'react';
import {
  addToCollection, createCollection, deleteImage, fetchCollections, getImageLocator, getMediaUrl, getVideoPlaybackConfig, imageAddress,
  isVideo, setFavorite, tryImageAddress, type ImageLocator, type Item,
} from '../api/client';
import { toast } from '../toast';
import { ContextMenu } from '../components/ContextMenu';
import { CastIcon } from '../components/Icons';
import { copyImage, pasteImage } from '../components/clipboard';
import { isRealLoadFailure } from '../components/imageErrors';
import { diagnoseMedia, type Diagnosis, type Unavailable } from './diagnostics';
import { statusLabel, statusSentence } from '../components/fileStatus';
import { clickNavigation, curationKey, DEFAULT_ZOOM, fillScale, pinchZoom, swipeDirection, wheelZoom, zoomAround, zoomTransform, type Zoom } from './helpers';
import { useControls } from './useControls';
import { useLastIntent } from './lastIntent';
import { VideoPlayer, type AutoAdvanceConfig, type VideoPlayerHandle } from './VideoPlayer';
import { SharePopover, useShare } from './Share';
import { CastOverlay, CastPicker, useCast } from './Cast';
import { SubtitleBadges, SubtitleButtons, SubtitleMenu, useSubtitles } from './Subtitles';
import { VrVideoView } from './VrVideoView';
import { SvpSettingsPanel } from './SvpSettingsPanel';
import { qualityLabel } from './sources';
import { guessProjection } from './vr';
import { useAddons } from '../addonStatus';
import { AdjustmentPanel, GammaFilter, useAdjustments } from './AdjustmentPanel';
import { nextDisplayMode, videoKeyAction, type DisplayMode } from './video';
import { useSvpManager } from './svpManager';
import './lightbox.css';

export interface LightboxProps {
  images: Item[];
  currentIndex: number;
  total: number;
  onClose: () => void;
  onNav?: (delta: -1 | 1) => void;
  onImageUpdate?: (locator?: ImageLocator, changes?: Partial<Item>) => void;
  onDelete?: (locator: ImageLocator) => void;
  onSidebarHover?: (open: boolean) => void;
  sidebarOpen?: boolean;
  curationMode?: CurationMode;
}

// Present only while the curation game drives the viewer.
export interface CurationMode {
  processed: number;
  remaining: number;
  goal: { enabled: boolean; cadence: 'daily' | 'weekly'; target: number };
  progress: number;
  busy: boolean;
  lastAction: unknown;
  gestureVersion: number;
  onDiscard: () => void;
  onKeep: () => void;
  onUndo: () => void;
}

const isTypingTarget = (t: EventTarget | null) => t instanceof HTMLElement && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA');
const PANEL_SELECTOR = '.lightbox-toolbar, .lightbox-adjustments, .lightbox-confirm-overlay';

export function Lightbox(props: LightboxProps) {
  const { images, currentIndex, total, onClose, onNav, curationMode: curation } = props;
  const item = images[currentIndex];
  // The item's folder and library, read from its address: a main-database row lists no folder
  // of its own and names it in its URL.
  const address = tryImageAddress(item);
  const folder = address?.directory_id ?? null;
  const rootRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const mediaRef = useRef<HTMLImageElement>(null);
  const controls = useControls(rootRef);
  const itemKey = item ? [item.library_id ?? '', item.directory_id ?? '', item.id].join(':') : '';
  const [favorite, chooseFavorite] = useLastIntent(itemKey, !!item?.is_favorite);
  // A delete in flight.
  const [busy, setBusy] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [confirmFocus, setConfirmFocus] = useState(0);
  const [copyToast, setCopyToast] = useState<{ kind: 'success' | 'error'; text: string } | null>(null);
  const [picker, setPicker] = useState<{ open: boolean; list: Item[]; name: string; feedback: string }>({ open: false, list: [], name: '', feedback: '' });
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [zoom, setZoom] = useState<Zoom>(DEFAULT_ZOOM);
  // The failed picture: the adjustments' preview or the original.
  const [loadError, setLoadError] = useState<{ pending: boolean; kind: 'preview' | 'original'; diagnosis?: Diagnosis } | null>(null);
  const [retry, setRetry] = useState(0);
  const pan = useRef<{ x: number; y: number } | null>(null);
  const touch = useRef<{
    x: number; y: number; lastX: number; lastY: number; count: number; key: string; moved: boolean; handled: boolean;
  } | null>(null);
  const pinch = useRef<number | null>(null);
  const playerRef = useRef<VideoPlayerHandle>(null);
  const [bare, setBare] = useState(false);
  const [displayMode, setDisplayMode] = useState<DisplayMode>('fit');
  const [moreOpen, setMoreOpen] = useState(false);
  const [autoAdvance, setAutoAdvance] = useState<AutoAdvanceConfig>({ enabled: false, delay: 5 });
  const [videoEl, setVideoEl] = useState<HTMLVideoElement | null>(null);
  // A new generation mounts a new video element (after an SVP Manager filter change).
  const [videoGeneration, setVideoGeneration] = useState(0);
  const [svpManagerActive, setSvpManagerActive] = useState(false);
  const [shareOpen, setShareOpen] = useState(false);
  const [svpOpen, setSvpOpen] = useState(false);
  // The quality menu of the video's transport, also opened from the toolbar on small screens.
  const [qualityOpen, setQualityOpen] = useState(false);
  const [quality, setQuality] = useState('original');
  const cancelRef = useRef<HTMLButtonElement>(null);
  const deleteRef = useRef<HTMLButtonElement>(null);

  const key = item ? String(item.url ?? item.file_path ?? item.id) : '';
  const gestureKey = item ? [item.directory_id, item.id, item.file_path ?? item.url, curation?.gestureVersion ?? 0].join(':') : '';
  // The item the media server found gone (or its library unmounted) while it was shown.
  const [marked, setMarked] = useState<{ key: string; status: Unavailable } | null>(null);
  const status = marked?.key === itemKey ? marked.status : (item?.file_status as string | undefined) ?? 'available';
  const video = !!item && isVideo((item.original_filename ?? item.filename) as string);
  const source = item ? getMediaUrl(item.url as string) : '';
  const serverVideo = video && !item?.is_local_direct_file;
  const share = useShare(item, videoEl);
  const { isInstalled } = useAddons();
  const cast = useCast(item, videoEl, itemKey);
  useSvpManager({ element: videoEl, item, itemKey, active: svpManagerActive && video && !cast.casting },
    () => setVideoGeneration((g) => g + 1),
    { play: () => playerRef.current?.run({ kind: 'play' }), pause: () => playerRef.current?.run({ kind: 'pause' }) });
  useEffect(() => { if (cast.error) toast.error(cast.error); }, [cast.error]);
  const subtitles = useSubtitles(item, videoEl, itemKey, video && isInstalled('whisper-subtitles'));
  useEffect(() => { if (subtitles.error) toast.error(subtitles.error); }, [subtitles.error]);
  const showSubtitles = subtitles.installed && !cast.casting;
  // VR view starts on for footage whose name marks it as 180° or 360°.
  const [vr, setVr] = useState(false);
  useEffect(() => { setVr(video && guessProjection((item?.original_filename ?? item?.filename) as string) !== null); }, [itemKey, video]); // eslint-disable-line react-hooks/exhaustive-deps
  const vrOn = vr && video && !cast.casting;
  const adjust = useAdjustments(item, itemKey, (l, fields) => props.onImageUpdate?.(l, fields));

  // The playback settings are read once per opening; unreadable ones mean no auto-advance.
  useEffect(() => {
    getVideoPlaybackConfig().then(
      (c) => setAutoAdvance({ enabled: c?.auto_advance_enabled === true, delay: Number(c?.auto_advance_delay) || 5 }),
      () => setAutoAdvance({ enabled: false, delay: 5 }),
    );
  }, []);
  useEffect(() => {
    setDisplayMode('fit');
    setZoom(DEFAULT_ZOOM);
    setLoadError(null);
    setRetry(0);
    // Preload the three next pictures and the nearest previous one.
    const pictures = (from: number, step: number, count: number) => {
      const out: Item[] = [];
      for (let i = from; i >= 0 && i < images.length && out.length < count; i += step) {
        if (!isVideo(images[i].filename as string)) out.push(images[i]);
      }
      return out;
    };
    for (const it of [...pictures(currentIndex + 1, 1, 3), ...pictures(currentIndex - 1, -1, 1)]) {
      if (it.file_status && it.file_status !== 'available') continue;
      new Image().src = getMediaUrl(it.url as string);
    }
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    const previous = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    return () => { document.body.style.overflow = previous; };
  }, []);

  const locator = useCallback((): ImageLocator | null => {
    try { return item ? getImageLocator(item) : null; } catch { return null; }
  }, [item]);

  // Each request carries the wanted value, and a toggle made while one is on its way is sent
  // after it, so quick toggles end where the user left them.
  const doToggleFavorite = useCallback(() => {
    if (!item) return;
    const l = locator();
    chooseFavorite((last) => !last, {
      send: async (wanted) => !!(await setFavorite(item, wanted)).is_favorite,
      settled: (value) => { if (l) props.onImageUpdate?.(l, { is_favorite: value }); },
      failed: (e) => console.error('Failed to toggle favorite:', e),
    });
  }, [item, locator, props, chooseFavorite]);

  const openConfirm = () => {
    setConfirmOpen(true);
    setConfirmFocus(0);
    setTimeout(() => cancelRef.current?.focus(), 10);
  };

  const doDelete = useCallback(async () => {
    if (!item) return;
    setBusy(true);
    try {
      const a = imageAddress(item);
      await deleteImage(a.image_id, true, a.directory_id, a.library_id);
      setConfirmOpen(false);
      const l = locator();
      if (l) props.onDelete?.(l);
    } catch (e) {
      const err = e as { response?: { data?: { detail?: string } }; message?: string };
      toast.error(`Failed to delete image: ${err.response?.data?.detail ?? err.message}`);
    } finally {
      setBusy(false);
    }
  }, [item, locator, props]);

  const showCopyToast = (kind: 'success' | 'error', text: string) => {
    setCopyToast({ kind, text });
    setTimeout(() => setCopyToast(null), 1500);
  };
  const doCopy = useCallback(async () => {
    if (!item) return;
    if (video) return showCopyToast('error', 'Cannot copy this file');
    if (await copyImage(String(item.url ?? ''))) showCopyToast('success', 'Copied to clipboard!');
    else showCopyToast('error', 'Cannot copy this file');
  }, [item, video]);
  const doPaste = async () => {
    if (!item || folder === null) return;
    const r = await pasteImage(item);
    if (r.ok) { toast.success(r.message); props.onImageUpdate?.(); } else toast.error(r.message);
  };

  // Keyboard, one handler while open.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTypingTarget(e.target)) return;
      if (curation) {
        const c = curationKey(e, curation.busy, !!curation.lastAction);
        if (c === 'ignore') return;
        if (c) {
          e.preventDefault();
          if (c === 'close') onClose();
          else if (c === 'discard') curation.onDiscard();
          else if (c === 'keep') curation.onKeep();
          else if (c === 'undo') curation.onUndo();
          return;
        }
      }
      if (confirmOpen) {
        e.preventDefault();
        if (e.key === 'Escape') setConfirmOpen(false);
        else if (e.key === 'Enter') { if (confirmFocus === 1) doDelete(); else setConfirmOpen(false); }
        else if (e.key === 'ArrowLeft') { setConfirmFocus(0); cancelRef.current?.focus(); }
        else if (e.key === 'ArrowRight') { setConfirmFocus(1); deleteRef.current?.focus(); }
        return;
      }
      if ((e.ctrlKey || e.metaKey) && (e.key === 'c' || e.key === 'C')) { doCopy(); return; }
      if (video && playerRef.current) {
        if (e.key === 'b' || e.key === 'B') { setBare((b) => !b); return; }
        if ((e.key === 'c' || e.key === 'C') && !e.ctrlKey && !e.metaKey && showSubtitles) { e.preventDefault(); subtitles.toggle(); return; }
        if ((e.key === 'v' || e.key === 'V') && !curation && !cast.casting) { e.preventDefault(); setVr((on) => !on); return; }
        const action = videoKeyAction(e);
        if (action && cast.casting) {
          e.preventDefault();
          if (action.kind === 'fullscreen') controls.handleToggleFullscreen();
          else if (action.kind === 'toggle') cast.pauseResume();
          else if (action.kind === 'seek') cast.seekBy(action.by);
          else if (action.kind === 'volume') cast.volumeBy(action.by);
          else if (action.kind === 'stats') playerRef.current.run(action);
          return;
        }
        if (action) {
          e.preventDefault();
          if (action.kind === 'fullscreen') controls.handleToggleFullscreen();
          else playerRef.current.run(action);
          return;
        }
      }
      if (e.key === 'Escape') onClose();
      else if (vrOn && (e.key === 'ArrowLeft' || e.key === 'ArrowRight' || e.key === 'a' || e.key === 'd')) return;
      else if (e.key === 'ArrowLeft' || e.key === 'a') onNav?.(-1);
      else if (e.key === 'ArrowRight' || e.key === 'd') onNav?.(1);
      else if (e.key === 'f' && !video) doToggleFavorite();
      else if (e.key === 'Delete' && props.onDelete) openConfirm();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [curation, confirmOpen, confirmFocus, video, onClose, onNav, doDelete, doCopy, doToggleFavorite, controls, props.onDelete, cast, subtitles, showSubtitles, vrOn]);

  // Wheel zoom on pictures; the page never scrolls under the lightbox.
  useEffect(() => {
    const el = contentRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if ((e.target as HTMLElement).closest(PANEL_SELECTOR)) return;
      e.preventDefault();
      if (video) return;
      controls.resetHideTimer();
      const r = el.getBoundingClientRect();
      setZoom((z) => wheelZoom(z, e.deltaY, e.clientX - r.left - r.width / 2, e.clientY - r.top - r.height / 2));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [video, controls]);

  // Shown so here and in the opener's list, as the media server answered.
  const markUnavailable = (unavailable: Unavailable) => {
    setMarked({ key: itemKey, status: unavailable });
    const l = locator();
    if (l) props.onImageUpdate?.(l, { file_status: unavailable });
  };

  const shownSource = adjust.preview ? getMediaUrl(adjust.preview.url) : source;
  const onMediaError = async (e: React.SyntheticEvent<HTMLImageElement>) => {
    const failed = e.currentTarget.getAttribute('src') ?? '';
    if (!isRealLoadFailure(e.currentTarget) || failed !== shownSource) return;
    const kind = adjust.preview ? 'preview' : 'original';
    setLoadError({ pending: true, kind });
    const diagnosis = await diagnoseMedia(failed);
    if (diagnosis.unavailable && kind === 'original') { setLoadError(null); markUnavailable(diagnosis.unavailable); return; }
    console.warn('[Lightbox] Media load failed', {
      image: item?.id, directory: folder, library: address?.library_id, source: kind, outcome: diagnosis,
    });
    setLoadError({ pending: false, kind, diagnosis });
  };

  const onContentClick = (e: React.MouseEvent<HTMLDivElement>) => {
    if (curation || controls.consumeRevealTap()) return;
    if (touch.current?.moved || touch.current?.handled) { touch.current = null; return; }
    if (video || (e.target as HTMLElement).closest('.lightbox-toolbar, .lightbox-counter, .lightbox-confirm-overlay, .lightbox-unavailable')) return;
    if (zoom.scale > 1 && window.innerWidth > 768) return;
    const r = e.currentTarget.getBoundingClientRect();
    const step = clickNavigation(e.clientX - r.left, r.width);
    if (step) onNav?.(step);
  };
  const onDoubleClick = (e: React.MouseEvent) => {
    if ((e.target as HTMLElement).closest(PANEL_SELECTOR)) return;
    controls.resetHideTimer();
    if (video) { controls.handleToggleFullscreen(); return; }
    if (zoom.scale === 1 && zoom.x === 0 && zoom.y === 0) {
      const img = mediaRef.current;
      const box = contentRef.current;
      if (!img || !box) return;
      const fill = fillScale({ w: img.naturalWidth, h: img.naturalHeight }, { w: box.clientWidth, h: box.clientHeight });
      if (fill === null) return;
      setZoom(zoomAround(DEFAULT_ZOOM, fill <= 1.05 ? 2 : fill, 0, 0));
    } else {
      setZoom(DEFAULT_ZOOM);
    }
  };

  const openPicker = async () => {
    setPicker((p) => ({ ...p, open: !p.open, feedback: '' }));
    try {
      const answer = await fetchCollections();
      setPicker((p) => ({ ...p, list: answer.collections ?? [] }));
    } catch {
      setPicker((p) => ({ ...p, list: [] }));
    }
  };
  const addTo = async (id: number, created = false) => {
    try {
      await addToCollection(id, [imageAddress(item)]);
      setPicker((p) => ({ ...p, feedback: created ? 'Created & added!' : 'Added!', name: created ? '' : p.name }));
      setTimeout(() => setPicker((p) => ({ ...p, open: false, feedback: '' })), 1500);
    } catch (e) {
      console.error('Failed to add to collection:', e);
    }
  };
  const createAndAdd = async () => {
    const name = picker.name.trim();
    if (!name) return;
    try {
      const made = await createCollection(name);
      await addTo(made.id, true);
    } catch (e) {
      console.error('Failed to create collection:', e);
    }
  };

  if (!item) return null;
  const transform = zoomTransform(zoom);
  const classes = ['lightbox'];
  if (!controls.showUI) classes.push('ui-hidden');
  if (zoom.scale > 1) classes.push('zoomed');
  if (controls.isFullscreen) classes.push('fullscreen');
  if (video) classes.push('lightbox-video');
  if (curation) classes.push('curation-active');
  if (cast.casting) classes.push('casting-active');
  if (vrOn) classes.push('vr-active');

  return (
    <div className={classes.join(' ')} ref={rootRef} onMouseMove={controls.handleMouseMove}>
      <div className="lightbox-sidebar-trigger" onMouseEnter={() => props.onSidebarHover?.(true)} />
      {!bare && (
        <div className={`lightbox-toolbar${moreOpen ? ' mobile-actions-open' : ''}`}>
          <button className="lightbox-btn lightbox-menu" title="Media information" onClick={() => props.onSidebarHover?.(!props.sidebarOpen)}>ℹ</button>
          <button
            className={`lightbox-btn lightbox-favorite${favorite ? ' active' : ''}`}
            title={favorite ? 'Remove from favorites (F)' : 'Add to favorites (F)'}
            aria-label={favorite ? 'Remove from favorites' : 'Add to favorites'}
            disabled={busy}
            onClick={doToggleFavorite}
          >{favorite ? '★' : '☆'}</button>
          <span className="lightbox-collection-container">
            <button className="lightbox-btn lightbox-collection" title="Add to collection" onClick={openPicker}>+</button>
          </span>
          {serverVideo && isInstalled('cast') && cast.config?.enabled === true && (
            <span className="lightbox-cast-container lightbox-secondary-action">
              <button className={`lightbox-btn lightbox-cast${cast.casting ? ' active' : ''}`} title={cast.casting ? 'Casting active' : 'Cast to device'}
                onClick={cast.toggleOpen}><CastIcon /></button>
            </span>
          )}
          {serverVideo && (
            <span className="lightbox-share-container lightbox-secondary-action">
              <button className={`lightbox-btn lightbox-share${share.token ? ' active' : ''}`} title={share.token ? 'Sharing active' : 'Share stream'}
                onClick={() => setShareOpen((o) => !o)}>⇪</button>
              {shareOpen && <SharePopover share={share} />}
            </span>
          )}
          {/* An opener that takes no deletions (a collection) gets no delete button. */}
          {props.onDelete && <button className="lightbox-btn lightbox-delete lightbox-secondary-action" title="Delete image" disabled={busy} onClick={openConfirm}>⌫</button>}
          {!video && (
            <span className="lightbox-adjust-container lightbox-secondary-action">
              <button className={`lightbox-btn lightbox-adjust${adjust.open ? ' active' : ''}`} title="Adjust image" disabled={busy || status !== 'available'}
                onClick={() => adjust.setOpen((o) => !o)}>◐</button>
            </span>
          )}
          {video && isInstalled('svp') && (
            <button className={`lightbox-btn lightbox-svp lightbox-secondary-action${svpOpen ? ' active' : ''}`} title="SVP Settings"
              onClick={() => setSvpOpen((o) => !o)}>SVP</button>
          )}
          {video && !cast.casting && (
            <button className={`lightbox-btn lightbox-mobile-quality lightbox-secondary-action${quality !== 'original' ? ' active' : ''}`}
              title={`Quality: ${qualityLabel(quality)}`} aria-label={`Video quality: ${qualityLabel(quality)}`}
              onClick={() => setQualityOpen((o) => !o)}>HD</button>
          )}
          {video && (
            <button className={`lightbox-btn lightbox-display-mode lightbox-secondary-action${displayMode !== 'fit' ? ' active' : ''}`}
              title={vrOn ? 'Display mode is controlled by VR view' : `Display: ${displayMode} (click to cycle)`} disabled={!!vrOn}
              onClick={() => setDisplayMode(nextDisplayMode)}>▭</button>
          )}
          {!video && (
            <button className="lightbox-btn lightbox-fullscreen lightbox-secondary-action" title={controls.isFullscreen ? 'Exit fullscreen' : 'Fullscreen'} onClick={controls.handleToggleFullscreen}>⤢</button>
          )}
          <button className={`lightbox-btn lightbox-more${moreOpen ? ' active' : ''}`} title="More actions" aria-label="More media actions" onClick={() => setMoreOpen((o) => !o)}>⋯</button>
          <button className="lightbox-btn lightbox-close" title="Close (Esc)" aria-label="Close lightbox" onClick={onClose}>✕</button>
        </div>
      )}
      <CastPicker cast={cast} />
      {showSubtitles && <SubtitleMenu s={subtitles} />}
      {picker.open && (
        <div className="collection-picker">
          <strong>Add to Collection</strong>
          {picker.list.map((c) => (
            <button key={c.id} onClick={() => addTo(Number(c.id))}>{c.name} ({c.item_count})</button>
          ))}
          <div style={{ display: 'flex', gap: 6 }}>
            <input placeholder="New collection..." value={picker.name} onChange={(e) => setPicker((p) => ({ ...p, name: e.target.value }))} onKeyDown={(e) => { if (e.key === 'Enter') createAndAdd(); }} />
            <button disabled={!picker.name.trim()} onClick={createAndAdd}>Create</button>
          </div>
          {picker.feedback && <span>{picker.feedback}</span>}
        </div>
      )}
      <div
        className="lightbox-content"
        ref={contentRef}
        onClick={onContentClick}
        onDoubleClick={onDoubleClick}
        onContextMenu={(e) => { e.preventDefault(); setMenu({ x: e.clientX, y: e.clientY }); }}
        onMouseDown={(e) => {
          if (zoom.scale > 1 && !(e.target as HTMLElement).closest(PANEL_SELECTOR)) pan.current = { x: e.clientX - zoom.x, y: e.clientY - zoom.y };
        }}
        onMouseMove={(e) => { if (pan.current) setZoom((z) => ({ ...z, x: e.clientX - pan.current!.x, y: e.clientY - pan.current!.y })); }}
        onMouseUp={() => { pan.current = null; }}
        onTouchStart={(e) => {
          controls.handleTouchInteractionStart();
          const t = e.touches[0];
          touch.current = {
            x: t.clientX, y: t.clientY, lastX: t.clientX, lastY: t.clientY, count: e.touches.length, key: gestureKey,
            moved: false, handled: false,
          };
          pinch.current = null;
        }}
        onTouchMove={(e) => {
          const g = touch.current;
          if (!g) return;
          g.count = Math.max(g.count, e.touches.length);
          const t = e.touches[0];
          if (Math.abs(t.clientX - g.x) > 10 || Math.abs(t.clientY - g.y) > 10) g.moved = true;
          if (video) return;
          const box = contentRef.current?.getBoundingClientRect();
          if (!box) return;
          if (e.touches.length === 2) {
            const [a, b] = [e.touches[0], e.touches[1]];
            const distance = Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY);
            const mid = { x: (a.clientX + b.clientX) / 2 - box.left - box.width / 2, y: (a.clientY + b.clientY) / 2 - box.top - box.height / 2 };
            const previous = pinch.current;
            pinch.current = distance;
            g.handled = true;
            if (previous !== null) setZoom((z) => pinchZoom(z, distance, previous, mid.x, mid.y));
          } else if (e.touches.length === 1 && zoom.scale > 1) {
            const dx = t.clientX - g.lastX;
            const dy = t.clientY - g.lastY;
            if (Math.abs(dx) > 5 || Math.abs(dy) > 5) {
              g.lastX = t.clientX;
              g.lastY = t.clientY;
              g.handled = true;
              setZoom((z) => ({ ...z, x: z.x + dx, y: z.y + dy }));
            }
          }
        }}
        onTouchEnd={(e) => {
          pinch.current = null;
          const g = touch.current;
          if (!g || e.touches.length > 0) return;
          if (g.key !== gestureKey) { g.handled = true; return; }
          const t = e.changedTouches[0];
          const dir = swipeDirection({ deltaX: t.clientX - g.x, deltaY: t.clientY - g.y, zoomScale: zoom.scale, touchCount: g.count, handled: g.handled });
          if (dir === 'right' && !props.sidebarOpen) props.onSidebarHover?.(true);
          else if (dir === 'left' && props.sidebarOpen) props.onSidebarHover?.(false);
        }}
      >
        {status !== 'available' ? (
          <div className={`lightbox-unavailable ${status}`}>
            <h2>{statusLabel(status)}</h2>
            <p>{statusSentence(status)}</p>
          </div>
        ) : video ? (
          <VideoPlayer
            key={`${key}:${videoGeneration}`}
            ref={playerRef}
            item={item}
            index={currentIndex}
            count={images.length}
            nextItem={images[currentIndex + 1]}
            autoAdvance={autoAdvance}
            displayMode={displayMode}
            bare={bare}
            curation={!!curation}
            isFullscreen={controls.isFullscreen}
            onToggleFullscreen={controls.handleToggleFullscreen}
            onNav={(d) => onNav?.(d)}
            showChrome={controls.resetHideTimer}
            consumeRevealTap={controls.consumeRevealTap}
            onElement={setVideoEl}
            onSvpManagerActive={setSvpManagerActive}
            svp={isInstalled('svp') && !cast.casting}
            svpPanelOpen={svpOpen}
            cast={cast}
            vr={!!vrOn}
            qualityOpen={qualityOpen}
            onQualityOpen={setQualityOpen}
            onQuality={setQuality}
            onUnavailable={markUnavailable}
            extraControls={<>
              {!curation && !cast.casting && (
                <button className={`video-btn video-vr${vrOn ? ' active' : ''}`} title={vrOn ? 'Exit VR view (V)' : 'VR view (V)'}
                  onMouseDown={(e) => e.preventDefault()} onClick={() => setVr((on) => !on)}>VR</button>
              )}
              {showSubtitles && <SubtitleButtons s={subtitles} />}
            </>}
            overlays={showSubtitles ? <SubtitleBadges s={subtitles} /> : null}
          />
        ) : loadError ? (
          <div className="lightbox-unavailable missing">
            <h2>Image Could Not Be Loaded</h2>
            <p aria-live="polite">{loadError.pending ? 'Checking the media request…' : loadError.diagnosis?.reason}</p>
            <small>
              {loadError.pending ? 'Rechecking… · ' : loadError.diagnosis?.status ? `Recheck HTTP ${loadError.diagnosis.status} · ` : 'Recheck unavailable · '}
              {loadError.kind === 'preview' ? 'Preview' : 'Original'} · image {String(item.id ?? 'unknown')} · directory {String(folder ?? 'unknown')} · library {String(address?.library_id ?? 'unknown')}
              {loadError.diagnosis?.mediaType ? ` · ${loadError.diagnosis.mediaType}` : ''}
              {loadError.diagnosis?.length ? ` · ${loadError.diagnosis.length} bytes` : ''}
            </small>
            <button onClick={() => { setLoadError(null); setRetry((n) => n + 1); }}>Retry</button>
          </div>
        ) : (
          <img
            key={`${key}:${retry}`}
            ref={mediaRef}
            className="lightbox-media"
            src={shownSource}
            alt={String(item.original_filename ?? '')}
            draggable={false}
            style={transform || adjust.filter ? { ...(transform ?? {}), filter: adjust.filter } : undefined}
            onError={onMediaError}
          />
        )}
        {status === 'available' && video && <CastOverlay cast={cast} fallbackTitle={String(item.original_filename ?? '')} />}
        {status === 'available' && video && (
          <VrVideoView
            active={!!vrOn}
            video={videoEl}
            mediaKey={itemKey}
            onUnavailable={(message) => { setVr(false); toast.error(message); }}
            onTap={() => playerRef.current?.run({ kind: 'toggle' })}
            onInteraction={controls.resetHideTimer}
          />
        )}
      </div>
      {!video && adjust.open && <AdjustmentPanel a={adjust} />}
      {!video && <GammaFilter gamma={adjust.values.gamma} />}
      {curation && (
        <>
          <div className="curation-status">
            <span>Curated {curation.processed}</span>
            <span>{curation.remaining} queued</span>
            {curation.goal.enabled && (
              <span>{curation.goal.cadence === 'daily' ? 'Daily' : 'Weekly'} goal {curation.progress} / {curation.goal.target}</span>
            )}
          </div>
          <div className="curation-controls">
            <button className="curation-discard" title="Discard (D or Left Arrow)" disabled={curation.busy} onClick={curation.onDiscard}>✕<span> Discard</span></button>
            <button className="curation-undo" title="Undo last action (U)" disabled={curation.busy || !curation.lastAction} onClick={curation.onUndo}>↶ <span>Undo</span></button>
            <button className="curation-keep" title="Keep (K or Right Arrow)" disabled={curation.busy} onClick={curation.onKeep}>★<span> Keep</span></button>
          </div>
        </>
      )}
      {!video && <div className="lightbox-counter">{currentIndex + 1} / {total}</div>}
      <button
        className={`lightbox-mobile-favorite${favorite ? ' active' : ''}`}
        aria-label={favorite ? 'Remove from favorites' : 'Add to favorites'}
        disabled={busy}
        onClick={doToggleFavorite}
      >{favorite ? '★' : '☆'}</button>
      {video && isInstalled('svp') && <SvpSettingsPanel open={svpOpen} onClose={() => setSvpOpen(false)} item={item} />}
      {copyToast && <div className={`lightbox-copy-toast ${copyToast.kind}`}>{copyToast.text}</div>}
      {confirmOpen && (
        <div className="lightbox-confirm-overlay">
          <div className="lightbox-confirm-dialog">
            <h3>Delete Image?</h3>
            <p>This will permanently delete the file from your filesystem. This action cannot be undone.</p>
            <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
              <button ref={cancelRef} onClick={() => setConfirmOpen(false)}>Cancel</button>
              <button ref={deleteRef} disabled={busy} onClick={doDelete}>{busy ? 'Deleting...' : 'Delete'}</button>
            </div>
          </div>
        </div>
      )}
      {menu && (
        <ContextMenu position={menu} onClose={() => setMenu(null)} items={[
          { label: 'Copy Image', action: doCopy },
          { label: 'Paste Image', disabled: folder === null, action: doPaste },
        ]} />
      )}
    </div>
  );
}
