import { useCallback, useEffect, useState, type CSSProperties } from 'react';
import { getWhisperConfig, updateWhisperConfig } from '../../../api/client';

export interface WhisperForm {
  enabled: boolean; auto_generate: boolean; model_size: string; language: string; task: string; chunk_duration: number;
  beam_size: number; device: string; compute_type: string; vad_filter: boolean; suppress_nst: boolean; cache_subtitles: boolean;
  subtitle_font: string; subtitle_font_size: number; subtitle_style: string; subtitle_color: string; subtitle_outline_color: string;
  subtitle_bg_opacity: number;
}

// The stored settings with the page's defaults for missing values.
export function whisperForm(raw: Record<string, unknown> | null | undefined): WhisperForm {
  const r = raw ?? {};
  const text = (k: string, d: string) => (typeof r[k] === 'string' ? (r[k] as string) : d);
  const num = (k: string, d: number) => (typeof r[k] === 'number' ? (r[k] as number) : d);
  return {
    enabled: r.enabled === true, auto_generate: r.auto_generate === true, model_size: text('model_size', 'medium'),
    language: text('language', 'ja'), task: text('task', 'translate'), chunk_duration: num('chunk_duration', 30),
    beam_size: num('beam_size', 8), device: text('device', 'auto'), compute_type: text('compute_type', 'auto'),
    vad_filter: r.vad_filter !== false, suppress_nst: r.suppress_nst !== false, cache_subtitles: r.cache_subtitles !== false,
    subtitle_font: text('subtitle_font', 'Trebuchet MS'), subtitle_font_size: num('subtitle_font_size', 1.3),
    subtitle_style: text('subtitle_style', 'outline'), subtitle_color: text('subtitle_color', '#ffffff'),
    subtitle_outline_color: text('subtitle_outline_color', '#000000'), subtitle_bg_opacity: num('subtitle_bg_opacity', 0.75),
  };
}

export const sameWhisperForm = (a: WhisperForm, b: WhisperForm) =>
  (Object.keys(a) as (keyof WhisperForm)[]).every((k) => a[k] === b[k]);

const MODELS: [string, string][] = [
  ['tiny', 'Tiny (~75MB, fastest, lowest quality)'], ['base', 'Base (~145MB, fast)'], ['small', 'Small (~483MB, good balance)'],
  ['medium', 'Medium (~1.5GB, recommended)'], ['large-v2', 'Large V2 (~3GB, best quality)'], ['large-v3', 'Large V3 (~3GB, latest)'],
];
const LANGUAGES: [string, string][] = [
  ['ja', 'Japanese'], ['en', 'English'], ['zh', 'Chinese'], ['ko', 'Korean'], ['de', 'German'], ['fr', 'French'],
  ['es', 'Spanish'], ['ru', 'Russian'], ['', 'Auto-detect'],
];
const TASKS: [string, string][] = [['translate', 'Translate to English'], ['transcribe', 'Transcribe (keep original language)']];
const STYLES: [string, string][] = [['outline', 'Outline (Crunchyroll-style)'], ['background', 'Background box'], ['outline_background', 'Outline + Background']];
const FONTS: [string, string][] = [
  ['Trebuchet MS', 'Trebuchet MS (Crunchyroll)'], ['Arial', 'Arial'], ['Helvetica', 'Helvetica'], ['Verdana', 'Verdana'],
  ['Georgia', 'Georgia'], ['Times New Roman', 'Times New Roman'], ['Courier New', 'Courier New'], ['Comic Sans MS', 'Comic Sans MS'],
];
const DEVICES: [string, string][] = [['auto', 'Auto (prefer CUDA)'], ['cuda', 'CUDA (GPU)'], ['cpu', 'CPU']];
const COMPUTE: [string, string][] = [
  ['auto', 'Auto'], ['float16', 'float16 (GPU, fast)'], ['int8_float16', 'int8_float16 (GPU, balanced)'], ['int8', 'int8 (CPU, fast)'],
];

function outlineShadow(color: string) {
  return [[-1, -1], [1, -1], [-1, 1], [1, 1], [0, 2]].map(([x, y]) => `${x}px ${y}px 2px ${color}`).join(', ');
}

export function previewStyle(f: WhisperForm): CSSProperties {
  const outline = f.subtitle_style !== 'background';
  const box = f.subtitle_style !== 'outline';
  return {
    fontFamily: f.subtitle_font, fontSize: `${Math.min(f.subtitle_font_size, 1.6)}rem`, fontWeight: 700, color: f.subtitle_color,
    textShadow: outline ? outlineShadow(f.subtitle_outline_color) : undefined,
    background: box ? `rgba(0, 0, 0, ${f.subtitle_bg_opacity})` : undefined, padding: box ? '2px 8px' : undefined,
  };
}

