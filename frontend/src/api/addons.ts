// Add-ons: their lifecycle and the settings of the ones the program drives (tagger, age
// detection, Whisper, WD14 sidecar files).
import { enc, get, post } from './request';

export const getAddons = () => get('/addons');
export const getAddon = (id: string) => get(`/addons/${enc(id)}`);
export const installAddon = (id: string, body?: Record<string, unknown>) => post(`/addons/${enc(id)}/install`, body, { timeout: 0 });
export const uninstallAddon = (id: string) => post(`/addons/${enc(id)}/uninstall`);
export const startAddon = (id: string) => post(`/addons/${enc(id)}/start`);
export const stopAddon = (id: string) => post(`/addons/${enc(id)}/stop`);
export const updateAddon = (id: string, body?: Record<string, unknown>) => post(`/addons/${enc(id)}/update`, body, { timeout: 0 });
export const cancelAddonInstall = (id: string) => post(`/addons/${enc(id)}/install/cancel`);
// The LADA probe runs the bundle's own runtime check, which may take two minutes.
export const probeAddon = (id: string) => post(`/addons/${enc(id)}/probe`, undefined, { timeout: 135_000 });
export const getModels = () => get('/settings/models');
export const getAutoTaggerConfig = () => get('/settings/auto-tagger');
export const updateAutoTaggerConfig = (settings: Record<string, unknown>) => post('/settings/auto-tagger', settings);
export const getAddonHealth = (id: string) => get(`/addons/${enc(id)}/api/health`);
export const runAutoTaggerRuntimeDiagnostic = () => post('/addons/auto-tagger/api/runtime-diagnostic', undefined, { timeout: 310_000 });
export const getAgeDetectionStatus = () => get('/settings/age-detection/status');
export const getWhisperConfig = () => get('/settings/whisper');
export const updateWhisperConfig = (settings: Record<string, unknown>) => post('/settings/whisper', settings);
export const downloadModel = (modelName: string) => post('/settings/models/download', { model_name: modelName });
export type Wd14Selection = { library_id: string; directory_id: number }[];
export const importWd14Sidecars = (directories: Wd14Selection) =>
  post('/settings/wd14-sidecar/import', { directories, overwrite: false }, { timeout: 0 });
export const absorbWd14Sidecars = (directories: Wd14Selection) =>
  post('/settings/wd14-sidecar/absorb', { directories, overwrite: false }, { timeout: 0 });
export const exportWd14Sidecars = (directories: Wd14Selection, overwrite = false) =>
  post('/settings/wd14-sidecar/export', { directories, overwrite }, { timeout: 0 });
