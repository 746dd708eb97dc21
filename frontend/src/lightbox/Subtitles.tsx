import { useCallback, useEffect, useRef, useState } from 'react';
import {
  generateSubtitles, getMediaUrl, getSubtitleVtt, getWhisperConfig, installWhisper, stopSubtitles, subscribeToSubtitleEvents,
  type Item,
} from '../api/client';
import { subtitleCss } from './subtitleStyle';
import { cueKey, endsStream, readSubtitleEvent, readVttCues } from './subtitleEvents';

export const TRACK_LABEL = 'Whisper Subtitles';
const STYLE_ID = 'whisper-subtitle-style';
const INSTALL_POLL_MS = 2000;
const INSTALL_LIMIT_MS = 600_000;
const ERROR_MS = 5000;

export const LANGUAGES: [string, string][] = [
  ['', 'Auto-detect'], ['ja', 'Japanese'], ['en', 'English'], ['zh', 'Chinese'], ['ko', 'Korean'],
  ['de', 'German'], ['fr', 'French'], ['es', 'Spanish'], ['ru', 'Russian'],
];
export const TASKS: [string, string][] = [['translate', 'Translate to English'], ['transcribe', 'Transcribe (original language)']];

const labelled = (el: HTMLVideoElement) => Array.from(el.textTracks).filter((t) => t.label === TRACK_LABEL);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const messageOf = (e: unknown, fallback: string) =>
  (e as { response?: { data?: { detail?: string } } })?.response?.data?.detail || (e as Error)?.message || fallback;

