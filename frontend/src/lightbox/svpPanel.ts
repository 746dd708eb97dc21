// The SVP side panel's rules: the settings it edits with their fallbacks, whether they were
// changed, what Save sends, and how the file and the SVP components are described.
import { getFileInfo, getSVPConfig, updateSVPConfig } from '../api/client';

export interface SvpSettings {
  enabled: boolean;
  target_fps: number;
  preset: string;
  use_nvof: boolean;
  shader: number;
  artifact_masking: number;
  frame_interpolation: number;
  custom_super: string;
  custom_analyse: string;
  custom_smooth: string;
}

export const INTERPOLATIONS: [number, string][] = [[1, 'Uniform'], [2, 'Adaptive']];
export const SHADERS: [number, string][] = [
  [1, '1. Fastest'], [2, '2. Sharp'], [11, '11. Simple Lite'], [13, '13. Standard'], [21, '21. Simple'], [23, '23. Complicated'],
];
export const ARTIFACTS: [number, string][] = [[0, 'Disabled'], [50, 'Weak'], [100, 'Average'], [150, 'Strong'], [200, 'Strongest']];
export const OPTICAL_FLOW: [string, string][] = [['use', 'Use'], ['dont', "Don't use"]];
export const FPS_RANGE = { min: 24, max: 144, step: 6 };
export const CUSTOM_FIELDS: { key: 'custom_super' | 'custom_analyse' | 'custom_smooth'; label: string; placeholder: string }[] = [
  { key: 'custom_super', label: 'Super', placeholder: '{gpu:1,pel:2}' },
  { key: 'custom_analyse', label: 'Analyse', placeholder: '{gpu:1,block:{w:16}}' },
  { key: 'custom_smooth', label: 'Smooth', placeholder: '{gpuid:0,algo:23}' },
];

const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

// The settings of a `getSVPConfig` answer, each missing key at its fallback (a stored 0 stays 0).
export function readSvpSettings(config: Record<string, unknown> | null | undefined): SvpSettings {
  const c = config ?? {};
  return {
    enabled: c.enabled === true,
    target_fps: num(c.target_fps, 60),
    preset: typeof c.preset === 'string' && c.preset ? c.preset : 'balanced',
    use_nvof: c.use_nvof !== false,
    shader: num(c.shader, 23),
    artifact_masking: num(c.artifact_masking, 100),
    frame_interpolation: num(c.frame_interpolation, 2),
    custom_super: text(c.custom_super),
    custom_analyse: text(c.custom_analyse),
    custom_smooth: text(c.custom_smooth),
  };
}

export const svpSettingsDiffer = (a: SvpSettings, b: SvpSettings) =>
  (Object.keys(a) as (keyof SvpSettings)[]).some((k) => a[k] !== b[k]);

export const hasCustomText = (s: SvpSettings) => CUSTOM_FIELDS.some((f) => s[f.key] !== '');

// All ten settings as Save sends them: empty custom texts as null.
export function svpSavePayload(s: SvpSettings): Record<string, unknown> {
  return {
    ...s,
    custom_super: s.custom_super || null,
    custom_analyse: s.custom_analyse || null,
    custom_smooth: s.custom_smooth || null,
  };
}

// "1.50 MB": divided by 1,024 while at least 1,024, up to GB.
export function sizeText(bytes: number): string {
  const units = ['B', 'KB', 'MB', 'GB'];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  return `${v.toFixed(2)} ${units[u]}`;
}

export const fileNameOf = (path: string) => path.slice(path.lastIndexOf('/') + 1);

export type SvpStatus = Record<string, unknown>;

function sourceFilter(s: SvpStatus): string {
  if (s.source_filter_available !== true) return '✗';
  if (s.bestsource_available === true) return 'bestsource';
  if (s.ffms2_available === true) return 'ffms2';
  if (s.lsmas_available === true) return 'lsmas';
  return 'none';
}

// The "Components:" badges: the label, the shown value, whether it is present, and a title.
export function componentBadges(s: SvpStatus): { label: string; value: string; ok: boolean; title?: string }[] {
  const mark = (key: string) => ({ value: s[key] === true ? '✓' : '✗', ok: s[key] === true });
  const src = sourceFilter(s);
  return [
    { label: 'VS: ', ...mark('vapoursynth_available') },
    { label: 'SVP: ', ...mark('svp_plugins_available') },
    { label: 'VP: ', ...mark('vspipe_available') },
    { label: 'SRC: ', value: src, ok: src !== '✗' && src !== 'none' },
    { label: 'OF: ', ...mark('nvof_ready'), title: 'NVIDIA Optical Flow' },
    { label: 'ENC: ', ...mark('nvenc_available'), title: 'NVENC' },
  ];
}

// The components the status says are missing: its own list, else the core components it does
// not confirm; empty when nothing is known to be missing.
export function svpMissingNames(s: SvpStatus): string[] {
  const listed = Array.isArray(s.missing) ? s.missing.map(String) : [];
  if (listed.length) return listed;
  const core: [string, string][] = [['vapoursynth_available', 'VapourSynth'], ['svp_plugins_available', 'SVPflow'], ['vspipe_available', 'vspipe']];
  return core.filter(([key]) => s[key] !== true).map(([, name]) => name);
}

// `ready` says the components are there; `running` whether the sidecar is up (a server that
// does not send it counts as running).
export const svpStopped = (s: SvpStatus) => s.ready === true && s.running === false;

export function statusLine(s: SvpStatus, useNvof: boolean): string {
  if (svpStopped(s)) return 'SVP installed, not running';
  if (s.ready === true) {
    return `SVP ready${s.nvof_ready === true && useNvof ? ' (NVOF)' : ''}${s.nvenc_available === true ? ' (NVENC)' : ''}`;
  }
  const missing = svpMissingNames(s);
  return missing.length ? `Not detected: ${missing.join(', ')}` : 'Not detected';
}

export interface SvpPanelData {
  config: Record<string, any> | null;
  size: number | null;
}

// What the panel shows for an item: the SVP settings and, for an item with a path, the file's
// size. Either failing leaves its part empty and is logged.
export async function loadSvpPanel(filePath: string | null): Promise<SvpPanelData> {
  const [config, size] = await Promise.all([
    getSVPConfig().catch((e) => {
      console.error('Failed to load SVP config:', e);
      return null;
    }),
    filePath
      ? getFileInfo(filePath).then(
        (info) => (typeof info?.size === 'number' ? info.size : null),
        (e) => {
          console.error('Failed to fetch file size:', e);
          return null;
        },
      )
      : Promise.resolve(null),
  ]);
  return { config, size };
}

// Saves all ten settings; false when that failed (logged). The panel reads them back itself.
export async function saveSvpSettings(s: SvpSettings): Promise<boolean> {
  try {
    await updateSVPConfig(svpSavePayload(s));
    return true;
  } catch (e) {
    console.error('Failed to save SVP config:', e);
    return false;
  }
}
