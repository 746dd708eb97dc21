import { useCallback, useEffect, useRef, useState } from 'react';
import {
  addToCollection, createCollection, deleteImage, fetchCollections, getImageLocator, getMediaUrl,
  isVideo, toggleFavorite, type ImageLocator, type Item,
} from '../api/client';
import { toast } from '../toast';
import { ContextMenu } from '../components/ContextMenu';
import { copyImage, pasteImage } from '../components/clipboard';
import { isRealLoadFailure } from '../components/imageErrors';
import { diagnoseMedia, type Diagnosis } from './diagnostics';
import { clickNavigation, DEFAULT_ZOOM, fillScale, swipeDirection, wheelZoom, zoomAround, zoomTransform, type Zoom } from './helpers';
import { useControls } from './useControls';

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
}

const isTypingTarget = (t: EventTarget | null) => t instanceof HTMLElement && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA');
const PANEL_SELECTOR = '.lightbox-toolbar, .lightbox-adjustments, .lightbox-confirm-overlay';

export function Lightbox(props: LightboxProps) {
  const { images, currentIndex, total, onClose, onNav } = props;
  const item = images[currentIndex];
  const rootRef = useRef<HTMLDivElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  const mediaRef = useRef<HTMLImageElement>(null);
  const controls = useControls(rootRef);
  const [favorite, setFavorite] = useState(!!item?.is_favorite);
  const [busy, setBusy] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [confirmFocus, setConfirmFocus] = useState(0);
  const [copyToast, setCopyToast] = useState<{ kind: 'success' | 'error'; text: string } | null>(null);
  const [picker, setPicker] = useState<{ open: boolean; list: Item[]; name: string; feedback: string }>({ open: false, list: [], name: '', feedback: '' });
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [zoom, setZoom] = useState<Zoom>(DEFAULT_ZOOM);
  const [loadError, setLoadError] = useState<{ pending: boolean; diagnosis?: Diagnosis } | null>(null);
  const [retry, setRetry] = useState(0);
  const pan = useRef<{ x: number; y: number } | null>(null);
  const touch = useRef<{ x: number; y: number; count: number; key: string; moved: boolean } | null>(null);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const deleteRef = useRef<HTMLButtonElement>(null);

  const key = item ? String(item.url ?? item.file_path ?? item.id) : '';
  const status = (item?.file_status as string | undefined) ?? 'available';
  const video = !!item && isVideo(item.original_filename as string);
  const source = item ? getMediaUrl(item.url as string) : '';

  useEffect(() => { setFavorite(!!item?.is_favorite); }, [item?.id, item?.is_favorite]);
  useEffect(() => {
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

  const doToggleFavorite = useCallback(async () => {
    if (!item || busy) return;
    const old = favorite;
    setFavorite(!old);
    setBusy(true);
    try {
      const answer = await toggleFavorite(item.id, item.directory_id ?? null, item.library_id ?? null);
      setFavorite(!!answer.is_favorite);
      const l = locator();
      if (l) props.onImageUpdate?.(l, { is_favorite: !!answer.is_favorite });
    } catch (e) {
      setFavorite(old);
      console.error('Failed to toggle favorite:', e);
    } finally {
      setBusy(false);
    }
  }, [item, busy, favorite, locator, props]);

  const openConfirm = () => {
    setConfirmOpen(true);
    setConfirmFocus(0);
    setTimeout(() => cancelRef.current?.focus(), 10);
  };

  const doDelete = useCallback(async () => {
    if (!item) return;
    setBusy(true);
    try {
      await deleteImage(item.id, true, item.directory_id ?? null, item.library_id ?? null);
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
    if (item?.directory_id == null) return;
    const r = await pasteImage(Number(item.directory_id));
    if (r.ok) { toast.success(r.message); props.onImageUpdate?.(); } else toast.error(r.message);
  };

  // Keyboard, one handler while open.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (isTypingTarget(e.target)) return;
      if (confirmOpen) {
        e.preventDefault();
        if (e.key === 'Escape') setConfirmOpen(false);
        else if (e.key === 'Enter') { if (confirmFocus === 1) doDelete(); else setConfirmOpen(false); }
        else if (e.key === 'ArrowLeft') { setConfirmFocus(0); cancelRef.current?.focus(); }
        else if (e.key === 'ArrowRight') { setConfirmFocus(1); deleteRef.current?.focus(); }
        return;
      }
      if ((e.ctrlKey || e.metaKey) && (e.key === 'c' || e.key === 'C')) { doCopy(); return; }
      const videoEl = contentRef.current?.querySelector('video');
      if (video && videoEl) {
        if (e.key === ' ') { e.preventDefault(); if (videoEl.paused) videoEl.play().catch(() => {}); else videoEl.pause(); return; }
        if ((e.ctrlKey || e.metaKey) && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
          videoEl.currentTime += e.key === 'ArrowLeft' ? -30 : 30; return;
        }
        if (e.shiftKey && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) {
          videoEl.currentTime += e.key === 'ArrowLeft' ? -1 : 1; return;
        }
        if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
          videoEl.volume = Math.min(1, Math.max(0, videoEl.volume + (e.key === 'ArrowUp' ? 0.05 : -0.05))); return;
        }
        if (e.key === 'm' || e.key === 'M') { videoEl.muted = !videoEl.muted; return; }
        if (e.key === 'f' || e.key === 'F') { controls.handleToggleFullscreen(); return; }
      }
      if (e.key === 'Escape') onClose();
      else if (e.key === 'ArrowLeft' || e.key === 'a') onNav?.(-1);
      else if (e.key === 'ArrowRight' || e.key === 'd') onNav?.(1);
      else if (e.key === 'f' && !video) doToggleFavorite();
      else if (e.key === 'Delete') openConfirm();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [confirmOpen, confirmFocus, video, onClose, onNav, doDelete, doCopy, doToggleFavorite, controls]);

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

  const onMediaError = async (e: React.SyntheticEvent<HTMLImageElement>) => {
    if (!isRealLoadFailure(e.currentTarget) || e.currentTarget.getAttribute('src') !== source) return;
    setLoadError({ pending: true });
    const diagnosis = await diagnoseMedia(source);
    console.warn('[Lightbox] Media load failed', {
      image: item?.id, directory: item?.directory_id, library: item?.library_id, source: 'original', outcome: diagnosis,
    });
    setLoadError({ pending: false, diagnosis });
  };

  const onContentClick = (e: React.MouseEvent<HTMLDivElement>) => {
    if (controls.consumeRevealTap()) return;
    if (touch.current?.moved) { touch.current = null; return; }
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
      await addToCollection(id, [item.id]);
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

  return (
    <div className={classes.join(' ')} ref={rootRef} onMouseMove={controls.handleMouseMove}>
      <div className="lightbox-sidebar-trigger" onMouseEnter={() => props.onSidebarHover?.(true)} />
      <div className="lightbox-toolbar">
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
        <button className="lightbox-btn lightbox-delete lightbox-secondary-action" title="Delete image" disabled={busy} onClick={openConfirm}>⌫</button>
        {!video && (
          <button className="lightbox-btn lightbox-fullscreen lightbox-secondary-action" title={controls.isFullscreen ? 'Exit fullscreen' : 'Fullscreen'} onClick={controls.handleToggleFullscreen}>⤢</button>
        )}
        <button className="lightbox-btn lightbox-close" title="Close (Esc)" aria-label="Close lightbox" onClick={onClose}>✕</button>
      </div>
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
          touch.current = { x: t.clientX, y: t.clientY, count: e.touches.length, key, moved: false };
        }}
        onTouchMove={(e) => {
          const t = e.touches[0];
          if (touch.current && (Math.abs(t.clientX - touch.current.x) > 10 || Math.abs(t.clientY - touch.current.y) > 10)) touch.current.moved = true;
        }}
        onTouchEnd={(e) => {
          const start = touch.current;
          if (!start || start.key !== key) return;
          const t = e.changedTouches[0];
          const dir = swipeDirection({ deltaX: t.clientX - start.x, deltaY: t.clientY - start.y, zoomScale: zoom.scale, touchCount: start.count });
          if (dir === 'right' && !props.sidebarOpen) props.onSidebarHover?.(true);
          else if (dir === 'left' && props.sidebarOpen) props.onSidebarHover?.(false);
        }}
      >
        {status !== 'available' ? (
          <div className={`lightbox-unavailable ${status}`}>
            <h2>{status === 'drive_offline' ? 'Drive Offline' : 'File Missing'}</h2>
            <p>{status === 'drive_offline' ? 'The storage device containing this file is not connected.' : 'This file has been deleted or moved.'}</p>
          </div>
        ) : video ? (
          <video key={`${key}:${retry}`} src={source} controls autoPlay playsInline poster={getMediaUrl(item.thumbnail_url as string) || undefined}
            onEnded={(e) => { e.currentTarget.currentTime = 0; e.currentTarget.play().catch(() => {}); }} />
        ) : loadError ? (
          <div className="lightbox-unavailable missing">
            <h2>Image Could Not Be Loaded</h2>
            <p aria-live="polite">{loadError.pending ? 'Checking the media request…' : loadError.diagnosis?.reason}</p>
            <small>
              {loadError.pending ? 'Rechecking… · ' : loadError.diagnosis?.status ? `Recheck HTTP ${loadError.diagnosis.status} · ` : 'Recheck unavailable · '}
              Original · image {String(item.id ?? 'unknown')} · directory {String(item.directory_id ?? 'unknown')} · library {String(item.library_id ?? 'unknown')}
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
            src={source}
            alt={String(item.original_filename ?? '')}
            draggable={false}
            style={transform ?? undefined}
            onError={onMediaError}
          />
        )}
      </div>
      {!video && <div className="lightbox-counter">{currentIndex + 1} / {total}</div>}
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
          { label: 'Paste Image', disabled: item.directory_id == null, action: doPaste },
        ]} />
      )}
    </div>
  );
}
