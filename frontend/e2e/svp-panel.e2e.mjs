// The lightbox's SVP settings panel against the real program: the SVP add-on installed by an
// offline pip over the stand-ins (a wheel of the stand-in vapoursynth, vspipe, two empty SVPflow plugins and
// an autoloaded ffms2 in "plugins" of the work folder), its sidecar running, and a clip made
// by FFmpeg. The panel shows the file and the components the sidecar's health reports,
// enables Save only for a change, saves what the program then stores, and Escape closes it;
// with the sidecar stopped both SVP panels say it is installed and not running.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { failOnPageErrors, openPage, standIn, startAddonProgram, waitFor } from './harness.mjs';

failOnPageErrors();

let addon;
let program;
let context;
let page;
let pageErrors;
let clip;
const saves = [];

before(async () => {
  addon = await startAddonProgram('varnica-svp-panel-e2e-', (work) => {
    const plugins = join(work, 'plugins');
    mkdirSync(plugins);
    for (const name of ['libsvpflow1.so', 'libsvpflow2.so', 'libffms2.so']) writeFileSync(join(plugins, name), '');
    return {
      wheels: [`vapoursynth:70:pkg=${standIn('vapoursynth')}`],
      env: { VARNICA_VSPIPE: standIn('vspipe'), VARNICA_SVP_PLUGIN_PATH: plugins, VARNICA_VS_PLUGIN_PATH: plugins },
    };
  });
  ({ program } = addon);
  await program.api('POST', '/api/addons/svp/install');
  await program.api('POST', '/api/addons/svp/start');
  const library = join(program.root, 'library');
  mkdirSync(library);
  clip = join(library, 'clip.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=20',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', clip]);
  await program.addFolder(library);
  await program.waitForImages(1);
  ({ context, page, errors: pageErrors } = await openPage(program));
  page.on('request', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/settings/svp') saves.push(JSON.parse(r.postData()));
  });
});

after(() => addon?.end(context));

// Opens the clip in the lightbox and its SVP panel; answers the panel.
async function openLightboxPanel() {
  await page.goto(`${program.base}/`);
  await page.locator('.media-item[data-image-id]').first().click();
  await page.locator('.lightbox-video-element').waitFor();
  await page.mouse.move(700, 300);
  await page.locator('.lightbox-svp').click();
  const panel = page.locator('.svp-side-menu');
  await panel.locator('.svp-save').waitFor();
  return panel;
}

describe('SVP settings panel', () => {
  test('shows the file and the components found, saves a change, and Escape closes it', async () => {
    const panel = await openLightboxPanel();

    const size = statSync(clip).size;
    const kib = size / 1024;
    const sizeText = kib < 1024 ? `${kib.toFixed(2)} KB` : `${(kib / 1024).toFixed(2)} MB`;
    assert.deepEqual(await panel.locator('.svp-file-info .svp-copy-value').allTextContents(), ['clip.mp4', clip, sizeText]);
    // No NVIDIA GPU here: no optical flow, and NVENC encodes nothing.
    assert.deepEqual(await panel.locator('.svp-badge').allTextContents(), ['VS: ✓', 'SVP: ✓', 'VP: ✓', 'SRC: ffms2', 'OF: ✗', 'ENC: ✗']);
    assert.equal(await panel.locator('.svp-status-line').textContent(), 'SVP ready');
    assert.equal(await panel.locator('.svp-nvof').isDisabled(), true, 'optical flow cannot be chosen where it is not ready');

    const save = panel.locator('.svp-save');
    assert.equal(await save.isDisabled(), true, 'nothing changed yet');
    await panel.locator('.svp-advanced-toggle').click();
    await panel.locator('.svp-custom-super').fill('{gpu:1,pel:2}');
    assert.equal(await save.isDisabled(), false);
    await panel.locator('.svp-custom-super').fill('');
    assert.equal(await save.isDisabled(), true, 'back to what was loaded');
    await panel.locator('.svp-shader').selectOption('13');
    await panel.locator('.svp-custom-super').fill('{gpu:1,pel:2}');
    await save.click();
    let lastButton = '';
    await waitFor(async () => {
      lastButton = `${await save.textContent()}${(await save.isDisabled()) ? ', disabled' : ''}`;
      return saves.length === 1 && lastButton === 'Save, disabled';
    }, { what: () => `the save and the reload after it (${saves.length} saves sent; the button reads "${lastButton}"; page errors: ${pageErrors.map(String).join(' | ') || 'none'})` });
    assert.deepEqual(saves[0], {
      enabled: false, target_fps: 60, preset: 'balanced', use_nvof: true, shader: 13, artifact_masking: 100,
      frame_interpolation: 2, custom_super: '{gpu:1,pel:2}', custom_analyse: null, custom_smooth: null,
    });
    const stored = await program.api('GET', '/api/settings/svp');
    assert.equal(stored.shader, 13);
    assert.equal(stored.custom_super, '{gpu:1,pel:2}');

    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'detached' });
    assert.equal(await page.locator('.lightbox').count(), 1, 'Escape closed the panel, not the lightbox');
  });

  test('stopped with every component there, both panels say it is installed and not running and name nothing missing', async () => {
    await program.api('POST', '/api/addons/svp/stop');
    await waitFor(async () => {
      const { status } = await program.api('GET', '/api/settings/svp');
      return status.running === false && status.ready === true && status.missing.length === 0;
    }, { what: 'the components ready with the sidecar stopped' });

    await page.goto(`${program.base}/settings`);
    await page.locator('.settings-tabs button', { hasText: 'Add-on Settings' }).click();
    await page.locator('.addon-settings-nav button', { hasText: /^SVP$/ }).click();
    const settings = page.locator('.optical-flow-settings.svp-settings');
    assert.equal(await settings.locator('.svp-readiness').textContent(), 'SVP is installed, not running. Every component it needs is present.');

    const panel = await openLightboxPanel();
    assert.equal(await panel.locator('.svp-status-line').textContent(), 'SVP installed, not running');
    await page.keyboard.press('Escape');
  });
});
