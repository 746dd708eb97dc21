import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AxiosAdapter, InternalAxiosRequestConfig } from 'axios';
import { api } from '../api/client';
import {
  componentBadges, loadSvpPanel, readSvpSettings, saveSvpSettings, sizeText, statusLine, svpSavePayload, svpSettingsDiffer,
} from './svpPanel';

// Answers each request by its method and address: a body, or a status to fail with.
function serve(routes: Record<string, unknown | { fail: number }>) {
  const sent: InternalAxiosRequestConfig[] = [];
  const adapter: AxiosAdapter = async (config) => {
    sent.push(config);
    const answer = routes[`${config.method} ${config.url}`];
    const failing = answer && typeof answer === 'object' && 'fail' in answer ? (answer as { fail: number }).fail : 0;
    const response = { data: failing ? { detail: 'nope' } : answer ?? {}, status: failing || 200, statusText: '', headers: {}, config };
    if (failing) throw Object.assign(new Error(`Request failed with status code ${failing}`), { response, config, isAxiosError: true });
    return response;
  };
  api.defaults.adapter = adapter;
  return sent;
}

afterEach(() => vi.restoreAllMocks());

describe('settings as the panel edits them', () => {
  it('fills missing keys with the fallbacks and keeps stored zeros and falses', () => {
    expect(readSvpSettings({})).toEqual({
      enabled: false, target_fps: 60, preset: 'balanced', use_nvof: true, shader: 23, artifact_masking: 100,
      frame_interpolation: 2, custom_super: '', custom_analyse: '', custom_smooth: '',
    });
    const stored = readSvpSettings({ enabled: true, artifact_masking: 0, use_nvof: false, target_fps: 90, custom_smooth: null });
    expect([stored.enabled, stored.artifact_masking, stored.use_nvof, stored.target_fps, stored.custom_smooth]).toEqual([true, 0, false, 90, '']);
    expect(readSvpSettings({ use_nvof: 'no' }).use_nvof).toBe(true);
  });

  it('counts as changed only while a value differs from the loaded one', () => {
    const loaded = readSvpSettings({ custom_super: null });
    const edited = { ...loaded, custom_super: '{gpu:1}' };
    expect(svpSettingsDiffer(edited, loaded)).toBe(true);
    expect(svpSettingsDiffer({ ...edited, custom_super: '' }, loaded)).toBe(false);
    expect(svpSettingsDiffer(readSvpSettings({ shader: 23 }), readSvpSettings({}))).toBe(false);
  });

  it('sends all ten settings, empty custom texts as null', () => {
    const body = svpSavePayload({ ...readSvpSettings({}), custom_analyse: '{block:{w:16}}' });
    expect(Object.keys(body).sort()).toEqual(['artifact_masking', 'custom_analyse', 'custom_smooth', 'custom_super', 'enabled',
      'frame_interpolation', 'preset', 'shader', 'target_fps', 'use_nvof']);
    expect([body.custom_super, body.custom_analyse, body.custom_smooth]).toEqual([null, '{block:{w:16}}', null]);
  });
});

it.each([
  [0, '0.00 B'], [1023, '1023.00 B'], [1536, '1.50 KB'], [5 * 1024 ** 2, '5.00 MB'], [1.25 * 1024 ** 3, '1.25 GB'], [3 * 1024 ** 4, '3072.00 GB'],
])('a size of %d bytes reads %s', (bytes, text) => expect(sizeText(bytes)).toBe(text));

describe('the components and the status line', () => {
  it.each([
    [{ ready: true, nvof_ready: true, nvenc_available: true }, true, 'SVP ready (NVOF) (NVENC)'],
    [{ ready: true, nvof_ready: true }, false, 'SVP ready'],
    [{ ready: false, missing: ['VapourSynth', 'vspipe'] }, true, 'Not detected: VapourSynth, vspipe'],
    [{ installed: true, running: false, ready: true, missing: [] }, true, 'SVP installed, not running'],
    [{ ready: false, vapoursynth_available: true, svp_plugins_available: true, vspipe_available: true }, true, 'Not detected'],
    [{ ready: false }, true, 'Not detected: VapourSynth, SVPflow, vspipe'],
  ])('%j with optical flow chosen %s reads %s', (status, nvof, line) => expect(statusLine(status, nvof)).toBe(line));

  it('names the source filter found first, and marks the others', () => {
    const src = (s: Record<string, unknown>) => componentBadges(s).find((b) => b.label === 'SRC: ')!.value;
    expect(src({ source_filter_available: true, ffms2_available: true, lsmas_available: true })).toBe('ffms2');
    expect(src({ source_filter_available: true, bestsource_available: true, ffms2_available: true })).toBe('bestsource');
    expect(src({ source_filter_available: true })).toBe('none');
    expect(src({ bestsource_available: true })).toBe('✗');
    expect(componentBadges({ vapoursynth_available: true, nvof_ready: false }).map((b) => b.label + b.value))
      .toEqual(['VS: ✓', 'SVP: ✗', 'VP: ✗', 'SRC: ✗', 'OF: ✗', 'ENC: ✗']);
  });
});

describe('loading and saving through the API', () => {
  const path = '/media/clips/a b&c.mp4';
  const fileInfo = `get /images/media/file-info?path=${encodeURIComponent(path)}`;

  it('loads the settings and the file size of the item', async () => {
    const sent = serve({ 'get /settings/svp': { enabled: true, presets: { fast: { name: 'Fast' } } }, [fileInfo]: { path, size: 2048 } });
    expect(await loadSvpPanel(path)).toEqual({ config: { enabled: true, presets: { fast: { name: 'Fast' } } }, size: 2048 });
    expect(sent.map((c) => `${c.method} ${c.url}`).sort()).toEqual(['get /settings/svp', fileInfo].sort());
    serve({ 'get /settings/svp': {} });
    expect(await loadSvpPanel(null)).toEqual({ config: {}, size: null });
  });

  it('a failed load leaves its part empty and logs it', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    serve({ 'get /settings/svp': { fail: 500 }, [fileInfo]: { fail: 403 } });
    expect(await loadSvpPanel(path)).toEqual({ config: null, size: null });
    expect(logged.mock.calls.map((c) => c[0]).sort()).toEqual(['Failed to fetch file size:', 'Failed to load SVP config:']);
  });

  it('saves the ten settings, and reports a refused save', async () => {
    const sent = serve({ 'post /settings/svp': { success: true } });
    expect(await saveSvpSettings({ ...readSvpSettings({}), shader: 13 })).toBe(true);
    expect(JSON.parse(sent[0].data)).toMatchObject({ shader: 13, custom_super: null, enabled: false });
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    serve({ 'post /settings/svp': { fail: 400 } });
    expect(await saveSvpSettings(readSvpSettings({}))).toBe(false);
    expect(logged.mock.calls[0][0]).toBe('Failed to save SVP config:');
  });
});
