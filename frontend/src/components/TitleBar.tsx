import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { getDesktopAPI, isShell } from '../bridge';
import { getServers, isMobileApp, type ServerRecord } from '../servers';
import { CloseIcon, MaximizeIcon, MinimizeIcon, OpenFileIcon, PowerIcon, RestoreIcon, SwitchIcon } from './Icons';

const EDGES: [string, string][] = [
  ['north', 'North'], ['south', 'South'], ['east', 'East'], ['west', 'West'],
  ['north-east', 'NorthEast'], ['north-west', 'NorthWest'], ['south-east', 'SouthEast'], ['south-west', 'SouthWest'],
];

// True when the desktop shell draws the window opaque (no compositor): the page then keeps
// square corners, as rounded ones would show the window's own background behind them.
export function opaqueWindow(): boolean {
  return isShell() && window.__VARNICA_SHELL__?.transparentWindow === false;
}

export function titleBarLayout(): { height: string; desktopClass: boolean; kind: 'mobile' | 'desktop' | null } {
  if (!isShell()) return { height: '0px', desktopClass: false, kind: null };
  if (isMobileApp()) return { height: 'calc(44px + var(--safe-top))', desktopClass: false, kind: 'mobile' };
  if (/mac/i.test(navigator.platform || '')) return { height: '0px', desktopClass: false, kind: null };
  return { height: '32px', desktopClass: true, kind: 'desktop' };
}

export function TitleBar({ onSwitchServer, onOpenFile }: { onSwitchServer: () => void; onOpenFile: () => void }) {
  const layout = titleBarLayout();
  const desktop = getDesktopAPI();
  const [maximized, setMaximized] = useState<boolean | null>(null);
  const [servers, setServers] = useState<ServerRecord[]>([]);
  const sequence = useRef(0);

  useEffect(() => {
    document.documentElement.style.setProperty('--title-bar-height', layout.height);
    document.documentElement.classList.toggle('desktop-app', layout.desktopClass);
    document.documentElement.classList.toggle('opaque-window', layout.desktopClass && opaqueWindow());
  }, [layout.height, layout.desktopClass]);

  useEffect(() => {
    if (layout.kind !== 'desktop' || !desktop) return;
    getServers().then(setServers, () => setServers([]));
    let timer: number | null = null;
    const ask = () => {
      const n = ++sequence.current;
      desktop.isMaximized().then((m) => { if (n === sequence.current) setMaximized(m); });
    };
    let stop: () => void = () => {};
    let live = true;
    desktop.onWindowResized(() => {
      if (timer !== null) clearTimeout(timer);
      timer = window.setTimeout(ask, 80);
    }).then((unsubscribe) => {
      if (!live) unsubscribe();
      else { stop = unsubscribe; ask(); }
    });
    return () => { live = false; stop(); if (timer !== null) clearTimeout(timer); };
  }, [layout.kind]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!layout.kind || !desktop) return null;
  const drag = (
    <div className="title-bar-drag" data-shell-drag-region>
      <img src="/icon.png" alt="" /> <span>Varnica</span>
    </div>
  );
  if (layout.kind === 'mobile') {
    return (
      <div className="title-bar mobile">
        {drag}
        <div className="title-bar-controls">
          <button className="title-bar-btn switch-server" title="Switch Server" onClick={onSwitchServer}><SwitchIcon /></button>
        </div>
      </div>
    );
  }
  return (
    <>
      <div className="title-bar">
        {drag}
        <div className="title-bar-controls">
          {servers.length > 0 && <button className="title-bar-btn switch-server" title="Switch paired server" onClick={onSwitchServer}><SwitchIcon /></button>}
          <button className="title-bar-btn" title="Open video file (Ctrl+O)" onClick={onOpenFile}><OpenFileIcon /></button>
          <button className="title-bar-btn quit" title="Quit (fully exit app)" onClick={() => desktop.quitApp()}><PowerIcon /></button>
          <button className="title-bar-btn minimize" title="Minimize to tray" onClick={() => desktop.minimizeWindow()}><MinimizeIcon /></button>
          <button className="title-bar-btn maximize" title={maximized ? 'Restore' : 'Maximize'}
            onClick={async () => setMaximized(await desktop.maximizeWindow())}>{maximized ? <RestoreIcon /> : <MaximizeIcon />}</button>
          <button className="title-bar-btn close" title="Close" onClick={() => desktop.closeWindow()}><CloseIcon /></button>
        </div>
      </div>
      {maximized === false && createPortal(
        <>
          {EDGES.map(([edge, direction]) => (
            <div key={edge} className={`window-resize-handle ${edge}`} onMouseDown={(e) => {
              if (e.button !== 0 || !isShell() || maximized !== false) return;
              e.preventDefault();
              e.stopPropagation();
              desktop.startResizeDragging(direction);
            }} />
          ))}
        </>,
        document.body,
      )}
    </>
  );
}
