import { useEffect, useRef, useState } from 'react';
import type { Item } from '../api/client';
import {
  ARTIFACTS, componentBadges, CUSTOM_FIELDS, fileNameOf, FPS_RANGE, hasCustomText, INTERPOLATIONS, loadSvpPanel, OPTICAL_FLOW,
  readSvpSettings, saveSvpSettings, SHADERS, sizeText, statusLine, svpSettingsDiffer, type SvpSettings,
} from './svpPanel';

interface Props {
  open: boolean;
  onClose: () => void;
  item: Item | undefined;
}

const COPY_TITLE = 'Click to copy, Right-click to copy, or select and Ctrl+C';
const COPY_FEEDBACK_MS = 2000;

// The SVP side panel of the lightbox's video: whether frame interpolation is available, and
// its settings, saved to the program while the video plays.
export function SvpSettingsPanel({ open, onClose, item }: Props) {
  const filePath = item?.file_path ? String(item.file_path) : null;
  const [loading, setLoading] = useState(true);
  const [config, setConfig] = useState<Record<string, any> | null>(null);
  const [size, setSize] = useState<number | null>(null);
  const [loaded, setLoaded] = useState<SvpSettings>(() => readSvpSettings(null));
  const [values, setValues] = useState<SvpSettings>(loaded);
  const [advanced, setAdvanced] = useState(false);
  const [saving, setSaving] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const load = useRef(0);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;

  // Only the newest load is shown: a slower answer for an earlier item is dropped.
  const reload = async (withSpinner: boolean) => {
    const mine = ++load.current;
    if (withSpinner) setLoading(true);
    const data = await loadSvpPanel(filePath);
    if (mine !== load.current) return;
    const settings = readSvpSettings(data.config);
    setConfig(data.config);
    setSize(data.size);
    setLoaded(settings);
    setValues(settings);
    if (hasCustomText(settings)) setAdvanced(true);
    setLoading(false);
  };
  useEffect(() => {
    if (open) reload(true);
  }, [open, filePath]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(null), COPY_FEEDBACK_MS);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = async (value: string) => {
    try {
      await navigator.clipboard.writeText(value);
      setCopied('Copied!');
    } catch {
      setCopied('Failed to copy');
    }
  };
  const copyRef = useRef(copy);
  copyRef.current = copy;

  // Escape and Ctrl+C are the panel's while it is open, not the lightbox's (which would close
  // or copy the picture): taken on the way down, before the lightbox's own listener.
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        onCloseRef.current();
        return;
      }
      const selected = window.getSelection()?.toString() ?? '';
      if ((e.ctrlKey || e.metaKey) && (e.key === 'c' || e.key === 'C') && selected) {
        e.preventDefault();
        e.stopPropagation();
        copyRef.current(selected);
      }
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [open]);

  if (!open) return null;

  const set = <K extends keyof SvpSettings>(key: K, value: SvpSettings[K]) => setValues((v) => ({ ...v, [key]: value }));
  const status: Record<string, unknown> = config?.status && typeof config.status === 'object' ? config.status : {};
  const presets = Object.entries((config?.presets ?? {}) as Record<string, { name?: string }>);
  const changed = svpSettingsDiffer(values, loaded);
  const save = async () => {
    setSaving(true);
    if (await saveSvpSettings(values)) await reload(false);
    setSaving(false);
  };
  const copyable = (value: string) => (
    <span className="svp-copy-value" title={COPY_TITLE} onClick={() => copy(value)}
      onContextMenu={(e) => { e.preventDefault(); copy(value); }}>{value}</span>
  );

  return (
    <>
      <div className="svp-menu-backdrop" onClick={onClose} />
      {/* Keys typed here stay here: the lightbox would take arrows and letters as its own. */}
      <div className="svp-side-menu" data-curation-gesture-block onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
        <div className="svp-menu-header">
          <strong>SVP Settings</strong>
          <button className="svp-menu-close" aria-label="Close SVP settings" onClick={onClose}>✕</button>
        </div>
        {copied && <div className="svp-copy-feedback" role="status">{copied}</div>}
        {loading ? <p className="svp-menu-loading">Loading SVP settings...</p> : (
          <>
            {item && filePath && (
              <div className="svp-menu-section svp-file-info">
                <div><span className="svp-file-label">File:</span> {copyable(fileNameOf(filePath))}</div>
                <div><span className="svp-file-label">Path:</span> {copyable(filePath)}</div>
                {size !== null && <div><span className="svp-file-label">Size:</span> {copyable(sizeText(size))}</div>}
              </div>
            )}
            <div className="svp-menu-section svp-components">
              <span>Components:</span>
              {componentBadges(status).map((b) => (
                <span key={b.label} className={`svp-badge${b.ok ? ' ok' : ' missing'}`} title={b.title}>{b.label}{b.value}</span>
              ))}
            </div>
            <div className={`svp-status-line${status.ready === true ? ' ready' : ''}`}>{statusLine(status, values.use_nvof)}</div>

            <div className="svp-menu-section">
              <div className="svp-section-title">Enable</div>
              <label><input type="checkbox" className="svp-enabled" checked={values.enabled}
                onChange={(e) => set('enabled', e.target.checked)} /> Use SVP for videos</label>
            </div>
            <div className="svp-menu-section">
              <div className="svp-section-title">Target FPS</div>
              <input type="range" className="svp-target-fps" aria-label="Target FPS" min={FPS_RANGE.min} max={FPS_RANGE.max} step={FPS_RANGE.step}
                value={values.target_fps} onChange={(e) => set('target_fps', Number(e.target.value))} />
              <span className="svp-target-fps-value">{values.target_fps}</span>
            </div>
            <div className="svp-menu-section">
              <div className="svp-section-title">Preset</div>
              <select className="svp-preset" aria-label="Preset" value={values.preset} onChange={(e) => set('preset', e.target.value)}>
                {!presets.some(([key]) => key === values.preset) && <option value={values.preset}>{values.preset}</option>}
                {presets.map(([key, p]) => <option key={key} value={key}>{p?.name ?? key}</option>)}
              </select>
            </div>
            <div className="svp-menu-section">
              <div className="svp-section-title">Settings</div>
              <label>Interpolation: <select className="svp-interpolation" value={values.frame_interpolation}
                onChange={(e) => set('frame_interpolation', Number(e.target.value))}>
                {INTERPOLATIONS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
              </select></label>
              <label>Shader: <select className="svp-shader" value={values.shader} onChange={(e) => set('shader', Number(e.target.value))}>
                {SHADERS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
              </select></label>
              <label>Artifacts: <select className="svp-artifacts" value={values.artifact_masking}
                onChange={(e) => set('artifact_masking', Number(e.target.value))}>
                {ARTIFACTS.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
              </select></label>
              <label>NVIDIA OF: <select className="svp-nvof" value={values.use_nvof ? 'use' : 'dont'} disabled={status.nvof_ready !== true}
                onChange={(e) => set('use_nvof', e.target.value === 'use')}>
                {OPTICAL_FLOW.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
              </select></label>
            </div>
            <div className="svp-menu-section">
              <button className="svp-advanced-toggle" onClick={() => setAdvanced((a) => !a)}>{advanced ? '▼' : '▶'} Advanced</button>
              {advanced && (
                <div className="svp-advanced">
                  <div>Custom SVPflow parameters (JSON)</div>
                  {CUSTOM_FIELDS.map((f) => (
                    <label key={f.key}>{f.label}
                      <textarea className={`svp-${f.key.replace('_', '-')}`} placeholder={f.placeholder} value={values[f.key]}
                        onChange={(e) => set(f.key, e.target.value)} />
                    </label>
                  ))}
                </div>
              )}
            </div>
            <button className="svp-save" disabled={!changed || saving} onClick={save}>{saving ? 'Saving...' : 'Save'}</button>
          </>
        )}
      </div>
    </>
  );
}
