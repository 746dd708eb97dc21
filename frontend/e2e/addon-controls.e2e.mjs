// The add-on controls of the settings page against the real program: the SVP panel of
// Add-on Settings (the SVP add-on installed by an offline pip over a wheel of the stand-in
// vapoursynth, which its checks find; casting over metadata-only wheels), and the LADA card: an
// install held at its release download (the standard https_proxy variable sends it to a
// proxy here that never answers) is cancelled from the card and leaves nothing behind; an
// installed stand-in deployment is verified again through the probe route.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { failOnPageErrors, openPage, standIn, startAddonProgram, takeExpectedErrors, waitFor } from './harness.mjs';

failOnPageErrors();

let addon;
let program;
let context;
let page;
let errors;
let proxy;
const held = [];
const connects = [];
const probes = [];

// A proxy that reads each request head and then keeps the connection silent.
function silentProxy() {
  const server = createServer((socket) => {
    held.push(socket);
    let head = '';
    socket.on('data', (d) => {
      if (head.includes('\r\n\r\n')) return;
      head += d.toString('latin1');
      if (head.includes('\r\n\r\n')) connects.push(head.slice(0, head.indexOf('\r\n')));
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  proxy = await silentProxy();
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`;
  addon = await startAddonProgram('varnica-addon-controls-e2e-', () => ({
    wheels: [`vapoursynth:70:pkg=${standIn('vapoursynth')}`, 'pychromecast:14.0.10', 'async-upnp-client:0.40.0', 'aiohttp:3.9.1'],
    env: { https_proxy: proxyUrl, HTTPS_PROXY: proxyUrl, all_proxy: proxyUrl, ALL_PROXY: proxyUrl, no_proxy: '', NO_PROXY: '' },
  }));
  ({ program } = addon);
  ({ context, page, errors } = await openPage(program));
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/addons/lada/probe') probes.push(r.method()); });
});

after(async () => {
  for (const socket of held) socket.destroy();
  proxy?.close();
  await addon?.end(context);
});

const openTab = async (label, key) => {
  await page.goto(`${program.base}/settings`);
  await page.locator('.settings-tabs button', { hasText: label }).click();
  await page.locator(`.settings-tab-content.active[data-tab="${key}"]`).waitFor();
  return page.locator(`.settings-tab-content[data-tab="${key}"]`);
};

describe('SVP in Add-on Settings', () => {
  test('listed between casting and the Curation Game, its panel tells what SVP lacks here', async () => {
    for (const id of ['svp', 'cast', 'curation-game']) await program.api('POST', `/api/addons/${id}/install`);
    const tab = await openTab('Add-on Settings', 'addon-settings');
    const nav = tab.locator('.addon-settings-nav button');
    await waitFor(async () => (await nav.count()) === 3, { what: 'three add-on panels listed' });
    assert.deepEqual(await nav.allTextContents(), ['Chromecast & DLNA', 'SVP', 'Curation Game']);

    await nav.filter({ hasText: /^SVP$/ }).click();
    const panel = tab.locator('.optical-flow-settings.svp-settings');
    await panel.getByRole('heading', { name: 'SVP Interpolation (Recommended)' }).waitFor();
    // The sidecar does not run: the program's own run of its checks finds the wheel's VapourSynth.
    assert.deepEqual(await panel.locator('.svp-component').allTextContents(),
      ['VapourSynth: ✓', 'SVPflow: ✗', 'vspipe: ✗', 'Source: ✗', 'NVOF: ✗', 'NVENC: ✗']);
    assert.equal(await panel.locator('.svp-readiness').textContent(),
      `SVP not detected (missing: SVPflow, vspipe). If you have it installed, you can still try enabling it above - it will report an error at runtime if needed.`);
    await panel.getByText('pacman -S vapoursynth-plugin-bestsource').waitFor();
    for (const [label, text] of [['Fast:', ' Real-time capable, lower quality'], ['Balanced:', ' Good tradeoff (recommended)'],
      ['Quality/Max:', ' Best results, may buffer'], ['Animation:', ' Optimized for anime'], ['Film:', ' Natural motion for movies']]) {
      await panel.locator('.svp-preset-notes li', { hasText: `${label}${text}` }).waitFor();
    }
    assert.equal(await panel.getByLabel('Use NVIDIA Optical Flow:').isDisabled(), true);
    await panel.getByText('NVOF requires an RTX 20xx or newer GPU with Turing architecture.').waitFor();

    // A change is saved as the program then stores it.
    const save = panel.getByRole('button', { name: 'Save Changes' });
    assert.equal(await save.isDisabled(), true);
    await panel.getByLabel('SVP Shader:').selectOption('13');
    await save.click();
    await waitFor(async () => (await program.api('GET', '/api/settings/svp')).shader === 13, { what: 'the shader stored' });
    await waitFor(() => save.isDisabled(), { what: 'nothing left to save' });
  });
});

describe('LADA', () => {
  const card = () => page.locator('.addon-card[data-addon-id="lada"]');

  test('an install held at its download is cancelled from the card and leaves nothing behind', async () => {
    const tab = await openTab('Addons', 'addons');
    const lada = tab.locator('.addon-card[data-addon-id="lada"]');
    await lada.getByRole('checkbox').check();
    await lada.getByRole('button', { name: 'Install LADA' }).click();
    const cancel = lada.getByRole('button', { name: 'Cancel installation' });
    await cancel.waitFor();
    await waitFor(() => connects.length > 0, { what: 'the release download at the proxy' });
    assert.match(connects[0], /^CONNECT [^ ]+:443 /);
    await cancel.click();
    // One look at the passing state: read a second time, it may already be over.
    await lada.getByRole('button', { name: 'Cancelling...', disabled: true }).waitFor();
    await lada.locator('.lada-install-error', { hasText: 'LADA installation was cancelled' }).waitFor();
    await lada.getByRole('button', { name: 'Install LADA' }).waitFor();
    const record = (await program.api('GET', '/api/addons/lada')).addon;
    assert.equal(record.installed, false);
    assert.equal(record.installation_progress ?? null, null);
    const addons = join(program.root, 'data', 'addons');
    assert.deepEqual(readdirSync(addons).filter((n) => n.includes('lada')), [], 'no LADA folder is left');
    takeExpectedErrors(errors, /status of 500/, /^console: Addon install failed:/);
  });

  test('an installed deployment offers "Verify runtime", which asks the program for a fresh verdict', async () => {
    // A deployment as the installer leaves it, its runtime a script that reports nothing usable.
    const folder = join(program.root, 'data', 'addons', 'lada');
    mkdirSync(join(folder, 'runtime', 'bin'), { recursive: true });
    const executable = join(folder, 'runtime', 'bin', 'varnica-lada-sidecar');
    writeFileSync(executable, '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    writeFileSync(join(folder, 'deployment.json'), JSON.stringify({
      addon_version: '0.0.0', protocol_version: 1, upstream_revision: '0'.repeat(40), model_revision: '0'.repeat(40),
      backend_compatibility: {
        cuda: { package: 'linux_x86_64_cuda', variant: 'cu128', minimum_driver_major: 570 },
        xpu: { package: 'linux_x86_64_xpu', kernel_drivers: ['i915', 'xe'], requires_render_node: true },
      },
      selected_backend: 'cuda', selected_package: 'linux_x86_64_cuda',
      artifact_sha256: { linux_x86_64_common: 'a'.repeat(64), linux_x86_64_cuda: 'b'.repeat(64), model_bundle: 'c'.repeat(64) },
      executable, probe_config: join(folder, 'probe.json'),
    }, null, 2));
    await openTab('Addons', 'addons');
    const verify = card().getByRole('button', { name: 'Verify runtime' });
    await verify.waitFor();
    await card().getByRole('button', { name: 'Repair' }).waitFor();
    await card().getByRole('button', { name: 'Uninstall' }).waitFor();
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/addons/lada/probe');
    await verify.click();
    await answered;
    assert.deepEqual(probes, ['POST']);
    await card().getByRole('button', { name: 'Verify runtime' }).waitFor();
    // A verdict the program answers as a failure is the card's error, logged by the page.
    if (errors.length) takeExpectedErrors(errors, /status of 5\d\d/, /^console: Addon probe failed:/);
  });
});
