import { useCallback, useEffect, useRef, useState } from 'react';
import { createShareSession, getShareNetworkInfo, imageAddress, stopShareSession, syncShareState, type Item } from '../api/client';
import { debounced, inOrder } from '../share/sync';

const TAILSCALE_DOWNLOAD = 'https://tailscale.com/download/';
const KEEPALIVE_MS = 5000;

export interface ShareNetwork {
  local_ip?: string | null;
  port?: number | null;
  serves_local_network?: boolean;
}

// The address guests open: the watch page on this machine's LAN address when the program
// listens there (local network access on), else this page's own address, which the program
// serves wherever it listens.
export function watchUrl(token: string, net: ShareNetwork | null, origin: string): string {
  const path = `/watch/${encodeURIComponent(token)}`;
  return net?.serves_local_network === true && net.local_ip && net.port ? `http://${net.local_ip}:${net.port}${path}` : `${origin}${path}`;
}

// The host's share of the lightbox's video: the session, its popover and the state sent to
// the guests. The token and link stay in this component's memory only.
export function useShare(item: Item | undefined, video: HTMLVideoElement | null) {
  const [token, setToken] = useState<string | null>(null);
  const [net, setNet] = useState<Record<string, any> | null>(null);
  const tokenRef = useRef<string | null>(null);
  tokenRef.current = token;

  const start = useCallback(async () => {
    if (!item) return;
    try {
      const a = imageAddress(item);
      const answer = await createShareSession(a.image_id, a.directory_id, a.library_id);
      setToken(answer.token);
      getShareNetworkInfo().then(setNet, () => {});
    } catch (e) {
      console.error('[Share] Failed to create session:', (e as Error)?.message ?? 'request failed');
    }
  }, [item]);
  const stop = useCallback(() => {
    const t = tokenRef.current;
    if (!t) return;
    setToken(null);
    setNet(null);
    stopShareSession(t).catch(() => {});
  }, []);

  // Leaving the lightbox ends the share.
  useEffect(() => () => {
    const t = tokenRef.current;
    if (t) stopShareSession(t).catch(() => {});
  }, []);

  // The element's state after 200 ms of quiet, and every 5 s while it plays.
  useEffect(() => {
    if (!token || !video) return;
    const state = (playing = !video.paused) => ({ playing, position: video.currentTime, speed: video.playbackRate });
    const send = inOrder((s: ReturnType<typeof state>) => syncShareState(token, s));
    const later = debounced(send);
    const onPlay = () => later(state(true));
    const onPause = () => later(state(false));
    const onOther = () => later(state());
    video.addEventListener('play', onPlay);
    video.addEventListener('pause', onPause);
    video.addEventListener('seeked', onOther);
    video.addEventListener('ratechange', onOther);
    const timer = setInterval(() => { if (!video.paused) send(state(true)); }, KEEPALIVE_MS);
    send(state());
    return () => {
      later.cancel();
      clearInterval(timer);
      video.removeEventListener('play', onPlay);
      video.removeEventListener('pause', onPause);
      video.removeEventListener('seeked', onOther);
      video.removeEventListener('ratechange', onOther);
    };
  }, [token, video]);

  return { token, net, start, stop };
}

export function SharePopover({ share }: { share: ReturnType<typeof useShare> }) {
  const [copied, setCopied] = useState(false);
  const url = share.token ? watchUrl(share.token, share.net, location.origin) : '';
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(t);
  }, [copied]);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(url);
      setCopied(true);
    } catch {
      /* the field stays selectable */
    }
  };
  const net = share.net ?? {};
  return (
    <div className="share-popover" onClick={(e) => e.stopPropagation()}>
      <div className="share-popover-header">Share Stream</div>
      {!share.token ? (
        <>
          <p>Generate a link to watch this video in sync with others on your network.</p>
          <button className="share-start" onClick={share.start}>Start Sharing</button>
        </>
      ) : (
        <>
          <div className="share-url-row">
            <input className="share-url" readOnly value={url} onClick={(e) => e.currentTarget.select()} />
            <button onClick={copy}>{copied ? 'Copied!' : 'Copy'}</button>
          </div>
          {share.net && net.serves_local_network !== true ? (
            <div className="share-notice local-only">
              <span>⚠</span> This link opens on this computer only. Sharing to other devices needs the local network
              setting: turn on "Enable local network access" in Settings → Network, then restart Varnica.
            </div>
          ) : !net.tailscale_installed ? (
            <div className="share-notice">
              <span>⚠</span> LAN only — not reachable from the internet.
              <div>
                Want to share over the internet?{' '}
                <a href={`${TAILSCALE_DOWNLOAD}${encodeURIComponent(String(net.os ?? ''))}`} target="_blank" rel="noopener noreferrer">Set up Tailscale →</a>{' '}
                <small>Free, takes ~2 minutes</small>
              </div>
            </div>
          ) : (
            <>
              {net.tailscale_url && (
                <div className="share-notice ok"><span>✓</span> {net.tailscale_https ? 'Shareable over internet (HTTPS)' : 'Shareable over internet'}</div>
              )}
              {net.tailscale_needs_operator && (
                <div className="share-notice">
                  Enable HTTPS share links: <code>sudo tailscale set --operator=$USER</code> <small>Run once, then restart Varnica</small>
                </div>
              )}
            </>
          )}
          <button className="share-stop" onClick={share.stop}>Stop Sharing</button>
        </>
      )}
    </div>
  );
}
