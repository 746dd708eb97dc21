import { useCallback, useEffect, useRef, useState } from 'react';
import { BrowserRouter, Route, Routes, useParams } from 'react-router-dom';
import { healthCheck, setLocalPort, updateServerConfig } from './api/client';
import { directMediaFileToItem, getDesktopAPI, invokeShell, isShell, listenShell, type GalleryItem } from './bridge';
import { getActiveServer, getServers, isMobileApp, LOCAL_SERVER, pingAllServers, setActiveServerId, type ServerRecord } from './servers';
import { TitleBar } from './components/TitleBar';
import { ToastContainer } from './components/ToastContainer';
import { Lightbox } from './lightbox/Lightbox';
import { CollectionPage, CollectionsPage } from './pages/Collections';
import { DirectoriesPage } from './pages/Directories';
import { GalleryPage } from './pages/Gallery';
import { ServerSelectScreen } from './pages/servers/ServerSelectScreen';
import { SettingsPage } from './pages/settings/SettingsPage';
import { toast } from './toast';

const LOG_LINES = 20;

function useStartupLog() {
  const [lines, setLines] = useState<string[]>([]);
  const log = useCallback((message: string) => {
    console.info('[Startup]', message);
    setLines((l) => [...l, `${new Date().toLocaleTimeString()}: ${message}`].slice(-LOG_LINES));
  }, []);
  return { lines, log };
}

function LoadingScreen({ text, lines }: { text: string; lines: string[] }) {
  return (
    <div className="app loading-screen">
      <div className="loading-content">
        <h1>Varnica</h1>
        <p>{text}</p>
        {lines.length > 0 && <div className="startup-log">{lines.join('\n')}</div>}
      </div>
    </div>
  );
}

// One media file from disk, outside the library, shown in the lightbox on every route.
function DirectMediaView() {
  const [item, setItem] = useState<GalleryItem | null>(null);
  const current = useRef<GalleryItem | null>(null);
  const show = useCallback((next: GalleryItem | null) => {
    const previous = current.current;
    if (previous?.direct_file_token) invokeShell('release_direct_media_file', { token: previous.direct_file_token }).catch(() => {});
    current.current = next;
    setItem(next);
  }, []);
  const pick = useCallback(async () => {
    try {
      const record = await invokeShell('pick_direct_media_file');
      if (record) show(directMediaFileToItem(record));
    } catch (e) {
      console.error('Failed to open direct media file:', e);
      toast.error(`Could not open media: ${(e as Error)?.message ?? e}`);
    }
  }, [show]);
  useEffect(() => {
    const onOpen = () => pick();
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'o') { e.preventDefault(); pick(); }
    };
    window.addEventListener('varnica-open-file', onOpen);
    window.addEventListener('keydown', onKey);
    let unlisten: (() => void) | null = null;
    let live = true;
    // Direct media files come only from the shell; a plain browser has none to ask for.
    if (isShell()) {
      listenShell('direct-file-open-requested', (payload) => {
        if (!payload) return;
        try { show(directMediaFileToItem(payload)); } catch (e) { console.error('Failed to open direct media file:', e); }
      }).then((u) => { if (live) unlisten = u; else u(); }, (e) => console.error('Failed to listen for direct media files:', e));
      invokeShell('take_startup_media_file').then(
        (record) => { if (record && live) show(directMediaFileToItem(record)); },
        (e) => console.error('Failed to read startup media file:', e),
      );
    }
    return () => {
      live = false;
      window.removeEventListener('varnica-open-file', onOpen);
      window.removeEventListener('keydown', onKey);
      unlisten?.();
      show(null);
    };
  }, [pick, show]);
  if (!item) return null;
  return <Lightbox images={[item]} currentIndex={0} total={1} onClose={() => show(null)} onDelete={() => show(null)} />;
}

// A share's server address leads to its watch page, which loads as a page of its own.
function ShareRedirect() {
  const { token = '' } = useParams();
  useEffect(() => { location.replace(`/watch/${encodeURIComponent(token)}`); }, [token]);
  return null;
}

