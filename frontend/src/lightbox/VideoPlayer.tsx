import { forwardRef, useCallback, useEffect, useImperativeHandle, useRef, useState } from 'react';
import { addressKey, getMediaUrl, getPlaybackPosition, savePlaybackPosition, tryImageAddress, type Item } from '../api/client';
import { invokeShell } from '../bridge';
import { diagnoseMedia, type Unavailable } from './diagnostics';
import { formatTime } from './helpers';
import { FullscreenIcon, MutedIcon, NextIcon, PauseIcon, PlayIcon, PreviousIcon, VolumeIcon } from './icons';
import { useTimelinePreview } from './useTimelinePreview';
import { useSources } from './useSources';
import { outputVolume, qualityLabel, svpRate } from './sources';
import { QualitySelector } from './QualitySelector';
import type { CastState } from './Cast';
import {
  clamp, countdownStart, directFileStage, dragSeekAmount, endedDecision, previewFrame, shouldSavePosition,
  signedSeconds, speedBadge, stepSpeed, stepVolume, tapSeek, type DisplayMode, type VideoAction,
} from './video';

export interface AutoAdvanceConfig {
  enabled: boolean;
  delay: number;
}

export interface VideoPlayerHandle {
  run: (action: VideoAction) => void;
}

interface Props {
  item: Item;
  index: number;
  count: number;
  nextItem?: Item;
  autoAdvance: AutoAdvanceConfig;
  displayMode: DisplayMode;
  bare: boolean;
  curation: boolean;
  isFullscreen: boolean;
  onToggleFullscreen: () => void;
  onNav: (delta: -1 | 1) => void;
  showChrome: () => void;
  consumeRevealTap: () => boolean;
  // Hands the video element to the lightbox's tools (sharing, casting, subtitles).
  onElement?: (el: HTMLVideoElement | null) => void;
  // Whether the desktop window's SVP Manager may attach to the original that plays: told
  // once the SVP settings are known, so a rebuilt element does not flap it off and on.
  onSvpManagerActive?: (active: boolean) => void;
  // The lightbox's own transport buttons (subtitles), after Next.
  extraControls?: React.ReactNode;
  // Badges over the video (subtitle progress).
  overlays?: React.ReactNode;
  // The SVP add-on is installed and nothing is cast: the SVP toggle shows.
  svp: boolean;
  // The SVP side panel is open; its closing applies what was saved there.
  svpPanelOpen: boolean;
  // The cast of this item: while it casts, the transport is the receiver's.
  cast: CastState;
  // The VR view shows the video (drags turn the view, they do not seek).
  vr: boolean;
  // The quality menu, also opened from the toolbar; told the quality in use.
  qualityOpen: boolean;
  onQualityOpen: (open: boolean) => void;
  onQuality: (quality: string) => void;
  // The media server answered that the original's file is gone or its library unmounted.
  onUnavailable?: (status: Unavailable) => void;
}

// The user's volume outlives one video: it stays for the page's life.
const audio = { volume: 1, muted: false };

const DIRECT_FILE_EVENTS = ['loadstart', 'loadeddata', 'play', 'playing', 'pause', 'loadedmetadata', 'canplay',
  'waiting', 'stalled', 'seeking', 'seeked', 'emptied', 'abort', 'ended', 'error'];
const IGNORED_TAP = '.lightbox-video-controls, .auto-advance-overlay, .video-resume-toast, .video-svp-indicator';
// Media events of a playing stream that mean it is still being made, not ending.
const STREAM_STALL_EVENTS = ['waiting', 'stalled', 'seeking'];
const SAVE_EVERY_MS = 10_000;
// Transport buttons take no focus, so Space stays the transport's key after a click.
const noFocus = (e: React.MouseEvent) => e.preventDefault();

