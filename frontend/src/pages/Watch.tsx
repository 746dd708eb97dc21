import { useEffect, useRef, useState } from 'react';
import { useParams } from 'react-router-dom';
import type Hls from 'hls.js';
import { getShareHlsUrl, getShareInfo, subscribeToShareEvents } from '../api/client';
import { GuestSync, playlistSegments, readShareEvent } from '../share/sync';
import './collections.css';

// The guest's side of a share: the shared video, kept in step with the host. The link's
// token is a credential: it is never logged nor kept anywhere but the address bar.
export function WatchPage() {
  const { token = '' } = useParams();
  const videoRef = useRef<HTMLVideoElement>(null);
  const [info, setInfo] = useState<Record<string, any> | null>(null);
  const [failed, setFailed] = useState(false);
  const [hostGone, setHostGone] = useState(false);

  useEffect(() => {
    let live = true;
    getShareInfo(token).then((answer) => { if (live) setInfo(answer); }, () => { if (live) setFailed(true); });
    return () => { live = false; };
  }, [token]);

  // The player. The server's playlist of one segment names the original file, which HLS
  // players cannot parse: that one plays from its address (with ranges) directly.
  const ready = info !== null;
  useEffect(() => {
    const el = videoRef.current;
    if (!ready || !el) return;
    const playlist = getShareHlsUrl(token);
    let hls: Hls | null = null;
    let live = true;
    (async () => {
      let segments: string[] = [];
      try {
        const answer = await fetch(playlist);
        if (answer.ok) segments = playlistSegments(await answer.text(), new URL(playlist, location.href).toString());
      } catch {
        /* left to the players below */
      }
      if (!live) return;
      if (segments.length === 1) {
        el.src = segments[0];
        return;
      }
      // The player library loads only when a stream needs it.
      const { default: HlsPlayer } = await import('hls.js');
      if (!live) return;
      if (HlsPlayer.isSupported()) {
        const player = new HlsPlayer({ enableWorker: true, lowLatencyMode: true });
        hls = player;
        player.on(HlsPlayer.Events.ERROR, (_e, data) => {
          if (!data.fatal) return;
          console.error('[Watch] HLS fatal error:', data.type, data.details);
          if (data.type === HlsPlayer.ErrorTypes.NETWORK_ERROR) player.startLoad();
        });
        player.loadSource(playlist);
        player.attachMedia(el);
      } else if (el.canPlayType('application/vnd.apple.mpegurl')) {
        el.src = playlist;
      }
    })();
    return () => {
      live = false;
      hls?.destroy();
      el.pause();
      el.removeAttribute('src');
      el.load();
    };
  }, [ready, token]);

  // The host's state. A dropped stream is reopened by the event source itself, and the next
  // sync puts the guest back in step. Following ends on the host's "disconnected", or when
  // the stream cannot be reopened at all: the session is gone (the program refuses it).
  useEffect(() => {
    if (!ready) return;
    const follower = new GuestSync(() => videoRef.current);
    let unsubscribe: () => void = () => {};
    const gone = () => {
      follower.stop();
      setHostGone(true);
      unsubscribe();
    };
    unsubscribe = subscribeToShareEvents(token, (e) => {
      const event = readShareEvent(e);
      if (!event) return;
      if (event.kind === 'disconnected') { gone(); return; }
      follower.apply(event);
    }, (e) => {
      if ((e.target as EventSource | null)?.readyState === EventSource.CLOSED) gone();
    });
    return () => { follower.stop(); unsubscribe(); };
  }, [ready, token]);

  if (failed) {
    return (
      <div className="watch-page">
        <div className="watch-unavailable">
          <h2>Session Unavailable</h2>
          <p>Session not found or expired</p>
        </div>
      </div>
    );
  }
  if (!info) return <div className="watch-page"><p className="watch-unavailable">Connecting...</p></div>;
  const name = info.original_filename ?? info.image?.original_filename ?? info.image?.filename ?? '';
  return (
    <div className="watch-page">
      <header className="watch-header">
        <strong className="watch-title">{name}</strong>
        <span className={`watch-badge${hostGone ? ' gone' : ''}`}>{hostGone ? 'Host disconnected' : 'Synced'}</span>
      </header>
      <video ref={videoRef} className="watch-video" controls autoPlay playsInline />
    </div>
  );
}
