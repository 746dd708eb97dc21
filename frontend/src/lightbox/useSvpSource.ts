import { useCallback, useEffect, useRef, useState } from 'react';
import type Hls from 'hls.js';
import type { ErrorData } from 'hls.js';
import { getMediaUrl, getSVPConfig, playVideoSVP, stopSVPStream, updateSVPConfig, type Item } from '../api/client';
import { isShell } from '../bridge';
import { toast } from '../toast';
import { readSvpSettings } from './svpPanel';
import {
  bufferedAhead, nativeSvpMode, rangesOf, sessionPlayerMode, SVP_SESSION_URL, SvpRestarts, svpRetryDelay, svpSeek,
  type Transition, type TransitionController,
} from './sources';
import { createSvpSessionClient, SvpSessionPlayer } from './svpSession';

const ERROR_MS = 5000;
const WATCHDOG_MS = 60_000;
const NETWORK_RETRIES = 10;
const MEDIA_RECOVERIES = 3;
// Playback starts once this much lies buffered ahead (or the stream's end is held).
const PLAY_AHEAD_S = 8;

const SVP_OPTIONS = {
  enableWorker: true, autoStartLoad: true, lowLatencyMode: false, startPosition: 0,
  backBufferLength: 600, maxBufferLength: 120, maxMaxBufferLength: 600,
  manifestLoadingMaxRetry: 30, manifestLoadingRetryDelay: 500, manifestLoadingMaxRetryTimeout: 60_000,
  levelLoadingMaxRetry: 10, levelLoadingRetryDelay: 500, fragLoadingMaxRetry: 10, fragLoadingRetryDelay: 500,
};

export interface SvpStream { url: string; offset: number; total: number; nonce: number }
type Config = Record<string, any>;

export const isCancel = (e: unknown) => (e as Error)?.name === 'CanceledError' || (e as Error)?.name === 'AbortError';
export const errorText = (e: unknown, fallback: string) =>
  (e as { response?: { data?: { detail?: string; error?: string } } })?.response?.data?.detail
  || (e as { response?: { data?: { error?: string } } })?.response?.data?.error || (e as Error)?.message || fallback;
const oneDecimal = (t: number) => t.toFixed(1);
const settingsText = (c: Config | null) => JSON.stringify(readSvpSettings(c));
const PROCESSING_FAILED = 'SVP processing failed; playing the original video';

// What the SVP source needs of the lightbox's source controller.
export interface SvpHost {
  videoRef: React.RefObject<HTMLVideoElement | null>;
  item: Item;
  filePath: string;
  installed: boolean;
  transitions: TransitionController;
  begin: (position?: number, reuse?: boolean) => Transition;
  finish: (t: Transition) => void;
  absoluteTime: () => number;
  // A stream plays: the original's normalisation no longer applies.
  resetGain: () => void;
  // Clears and stops a running transcode before SVP takes the element.
  clearTranscode: () => void;
  setResolution: (r: { width: number; height: number }) => void;
  playOriginal: (t: Transition) => void;
  // `position` (absolute seconds) where the change starts, else the current one.
  qualityChange: React.MutableRefObject<(q: string, position?: number) => Promise<void>>;
  preference: () => string;
  setPreference: (q: string) => void;
}