export function WhisperPanel() {
  const [stored, setStored] = useState<WhisperForm | null>(null);
  const [form, setForm] = useState<WhisperForm | null>(null);
  const [status, setStatus] = useState<{ faster_whisper_installed?: boolean; cuda_available?: boolean }>({});
  const [saving, setSaving] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const load = useCallback(async () => {
    try {
      const a = await getWhisperConfig();
      const f = whisperForm(a?.settings ?? a);
      setStored(f);
      setForm(f);
      setStatus(a?.status ?? {});
    } catch (e) {
      console.error('Failed to load whisper config:', e);
    }
  }, []);
  useEffect(() => { load(); }, [load]);

  if (!form || !stored) return <p><span className="spinner" />Loading subtitle settings...</p>;
  const dirty = !sameWhisperForm(form, stored);
  const set = <K extends keyof WhisperForm>(k: K, v: WhisperForm[K]) => setForm({ ...form, [k]: v });
  const choice = (label: string, key: 'model_size' | 'language' | 'task' | 'subtitle_style' | 'subtitle_font' | 'device' | 'compute_type', options: [string, string][]) => (
    <label className="settings-row">{label}
      <select aria-label={label} value={form[key]} onChange={(e) => set(key, e.target.value)}>
        {options.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
      </select>
    </label>
  );
  const check = (label: string, key: 'auto_generate' | 'cache_subtitles' | 'vad_filter' | 'suppress_nst') => (
    <label className="settings-check"><input type="checkbox" checked={form[key]} onChange={(e) => set(key, e.target.checked)} /> {label}</label>
  );
  const save = async () => {
    setSaving(true);
    try {
      await updateWhisperConfig({ ...form });
      await load();
    } catch (e) {
      console.error('Failed to save whisper config:', e);
    } finally {
      setSaving(false);
    }
  };
  return (
    <section className="settings-section whisper-settings">
      <h3>Whisper Subtitles</h3>
      <p className="settings-description">Real-time subtitle generation using faster-whisper. Extracts audio in chunks, transcribes with Whisper, and displays subtitles over video playback.</p>
      <p>Status: <span className="addon-status">{`faster-whisper: ${status.faster_whisper_installed ? 'Installed' : 'Not installed'}`}</span>{' '}
        <span className="addon-status">{`CUDA: ${status.cuda_available ? 'Available' : 'CPU only'}`}</span></p>
      {!status.faster_whisper_installed && (
        <>
          <p className="settings-error">faster-whisper is not installed. Run <code>pip install faster-whisper</code> to enable subtitle generation.</p>
          <p className="settings-description">The CC button is always available in the video player. Clicking it will automatically install faster-whisper if needed. Press C or click the CC button during video playback to generate subtitles.</p>
        </>
      )}
      <h4>Auto-Generate</h4>
      {check('Automatically generate subtitles when opening videos', 'auto_generate')}
      <p className="settings-description">When enabled, subtitles will start generating as soon as you open a video. Cached subtitles load instantly.</p>
      <h4>Model Size</h4>
      {choice('Model Size', 'model_size', MODELS)}
      <p className="settings-description">Larger models produce better results but use more memory and are slower. Medium is recommended for Japanese audio translation.</p>
      <h4>Language &amp; Task</h4>
      {choice('Source language:', 'language', LANGUAGES)}
      {choice('Task:', 'task', TASKS)}
      <h4>Subtitle Appearance</h4>
      {choice('Style:', 'subtitle_style', STYLES)}
      {choice('Font:', 'subtitle_font', FONTS)}
      <label className="settings-row">Font Size
        <input aria-label="Font Size" type="range" min={0.6} max={3} step={0.1} value={form.subtitle_font_size}
          onChange={(e) => set('subtitle_font_size', Number(e.target.value))} /> {`${form.subtitle_font_size}rem`}
      </label>
      <label className="settings-row">Text color: <input aria-label="Text color:" type="color" value={form.subtitle_color} onChange={(e) => set('subtitle_color', e.target.value)} /></label>
      <label className="settings-row">Outline color: <input aria-label="Outline color:" type="color" value={form.subtitle_outline_color} onChange={(e) => set('subtitle_outline_color', e.target.value)} /></label>
      {form.subtitle_style !== 'outline' && (
        <label className="settings-row">Background Opacity
          <input aria-label="Background Opacity" type="range" min={0.1} max={1} step={0.05} value={form.subtitle_bg_opacity}
            onChange={(e) => set('subtitle_bg_opacity', Number(e.target.value))} /> {`${Math.round(form.subtitle_bg_opacity * 100)}%`}
        </label>
      )}
      <p>Preview: <span style={previewStyle(form)}>Sample subtitle text</span></p>
      <h4>Cache Subtitles</h4>
      {check('Save .vtt files alongside videos for instant reuse', 'cache_subtitles')}
      <button className="link-button" onClick={() => setAdvanced(!advanced)}>{`${advanced ? '- ' : '+ '}Advanced Settings`}</button>
      {advanced && (
        <div className="whisper-advanced">
          <label className="settings-row">Chunk Duration
            <input aria-label="Chunk Duration" type="number" min={10} max={120} step={5} value={form.chunk_duration}
              onChange={(e) => set('chunk_duration', Number(e.target.value))} /> s
          </label>
          <p className="settings-description">How much audio to process at once. 30s matches mpv whisper-subs defaults.</p>
          <label className="settings-row">Beam Size
            <input aria-label="Beam Size" type="number" min={1} max={20} value={form.beam_size} onChange={(e) => set('beam_size', Number(e.target.value))} />
          </label>
          <p className="settings-description">Higher values improve accuracy but slow down transcription.</p>
          {choice('Device', 'device', DEVICES)}
          {choice('Compute Type', 'compute_type', COMPUTE)}
          {check('VAD filter (skip silence)', 'vad_filter')}
          {check('Suppress non-speech tokens', 'suppress_nst')}
        </div>
      )}
      <div className="settings-row">
        <button disabled={!dirty} onClick={() => setForm(stored)}>Reset</button>
        <button disabled={!dirty || saving} onClick={save}>{saving ? 'Saving...' : 'Save Changes'}</button>
      </div>
    </section>
  );
}
