import { useCallback, useEffect, useRef, useState } from 'react';

const HIDE_AFTER_MS = 3000;
const isAndroidShell = () => !!(window as unknown as { AndroidImmersive?: unknown }).AndroidImmersive;

// The lightbox chrome's auto-hide, the reveal tap, and fullscreen (or immersive mode).
export function useControls(container: React.RefObject<HTMLElement | null>) {
  const [showUI, setShowUI] = useState(true);
  const [isFullscreen, setFullscreen] = useState(false);
  const timer = useRef<number | null>(null);
  const revealTap = useRef(false);
  const immersive = useRef(!document.documentElement.requestFullscreen || isAndroidShell());
  const showRef = useRef(showUI);
  showRef.current = showUI;

  const resetHideTimer = useCallback(() => {
    setShowUI(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = window.setTimeout(() => setShowUI(false), HIDE_AFTER_MS);
  }, []);
  useEffect(() => {
    resetHideTimer();
    const onChange = () => setFullscreen(!!document.fullscreenElement);
    document.addEventListener('fullscreenchange', onChange);
    return () => {
      if (timer.current !== null) clearTimeout(timer.current);
      document.removeEventListener('fullscreenchange', onChange);
      const android = (window as unknown as { AndroidImmersive?: { exit: () => void } }).AndroidImmersive;
      if (immersive.current && android) android.exit();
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
        if (document.fullscreenElement) await document.exitFullscreen();
        else await (container.current ?? document.documentElement).requestFullscreen();
        return;
      } catch (e) {
        console.error('Fullscreen error:', e);
        immersive.current = true;
      }
    }
    setFullscreen((on) => {
      const android = (window as unknown as { AndroidImmersive?: { enter: () => void; exit: () => void } }).AndroidImmersive;
      if (on) android?.exit(); else android?.enter();
      return !on;
    });
  }, [container]);

  return { showUI, isFullscreen, resetHideTimer, handleMouseMove: resetHideTimer, handleTouchInteractionStart, consumeRevealTap, cancelRevealTap, handleToggleFullscreen };
}