// The SVP-interpolated source of one item's video: its settings, the server's HLS stream
// with its restarts at a new position and the player of that stream (or, in the desktop
// window on Windows and Mac, the SVP session player), and the toggle.
export function useSvpSource(host: SvpHost) {
  const { videoRef, item, filePath, installed, transitions, begin, finish } = host;
  const native = nativeSvpMode(navigator.userAgent, isShell());
  // Native SVP mode needs no add-on: the desktop window interpolates through SVP Manager.
  const settingsWanted = installed || native;
  const [config, setConfig] = useState<Config | null>(settingsWanted ? null : { enabled: false });
  const [stream, setStream] = useState<SvpStream | null>(null);
  const [buffered, setBuffered] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pendingSeek, setPendingSeek] = useState<number | null>(null);
  const hls = useRef<Hls | null>(null);
  const startLock = useRef(false);
  const restarts = useRef(new SvpRestarts()).current;
  const nonce = useRef(0);
  const wantPlay = useRef(true);
  const toggles = useRef({ count: 0, chain: Promise.resolve() as Promise<unknown>, lastKnown: false });
  const panelReads = useRef(0);
  const live = useRef({ config, stream, buffered, loading });
  live.current = { config, stream, buffered, loading };
  const hostRef = useRef(host);
  hostRef.current = host;
  const session = useRef<SvpSessionPlayer | null>(null);
  const sessionTotal = useRef(0);
  const seeks = useRef({ count: 0, chain: Promise.resolve() as Promise<unknown>, inFlight: false });
  const sessionMode = sessionPlayerMode(navigator.userAgent, isShell(), typeof MediaSource !== 'undefined');
  const itemKey = String(item.id ?? item.file_path ?? '');

  useEffect(() => {
    if (!error) return;
    const t = setTimeout(() => setError(null), ERROR_MS);
    return () => clearTimeout(t);
  }, [error]);

  // The settings, once per item; without the add-on SVP is off.
  useEffect(() => {
    if (!settingsWanted) { setConfig({ enabled: false }); return; }
    let alive = true;
    getSVPConfig().then((c) => {
      if (!alive) return;
      setConfig(c ?? { enabled: false });
      toggles.current.lastKnown = c?.enabled === true;
    }, (e) => {
      console.error('Failed to load SVP config:', e);
      if (alive) setConfig({ enabled: false });
    });
    return () => { alive = false; };
  }, [settingsWanted]);

  const destroyPlayer = () => {
    hls.current?.destroy();
    hls.current = null;
  };
  // The live copy follows at once, so a start right after a stop does not see the old stream.
  const clearStream = () => {
    destroyPlayer();
    setStream(null);
    setBuffered(0);
    live.current.stream = null;
    live.current.buffered = 0;
  };

  const closeSession = () => {
    const player = session.current;
    session.current = null;
    return player ? player.close() : Promise.resolve();
  };

  // The session player failed: the original plays on from `position`, with the reason shown.
  const fallbackToOriginal = useCallback((player: SvpSessionPlayer, position: number, e: unknown) => {
    if (session.current !== player) return;
    const el = videoRef.current;
    const t = begin(position, false);
    if (el?.ended) t.shouldPlay = false;
    session.current = null;
    player.close();
    clearStream();
    setLoading(false);
    setPendingSeek(null);
    setError((e as Error)?.message || PROCESSING_FAILED);
    hostRef.current.playOriginal(t);
  }, [videoRef, begin]); // eslint-disable-line react-hooks/exhaustive-deps

  // Opens the session player on the element at `t`'s position; callbacks act only while
  // that player, element and item are still the current ones.
  const openSession = useCallback(async (t: Transition) => {
    const el = videoRef.current;
    if (!el) { setLoading(false); finish(t); return; }
    el.pause();
    let opened = false;
    const mine = () => session.current === player && videoRef.current === el;
    const player: SvpSessionPlayer = new SvpSessionPlayer(el, createSvpSessionClient(), {
      onBuffer: (d) => { if (mine()) setBuffered(d); },
      onMetadata: (m) => {
        if (!mine()) return;
        sessionTotal.current = Number(m.source_duration) || 0;
        setStream((s) => (s ? { ...s, total: sessionTotal.current } : s));
        // The media source lasts as long as the video: else its duration is only what was
        // appended, and a seek past that would end the video instead of moving there.
        const source = player.mediaSource as unknown as MediaSource | null;
        if (source?.readyState === 'open' && sessionTotal.current > 0 && ![...(source.sourceBuffers ?? [])].some((b) => b.updating)) {
          try { source.duration = sessionTotal.current; } catch { /* left to what is appended */ }
        }
        if (m.width && m.height) hostRef.current.setResolution({ width: Number(m.width), height: Number(m.height) });
      },
      onError: (e) => {
        if (!mine()) return;
        console.error('[SVP MSE] Processing error:', e);
        fallbackToOriginal(player, opened && Number.isFinite(el.currentTime) ? el.currentTime : t.position, e);
      },
    });
    session.current = player;
    sessionTotal.current = 0;
    await player.open(filePath, t.position, 1);
    if (!transitions.isCurrent(t) || !mine()) {
      if (session.current === player) session.current = null;
      player.close();
      return;
    }
    opened = true;
    hostRef.current.resetGain();
    const s = { url: SVP_SESSION_URL, offset: 0, total: sessionTotal.current, nonce: ++nonce.current };
    setStream(s);
    live.current.stream = s;
    el.currentTime = t.position;
    if (t.shouldPlay) el.play().catch(() => {});
    setLoading(false);
    finish(t);
  }, [videoRef, filePath, transitions, finish, fallbackToOriginal]);

  const apply = useCallback((t: Transition, answer: any, offset: number) => {
    if (!transitions.isCurrent(t) || !answer?.stream_url) return false;
    hostRef.current.resetGain();
    const r = answer.source_resolution;
    if (r?.width && r?.height) hostRef.current.setResolution({ width: Number(r.width), height: Number(r.height) });
    setBuffered(0);
    setStream({ url: getMediaUrl(answer.stream_url), offset, total: Number(answer.duration) || 0, nonce: ++nonce.current });
    return true;
  }, [transitions]);

  // SVP gave no stream: the reason shows and the original plays on from `t`'s position.
  const giveUp = useCallback((t: Transition, message: string) => {
    setError(message);
    setLoading(false);
    setPendingSeek(null);
    if (transitions.isCurrent(t)) hostRef.current.playOriginal(t);
  }, [transitions]);

  const startSVPStream = useCallback(async (startPosition?: number, intent?: Transition, force = false, quality?: string, bypassLoading = false) => {
    if (!installed) return;
    const cfg = live.current.config;
    const position = startPosition ?? intent?.position ?? hostRef.current.absoluteTime();
    console.info('[startSVPStream] Called', { image: item.id, enabled: cfg?.enabled === true, isVideo: true, startPosition: position });
    if (!cfg || (!cfg.enabled && !force)) {
      console.info('[startSVPStream] Early return: missing image/config/not video');
      return;
    }
    if (live.current.stream || (live.current.loading && !bypassLoading)) {
      console.info('[startSVPStream] Early return: already active or loading', { svpStreamUrl: live.current.stream?.url ?? null, svpLoading: live.current.loading });
      return;
    }
    if (startLock.current) {
      console.info('[startSVPStream] Early return: ref lock active');
      return;
    }
    startLock.current = true;
    const t = begin(position);
    try {
      hostRef.current.clearTranscode();
      setLoading(true);
      setError(null);
      const q = quality ?? hostRef.current.preference();
      console.info('[startSVPStream] Calling API with path:', filePath, t.position, q);
      if (sessionMode) {
        await openSession(t);
        return;
      }
      const answer = await playVideoSVP(filePath, t.position, q, t.signal, t.generation);
      console.info('[startSVPStream] API result:', answer);
      if (!transitions.isCurrent(t)) return;
      if (apply(t, answer, t.position)) return;
      giveUp(t, answer?.skipped ? answer.reason || 'SVP is not needed for this video' : answer?.error || 'Failed to start SVP playback');
    } catch (e) {
      if (!transitions.isCurrent(t)) return;
      console.error('SVP error:', e);
      if (session.current) { fallbackToOriginal(session.current, t.position, e); return; }
      if (isCancel(e)) { setLoading(false); finish(t); return; }
      giveUp(t, errorText(e, 'Failed to start SVP playback'));
    } finally {
      startLock.current = false;
    }
  }, [installed, item.id, begin, finish, filePath, transitions, apply, giveUp, sessionMode, openSession, fallbackToOriginal]);

  // A seek outside what the session player holds: one at a time, a newer one drops the older.
  const seekSession = useCallback((player: SvpSessionPlayer, target: number) => {
    const t = begin(target, false);
    const n = ++seeks.current.count;
    setPendingSeek(target);
    setLoading(true);
    const stale = () => n !== seeks.current.count || session.current !== player;
    seeks.current.chain = seeks.current.chain.then(async () => {
      const el = videoRef.current;
      if (stale() || !transitions.isCurrent(t) || !el) return;
      seeks.current.inFlight = true;
      try {
        el.pause();
        await player.seek(target);
        if (stale() || !transitions.isCurrent(t)) return;
        el.currentTime = target;
        setPendingSeek(null);
        setLoading(false);
        finish(t);
        if (t.shouldPlay) el.play().catch(() => {});
      } catch (e) {
        if (!stale()) fallbackToOriginal(player, target, e);
      } finally {
        seeks.current.inFlight = false;
      }
    });
  }, [videoRef, begin, finish, transitions, fallbackToOriginal]);

  // A seek outside what the HLS stream holds: the server starts the stream again at `target`.
  const runRestart = useCallback(async (target: number, id: number) => {
    const t = begin(target, false);
    console.info(`[SVP] Restarting stream from ${oneDecimal(target)}s`);
    clearStream();
    setPendingSeek(target);
    setLoading(true);
    try {
      const answer = await playVideoSVP(filePath, target, hostRef.current.preference(), t.signal, t.generation);
      const fate = restarts.fate(id, target);
      if (fate === 'stale') { console.info(`[SVP] Ignoring stale restart result for ${oneDecimal(target)}s`); return; }
      if (fate === 'queued') {
        console.info(`[SVP] Ignoring stale restart result for ${oneDecimal(target)}s; queued ${oneDecimal(restarts.queued!.targetTime)}s`);
        return;
      }
      if (!transitions.isCurrent(t)) return;
      if (apply(t, answer, target)) return;
      giveUp(t, answer?.skipped ? answer.reason || 'SVP is not needed for this video' : answer?.error || 'Failed to restart SVP stream');
    } catch (e) {
      if (isCancel(e) || !transitions.isCurrent(t) || restarts.fate(id, target) !== 'apply') return;
      console.error('SVP error:', e);
      giveUp(t, errorText(e, 'Failed to restart SVP stream'));
    } finally {
      const next = restarts.end(id, target, itemKey);
      if (next !== null) {
        const nextId = restarts.request(next, itemKey);
        if (nextId !== null) runRestart(next, nextId);
      }
    }
  }, [begin, filePath, restarts, transitions, apply, giveUp, itemKey]);

  const restartSVPFromPosition = useCallback((target: number) => {
    if (!installed || live.current.config?.enabled !== true) return;
    if (session.current) { seekSession(session.current, target); return; }
    const id = restarts.request(target, itemKey);
    if (id === null) {
      setPendingSeek(target);
      setLoading(true);
      console.info(`[SVP] Queued restart from ${oneDecimal(target)}s while another restart is in progress`);
      return;
    }
    runRestart(target, id);
  }, [installed, restarts, itemKey, runRestart, seekSession]);

  // A seek that landed inside the buffer (at `target`): queued or running restarts are of no
  // use now; a session seek in flight is superseded by one to `target`.
  const cancelPendingSVPRestart = useCallback((target?: number) => {
    restarts.forgetQueued();
    if (session.current && seeks.current.inFlight) {
      seeks.current.count++;
      if (typeof target === 'number') restartSVPFromPosition(target);
      return;
    }
    if (restarts.running === null) return;
    restarts.forgetAll();
    transitions.invalidate();
    setLoading(false);
    setPendingSeek(null);
  }, [restarts, transitions, restartSVPFromPosition]);

  // Where a seek to `target` goes while an SVP stream plays (or restarts): true when handled.
  const seek = useCallback((target: number, fromTimeline: boolean) => {
    const el = videoRef.current;
    const s = live.current.stream;
    if (!el || (!s && restarts.running === null)) return false;
    const where = s ? svpSeek(target, s.offset, rangesOf(el.buffered), live.current.buffered) : { inside: false as const };
    if (where.inside) {
      cancelPendingSVPRestart(target);
      el.currentTime = where.elementTime;
      return true;
    }
    if (fromTimeline) console.info(`[SVP] Seeking to ${target}s outside browser buffer. Restarting stream...`);
    setPendingSeek(target);
    restartSVPFromPosition(target);
    return true;
  }, [videoRef, restarts, cancelPendingSVPRestart, restartSVPFromPosition]);

  const stopSVP = useCallback(async (generation: number) => {
    const closing = closeSession();
    clearStream();
    setError(null);
    await Promise.all([closing, stopSVPStream(generation)]);
  }, []);

  // The quality menu while SVP is on: the stream is made again at quality `q`.
  const changeQuality = useCallback(async (q: string, t: Transition) => {
    if (session.current) { seekSession(session.current, t.position); return; }
    if (!live.current.stream) {
      await startSVPStream(t.position, t, false, q, true);
      return;
    }
    destroyPlayer();
    setLoading(true);
    await stopSVPStream(t.generation);
    const answer = await playVideoSVP(filePath, t.position, q, t.signal, t.generation);
    if (!transitions.isCurrent(t)) return;
    if (apply(t, answer, t.position)) return;
    if (answer?.skipped) { giveUp(t, answer.reason || 'SVP is not needed for this video'); return; }
    throw new Error(answer?.error || 'Failed to start SVP stream');
  }, [startSVPStream, filePath, transitions, apply, giveUp, seekSession]);

  // The "✕": back to the original, with SVP off for this page only.
  const cancelSVPLoading = useCallback(() => {
    const position = hostRef.current.absoluteTime();
    transitions.invalidate();
    restarts.forgetAll();
    startLock.current = false;
    setLoading(false);
    setPendingSeek(null);
    clearStream();
    setConfig((c) => ({ ...(c ?? {}), enabled: false }));
    closeSession();
    hostRef.current.qualityChange.current('original', position);
  }, [transitions, restarts]);

  // Takes settings saved or re-read by a toggle press: SVP starts or the original returns.
  const adopt = useCallback(async (settings: Config) => {
    const merged = { ...(live.current.config ?? {}), ...settings };
    setConfig(merged);
    live.current.config = merged;
    toggles.current.lastKnown = merged.enabled === true;
    if (merged.enabled === true) {
      if (!native) await startSVPStream(hostRef.current.absoluteTime(), undefined, true).catch((e) => console.error('Failed to start SVP:', e));
      return;
    }
    hostRef.current.setPreference('original');
    await hostRef.current.qualityChange.current('original').catch((e) => console.error('Failed to restore original playback:', e));
    setError(null);
    setLoading(false);
  }, [native, startSVPStream]);

  // Presses run one after another; only the latest press's saved settings are adopted.
  const toggle = useCallback(() => {
    const wanted = !toggles.current.lastKnown;
    toggles.current.lastKnown = wanted;
    const n = ++toggles.current.count;
    toggles.current.chain = toggles.current.chain.then(async () => {
      try {
        const saved = await updateSVPConfig({ enabled: wanted });
        if (n !== toggles.current.count) return;
        await adopt(saved?.enabled === undefined ? { enabled: wanted } : saved);
      } catch (e) {
        console.error('Failed to toggle SVP:', e);
        toast.error(`Failed to change SVP playback: ${errorText(e, 'unknown error')}`);
        try {
          const stored = await updateSVPConfig({ enabled: wanted }).catch(() => getSVPConfig());
          if (n === toggles.current.count) await adopt(stored);
        } catch (e2) {
          console.error('Failed to reconcile SVP config:', e2);
          toggles.current.lastKnown = wanted;
          setConfig((c) => ({ ...(c ?? {}), enabled: wanted }));
        }
      }
    });
  }, [adopt]);

  // The side panel closed: settings saved there take effect now.
  const panelClosed = useCallback(async () => {
    if (!installed) return;
    const n = ++panelReads.current;
    let fresh: Config;
    try {
      fresh = await getSVPConfig();
    } catch (e) {
      console.error('Failed to load SVP config:', e);
      return;
    }
    if (n !== panelReads.current || !fresh) return;
    if (settingsText(fresh) === settingsText(live.current.config)) return;
    const position = hostRef.current.absoluteTime();
    setConfig(fresh);
    live.current.config = fresh;
    toggles.current.lastKnown = fresh.enabled === true;
    setError(null);
    if (fresh.enabled !== true) {
      hostRef.current.setPreference('original');
      hostRef.current.qualityChange.current('original');
      return;
    }
    if (native) return;
    const t = begin(position);
    await stopSVP(t.generation).catch(() => {});
    setLoading(false);
    await startSVPStream(position, t, true);
  }, [installed, native, begin, stopSVP, startSVPStream]);

  // The SVP stream's player, one per stream (a new nonce restarts it).
  useEffect(() => {
    const el = videoRef.current;
    if (!el || !stream || stream.url === SVP_SESSION_URL) return;
    const t = transitions.current;
    wantPlay.current = t ? t.shouldPlay : !el.paused;
    let alive = true;
    let watchdog: ReturnType<typeof setTimeout> | null = null;
    let retryTimer: ReturnType<typeof setTimeout> | null = null;
    let fragLoaded = false;
    let fragBuffered = false;
    let networkRetries = 0;
    let mediaRecoveries = 0;
    const recordWish = () => { if (!transitions.transitioning) wantPlay.current = !el.paused; };
    el.addEventListener('play', recordWish);
    el.addEventListener('pause', recordWish);
    const backToOriginal = (message: string) => {
      setError(message);
      clearStream();
      setLoading(false);
      setPendingSeek(null);
      hostRef.current.qualityChange.current('original');
    };
    const playable = () => {
      if (!alive) return;
      if (watchdog) { clearTimeout(watchdog); watchdog = null; }
      setPendingSeek(null);
      setLoading(false);
      if (t) finish(t);
      const ranges = rangesOf(el.buffered);
      const ahead = bufferedAhead(ranges, el.currentTime);
      const heldToEnd = stream.total > 0 && ranges.some(([, b]) => b >= stream.total - stream.offset - 0.5);
      if (wantPlay.current && el.paused && (ahead >= PLAY_AHEAD_S || heldToEnd)) el.play().catch(() => {});
    };
    el.addEventListener('canplay', playable);
    (async () => {
      const { default: HlsPlayer } = await import('hls.js');
      if (!alive) return;
      if (!HlsPlayer.isSupported()) {
        if (el.canPlayType('application/vnd.apple.mpegurl')) {
          el.addEventListener('loadedmetadata', () => {
            if (t) finish(t);
            setLoading(false);
            if (wantPlay.current) el.play().catch(() => {});
          }, { once: true });
          el.addEventListener('error', () => { if (alive) backToOriginal('SVP stream playback failed'); }, { once: true });
          el.src = stream.url;
        } else {
          backToOriginal('HLS playback is not supported in this browser');
        }
        return;
      }
      const player = new HlsPlayer(SVP_OPTIONS);
      hls.current = player;
      const { Events, ErrorTypes, ErrorDetails } = HlsPlayer;
      player.on(Events.MEDIA_ATTACHED, () => {
        console.info('[SVP HLS] Media attached, loading source');
        player.loadSource(stream.url);
      });
      player.on(Events.MANIFEST_PARSED, () => {
        console.info('[SVP HLS] Manifest parsed, waiting for media buffer');
        player.startLoad(0);
      });
      player.on(Events.FRAG_LOADED, () => { fragLoaded = true; });
      player.on(Events.FRAG_BUFFERED, () => { fragBuffered = true; playable(); });
      player.on(Events.LEVEL_UPDATED, (_e, data) => {
        const total = Number(data.details.totalduration);
        if (!Number.isFinite(total) || total <= 0) return;
        setBuffered(total);
        console.info('[SVP HLS] Level updated, available duration:', total);
      });
      player.on(Events.ERROR, (_e, data: ErrorData) => {
        if (!data.fatal) { console.warn('[SVP HLS] Non-fatal error:', data.details); return; }
        const manifest = data.details === ErrorDetails.MANIFEST_LOAD_ERROR || data.details === ErrorDetails.MANIFEST_PARSING_ERROR;
        if ((manifest || data.type === ErrorTypes.NETWORK_ERROR) && networkRetries < NETWORK_RETRIES) {
          networkRetries++;
          const ms = svpRetryDelay(networkRetries);
          console.warn(`[SVP HLS] Fatal error, manual retry ${networkRetries}/${NETWORK_RETRIES} in ${ms}ms:`, data.details);
          // A playlist that never loaded has no levels to resume: it is asked for again.
          retryTimer = setTimeout(() => { if (alive) { if (manifest) player.loadSource(stream.url); else player.startLoad(); } }, ms);
          return;
        }
        if ((data.type === ErrorTypes.MEDIA_ERROR || data.details === ErrorDetails.BUFFER_APPEND_ERROR) && mediaRecoveries < MEDIA_RECOVERIES) {
          mediaRecoveries++;
          console.warn(`[SVP HLS] Recovering media error ${mediaRecoveries}/${MEDIA_RECOVERIES}:`, data.details);
          try {
            player.recoverMediaError();
          } catch (e) {
            console.warn('[SVP HLS] recoverMediaError failed, restarting load:', e);
            player.startLoad(0);
          }
          if (wantPlay.current) el.play().catch(() => {});
          return;
        }
        console.error('[SVP HLS] Giving up after fatal error:', data.details);
        stopSVPStream(transitions.current?.generation).catch(() => {});
        backToOriginal(networkRetries >= NETWORK_RETRIES ? 'SVP stream failed to start (timeout)' : `SVP stream error: ${data.details || 'playback failed'}`);
      });
      watchdog = setTimeout(() => {
        if (!alive || el.readyState >= 3 || fragBuffered) return;
        console.warn('[SVP HLS] Still waiting for playable media', {
          readyState: el.readyState, buffered: rangesOf(el.buffered), fragLoaded, fragBuffered, version: HlsPlayer.version,
        });
        if (!fragLoaded) player.startLoad(0);
      }, WATCHDOG_MS);
      player.attachMedia(el);
    })();
    return () => {
      alive = false;
      if (watchdog) clearTimeout(watchdog);
      if (retryTimer) clearTimeout(retryTimer);
      el.removeEventListener('play', recordWish);
      el.removeEventListener('pause', recordWish);
      el.removeEventListener('canplay', playable);
    };
  }, [stream?.nonce]); // eslint-disable-line react-hooks/exhaustive-deps

  // The element's pause and play reach the session (outside transitions).
  useEffect(() => {
    const el = videoRef.current;
    const player = session.current;
    if (!el || !player || stream?.url !== SVP_SESSION_URL) return;
    // The element pauses by itself at the end, where the session has nothing left to hold.
    const forward = (command: 'pause' | 'resume') => () => {
      if (transitions.transitioning || session.current !== player || el.ended) return;
      player[command]().catch((e) => fallbackToOriginal(player, el.currentTime, e));
    };
    const onPause = forward('pause');
    const onPlay = forward('resume');
    el.addEventListener('pause', onPause);
    el.addEventListener('play', onPlay);
    return () => {
      el.removeEventListener('pause', onPause);
      el.removeEventListener('play', onPlay);
    };
  }, [stream?.nonce]); // eslint-disable-line react-hooks/exhaustive-deps

  // Leaving the item: the stream's player goes, and the server's stream is stopped by the
  // source controller with the new generation.
  const teardown = useCallback(() => {
    restarts.forgetAll();
    startLock.current = false;
    seeks.current.count++;
    const active = hls.current !== null || live.current.stream !== null || live.current.loading || session.current !== null;
    destroyPlayer();
    closeSession();
    return active;
  }, [restarts]);

  return {
    config, configLoaded: config !== null, enabled: config?.enabled === true, native,
    stream, buffered, loading, error, pendingSeek, live,
    startSVPStream, restartSVPFromPosition, cancelPendingSVPRestart, stopSVP, cancelSVPLoading, changeQuality,
    seek, toggle, panelClosed, teardown, clearStream,
  };
}