// The video of the lightbox: the element playing the original file, its transport, the tap
// and drag seeking, the resume offer, the end of the video and the watch position.
export const VideoPlayer = forwardRef<VideoPlayerHandle, Props>(function VideoPlayer(p, handle) {
  const { item } = p;
  const videoRef = useRef<HTMLVideoElement>(null);
  const timeRef = useRef<HTMLSpanElement>(null);
  const progressRef = useRef<HTMLDivElement>(null);
  const playheadRef = useRef<HTMLDivElement>(null);
  const [playing, setPlaying] = useState(false);
  const [duration, setDuration] = useState(0);
  const [speed, setSpeed] = useState(1);
  const [volume, setVolume] = useState(audio.volume);
  const [muted, setMuted] = useState(audio.muted);
  const [tapIndicator, setTapIndicator] = useState<{ side: 'left' | 'right'; text: string } | null>(null);
  const [dragSeek, setDragSeek] = useState<number | null>(null);
  const [scrub, setScrub] = useState<number | null>(null);
  const [hover, setHover] = useState<{ x: number; width: number; time: number } | null>(null);
  const [resume, setResume] = useState<number | null>(null);
  const [countdown, setCountdown] = useState<number | null>(null);
  const [pageVisible, setPageVisible] = useState(!document.hidden);
  const [stats, setStats] = useState<string[] | null>(null);
  const wantPlay = useRef(true);
  const lastSaved = useRef<number | null>(null);
  const touchStart = useRef<{ x: number; y: number } | null>(null);
  const dragAmount = useRef<number | null>(null);
  const swallowTap = useRef(false);
  const tapTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const bareRef = useRef(p.bare);
  bareRef.current = p.bare;
  const preview = useTimelinePreview(item, true);
  const sources = useSources(videoRef, item, !item.is_local_direct_file, p.svp);
  const svp = sources.svp;
  const { qualityOpen, onQualityOpen, onQuality } = p;
  useEffect(() => { onQuality(sources.quality); }, [sources.quality, onQuality]);
  // While casting, time, duration and volume are the receiver's and seeks go to it.
  const receiver = p.cast.casting ? p.cast : null;
  const receiverRef = useRef(receiver);
  receiverRef.current = receiver;

  // The watch history names the picture by its address; a local file played directly has none.
  const watched = item.is_local_direct_file ? null : tryImageAddress(item);
  const watchedKey = watched ? addressKey(watched) : null;

  // A stream's element starts at its offset: the duration is the stream's total.
  const knownDuration = () => {
    if (receiverRef.current) return receiverRef.current.status?.duration ?? 0;
    if (sources.stream?.total) return Math.max(sources.stream.total, duration);
    const d = videoRef.current?.duration;
    return d && Number.isFinite(d) ? Math.max(d, duration) : duration;
  };

  const showTime = useCallback((t: number) => {
    const d = knownDuration();
    if (timeRef.current) timeRef.current.textContent = formatTime(t);
    const share = d > 0 ? `${clamp((t / d) * 100, 0, 100)}%` : '0%';
    if (progressRef.current) progressRef.current.style.width = share;
    if (playheadRef.current) playheadRef.current.style.left = share;
  }, [duration]); // eslint-disable-line react-hooks/exhaustive-deps

  // `el` is given when the element is already detached (leaving the item).
  const save = useCallback((force: boolean, el: HTMLVideoElement | null = videoRef.current) => {
    if (!watched || !el) return;
    const position = el.currentTime + sources.offset();
    const d = sources.stream?.total || (Number.isFinite(el.duration) ? Math.max(el.duration, duration) : duration);
    if (force ? !(position > 0 && d > 0) : !shouldSavePosition(position, d, lastSaved.current)) return;
    lastSaved.current = position;
    savePlaybackPosition(watched.image_id, position, d, watched.directory_id, watched.library_id).catch(() => {});
  }, [watchedKey, duration]); // eslint-disable-line react-hooks/exhaustive-deps

  const play = useCallback(() => {
    const el = videoRef.current;
    if (!el) return;
    wantPlay.current = true;
    el.play().catch(() => { wantPlay.current = false; setPlaying(false); });
  }, []);
  const pause = useCallback(() => {
    wantPlay.current = false;
    videoRef.current?.pause();
  }, []);
  const toggle = useCallback(() => {
    const el = videoRef.current;
    if (!el) return;
    if (el.paused || el.ended) play(); else pause();
  }, [play, pause]);

  // Seeks use the element's fast (keyframe) seek where it has one; a frame step must be exact.
  const seekTo = useCallback((target: number, exact = false, fromTimeline = false) => {
    const el = videoRef.current;
    if (!el) return;
    const d = knownDuration();
    const t = clamp(target, 0, d > 0 ? d : Math.max(0, target));
    if (receiverRef.current) {
      receiverRef.current.seekTo(t);
      showTime(t);
      return;
    }
    if (exact) el.currentTime = Math.max(0, t - sources.offset());
    else sources.seek(t, fromTimeline);
    showTime(t);
  }, [showTime, sources.seek, sources.stream]); // eslint-disable-line react-hooks/exhaustive-deps
  const seekBy = useCallback((by: number) => seekTo(sources.absoluteTime() + by), [seekTo, sources.absoluteTime]);

  const changeVolume = (v: number) => {
    setVolume(v);
    audio.volume = v;
    if (v > 0 && muted) { setMuted(false); audio.muted = false; }
  };
  const toggleMute = () => setMuted((m) => { audio.muted = !m; return !m; });

  useImperativeHandle(handle, () => ({
    run(action: VideoAction) {
      const el = videoRef.current;
      if (!el) return;
      switch (action.kind) {
        case 'toggle': toggle(); break;
        case 'play': play(); break;
        case 'pause': pause(); break;
        case 'seek': seekBy(action.by); break;
        case 'volume': changeVolume(stepVolume(volume, action.by)); break;
        case 'mute': toggleMute(); break;
        case 'fullscreen': p.onToggleFullscreen(); break;
        case 'speed': setSpeed((s) => stepSpeed(s, action.by)); break;
        case 'speed-reset': setSpeed(1); break;
        case 'frame':
          if (!el.paused) pause();
          seekTo(sources.absoluteTime() + 1 / 30, true);
          break;
        case 'stats': setStats((s) => (s ? null : ['Loading...'])); break;
      }
    },
  }));

  const onElement = p.onElement;
  useEffect(() => {
    onElement?.(videoRef.current);
    return () => onElement?.(null);
  }, [onElement]);

  // The receiver's reports move the transport; the end of the cast gives it back to the element.
  const receiverTime = receiver?.status?.current_time;
  const receiverDuration = receiver?.status?.duration;
  useEffect(() => {
    showTime(receiverTime ?? sources.absoluteTime());
  }, [receiverTime, receiverDuration, !!receiver]); // eslint-disable-line react-hooks/exhaustive-deps

  // The SVP side panel closed: what was saved there takes effect.
  const svpManagerActive = svp.native && svp.enabled && !sources.stream;
  const onSvpManagerActive = p.onSvpManagerActive;
  useEffect(() => {
    if (svp.configLoaded) onSvpManagerActive?.(svpManagerActive);
  }, [svp.configLoaded, svpManagerActive, onSvpManagerActive]);

  const panelWasOpen = useRef(p.svpPanelOpen);
  useEffect(() => {
    if (panelWasOpen.current && !p.svpPanelOpen) svp.panelClosed();
    panelWasOpen.current = p.svpPanelOpen;
  }, [p.svpPanelOpen]); // eslint-disable-line react-hooks/exhaustive-deps

  // The element follows the transport's audio and speed.
  useEffect(() => {
    const el = videoRef.current;
    if (!el) return;
    el.volume = outputVolume(volume, sources.gain);
    el.muted = muted || volume === 0;
  }, [volume, muted, sources.gain]);
  useEffect(() => { if (videoRef.current) videoRef.current.playbackRate = speed; }, [speed]);

  // The watch position is saved every 10 s; leaving the item saves it once more, and the
  // element lets go of its file.
  const saveRef = useRef(save);
  saveRef.current = save;
  useEffect(() => {
    const el = videoRef.current;
    const timer = setInterval(() => saveRef.current(false), SAVE_EVERY_MS);
    return () => {
      clearInterval(timer);
      if (!el) return;
      saveRef.current(false, el);
      // Still in the page: a development re-run of the effect, not a leave.
      if (el.isConnected) return;
      el.pause();
      el.removeAttribute('src');
      el.load();
    };
  }, []);

  // The resume offer, from the saved watch position.
  useEffect(() => {
    if (!watched) return;
    let live = true;
    let hide: ReturnType<typeof setTimeout> | undefined;
    getPlaybackPosition(watched.image_id, watched.directory_id, watched.library_id).then((entry) => {
      const position = Number(entry?.playback_position ?? entry?.position ?? 0);
      if (!live || !(position > 10) || entry?.completed) return;
      setResume(position);
      hide = setTimeout(() => setResume(null), 5000);
    }, () => {});
    return () => {
      live = false;
      if (hide) clearTimeout(hide);
    };
  }, [watchedKey]); // eslint-disable-line react-hooks/exhaustive-deps

  // The auto-advance countdown ticks once a second while the page is visible.
  useEffect(() => {
    const onVisibility = () => setPageVisible(!document.hidden);
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, []);
  const onNavRef = useRef(p.onNav);
  onNavRef.current = p.onNav;
  const countdownRef = useRef(countdown);
  countdownRef.current = countdown;
  const counting = countdown !== null;
  useEffect(() => {
    if (!counting || !pageVisible) return;
    const timer = setInterval(() => {
      const n = countdownRef.current;
      if (n === null) return;
      if (n > 1) { setCountdown(n - 1); return; }
      setCountdown(null);
      onNavRef.current(1);
    }, 1000);
    return () => clearInterval(timer);
  }, [counting, pageVisible]);

  const onEnded = () => {
    const el = videoRef.current;
    if (!el) return;
    if (!p.autoAdvance.enabled) {
      // A stream's element time 0 is its offset, not the video's start: the source seeks.
      if (sources.stream) seekTo(0); else el.currentTime = 0;
      play();
      return;
    }
    const streaming = !!sources.stream;
    const mediaDuration = Number.isFinite(el.duration) ? el.duration : 0;
    // A stream's element starts at its offset: its length is the source's, when known.
    const knownLength = streaming ? (sources.stream?.total || el.duration) : mediaDuration;
    const position = sources.absoluteTime();
    const bufferedEnd = streaming ? (sources.stream?.offset ?? 0) + sources.streamBuffered : 0;
    const decision = endedDecision({
      index: p.index, count: p.count, transitioning: sources.transitioning(), buffering: svp.loading,
      pendingSeek: svp.pendingSeek, streaming, duration: knownLength, position, bufferedEnd, readyState: el.readyState,
    });
    const remaining = knownLength - position;
    const media = { mediaDuration: el.duration, readyState: el.readyState, networkState: el.networkState };
    if (decision === 'buffering') {
      console.info('[Auto-advance] Ignoring ended event while stream is buffering/seeking', { isBuffering: svp.loading, pendingSeek: svp.pendingSeek });
    } else if (decision === 'unknown-duration') {
      console.info('[Auto-advance] Ignoring streaming ended event without known source duration', { ...media, currentTime: position });
    } else if (decision === 'before-end') {
      console.info('[Auto-advance] Ignoring streaming ended event before source end', {
        currentTime: position, knownDuration: knownLength, remaining, bufferedEnd,
        bufferedRemaining: bufferedEnd > 0 ? knownLength - bufferedEnd : Infinity, ...media,
      });
    } else if (decision === 'premature') {
      console.info('[Auto-advance] Ignoring premature ended event', {
        currentTime: position, knownDuration: knownLength, remaining, mediaDuration: el.duration,
      });
    } else if (decision === 'countdown') {
      setCountdown(countdownStart(p.autoAdvance.delay));
    }
  };

  // A countdown stops when the stream starts buffering, seeking or changing source.
  const streamBusy = sources.loading || svp.loading || svp.pendingSeek !== null;
  useEffect(() => {
    if (!streamBusy || countdownRef.current === null) return;
    console.info('[Auto-advance] Cancelling countdown during stream buffering/seeking', { isBuffering: svp.loading, pendingSeek: svp.pendingSeek });
    setCountdown(null);
  }, [streamBusy]); // eslint-disable-line react-hooks/exhaustive-deps
  const streamPlaying = !!sources.stream;
  useEffect(() => {
    const el = videoRef.current;
    if (!el || !streamPlaying) return;
    const listeners = STREAM_STALL_EVENTS.map((event) => {
      const l = () => {
        if (countdownRef.current === null) return;
        console.info(`[Auto-advance] Cancelling countdown on ${event}`);
        setCountdown(null);
      };
      el.addEventListener(event, l);
      return [event, l] as const;
    });
    return () => { for (const [event, l] of listeners) el.removeEventListener(event, l); };
  }, [streamPlaying]);

  // The shell's diagnostics of a file opened directly from disk.
  useEffect(() => {
    const el = videoRef.current;
    if (!el || !item.is_local_direct_file) return;
    const report = (stage: string) => { invokeShell('report_direct_file_stage', { stage }).catch(() => {}); };
    const state = (event: string) => directFileStage(event, {
      readyState: el.readyState, networkState: el.networkState, currentTime: el.currentTime, duration: el.duration,
      paused: el.paused, loop: el.loop, error: el.error ? { code: el.error.code, message: el.error.message } : null,
    });
    const listeners = DIRECT_FILE_EVENTS.map((event) => {
      const l = () => report(state(event));
      el.addEventListener(event, l);
      return [event, l] as const;
    });
    let last = 0;
    let advanced = false;
    const onTime = () => {
      const t = el.currentTime;
      if (!advanced && t > 0) { advanced = true; report('time-advanced'); }
      if (last > 1 && t < last - 1) report(`time-reset-from-${last.toFixed(3)}`);
      last = t;
    };
    el.addEventListener('timeupdate', onTime);
    return () => {
      for (const [event, l] of listeners) el.removeEventListener(event, l);
      el.removeEventListener('timeupdate', onTime);
    };
  }, [item.is_local_direct_file]);

  // The stats overlay, refreshed every second while shown.
  const statsOn = stats !== null;
  useEffect(() => {
    const el = videoRef.current;
    if (!statsOn || !el) return;
    let frames = 0;
    let videoFrames = 0;
    let raf = requestAnimationFrame(function tick() { frames++; raf = requestAnimationFrame(tick); });
    const rvfc = (el as HTMLVideoElement & { requestVideoFrameCallback?: (cb: () => void) => number }).requestVideoFrameCallback;
    let live = true;
    if (typeof rvfc === 'function') {
      const onFrame = () => { videoFrames++; if (live) rvfc.call(el, onFrame); };
      rvfc.call(el, onFrame);
    }
    let last = el.getVideoPlaybackQuality?.();
    let at = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      const secs = (now - at) / 1000 || 1;
      const lines = [`rAF: ${(frames / secs).toFixed(1)} fps | ${bareRef.current ? 'BARE MODE' : 'press B for bare'}`];
      const q = el.getVideoPlaybackQuality?.();
      if (!el.paused && q && last) {
        const presented = (q.totalVideoFrames - q.droppedVideoFrames) - (last.totalVideoFrames - last.droppedVideoFrames);
        lines.push(`Presented: ${(presented / secs).toFixed(1)} fps`);
        lines.push(`Dropped: ${q.droppedVideoFrames - last.droppedVideoFrames} (${q.droppedVideoFrames} total)`);
        if (typeof rvfc === 'function') lines.push(`RVFC: ${(videoFrames / secs).toFixed(1)} fps`);
      }
      lines.push(`Size: ${el.videoWidth}x${el.videoHeight}`);
      setStats(lines);
      frames = 0;
      videoFrames = 0;
      last = q;
      at = now;
    }, 1000);
    return () => {
      live = false;
      cancelAnimationFrame(raf);
      clearInterval(timer);
    };
  }, [statsOn]);

  const showTapIndicator = (side: 'left' | 'right', text: string) => {
    setTapIndicator({ side, text });
    if (tapTimer.current) clearTimeout(tapTimer.current);
    tapTimer.current = setTimeout(() => setTapIndicator(null), 600);
  };
  useEffect(() => () => { if (tapTimer.current) clearTimeout(tapTimer.current); }, []);

  const onTap = (e: React.MouseEvent<HTMLDivElement>) => {
    if (p.consumeRevealTap()) return;
    if ((e.target as HTMLElement).closest(IGNORED_TAP)) return;
    if (swallowTap.current) { swallowTap.current = false; return; }
    p.showChrome();
    if (receiverRef.current) { receiverRef.current.pauseResume(); return; }
    const r = e.currentTarget.getBoundingClientRect();
    const by = tapSeek(e.clientX - r.left, r.width);
    if (by === 0) { toggle(); return; }
    seekBy(by);
    showTapIndicator(by < 0 ? 'left' : 'right', signedSeconds(by));
  };

  const touchSeekOff = p.curation || !!receiver || p.vr;
  const onTouchStart = (e: React.TouchEvent) => {
    if (touchSeekOff || e.touches.length !== 1 || (e.target as HTMLElement).closest(IGNORED_TAP)) { touchStart.current = null; return; }
    touchStart.current = { x: e.touches[0].clientX, y: e.touches[0].clientY };
    dragAmount.current = null;
  };
  const onTouchMove = (e: React.TouchEvent) => {
    const s = touchStart.current;
    if (!s) return;
    const t = e.touches[0];
    const amount = dragSeekAmount(t.clientX - s.x, t.clientY - s.y, dragAmount.current);
    dragAmount.current = amount;
    setDragSeek(amount);
  };
  const onTouchEnd = () => {
    const amount = dragAmount.current;
    touchStart.current = null;
    dragAmount.current = null;
    setDragSeek(null);
    if (amount) {
      swallowTap.current = true;
      seekBy(amount);
      p.showChrome();
    }
  };

  // The timeline: hovering shows a preview frame; dragging moves only the shown time and
  // the seek is made on release or when the pointer leaves.
  const timelineTime = (clientX: number, el: HTMLElement) => {
    const r = el.getBoundingClientRect();
    return { x: clientX - r.left, width: r.width, time: clamp((clientX - r.left) / (r.width || 1), 0, 1) * knownDuration() };
  };
  const commitScrub = () => {
    if (scrub === null) return;
    seekTo(scrub, false, true);
    setScrub(null);
  };
  const onTimelineMove = (clientX: number, el: HTMLElement) => {
    const at = timelineTime(clientX, el);
    setHover({ x: clamp(at.x, 0, at.width), width: at.width, time: at.time });
    if (scrub !== null) { setScrub(at.time); showTime(at.time); }
  };

  const d = knownDuration();
  // Taken at each render, so frames that arrive while the pointer rests show at once.
  const hoverFrame = hover ? previewFrame(hover.x, hover.width, d, preview.frames.length) : null;
  const badge = speedBadge(speed);
  const shownVolume = receiver ? (receiver.status?.volume ?? 1) : muted ? 0 : volume;
  const controlsHidden = p.bare;
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();

  return (
    <div className="lightbox-video-container" onClick={onTap} onTouchStart={onTouchStart} onTouchMove={onTouchMove} onTouchEnd={onTouchEnd}>
      <video
        ref={videoRef}
        className={`lightbox-video-element video-display-${p.displayMode}`}
        playsInline
        preload="auto"
        onCanPlay={() => {
          const el = videoRef.current;
          p.showChrome();
          if (!el || sources.transitioning()) return;
          sources.codecFallback('size').then((taken) => {
            if (!taken && wantPlay.current && el.paused && !el.ended) play();
          });
        }}
        onError={(e) => {
          const el = e.currentTarget;
          const unsupported = el.error?.code === MediaError.MEDIA_ERR_SRC_NOT_SUPPORTED;
          // The element cannot tell a missing file from an undecodable one: the original's
          // answer is asked again before the transcode fallback is tried.
          const original = getMediaUrl(p.item.url as string);
          if (!original || el.getAttribute('src') !== original) {
            if (unsupported) sources.codecFallback('unsupported');
            return;
          }
          diagnoseMedia(original).then((d) => {
            if (d.unavailable) p.onUnavailable?.(d.unavailable);
            else if (unsupported) sources.codecFallback('unsupported');
          });
        }}
        onPlay={() => setPlaying(true)}
        onPause={() => { setPlaying(false); save(true); }}
        onEnded={onEnded}
        onTimeUpdate={() => { if (scrub === null && !receiverRef.current && !sources.transitioning()) showTime(sources.absoluteTime()); }}
        onDurationChange={(e) => {
          const v = e.currentTarget.duration;
          if (Number.isFinite(v) && v > 0) setDuration((old) => Math.max(old, v));
        }}
        onLoadedMetadata={(e) => {
          const el = e.currentTarget;
          el.playbackRate = speed;
          el.volume = outputVolume(volume, sources.gain);
          el.muted = muted || volume === 0;
          if (sources.stream) return;
          if (el.videoWidth && el.videoHeight) {
            console.info('[Lightbox] Setting source resolution (original video):', el.videoWidth, el.videoHeight);
            sources.setResolution({ width: el.videoWidth, height: el.videoHeight });
          } else {
            console.info('[Lightbox] Video dimensions not available yet, will retry on play');
          }
        }}
      />
      {badge && <div className="video-speed-badge">{badge}</div>}
      {p.overlays}
      {sources.streamError && <div className="video-stream-error">{sources.streamError}</div>}
      <SvpIndicator svp={svp} />
      {tapIndicator && <div className={`video-tap-seek-indicator ${tapIndicator.side}`}>{tapIndicator.text}</div>}
      {dragSeek !== null && dragSeek !== 0 && <div className="video-seek-overlay">{signedSeconds(dragSeek)}</div>}
      {stats && <pre className="video-stats-overlay">{stats.join('\n')}</pre>}
      {resume !== null && (
        <div className="video-resume-toast" data-curation-gesture-block onClick={stop}>
          <span>Resume from {formatTime(resume)}?</span>
          <button onClick={() => { seekTo(resume); setResume(null); }}>Resume</button>
          <button onClick={() => setResume(null)}>Start Over</button>
        </div>
      )}
      {countdown !== null && (
        <div className="auto-advance-overlay" data-curation-gesture-block onClick={stop}>
          {p.nextItem?.thumbnail_url && <img className="auto-advance-thumbnail" src={getMediaUrl(p.nextItem.thumbnail_url as string)} alt="" />}
          <span>Next in {countdown}s</span>
          <div className="auto-advance-actions">
            <button onClick={() => { setCountdown(null); if (videoRef.current) videoRef.current.loop = true; }}>Cancel</button>
            <button onClick={() => { setCountdown(null); p.onNav(1); }}>Play Now</button>
          </div>
        </div>
      )}
      {!controlsHidden && (
        <div className="lightbox-video-controls" onClick={stop} onTouchStart={stop} onTouchEnd={stop} onDoubleClick={stop}>
          <div
            className={`video-timeline${d > 0 ? '' : ' loading'}`}
            onMouseEnter={preview.onHoverStart}
            onMouseMove={(e) => onTimelineMove(e.clientX, e.currentTarget)}
            onMouseLeave={() => { setHover(null); commitScrub(); }}
            onMouseDown={(e) => { const t = timelineTime(e.clientX, e.currentTarget).time; setScrub(t); showTime(t); }}
            onMouseUp={commitScrub}
            onTouchStart={(e) => { const t = timelineTime(e.touches[0].clientX, e.currentTarget).time; setScrub(t); showTime(t); }}
            onTouchMove={(e) => onTimelineMove(e.touches[0].clientX, e.currentTarget)}
            onTouchEnd={() => { setHover(null); commitScrub(); }}
          >
            {sources.stream && d > 0 && (
              <div className="video-timeline-buffer" style={{
                left: `${clamp((sources.stream.offset / d) * 100, 0, 100)}%`, width: `${clamp((sources.streamBuffered / d) * 100, 0, 100)}%`,
              }} />
            )}
            <div className="video-timeline-progress" ref={progressRef} />
            <div className="video-timeline-playhead" ref={playheadRef} />
            {hover && (
              <div className="video-timeline-preview" style={{ left: hover.x }}>
                {hoverFrame && <img src={preview.frames[hoverFrame.index]} alt="" />}
                <span>{formatTime(hover.time)}</span>
              </div>
            )}
          </div>
          <div className="video-controls-row">
            <span className="video-time" ref={timeRef}>0:00</span>
            <span className="video-time-separator"> / </span>
            <span className="video-duration">{formatTime(d, true)}</span>
            {!p.curation && <button onMouseDown={noFocus} className="video-btn video-prev" title="Previous (Left Arrow)" onClick={() => p.onNav(-1)}><PreviousIcon /></button>}
            <button onMouseDown={noFocus} className="video-btn video-play" title={playing ? 'Pause (Space)' : 'Play (Space)'} onClick={toggle}>{playing ? <PauseIcon /> : <PlayIcon />}</button>
            {!p.curation && <button onMouseDown={noFocus} className="video-btn video-next" title="Next (Right Arrow)" onClick={() => p.onNav(1)}><NextIcon /></button>}
            {p.extraControls}
            {p.svp && (
              <button onMouseDown={noFocus} className={`video-btn video-svp${svp.enabled ? ' active' : ''}${svp.loading ? ' loading' : ''}`}
                title={svp.enabled ? 'Disable SVP interpolation' : 'Enable SVP interpolation'} onClick={svp.toggle}>
                {svp.loading ? <span className="video-svp-spinner" aria-hidden /> : 'SVP'}
              </button>
            )}
            <span className="video-controls-spacer" />
            <span className="video-quality-container">
              <button onMouseDown={noFocus} className={`video-btn video-quality${sources.quality !== 'original' ? ' active' : ''}`}
                title={`Quality: ${qualityLabel(sources.quality)}`} onClick={() => onQualityOpen(!qualityOpen)}>{qualityLabel(sources.quality)}</button>
              <QualitySelector open={qualityOpen} onClose={() => onQualityOpen(false)} current={sources.quality}
                onQualityChange={sources.chooseQuality} sourceResolution={sources.resolution} />
            </span>
            {receiver ? (
              // The receiver's volume is set with the slider and the volume keys only.
              <button onMouseDown={noFocus} className="video-btn video-mute" title="Chromecast volume"><VolumeIcon /></button>
            ) : (
              <button onMouseDown={noFocus} className="video-btn video-mute" title={muted || volume === 0 ? 'Unmute (M)' : 'Mute (M)'} onClick={toggleMute}>{muted || volume === 0 ? <MutedIcon /> : <VolumeIcon />}</button>
            )}
            <input
              className="video-volume"
              type="range" min={0} max={1} step={0.05}
              value={shownVolume}
              title={`Volume: ${Math.round(shownVolume * 100)}%`}
              aria-label="Volume"
              onChange={(e) => (receiver ? receiver.volumeTo(Number(e.target.value)) : changeVolume(Number(e.target.value)))}
            />
            <button onMouseDown={noFocus} className="video-btn video-fullscreen" title={p.isFullscreen ? 'Exit fullscreen (F)' : 'Fullscreen (F)'} onClick={p.onToggleFullscreen}><FullscreenIcon /></button>
          </div>
        </div>
      )}
    </div>
  );
});

// Over the video while SVP works: buffering (with the cancel button), the rate it plays at,
// or why it stopped.
function SvpIndicator({ svp }: { svp: ReturnType<typeof useSources>['svp'] }) {
  const rate = svpRate(svp.config);
  const cancel = (
    <button className="video-svp-cancel" title="Cancel SVP" onMouseDown={noFocus}
      onClick={(e) => { e.stopPropagation(); svp.cancelSVPLoading(); }}>✕</button>
  );
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <>
      {svp.pendingSeek !== null ? (
        <div className="video-svp-indicator buffering" onClick={stop}>Buffering to {formatTime(svp.pendingSeek)}...{cancel}</div>
      ) : svp.loading ? (
        <div className="video-svp-indicator buffering" onClick={stop}>SVP: Buffering {rate} FPS...{cancel}</div>
      ) : svp.stream ? (
        <div className="video-svp-indicator badge">SVP {rate} FPS</div>
      ) : null}
      {svp.error && <div className="video-svp-error">SVP: {svp.error}</div>}
    </>
  );
}
