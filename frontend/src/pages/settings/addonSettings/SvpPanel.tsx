import { useCallback, useEffect, useState } from 'react';
import { getSVPConfig } from '../../../api/client';
import {
  hasCustomText, readSvpSettings, saveSvpSettings, svpMissingNames, svpSettingsDiffer, svpStopped, type SvpSettings, type SvpStatus,
} from '../../../lightbox/svpPanel';

const SVPFLOW_MANUAL = 'https://www.svp-team.com/wiki/Manual:SVPflow';

const INTERPOLATION_MODES: [number, string][] = [[1, 'Uniform (max fluidity)'], [2, 'Adaptive']];
const SHADERS: [number, string][] = [
  [1, '1. Fastest (slow PCs)'], [2, '2. Sharp (anime)'], [11, '11. Simple Lite'], [13, '13. Standard'], [21, '21. Simple'], [23, '23. Complicated'],
];
const MASKING: [number, string][] = [[0, 'Disabled'], [50, 'Weakest'], [75, 'Weak'], [100, 'Average'], [150, 'Strong'], [200, 'Strongest']];
const PRESET_NOTES: [string, string][] = [
  ['Fast:', ' Real-time capable, lower quality'], ['Balanced:', ' Good tradeoff (recommended)'], ['Quality/Max:', ' Best results, may buffer'],
  ['Animation:', ' Optimized for anime'], ['Film:', ' Natural motion for movies'],
];
const CUSTOM: { key: 'custom_super' | 'custom_analyse' | 'custom_smooth'; label: string; placeholder: string; rows: number; hint: string }[] = [
  { key: 'custom_super', label: 'Super Parameters (svp1.Super)', placeholder: '{gpu:1,pel:2,scale:{up:0,down:2}}', rows: 2,
    hint: 'Motion estimation resolution. pel=1,2,4 (accuracy), scale (hierarchical)' },
  { key: 'custom_analyse', label: 'Analyse Parameters (svp1.Analyse)', placeholder: '{gpu:1,block:{w:16,h:16,overlap:2},...}', rows: 3,
    hint: 'Motion vector analysis. block (size), search (algorithm), refine (quality)' },
  { key: 'custom_smooth', label: 'Smooth Parameters (svp2.SmoothFps)', placeholder: '{gpuid:0,algo:23,mask:{area:100},scene:{}}', rows: 2,
    hint: 'Frame rendering. algo=13,23 (method), mask (artifact reduction), scene (detection)' },
];
const ABOUT: [string, string][] = [
  ['Motion Estimation:', ' SVPflow analyzes motion between frames using hierarchical block matching'],
  ['Motion Compensation:', ' Frames are warped along motion vectors for natural movement'],
  ['Artifact Masking:', ' Problem areas (occlusions, fast motion) are detected and handled specially'],
  ['GPU Acceleration:', ' Both motion estimation and rendering use GPU compute'],
];

// The source filter the SVP script would use: the first one available.
function sourceFilter(s: SvpStatus): string | null {
  if (s.bestsource_available === true) return 'bestsource';
  if (s.ffms2_available === true) return 'ffms2';
  if (s.lsmas_available === true) return 'lsmas';
  return s.source_filter_available === true ? 'none' : null;
}

// What the SVP components report: the "Components:" badges, each present or not.
export function svpComponentBadges(s: SvpStatus): { label: string; text: string; ok: boolean; title?: string }[] {
  const mark = (key: string) => ({ text: s[key] === true ? '✓' : '✗', ok: s[key] === true });
  const filter = s.source_filter_available === true ? sourceFilter(s) : null;
  return [
    { label: 'VapourSynth: ', ...mark('vapoursynth_available') },
    { label: 'SVPflow: ', ...mark('svp_plugins_available') },
    { label: 'vspipe: ', ...mark('vspipe_available') },
    { label: 'Source: ', text: filter ?? '✗', ok: filter !== null },
    { label: 'NVOF: ', ...mark('nvof_ready'), title: 'NVIDIA Optical Flow hardware accelerator (RTX 20xx+)' },
    { label: 'NVENC: ', ...mark('nvenc_available') },
  ];
}

// The readiness sentence under the badges.
export function svpReadiness(s: SvpStatus, useNvof: boolean): string {
  if (svpStopped(s)) return 'SVP is installed, not running. Every component it needs is present.';
  if (s.ready === true) {
    return `SVP is ready!${s.nvof_ready === true && useNvof ? ' Using NVIDIA Optical Flow (2x faster).' : ''}${s.nvenc_available === true ? ' NVENC hardware encoding.' : ' Software encoding.'}`;
  }
  const missing = svpMissingNames(s);
  return `SVP not detected${missing.length ? ` (missing: ${missing.join(', ')})` : ''}. If you have it installed, you can still try enabling it above - it will report an error at runtime if needed.`;
}

