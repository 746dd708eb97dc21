import { useCallback, useEffect, useRef, useState } from 'react';
import type Hls from 'hls.js';
import { getAudioGain, getMediaUrl, playVideoTranscode, stopSVPStream, stopTranscodeStream, type Item } from '../api/client';
import {
  normalisationGain, readQualityPreference, storeQualityPreference, transcodeSeek, TransitionController, type Transition,
} from './sources';
import { errorText, isCancel, useSvpSource } from './useSvpSource';

const PLAYLIST_RETRIES = 15;
const ERROR_MS = 5000;

interface Transcode { url: string; offset: number; total: number; nonce: number }

// The source of one item's video element: the original file, an HLS transcode made by the
// server at a chosen quality (also when the browser cannot decode the original), or the SVP
// stream (useSvpSource). The element's `src` is set here only.
export function useSources(videoRef: React.RefObject<HTMLVideoElement | null>, item: Item, enabled: boolean, svpInstalled: boolean) {
  const [quality, setQuality] = useState(readQualityPreference);
  const [transcode, setTranscode] = useState<Transcode | null>(null);
  const [buffered, setBuffered] = useState(0);
  const [resolution, setResolution] = useState<{ width: number; height: number } | null>(null);
  const [streamError, setStreamError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [gain, setGain] = useState(1);
  const transitions = useRef(new TransitionController()).current;
  const hls = useRef<Hls | null>(null);
  const fallbackTaken = useRef(false);
  const wantPlay = useRef(true);
  const nonce = useRef(0);
  const gainRequest = useRef(0);
  const live = useRef({ transcode, buffered, quality });
  live.current = { transcode, buffered, quality };
  const original = getMediaUrl(item.url as string);
  const filePath = String(item.file_path ?? '');
  const qualityChange = useRef<(q: string, position?: number) => Promise<void>>(async () => {});

  useEffect(() => {
    if (!streamError) return;
    const t = setTimeout(() => setStreamError(null), ERROR_MS);
    return () => clearTimeout(t);
  }, [streamError]);

  const absoluteTime = useCallback(() => {
    const el = videoRef.current;
    if (transitions.current) return transitions.current.position;
    if (!el) return 0;
    return el.currentTime + streamOffset();
  }, [videoRef, transitions]); // eslint-disable-line react-hooks/exhaustive-deps

  // A transition that does not take over the running one's intent still keeps its wish to play.
  const begin = useCallback((position?: number, reuse = true) => {
    const el = videoRef.current;
    const playing = transitions.current?.shouldPlay ?? (!!el && !el.paused && !el.ended);
    const t = transitions.begin(position ?? absoluteTime(), playing, reuse);
    setLoading(true);
    el?.pause();
    return t;
  }, [videoRef, transitions, absoluteTime]);
  const finish = useCallback((t: Transition) => {
    if (!transitions.isCurrent(t)) return;
    transitions.finish(t);
    setLoading(false);
  }, [transitions]);

  const destroyPlayer = () => {
    hls.current?.destroy();
    hls.current = null;
  };

  const startGain = useCallback(() => {
    const n = ++gainRequest.current;
    if (!filePath) return;
    getAudioGain(filePath).then((answer) => {
      if (n !== gainRequest.current) return;
      const g = normalisationGain(answer?.gain_db);
      if (g !== 1) console.info(`[AudioNorm] Direct play attenuation: ${Number(answer.gain_db).toFixed(1)} dB`);
      setGain(g);
    }, (e) => console.warn('[AudioNorm] gain fetch failed:', e));
  }, [filePath]);

  const clearTranscode = () => {
    if (!hls.current && !live.current.transcode) return;
    destroyPlayer();
    setTranscode(null);
    setBuffered(0);
    stopTranscodeStream().catch(() => {});
  };

  // Plays the original from `t`'s position.
  const playOriginal = useCallback((t: Transition) => {
    const el = videoRef.current;
    destroyPlayer();
    svp.clearStream();
    setTranscode(null);
    setBuffered(0);
    if (!el) { finish(t); return; }
    const onMeta = () => {
      el.removeEventListener('loadedmetadata', onMeta);
      if (!transitions.isCurrent(t)) return;
      el.currentTime = t.position;
      finish(t);
      if (t.shouldPlay) el.play().catch(() => {});
    };
    el.addEventListener('loadedmetadata', onMeta);
    t.signal.addEventListener('abort', () => el.removeEventListener('loadedmetadata', onMeta), { once: true });
    el.src = original;
    el.load();
    startGain();
  }, [videoRef, original, finish, transitions, startGain]); // eslint-disable-line react-hooks/exhaustive-deps

  const svp = useSvpSource({
    videoRef, item, filePath, installed: svpInstalled && enabled, transitions, begin, finish, absoluteTime,
    resetGain: () => { setGain(1); gainRequest.current++; }, clearTranscode, setResolution, playOriginal, qualityChange,
    preference: () => live.current.quality,
    setPreference: (q) => { storeQualityPreference(q); setQuality(q); live.current.quality = q; },
  });
  const svpLive = svp.live;
  function streamOffset() {
    return svpLive.current.stream?.offset ?? live.current.transcode?.offset ?? 0;
  }

  const applyTranscode = useCallback((t: Transition, answer: any, position: number) => {
    if (!transitions.isCurrent(t)) return false;
    if (!answer?.stream_url) return false;
    setGain(1);
    gainRequest.current++;
    const r = answer.source_resolution;
    if (r?.width && r?.height) setResolution({ width: Number(r.width), height: Number(r.height) });
    setBuffered(0);
    setTranscode({ url: getMediaUrl(answer.stream_url), offset: position, total: Number(answer.duration) || 0, nonce: ++nonce.current });
    return true;
  }, [transitions]);

  const handleQualityChange = useCallback(async (q: string, position?: number) => {
    const el = videoRef.current;
    if (!el) { console.info('[Lightbox] No media available'); return; }
    console.info('[Lightbox] Quality change requested:', q);
    const t = begin(position);
    console.info('[Lightbox] Current absolute time:', t.position);
    if (q === 'original') {
      svp.stopSVP(t.generation).catch(() => {});
      stopTranscodeStream().catch(() => {});
      playOriginal(t);
      return;
    }
    try {
      if (svpLive.current.config?.enabled === true && svpInstalled) {
        await svp.changeQuality(q, t);
        return;
      }
      destroyPlayer();
      await stopTranscodeStream().catch(() => {});
      const answer = await playVideoTranscode(filePath, t.position, q, t.signal);
      if (!transitions.isCurrent(t)) return;
      if (!answer?.stream_url) throw new Error(answer?.error || 'Failed to transcode video');
      applyTranscode(t, answer, t.position);
    } catch (e) {
      if (isCancel(e) || !transitions.isCurrent(t)) return;
      console.error('Failed to change quality:', e);
      setStreamError(errorText(e, 'Failed to change playback source'));
      setLoading(false);
      svp.stopSVP(t.generation).catch(() => {});
      playOriginal(t);
    }
  }, [videoRef, begin, playOriginal, filePath, transitions, applyTranscode, svpInstalled]); // eslint-disable-line react-hooks/exhaustive-deps
  qualityChange.current = handleQualityChange;

  const chooseQuality = (q: string) => {
    storeQualityPreference(q);
    setQuality(q);
    handleQualityChange(q);
  };

  const restartTranscodeFrom = useCallback(async (target: number) => {
    const t = begin(target, false);
    console.info(`[Transcode] Restarting stream from ${target}s`);
    destroyPlayer();
    setTranscode(null);
    setBuffered(0);
    try {
      const answer = await playVideoTranscode(filePath, target, quality === 'original' ? null : quality, t.signal);
      if (!applyTranscode(t, answer, target)) {
        if (transitions.isCurrent(t)) console.error('Failed to restart transcode stream:', answer);
        finish(t);
      }
    } catch (e) {
      if (!isCancel(e)) console.error('Transcode restart error:', e);
      finish(t);
    }
  }, [begin, filePath, quality, applyTranscode, finish]);

  // A seek to an absolute time; inside the transcode the element moves, outside it restarts.
  const seek = useCallback((target: number, fromTimeline = false) => {
    const el = videoRef.current;
    const tc = live.current.transcode;
    if (!el) return;
    if (svp.seek(target, fromTimeline)) return;
    if (tc) {
      const where = transcodeSeek(target, tc.offset, live.current.buffered);
      if (where.inside) el.currentTime = where.elementTime;
      else {
        if (fromTimeline) console.info(`[Transcode] Seeking to ${target}s, buffered range: ${tc.offset}-${tc.offset + live.current.buffered}s. Restarting stream...`);
        wantPlay.current = !el.paused;
        restartTranscodeFrom(target);
      }
      return;
    }
    const fast = (el as HTMLVideoElement & { fastSeek?: (t: number) => void }).fastSeek;
    if (typeof fast === 'function') fast.call(el, target); else el.currentTime = target;
  }, [videoRef, restartTranscodeFrom, svp.seek]); // eslint-disable-line react-hooks/exhaustive-deps

  // The codec fallback: the browser reads the file but cannot decode its pictures (0 × 0
  // once it has data), or refuses the source outright. Once per item.
  const codecFallback = useCallback(async (reason: 'size' | 'unsupported') => {
    const el = videoRef.current;
    if (!el || live.current.transcode || svpLive.current.stream || svpLive.current.loading || fallbackTaken.current || !enabled) return false;
    if (reason === 'size' && !(el.videoWidth === 0 && el.videoHeight === 0 && el.readyState >= 2)) return false;
    fallbackTaken.current = true;
    console.warn('[Codec] Browser cannot decode video codec, falling back to transcode');
    const position = Number.isFinite(el.currentTime) && el.currentTime > 0 ? el.currentTime : 0;
    const t = begin(position);
    el.removeAttribute('src');
    el.load();
    try {
      const answer = await playVideoTranscode(filePath, position, null, t.signal);
      if (!applyTranscode(t, answer, position)) {
        if (transitions.isCurrent(t)) console.error('[Codec] Transcode fallback failed:', answer);
        fallbackTaken.current = false;
        finish(t);
      }
    } catch (e) {
      if (!isCancel(e)) console.error('[Codec] Transcode fallback error:', e);
      fallbackTaken.current = false;
      finish(t);
    }
    return true;
  }, [videoRef, enabled, begin, filePath, applyTranscode, finish]);

  // The transcode's player, one per stream (a new nonce restarts it).
  useEffect(() => {
    const el = videoRef.current;
    if (!el || !transcode) return;
    const t = transitions.current;
    let retries = 0;
    let retryTimer: ReturnType<typeof setTimeout> | null = null;
    let alive = true;
    const wanted = t ? t.shouldPlay : wantPlay.current;
    const finishAndPlay = () => {
      if (t) finish(t);
      setLoading(false);
      if (!wanted) return;
      if (el.readyState >= 3) el.play().catch(() => {});
      else el.addEventListener('canplay', () => { el.play().catch(() => {}); }, { once: true });
    };
    (async () => {
      const { default: HlsPlayer } = await import('hls.js');
      if (!alive) return;
      if (!HlsPlayer.isSupported()) {
        if (el.canPlayType('application/vnd.apple.mpegurl')) {
          el.src = transcode.url;
          el.addEventListener('loadedmetadata', finishAndPlay, { once: true });
        } else {
          console.warn('HLS playback is not supported');
          handleQualityChange('original');
        }
        return;
      }
      const player = new HlsPlayer({
        enableWorker: true, lowLatencyMode: false, startPosition: 0, backBufferLength: 30, maxBufferLength: 30, maxMaxBufferLength: 60,
      });
      hls.current = player;
      player.on(HlsPlayer.Events.MANIFEST_PARSED, finishAndPlay);
      player.on(HlsPlayer.Events.LEVEL_UPDATED, (_e, data) => setBuffered(Number(data.details.totalduration) || 0));
      player.on(HlsPlayer.Events.ERROR, (_e, data) => {
        if (!data.fatal) return;
        const status = (data.response as { code?: number } | undefined)?.code;
        if (data.details === HlsPlayer.ErrorDetails.MANIFEST_LOAD_ERROR && status === 404 && retries < PLAYLIST_RETRIES) {
          retries++;
          console.info(`[Transcode] Playlist not ready, retry ${retries}/${PLAYLIST_RETRIES}...`);
          retryTimer = setTimeout(() => { if (alive) player.loadSource(transcode.url); }, 1000);
          return;
        }
        console.error('Transcode HLS fatal error:', data.details);
        player.destroy();
        if (hls.current === player) hls.current = null;
        stopTranscodeStream().catch(() => {});
        handleQualityChange('original');
      });
      player.loadSource(transcode.url);
      player.attachMedia(el);
    })();
    return () => {
      alive = false;
      if (retryTimer) clearTimeout(retryTimer);
    };
  }, [transcode?.nonce]); // eslint-disable-line react-hooks/exhaustive-deps

  // The first source once the SVP settings are known, and again when SVP is switched on or
  // off: the SVP stream, the stored quality's transcode, or the original.
  useEffect(() => {
    const el = videoRef.current;
    if (!el) return;
    if (!enabled || item.is_local_direct_file) {
      el.src = original;
      startGain();
      return;
    }
    if (!svp.configLoaded) return;
    const svpEnabled = svp.enabled;
    console.info('[Auto-start] Checking...', { svpEnabled, opticalFlowEnabled: svp.config?.use_nvof !== false, currentQuality: live.current.quality });
    if (svpEnabled && !svp.native) {
      console.info('[Auto-start] Starting SVP stream...');
      svp.startSVPStream();
      return;
    }
    if (!svpEnabled && !live.current.transcode && live.current.quality !== 'original') {
      console.info('[Auto-start] Starting transcode stream for quality:', live.current.quality);
      handleQualityChange(live.current.quality);
      return;
    }
    // The original, unless a switch in flight sets it itself.
    if (!el.getAttribute('src') && !transitions.transitioning && !live.current.transcode && !svpLive.current.stream) el.src = original;
    startGain();
  }, [svp.configLoaded, svp.enabled]); // eslint-disable-line react-hooks/exhaustive-deps

  // Leaving the item: every player goes and the server's streams stop.
  useEffect(() => () => {
    const svpActive = svp.teardown() || transitions.transitioning;
    transitions.invalidate();
    const active = hls.current !== null || live.current.transcode !== null;
    destroyPlayer();
    if (active || svpActive) stopTranscodeStream().catch(() => {});
    if (svpActive) stopSVPStream(transitions.generationNow()).catch(() => {});
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // The stream the element plays (its time 0 lies at `offset`), if any.
  const playing = svp.stream ?? transcode;
  return {
    quality, chooseQuality, transcode, buffered, resolution, setResolution, streamError, loading, gain,
    absoluteTime, seek, codecFallback, transitioning: () => transitions.transitioning,
    svp, stream: playing, streamBuffered: svp.stream ? svp.buffered : buffered, offset: streamOffset,
  };
}