export function App() {
  const { lines, log } = useStartupLog();
  const [backendReady, setBackendReady] = useState(!isShell());
  const [clientReady, setClientReady] = useState(false);
  const [selector, setSelector] = useState<{ open: boolean; servers: ServerRecord[]; statuses: Record<string, string>; error: string | null }>({ open: false, servers: [], statuses: {}, error: null });

  // Waiting for the embedded server (shell only).
  useEffect(() => {
    if (backendReady) return;
    let live = true;
    (async () => {
      log('Waiting for backend...');
      for (let n = 1; live; n++) {
        log(`Health check attempt #${n}...`);
        try {
          await healthCheck();
          if (!live) return;
          log('Backend ready!');
          setBackendReady(true);
          return;
        } catch (e) {
          log(`Attempt #${n} failed: ${(e as Error)?.message ?? e}`);
          await new Promise((r) => setTimeout(r, 500));
        }
      }
    })();
    return () => { live = false; };
  }, [backendReady, log]);

  useEffect(() => {
    if (!isShell() || !backendReady) return;
    const onFocus = () => healthCheck().catch(() => setBackendReady(false));
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [backendReady]);

  // Server initialisation, once.
  useEffect(() => {
    (async () => {
      try {
        log(`isMobileApp=${isMobileApp()}, isShell=${isShell()}`);
        const desktop = getDesktopAPI();
        if (desktop) {
          const status = await desktop.getBackendStatus();
          if (status.running) setLocalPort(status.port);
        }
        if (isMobileApp()) {
          const servers = await getServers();
          log(`Found ${servers.length} saved servers`);
          if (servers.length === 0) {
            log('No servers — showing server selector');
            setSelector({ open: true, servers: [], statuses: {}, error: null });
          } else {
            const statuses = await pingAllServers(servers);
            const candidates = servers.filter((s) => statuses[s.id] === 'online' && (s.token || (s.username && s.password)));
            if (candidates.length === 1) {
              const chosen = candidates[0];
              setActiveServerId(chosen.id);
              await updateServerConfig();
              try {
                await healthCheck();
              } catch {
                setSelector({ open: true, servers, statuses: { ...statuses, [chosen.id]: 'auth_failed' },
                  error: `Failed to connect to ${chosen.name}. Server may be busy or token invalid — try again or re-pair.` });
              }
            } else {
              setSelector({ open: true, servers, statuses, error: null });
            }
          }
        } else if (isShell()) {
          // Every desktop shell, Linux's too, goes back to the paired server last chosen.
          const servers = await getServers();
          const active = await getActiveServer();
          if (active && active.id !== LOCAL_SERVER.id) {
            log(`Restoring paired server ${active.name || active.id}`);
            await updateServerConfig();
          } else if (!active && servers.length > 0) {
            setSelector({ open: true, servers, statuses: await pingAllServers(servers), error: null });
          }
        }
        log('Client server initialization complete');
        setClientReady(true);
      } catch (e) {
        log(`initMobile error: ${(e as Error)?.message ?? e}`);
      }
    })();
  }, [log]);

  const switchServer = async () => {
    setSelector((s) => ({ ...s, open: true }));
    const servers = await getServers();
    if (servers.length) {
      const statuses = await pingAllServers(servers);
      setSelector((s) => ({ ...s, servers, statuses }));
    }
  };

  let body;
  if (!backendReady) body = <LoadingScreen text="Starting backend..." lines={lines} />;
  else if (!clientReady) body = <LoadingScreen text="Loading..." lines={lines} />;
  else if (selector.open) {
    body = (
      <ServerSelectScreen servers={selector.servers.length ? selector.servers : undefined} statuses={selector.statuses} error={selector.error}
        onConnect={() => setSelector((s) => ({ ...s, open: false, error: null }))} />
    );
  } else {
    body = (
      <>
        <TitleBar onSwitchServer={switchServer} onOpenFile={() => window.dispatchEvent(new Event('varnica-open-file'))} />
        <ToastContainer />
        <div className="app">
          <Routes>
            <Route path="/" element={<GalleryPage />} />
            <Route path="/directories" element={<DirectoriesPage />} />
            <Route path="/settings" element={<SettingsPage />} />
            <Route path="/collections" element={<CollectionsPage />} />
            <Route path="/collections/:id" element={<CollectionPage />} />
            <Route path="/share/:token" element={<ShareRedirect />} />
          </Routes>
        </div>
      </>
    );
  }
  return (
    <BrowserRouter>
      <DirectMediaView />
      {body}
    </BrowserRouter>
  );
}