// Speech-recognition subtitles of the lightbox's video, from the whisper add-on.
export function useSubtitles(item: Item | undefined, video: HTMLVideoElement | null, itemKey: string, installed: boolean) {
  const [config, setConfig] = useState<Record<string, any> | null>(null);
  const [enabled, setEnabled] = useState(false);
  const [generating, setGenerating] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [choice, setChoice] = useState<{ language: string; task: string } | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  const streamId = useRef<string | null>(null);
  const started = useRef(false);
  const unsubscribe = useRef<(() => void) | null>(null);
  const polling = useRef<ReturnType<typeof setInterval> | null>(null);
  const videoRef = useRef(video);
  videoRef.current = video;
  const state = useRef({ enabled, generating });
  state.current = { enabled, generating };

  const loadConfig = useCallback(async () => {
    try {
      const c = await getWhisperConfig();
      setConfig(c);
      setChoice((old) => old ?? { language: c?.language ?? 'ja', task: c?.task || 'translate' });
      return c;
    } catch {
      return null;
    }
  }, []);
  useEffect(() => { if (installed) loadConfig(); }, [installed, loadConfig]);

  // The cue style sheet, while the settings are loaded.
  useEffect(() => {
    if (!config) return;
    const style = document.createElement('style');
    style.id = STYLE_ID;
    style.textContent = subtitleCss(config);
    document.head.appendChild(style);
    return () => style.remove();
  }, [config]);

  useEffect(() => {
    if (!error) return;
    const t = setTimeout(() => setError(null), ERROR_MS);
    return () => clearTimeout(t);
  }, [error]);

  const textTrack = (el: HTMLVideoElement) => {
    const own = labelled(el).find((t) => t.kind === 'subtitles');
    const track = own ?? el.addTextTrack('subtitles', TRACK_LABEL, 'en');
    track.mode = 'showing';
    return track;
  };
  const attachVtt = (el: HTMLVideoElement, url: string) => {
    el.querySelectorAll('track[data-whisper="true"]').forEach((t) => t.remove());
    const t = document.createElement('track');
    t.kind = 'subtitles';
    t.label = TRACK_LABEL;
    t.srclang = 'en';
    t.default = true;
    t.src = getMediaUrl(url);
    t.setAttribute('data-whisper', 'true');
    el.appendChild(t);
    setTimeout(() => { for (const tt of labelled(el)) tt.mode = 'showing'; }, 100);
  };

  const stop = useCallback(async () => {
    unsubscribe.current?.();
    unsubscribe.current = null;
    const el = videoRef.current;
    if (el) {
      for (const t of labelled(el)) {
        for (const c of Array.from(t.cues ?? [])) t.removeCue(c);
        t.mode = 'disabled';
      }
      el.querySelectorAll('track[data-whisper="true"]').forEach((t) => t.remove());
    }
    const ran = state.current.generating || streamId.current !== null;
    streamId.current = null;
    started.current = false;
    setEnabled(false);
    setGenerating(false);
    setProgress(0);
    if (ran) {
      try {
        await stopSubtitles();
      } catch (e) {
        console.error('[Whisper] Failed to stop:', e);
      }
    }
  }, []);

  const start = useCallback(async (language?: string, task?: string) => {
    const el = videoRef.current;
    if (!el || !item || state.current.generating) return;
    const lang = language ?? choice?.language ?? 'ja';
    const tk = task ?? choice?.task ?? 'translate';
    try {
      setGenerating(true);
      setError(null);
      started.current = true;
      const answer = await generateSubtitles(String(item.file_path ?? ''), lang || null, tk, el.currentTime || 0);
      if (!answer?.success) {
        setGenerating(false);
        setError(answer?.error || 'Failed to generate subtitles');
        return;
      }
      streamId.current = answer.stream_id ?? null;
      if (answer.cached && answer.completed) {
        attachVtt(el, answer.vtt_url);
        setEnabled(true);
        setGenerating(false);
        return;
      }
      const track = textTrack(el);
      setEnabled(true);
      unsubscribe.current?.();
      const added = new Set<string>();
      const addCue = (c: { start: number; end: number; text: string }) => {
        const key = cueKey(c);
        if (added.has(key)) return;
        added.add(key);
        try {
          track.addCue(new VTTCue(c.start, c.end, c.text));
        } catch (err) {
          console.error('[Whisper] Failed to add cue:', err);
        }
      };
      // Cues sent before the stream was heard are in the VTT already.
      const catchUp = () => {
        getSubtitleVtt(answer.vtt_url)
          .then((vtt) => { if (streamId.current === answer.stream_id) readVttCues(vtt).forEach(addCue); })
          .catch((err) => console.warn('[Whisper] Failed to read the cues so far:', err));
      };
      const close = subscribeToSubtitleEvents(answer.stream_id, (raw) => {
        const e = readSubtitleEvent(raw);
        if (e.kind === 'cue') {
          addCue(e);
        } else if (e.kind === 'progress') {
          setProgress(e.progress);
        } else if (e.kind === 'completed' || e.kind === 'stopped') {
          setGenerating(false);
        } else if (e.kind === 'error') {
          setGenerating(false);
          setError(e.error || 'Subtitle generation failed');
        }
        if (endsStream(e)) {
          close();
          if (unsubscribe.current === close) unsubscribe.current = null;
        }
      }, catchUp);
      unsubscribe.current = close;
    } catch (e) {
      console.error('[Whisper] Generation error:', e);
      setGenerating(false);
      setError(messageOf(e, 'Failed to start subtitle generation'));
    }
  }, [item, choice]);

  const install = useCallback(async () => {
    try {
      setInstalling(true);
      const answer = await installWhisper();
      if (answer?.message === 'faster-whisper is already installed') {
        setInstalling(false);
        await loadConfig();
        await start();
        return;
      }
      if (answer && answer.success === false) {
        setInstalling(false);
        setError(answer.error || 'Failed to start installation');
        return;
      }
      const began = Date.now();
      polling.current = setInterval(async () => {
        if (Date.now() - began > INSTALL_LIMIT_MS) {
          clearInterval(polling.current!);
          setInstalling(false);
          setError('Installation timed out');
          return;
        }
        const c = await loadConfig();
        if (!c || c.installing) return;
        clearInterval(polling.current!);
        setInstalling(false);
        if (c.status?.faster_whisper_installed) start();
        else setError(c.install_progress || 'Installation failed');
      }, INSTALL_POLL_MS);
    } catch (e) {
      console.error('[Whisper] Install error:', e);
      setInstalling(false);
      setError(messageOf(e, 'Failed to install faster-whisper'));
    }
  }, [loadConfig, start]);

  const needsInstall = !config?.status?.faster_whisper_installed || !!config?.status?.error;
  const toggle = () => {
    if (state.current.enabled) stop();
    else if (needsInstall) install();
    else start();
  };
  const choose = async (language: string, task: string) => {
    setChoice({ language, task });
    setMenuOpen(false);
    if (state.current.enabled || state.current.generating) {
      await stop();
      await sleep(100);
    }
    start(language, task);
  };

  // Another item or the lightbox's end stops them; a new video may generate them by itself.
  useEffect(() => {
    if (config?.auto_generate === true && config?.status?.faster_whisper_installed && video && item) start();
    return () => {
      if (polling.current) clearInterval(polling.current);
      setMenuOpen(false);
      if (started.current || streamId.current) stop();
    };
  }, [itemKey, video, config?.auto_generate]); // eslint-disable-line react-hooks/exhaustive-deps

  return { installed, config, enabled, generating, installing, progress, error, choice, menuOpen, setMenuOpen, toggle, choose };
}