// The SVP settings of the Add-on Settings tab: what SVP finds on this machine and the
// interpolation settings the player uses.
export function SvpPanel() {
  const [config, setConfig] = useState<Record<string, any> | null>(null);
  const [stored, setStored] = useState<SvpSettings | null>(null);
  const [form, setForm] = useState<SvpSettings | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const [saving, setSaving] = useState(false);
  const load = useCallback(async () => {
    try {
      const answer = await getSVPConfig();
      const settings = readSvpSettings(answer);
      setConfig(answer ?? {});
      setStored(settings);
      setForm(settings);
      if (hasCustomText(settings)) setAdvanced(true);
    } catch (e) {
      console.error('Failed to load SVP config:', e);
    }
  }, []);
  useEffect(() => { load(); }, [load]);

  if (!form || !stored || !config) {
    return <section className="optical-flow-settings svp-settings"><p><span className="spinner" />Loading SVP settings...</p></section>;
  }
  const status: SvpStatus = config.status && typeof config.status === 'object' ? config.status : {};
  const presets = Object.entries((config.presets ?? {}) as Record<string, { name?: string; description?: string }>);
  const set = <K extends keyof SvpSettings>(k: K, v: SvpSettings[K]) => setForm({ ...form, [k]: v });
  const dirty = svpSettingsDiffer(form, stored);
  const save = async () => {
    setSaving(true);
    if (await saveSvpSettings(form)) await load();
    setSaving(false);
  };
  const numberChoice = (label: string, key: 'frame_interpolation' | 'shader' | 'artifact_masking', options: [number, string][]) => (
    <label className="settings-row">{label}
      <select aria-label={label} value={form[key]} onChange={(e) => set(key, Number(e.target.value))}>
        {options.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
      </select>
    </label>
  );
  const nvofReady = status.nvof_ready === true;
  return (
    <section className="settings-section optical-flow-settings svp-settings">
      <h3>SVP Interpolation (Recommended)</h3>
      <p className="settings-description">High-quality frame interpolation using SVP (SmoothVideo Project). Best results with motion-compensated interpolation. Requires more processing power.</p>
      <div className="svp-components">Components:{' '}
        {svpComponentBadges(status).map((b) => (
          <span key={b.label} className={`svp-component ${b.ok ? 'available' : 'unavailable'}`} title={b.title}>{b.label}{b.text}</span>
        ))}
      </div>
      <p className={`svp-readiness${status.ready === true ? ' ready' : ''}`}>{svpReadiness(status, form.use_nvof)}</p>
      {status.ready !== true && sourceFilter(status) === null && (
        <p className="svp-install-hint">Install source filter: <code>pacman -S vapoursynth-plugin-bestsource</code></p>
      )}
      <h4>Enable SVP Interpolation</h4>
      <label className="settings-check"><input type="checkbox" checked={form.enabled} onChange={(e) => set('enabled', e.target.checked)} /> Automatically use SVP for video playback</label>
      <p className="settings-description">When enabled, videos will automatically play with SVP frame interpolation. SVP provides higher quality results using motion-compensated interpolation.</p>
      <h4>Target Frame Rate</h4>
      <label className="settings-row">
        <input aria-label="Target Frame Rate" type="range" min={24} max={144} step={6} value={form.target_fps}
          onChange={(e) => set('target_fps', Number(e.target.value))} /> {`${form.target_fps} fps`}
      </label>
      <p className="settings-description">Common targets: 60 fps (smooth), 120 fps (very smooth), 144 fps (gaming monitors). Higher values require more processing power.</p>
      <h4>Quality Preset</h4>
      <select aria-label="Quality Preset" value={form.preset} onChange={(e) => set('preset', e.target.value)}>
        {!presets.some(([id]) => id === form.preset) && <option value={form.preset}>{form.preset}</option>}
        {presets.map(([id, p]) => <option key={id} value={id}>{`${p?.name ?? id} - ${p?.description ?? ''}`}</option>)}
      </select>
      <ul className="svp-preset-notes">
        {PRESET_NOTES.map(([label, text]) => <li key={label}><strong>{label}</strong>{text}</li>)}
      </ul>
      <h4>SVP Settings</h4>
      {numberChoice('Frames interpolation mode:', 'frame_interpolation', INTERPOLATION_MODES)}
      {numberChoice('SVP Shader:', 'shader', SHADERS)}
      {numberChoice('Artifacts Masking:', 'artifact_masking', MASKING)}
      <label className="settings-row">Use NVIDIA Optical Flow:
        <select aria-label="Use NVIDIA Optical Flow:" value={form.use_nvof ? 'use' : 'dont'} disabled={!nvofReady}
          onChange={(e) => set('use_nvof', e.target.value === 'use')}>
          <option value="use">Use (Recommended)</option>
          <option value="dont">Don&apos;t use</option>
        </select>
      </label>
      <p className="settings-description">{nvofReady
        ? 'NVOF uses dedicated hardware on RTX 20xx+ GPUs for 2x faster processing and 55% less CPU usage.'
        : 'NVOF requires an RTX 20xx or newer GPU with Turing architecture.'}</p>
      <button className="link-button svp-advanced-toggle" onClick={() => setAdvanced(!advanced)}>{advanced ? '▼' : '▶'} Advanced Settings</button>
      {advanced && (
        <div className="svp-advanced">
          <p className="settings-description">Override preset with custom SVPflow parameters (JSON format). Leave empty to use preset defaults.{' '}
            <a href={SVPFLOW_MANUAL} target="_blank" rel="noopener noreferrer">SVPflow documentation</a></p>
          {CUSTOM.map((f) => (
            <label key={f.key} className="settings-row">{f.label}
              <textarea aria-label={f.label} placeholder={f.placeholder} rows={f.rows} value={form[f.key]} onChange={(e) => set(f.key, e.target.value)} />
              <small>{f.hint}</small>
            </label>
          ))}
        </div>
      )}
      <h4>About SVP</h4>
      <p><strong>SVP (SmoothVideo Project)</strong> uses advanced motion estimation to create smooth intermediate frames. Unlike simple blending, SVP tracks object motion and warps frames along motion vectors.</p>
      <ul>{ABOUT.map(([label, text]) => <li key={label}><strong>{label}</strong>{text}</li>)}</ul>
      <button disabled={!dirty || saving} onClick={save}>{saving ? 'Saving...' : 'Save Changes'}</button>
    </section>
  );
}
