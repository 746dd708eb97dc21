import { useCallback, useEffect, useRef, useState } from 'react';
import { isShell } from '../bridge';

const HIDE_AFTER_MS = 3000;

interface Immersive { enter: () => void; exit: () => void }
type FullscreenDocument = Document & {
  webkitFullscreenElement?: Element | null;
  webkitExitFullscreen?: () => Promise<void> | void;
};
type FullscreenElement = HTMLElement & { webkitRequestFullscreen?: () => Promise<void> | void };

const immersiveHost = () => (window as unknown as { AndroidImmersive?: Immersive }).AndroidImmersive;

// Fullscreen needs a document element that can ask for it (standard or prefixed), and not
// the Android shell, whose web view cannot: there the host's immersive mode stands in.
export function fullscreenAvailable(root: { requestFullscreen?: unknown; webkitRequestFullscreen?: unknown }, androidShell: boolean): boolean {
  return !androidShell && (typeof root.requestFullscreen === 'function' || typeof root.webkitRequestFullscreen === 'function');
}

// A refused fullscreen request turns to immersive mode for the rest of the page's life.
let fullscreenRefused = false;

const isAndroidShell = () => isShell() && /Android/i.test(navigator.userAgent || '');
const fullscreenElement = () => {
  const d = document as FullscreenDocument;
  return d.fullscreenElement ?? d.webkitFullscreenElement ?? null;
};
async function requestFullscreen(el: FullscreenElement) {
  if (typeof el.requestFullscreen === 'function') await el.requestFullscreen();
  else await el.webkitRequestFullscreen?.();
}
async function exitFullscreen() {
  const d = document as FullscreenDocument;
  if (typeof d.exitFullscreen === 'function') await d.exitFullscreen();
  else await d.webkitExitFullscreen?.();
}

// The lightbox chrome's auto-hide, the reveal tap, and fullscreen (or immersive mode).
export function useControls(container: React.RefObject<HTMLElement | null>) {
  const [showUI, setShowUI] = useState(true);
  const [isFullscreen, setFullscreen] = useState(false);
  const timer = useRef<number | null>(null);
  const revealTap = useRef(false);
  const immersive = useRef(fullscreenRefused || !fullscreenAvailable(document.documentElement, isAndroidShell()));
  const immersiveOn = useRef(false);
  const showRef = useRef(showUI);
  showRef.current = showUI;

  const resetHideTimer = useCallback(() => {
    setShowUI(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setShowUI(false), HIDE_AFTER_MS);
  }, []);
  useEffect(() => {
    resetHideTimer();
    const onChange = () => setFullscreen(!!fullscreenElement());
    document.addEventListener('fullscreenchange', onChange);
    document.addEventListener('webkitfullscreenchange', onChange);
    return () => {
      if (timer.current !== null) clearTimeout(timer.current);
      document.removeEventListener('fullscreenchange', onChange);
      document.removeEventListener('webkitfullscreenchange', onChange);
      if (immersiveOn.current) immersiveHost()?.exit();
    };
  }, [resetHideTimer]);

  const handleTouchInteractionStart = useCallback(() => {
    if (!showRef.current) revealTap.current = true;
    resetHideTimer();
  }, [resetHideTimer]);
  const consumeRevealTap = useCallback(() => {
    const was = revealTap.current;
    revealTap.current = false;
    return was;
  }, []);
  const cancelRevealTap = useCallback(() => { revealTap.current = false; }, []);

  const handleToggleFullscreen = useCallback(async () => {
    if (!immersive.current) {
      try {
        if (fullscreenElement()) await exitFullscreen();
        else await requestFullscreen((container.current ?? document.documentElement) as FullscreenElement);
        return;
      } catch (e) {
        console.error('Fullscreen error:', e);
        immersive.current = true;
        fullscreenRefused = true;
      }
    }
    const on = !immersiveOn.current;
    immersiveOn.current = on;
    setFullscreen(on);
    if (on) immersiveHost()?.enter(); else immersiveHost()?.exit();
  }, [container]);

  return { showUI, isFullscreen, resetHideTimer, handleMouseMove: resetHideTimer, handleTouchInteractionStart, consumeRevealTap, cancelRevealTap, handleToggleFullscreen };
}