export type SubtitleState = ReturnType<typeof useSubtitles>;

export function SubtitleButtons({ s }: { s: SubtitleState }) {
  const title = s.installing ? 'Installing faster-whisper...'
    : s.enabled ? 'Hide subtitles (C) | Right-click: language' : 'Show subtitles (C) | Right-click: language';
  return (
    <>
      <button
        className={`video-btn subtitle-btn${s.enabled ? ' active' : ''}${s.installing ? ' installing' : ''}`}
        title={title} disabled={s.installing}
        onMouseDown={(e) => e.preventDefault()}
        onClick={s.toggle}
        onContextMenu={(e) => { e.preventDefault(); s.setMenuOpen(!s.menuOpen); }}
      >{s.generating || s.installing ? <span className="subtitle-spinner" /> : 'CC'}</button>
      <button className="video-btn subtitle-menu-btn" title="Subtitle language & task" aria-label="Subtitle settings"
        onMouseDown={(e) => e.preventDefault()} onClick={() => s.setMenuOpen(!s.menuOpen)}>▾</button>
    </>
  );
}

export function SubtitleMenu({ s }: { s: SubtitleState }) {
  if (!s.menuOpen) return null;
  const c = s.choice ?? { language: 'ja', task: 'translate' };
  return (
    <>
      <div className="subtitle-menu-backdrop" onClick={() => s.setMenuOpen(false)} />
      <div className="subtitle-menu-popup" onClick={(e) => e.stopPropagation()}>
        <div className="subtitle-menu-header">
          <strong>Subtitles</strong>
          <button onClick={s.toggle}>{s.enabled ? 'On' : 'Off'}</button>
          <button aria-label="Close subtitle settings" onClick={() => s.setMenuOpen(false)}>×</button>
        </div>
        <div className="subtitle-menu-section">Source Language</div>
        {LANGUAGES.map(([value, label]) => (
          <button key={value || 'auto'} className="subtitle-menu-option"
            onClick={() => { if (value !== c.language) s.choose(value, c.task); }}>{value === c.language ? '✓ ' : ''}{label}</button>
        ))}
        <div className="subtitle-menu-section">Output</div>
        {TASKS.map(([value, label]) => (
          <button key={value} className="subtitle-menu-option"
            onClick={() => { if (value !== c.task) s.choose(c.language, value); }}>{value === c.task ? '✓ ' : ''}{label}</button>
        ))}
      </div>
    </>
  );
}

export function SubtitleBadges({ s }: { s: SubtitleState }) {
  if (s.installing) return <div className="subtitle-badge">Installing faster-whisper...</div>;
  if (s.generating) return <div className="subtitle-badge">Subtitles: {Math.round(s.progress)}%</div>;
  return null;
}
