import { useCallback, useEffect, useState } from 'react';
import {
  downloadModel, getAddonHealth, getAutoTaggerConfig, getModels, runAutoTaggerRuntimeDiagnostic, updateAutoTaggerConfig,
} from '../../../api/client';
import { attempts, counts, executionKind, providerList, providerMilliseconds, report, timings } from './diagnostics';

const KNOWN_MODELS = ['vit-v3', 'eva02-large-v3', 'swinv2-v3'];
const DEVICES: [string, string][] = [['auto', 'Auto'], ['cuda', 'CUDA'], ['cpu', 'CPU']];
const MODEL_POLL_MS = 1000;

interface Model { name: string; display_name?: string; status?: string }
interface TaggerSettings { model?: string; general_threshold?: number; character_threshold?: number; device?: string }
type Runtime = Record<string, any>;

const errorText = (e: unknown, fallback: string) => (e as Error)?.message || fallback;

export function AutoTaggerPanel() {
  const [settings, setSettings] = useState<TaggerSettings | null>(null);
  const [models, setModels] = useState<Model[]>([]);
  const [runtime, setRuntime] = useState<Runtime | null>(null);
  const [runtimeError, setRuntimeError] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [downloading, setDownloading] = useState<string | null>(null);
  const [diagnosing, setDiagnosing] = useState(false);
  const [diagnostic, setDiagnostic] = useState<unknown>(null);
  const [diagnosticError, setDiagnosticError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);

  const readModels = useCallback(async () => {
    const a = await getModels();
    const list: Model[] = (a?.models ?? []).filter((m: Model) => KNOWN_MODELS.includes(m.name));
    setModels(list);
    return list;
  }, []);
  const readRuntime = useCallback(async () => {
    try {
      setRuntime(await getAddonHealth('auto-tagger'));
      setRuntimeError(null);
    } catch (e) {
      setRuntime(null);
      setRuntimeError(errorText(e, 'Runtime status is unavailable'));
    }
  }, []);
  const load = useCallback(async () => {
    try {
      const [s] = await Promise.all([getAutoTaggerConfig(), readModels()]);
      setSettings(s ?? {});
    } catch (e) {
      console.error('Failed to load Auto Tagger settings:', e);
      setSettings((s) => s ?? {});
    }
    await readRuntime();
  }, [readModels, readRuntime]);
  useEffect(() => { load(); }, [load]);

  if (!settings) return <section className="settings-section"><h3>Auto Tagger</h3><p>Loading...</p></section>;

  const download = async (name: string) => {
    setDownloading(name);
    try {
      await downloadModel(name);
      for (;;) {
        const m = (await readModels()).find((x) => x.name === name);
        if (m?.status !== 'downloading') break;
        await new Promise((r) => setTimeout(r, MODEL_POLL_MS));
      }
    } catch (e) {
      console.error('Failed to download Auto Tagger model:', e);
    } finally {
      setDownloading(null);
    }
  };
  const refresh = async () => {
    setRefreshing(true);
    try { await readRuntime(); } catch (e) { console.error('Failed to refresh Auto Tagger runtime status:', e); } finally { setRefreshing(false); }
  };
  const diagnose = async () => {
    setDiagnosing(true);
    setDiagnosticError(null);
    try {
      setDiagnostic(await runAutoTaggerRuntimeDiagnostic());
    } catch (e) {
      console.error('Failed to run strict Auto Tagger CUDA diagnostic:', e);
      setDiagnosticError(errorText(e, 'CUDA diagnostic failed'));
    } finally {
      setDiagnosing(false);
    }
  };
  const save = async () => {
    setSaving(true);
    try {
      await updateAutoTaggerConfig({ ...settings });
      await load();
    } catch (e) {
      console.error('Failed to save Auto Tagger settings:', e);
    } finally {
      setSaving(false);
    }
  };

  const r = runtime ?? {};
  const deployment = r.runtime_diagnostics?.deployment ?? {};
  const diag = r.runtime_diagnostics ?? {};
  const identity = r.model_identity;
  const lines: [string, string][] = [
    ['Requested device: ', String(r.requested_device ?? settings.device ?? 'auto')],
    ['Runtime available: ', providerList(r.available_providers)],
    ['Session registered: ', providerList(r.registered_providers)],
    ['Observed execution: ', executionKind(r.execution_state)],
    ['Provider node counts: ', counts(r.provider_node_counts)],
    ['Provider durations: ', providerMilliseconds(r.provider_duration_ms)],
    ['Last prediction timings: ', timings(r.last_timings_ms)],
    ['', `Deployment revision: ${deployment.installed_revision ?? 'Not recorded'} / desired ${deployment.desired_revision ?? 'Not available'}`],
    ['Deployment runtime: ', String(deployment.runtime ?? 'Not available')],
    ['', `Python / ONNX Runtime: ${diag.python_version ?? 'Not available'} / ${diag.onnxruntime_version ?? 'Not available'}`],
    ['', `Platform: ${diag.platform ?? 'Not available'} (${diag.architecture ?? 'unknown architecture'})`],
    ['Runtime packages: ', counts(diag.packages)],
    ['Native library preload: ', attempts(diag.preload)],
    ['', identity
      ? `Model identity: ${identity.name} — ${identity.sha256 ?? 'hash unavailable'} (${identity.bytes ?? 'size unavailable'} bytes)`
      : 'Model identity: Not loaded'],
    ['Provider options: ', diag.provider_options ? JSON.stringify(diag.provider_options) : 'Not available'],
  ];
  const warnings = [
    runtimeError && `Runtime status unavailable: ${runtimeError}`, deployment.warning,
    diag.ort_debug_error && `ORT diagnostics: ${diag.ort_debug_error}`, r.provider_warning, r.profile_warning,
    diagnosticError && `Strict CUDA diagnostic: ${diagnosticError}`,
  ].filter((w): w is string => typeof w === 'string' && !!w);
  const threshold = (label: string, key: 'general_threshold' | 'character_threshold') => (
    <label className="settings-row">{label}
      <input aria-label={label} type="number" min={0} max={1} step={0.01} value={settings[key] ?? ''}
        onChange={(e) => setSettings({ ...settings, [key]: Number(e.target.value) })} />
    </label>
  );

  return (
    <section className="settings-section auto-tagger-settings">
      <h3>Auto Tagger</h3>
      <p className="settings-description">Configure the model, confidence thresholds, and inference device used for automatic tagging.</p>
      <h4>Model</h4>
      {models.map((m) => {
        const ready = m.status === 'downloaded';
        return (
          <div key={m.name} className="settings-row">
            <label className="settings-check">
              <input type="radio" name="tagger-model" disabled={!ready} checked={settings.model === m.name}
                onChange={() => setSettings({ ...settings, model: m.name })} /> {m.display_name ?? m.name}
            </label>
            <span className="addon-status">{ready ? 'Downloaded' : m.status}</span>
            {!ready && <button disabled={downloading === m.name} onClick={() => download(m.name)}>{downloading === m.name ? 'Downloading...' : 'Download'}</button>}
          </div>
        );
      })}
      <h4>Inference</h4>
      <label className="settings-row">Device
        <select aria-label="Device" value={settings.device ?? 'auto'} onChange={(e) => setSettings({ ...settings, device: e.target.value })}>
          {DEVICES.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
        </select>
      </label>
      {threshold('General confidence', 'general_threshold')}
      {threshold('Character confidence', 'character_threshold')}
      <h4>Runtime</h4>
      <div className="tagger-runtime">{lines.map(([label, value]) => <div key={label || value}>{`${label}${value}`}</div>)}</div>
      {warnings.map((w) => <p key={w} className="settings-error">{w}</p>)}
      {diagnostic !== null && (
        <div><strong>Strict CUDA diagnostic report</strong><pre>{report(diagnostic)}</pre></div>
      )}
      <div className="settings-row">
        <button disabled={refreshing} onClick={refresh}>{refreshing ? 'Refreshing...' : 'Refresh Runtime Status'}</button>
        <button disabled={diagnosing || r.model_loaded !== true} onClick={diagnose}>{diagnosing ? 'Running strict diagnostic...' : 'Run Strict CUDA Diagnostic'}</button>
        <button disabled={saving} onClick={save}>{saving ? 'Saving...' : 'Save Auto Tagger settings'}</button>
      </div>
    </section>
  );
}
