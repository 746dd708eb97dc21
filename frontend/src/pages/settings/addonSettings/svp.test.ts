import { describe, expect, it } from 'vitest';
import { installedConfigurable } from './AddonSettingsTab';
import { svpComponentBadges, svpReadiness } from './SvpPanel';

describe('the SVP panel of Add-on Settings', () => {
  it('is listed between casting and the Curation Game', () => {
    const ids = ['curation-game', 'svp', 'cast'].map((id) => ({ id, installed: true }));
    expect(installedConfigurable(ids).map(([, label]) => label)).toEqual(['Chromecast & DLNA', 'SVP', 'Curation Game']);
  });

  it('names each component and the source filter in use', () => {
    const badges = svpComponentBadges({ vapoursynth_available: true, source_filter_available: true, ffms2_available: true, lsmas_available: true });
    expect(badges.map((b) => `${b.label}${b.text}`)).toEqual(['VapourSynth: ✓', 'SVPflow: ✗', 'vspipe: ✗', 'Source: ffms2', 'NVOF: ✗', 'NVENC: ✗']);
    expect(badges.map((b) => b.ok)).toEqual([true, false, false, true, false, false]);
    expect(svpComponentBadges({ ffms2_available: true })[3]).toMatchObject({ text: '✗', ok: false });
  });

  it.each([
    [{ ready: true, nvof_ready: true, nvenc_available: true }, true, 'SVP is ready! Using NVIDIA Optical Flow (2x faster). NVENC hardware encoding.'],
    [{ ready: true, nvof_ready: true }, false, 'SVP is ready! Software encoding.'],
    [{ ready: false, missing: ['VapourSynth', 'SVPflow'] }, true,
      'SVP not detected (missing: VapourSynth, SVPflow). If you have it installed, you can still try enabling it above - it will report an error at runtime if needed.'],
    [{ ready: false, vapoursynth_available: true }, true,
      'SVP not detected (missing: SVPflow, vspipe). If you have it installed, you can still try enabling it above - it will report an error at runtime if needed.'],
    // Every component there and the sidecar stopped: nothing is named missing.
    [{ installed: true, running: false, ready: true, missing: [] }, true, 'SVP is installed, not running. Every component it needs is present.'],
    [{ ready: false, vapoursynth_available: true, svp_plugins_available: true, vspipe_available: true, missing: [] }, true,
      'SVP not detected. If you have it installed, you can still try enabling it above - it will report an error at runtime if needed.'],
  ])('reads the readiness of %j', (status, useNvof, text) => {
    expect(svpReadiness(status, useNvof)).toBe(text);
  });
});
