// Browser tests of the settings page against the real program: the General and Video tabs,
// the add-on cards and the task list fed by a real scan.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import jsQR from 'jsqr';
import { closeAll, failOnPageErrors, makePng, takeExpectedErrors, makePngWithText, openPage, startFakeGateway, startProgram, waitFor, writePngs } from './harness.mjs';


failOnPageErrors();

let program;
let context;
let page;
let errors;
let gateway;
let wheels;

// Metadata-only wheels for an offline pip, "name:version[:requirement...]" each.
const writeWheels = (dir, specs) =>
  execFileSync('/usr/bin/python3', [new URL('../../tests/support/write_wheels.py', import.meta.url).pathname, dir, ...specs]);

before(async () => {
  // Loopback stands for the local network: the local address probe and the UPnP search.
  gateway = await startFakeGateway();
  // pip installs offline from the test's wheels; Debian's Python modules stand in for the rest.
  wheels = mkdtempSync(join(tmpdir(), 'varnica-wheels-'));
  writeWheels(wheels, ['fastapi:0.92.1:starlette', 'watchgod:0.8.2', 'httptools:0.5.0', 'numpy:1.26.4']);
  program = await startProgram({
    env: {
      VARNICA_LOCAL_IP_PROBE: '127.0.0.1', VARNICA_SSDP_DESTINATION: gateway.ssdp, PATH: `/usr/bin:${process.env.PATH}`,
      PIP_NO_INDEX: '1', PIP_FIND_LINKS: wheels, PIP_DISABLE_PIP_VERSION_CHECK: '1', VARNICA_ADDON_SYSTEM_PACKAGES: '1',
    },
  });
  ({ context, page, errors } = await openPage(program));
});

after(async () => {
  await closeAll(context, program);
  gateway?.close();
  if (wheels) rmSync(wheels, { recursive: true, force: true });
});

const tab = (key) => page.locator(`.settings-tab-content[data-tab="${key}"]`);
const openTab = async (label, key) => {
  await page.locator('.settings-tabs button', { hasText: label }).click();
  await page.locator(`.settings-tab-content.active[data-tab="${key}"]`).waitFor();
};
const openSettings = async () => {
  await page.goto(`${program.base}/settings`);
  await page.locator('.settings-tab-content.active[data-tab="general"]').waitFor();
};

describe('general and video', () => {
  test('the page opens on General, in a browser without the Application section', async () => {
    await openSettings();
    assert.equal(await page.locator('.settings-tabs button.active').textContent(), 'General');
    await tab('general').getByText('Dumpster Location').waitFor();
    assert.equal(await tab('general').getByRole('heading', { name: 'Application' }).count(), 0);
  });

  test('the dumpster field writes its key on every keystroke and removes it when emptied', async () => {
    const field = tab('general').getByPlaceholder('/path/to/dumpster');
    await field.fill('/srv/dump ');
    assert.equal(await page.evaluate(() => localStorage.getItem('varnica_dumpster_path')), '/srv/dump ');
    await field.fill('');
    assert.equal(await page.evaluate(() => localStorage.getItem('varnica_dumpster_path')), null);
  });

  test('a PIN of three characters cannot be sent; one of four sets has_pin', async () => {
    const general = tab('general');
    await general.getByLabel('Enable family mode').click();
    await waitFor(async () => (await program.api('GET', '/api/settings/family-mode')).enabled === true, { what: 'family mode on' });
    const pin = general.getByPlaceholder('Set PIN (min 4 chars)');
    await pin.fill('123');
    assert.equal(await general.getByRole('button', { name: 'Set', exact: true }).isDisabled(), true);
    await pin.fill('1234');
    await general.getByRole('button', { name: 'Set', exact: true }).click();
    await general.getByText('Change PIN').waitFor();
    assert.equal(await general.getByPlaceholder('New PIN (min 4 chars)').inputValue(), '');
    assert.equal((await program.api('GET', '/api/settings/family-mode')).has_pin, true);
    await general.getByLabel('Enable family mode').click();
    await waitFor(async () => (await program.api('GET', '/api/settings/family-mode')).enabled === false, { what: 'family mode off' });
  });

  test('an auto-advance delay of 12 survives a reload and a program restart', async () => {
    await openTab('Video', 'video');
    await tab('video').getByLabel('Auto-advance to next video when current one ends').click();
    const delay = tab('video').getByLabel('Countdown delay (seconds)');
    await delay.fill('12');
    await waitFor(async () => (await program.api('GET', '/api/settings/video-playback')).auto_advance_delay === 12, { what: 'the delay stored' });
    await page.reload();
    await openTab('Video', 'video');
    assert.equal(await tab('video').getByLabel('Countdown delay (seconds)').inputValue(), '12');
    await program.restart();
    const stored = await program.api('GET', '/api/settings/video-playback');
    assert.equal(stored.auto_advance_delay, 12);
    assert.equal(stored.auto_advance_enabled, true);
    await openSettings();
    // The restart cut the open page's event streams; what they logged then is expected.
    errors.length = 0;
    await openTab('Video', 'video');
    assert.equal(await tab('video').getByLabel('Countdown delay (seconds)').inputValue(), '12');
    // A cleared field sends 5.
    await tab('video').getByLabel('Countdown delay (seconds)').fill('');
    await waitFor(async () => (await program.api('GET', '/api/settings/video-playback')).auto_advance_delay === 5, { what: 'the delay of 5' });
  });

  test('coming back to the page opens General again', async () => {
    await page.goto(`${program.base}/`);
    await page.locator('nav a', { hasText: 'Settings' }).click();
    await page.locator('.settings-tab-content.active[data-tab="general"]').waitFor();
  });
});

describe('network', () => {
  test('port tests tell a free port from a held one; Save waits for a change, then shows the restart notice', async () => {
    await openSettings();
    await openTab('Network', 'network');
    const network = tab('network');
    const save = network.getByRole('button', { name: 'Save Changes' });
    await save.waitFor();
    assert.equal(await save.isDisabled(), true);

    const held = createServer();
    await new Promise((r) => held.listen(0, '0.0.0.0', r));
    const heldPort = held.address().port;
    try {
      const localPort = network.getByLabel('Local Port:');
      await localPort.fill(String(heldPort));
      await network.getByRole('button', { name: 'Test Port' }).first().click();
      await network.getByText(/^Port unavailable: /).waitFor();
      const free = await new Promise((r) => { const s = createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
      await localPort.fill(String(free));
      await network.getByRole('button', { name: 'Test Port' }).first().click();
      await network.getByText('Port is available').waitFor();
      assert.equal(await save.isDisabled(), false);
      await save.click();
      await network.getByText('Restart required for changes to take effect').waitFor();
      // Outside the window the program cannot run itself again: the user is asked to.
      await network.getByRole('button', { name: 'Restart Now' }).click();
      await page.getByText('Please restart the application manually for changes to take effect.').waitFor();
      assert.equal((await program.api('GET', '/api/network')).settings.local_port, free);
      await waitFor(async () => save.isDisabled(), { what: 'Save disabled after the reload' });
    } finally {
      held.close();
    }
  });

  // The stand-in gateway answers from this machine's own loopback address, which no real gateway
  // has: the program does not take it (its description would be fetched from, and its control
  // requests sent to, this machine). The mapping itself is tested against a gateway on a private
  // network of its own by the program's UPnP tests.
  test('a gateway that answers from this machine itself is not taken, and nothing is mapped', async () => {
    const network = tab('network');
    await network.getByRole('button', { name: 'Discover Gateway' }).click();
    await network.getByText(/^No UPnP gateway found/).waitFor();
    assert.equal(await network.getByText(/^Gateway found:/).count(), 0);
    assert.equal(gateway.mappings.length, 0);
  });

  test('turning local access off disables the LAN settings switch but keeps its value', async () => {
    const network = tab('network');
    await network.getByLabel('Enable local network access').check();
    await network.getByLabel('Allow settings access from LAN').check();
    await network.getByLabel('Enable local network access').uncheck();
    const lan = network.getByLabel('Allow settings access from LAN');
    assert.equal(await lan.isDisabled(), true);
    assert.equal(await lan.isChecked(), true);
  });
});

describe('mobile', () => {
  test('the drawn QR is the program\'s connection record, and its nonce buys one device token', async () => {
    await openSettings();
    await openTab('Mobile', 'mobile');
    const qr = tab('mobile').locator('canvas.mobile-connect-qr');
    await qr.waitFor();
    await tab('mobile').getByText(/^Local:/).waitFor();
    const pixels = await waitFor(() => qr.evaluate((c) => {
      const ctx = c.getContext('2d');
      if (!c.width) return null;
      return { w: c.width, h: c.height, data: Array.from(ctx.getImageData(0, 0, c.width, c.height).data) };
    }), { what: 'the QR drawn' });
    const decoded = jsQR(Uint8ClampedArray.from(pixels.data), pixels.w, pixels.h);
    assert.ok(decoded, 'the QR decodes');
    const shown = JSON.parse(decoded.data);
    const fresh = await program.api('GET', '/api/network/qr-data');
    const withoutNonce = ({ nonce, nonce_expires, ...rest }) => rest;
    assert.deepEqual(withoutNonce(shown), withoutNonce(fresh));
    assert.match(shown.local, /^http:\/\/127\.0\.0\.1:\d+$/);
    const first = await program.api('POST', '/api/network/verify-handshake', { nonce: shown.nonce });
    assert.equal(first.success, true);
    assert.ok(first.token);
    const again = await fetch(`${program.base}/api/network/verify-handshake`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ nonce: shown.nonce }),
    });
    const second = await again.json().catch(() => ({}));
    assert.ok(!again.ok || second.success !== true, 'a used nonce buys nothing');
  });
});

// Waits for an install begun on the card to end, in the error line or the "Installed" badge.
// The card says "Installing..." and then, once a poll shows the program changing the add-on,
// "Changing..."; while the program reports that (pip at work, slow on a loaded machine) the
// wait goes on.
async function installDone(card, id) {
  await card.locator('button', { hasText: 'Installing...' }).or(card.locator('.addon-status', { hasText: 'Changing...' })).first().waitFor();
  await waitFor(async () => (await card.locator('.lada-install-error').count()) > 0 ||
    (await card.locator('.addon-status').textContent()) === 'Installed', {
    what: `${id} to finish installing`,
    progress: async () => ((await program.api('GET', `/api/addons/${id}`)).addon.status === 'repairing' ? Date.now() : 'idle'),
  });
}

describe('add-ons', () => {
  test('one card per add-on in the catalog\'s order, with its state', async () => {
    await openSettings();
    await openTab('Addons', 'addons');
    const catalog = (await program.api('GET', '/api/addons')).addons;
    assert.equal(catalog.length, 8);
    const cards = tab('addons').locator('.addon-card');
    await waitFor(async () => (await cards.count()) === catalog.length, { what: 'the add-on cards' });
    assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.addonId)), catalog.map((a) => a.id));
    const tagger = tab('addons').locator('.addon-card[data-addon-id="auto-tagger"]');
    assert.equal(await tagger.locator('.addon-status').textContent(), 'Not Installed');
    await tagger.getByRole('button', { name: 'Install' }).waitFor();
  });

  test('a missing wheel leaves pip\'s text and "Retry"; with the wheel the add-on installs, then uninstalls', async () => {
    const card = tab('addons').locator('.addon-card[data-addon-id="whisper-subtitles"]');
    await card.getByRole('button', { name: 'Install' }).click();
    await installDone(card, 'whisper-subtitles');
    const error = card.locator('.lada-install-error');
    assert.match(await error.textContent(), /^Failed to install addon 'whisper-subtitles': pip install failed: .*faster-whisper==1\.2\.1/s);
    await card.locator('.addon-status', { hasText: 'Error' }).waitFor();
    await card.getByRole('button', { name: 'Retry' }).waitFor();
    // The failed install is the only thing the page logged as an error meanwhile.
    takeExpectedErrors(errors, /status of 500/, /^console: Addon install failed:/);

    writeWheels(wheels, ['faster-whisper:1.2.1']);
    page.once('dialog', (d) => d.accept());
    await card.getByRole('button', { name: 'Uninstall' }).click();
    await card.getByRole('button', { name: 'Install' }).click();
    await installDone(card, 'whisper-subtitles');
    await card.locator('.addon-status', { hasText: /^Installed$/ }).waitFor();
    assert.equal(await card.locator('.lada-install-error').count(), 0);
    await card.getByRole('button', { name: 'Start' }).waitFor();
    page.once('dialog', (d) => d.accept());
    await card.getByRole('button', { name: 'Uninstall' }).click();
    await card.locator('.addon-status', { hasText: 'Not Installed' }).waitFor();
  });

  test('a built-in add-on installs and uninstalls without a confirmation', async () => {
    const card = tab('addons').locator('.addon-card[data-addon-id="curation-game"]');
    await card.getByRole('button', { name: 'Install' }).click();
    await card.locator('.addon-status', { hasText: /^Installed$/ }).waitFor();
    assert.equal((await program.api('GET', '/api/addons/curation-game')).addon.installed, true);
    await card.getByRole('button', { name: 'Uninstall' }).click();
    await card.locator('.addon-status', { hasText: 'Not Installed' }).waitFor();
  });
});

describe('add-on settings', () => {
  const panel = () => tab('addon-settings');
  const nav = () => panel().locator('.addon-settings-nav button');

  test('only installed configurable add-ons get a panel, in order; saved settings survive a reload', async () => {
    await openSettings();
    await openTab('Add-on Settings', 'addon-settings');
    await panel().getByText('Install a configurable add-on from Addons to manage its settings here.').waitFor();

    await program.api('POST', '/api/addons/curation-game/install');
    await program.api('POST', '/api/addons/whisper-subtitles/install');
    await waitFor(async () => (await program.api('GET', '/api/addons/whisper-subtitles')).addon.installed === true,
      { what: 'whisper-subtitles installed', timeoutMs: 300_000 });
    // The tab reads the catalog again each time it is opened.
    await openTab('General', 'general');
    await openTab('Add-on Settings', 'addon-settings');
    await waitFor(async () => (await nav().count()) === 2, { what: 'two add-on panels listed' });
    assert.deepEqual(await nav().allTextContents(), ['Whisper Subtitles', 'Curation Game']);
    assert.equal(await nav().first().getAttribute('aria-pressed'), 'true');

    const whisper = panel().locator('.whisper-settings');
    await whisper.getByLabel('Model Size').selectOption('small');
    await whisper.getByRole('button', { name: 'Save Changes' }).click();
    await waitFor(async () => (await program.api('GET', '/api/settings/whisper')).model_size === 'small', { what: 'the model size stored' });
    await waitFor(() => whisper.getByRole('button', { name: 'Save Changes' }).isDisabled(), { what: 'nothing left to save' });

    await nav().filter({ hasText: 'Curation Game' }).click();
    await panel().getByLabel('Track a curation goal').check();
    await panel().getByLabel('Period').selectOption('weekly');
    await panel().getByLabel('Target items').fill('20');
    await panel().getByRole('button', { name: 'Save' }).click();
    await panel().getByRole('button', { name: 'Saved' }).waitFor();
    await panel().getByText('Current progress: 0 / 20').waitFor();

    await page.reload();
    await openTab('Add-on Settings', 'addon-settings');
    await waitFor(async () => (await nav().count()) === 2, { what: 'the panels after the reload' });
    assert.equal(await panel().locator('.whisper-settings').getByLabel('Model Size').inputValue(), 'small');
    await nav().filter({ hasText: 'Curation Game' }).click();
    assert.equal(await panel().getByLabel('Period').inputValue(), 'weekly');
    assert.equal(await panel().getByLabel('Target items').inputValue(), '20');

    await program.api('POST', '/api/addons/whisper-subtitles/uninstall');
    await program.api('POST', '/api/addons/curation-game/uninstall');
  });

  test('the cast panel shows the add-on\'s status; WD14 import adds a ".txt" sidecar\'s tags', async () => {
    const folder = join(program.root, 'sidecars');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'photo.png'), makePng(30, 20, [12, 34, 56]));
    writeFileSync(join(folder, 'photo.txt'), 'sunset, Blue Sky\n');
    const { id: directoryId } = await program.api('POST', '/api/directories', { path: folder, name: 'sidecars', recursive: true, auto_tag: false, library_id: null });
    const photo = () => program.api('GET', `/api/images?directory_id=${directoryId}&per_page=5`).then((a) => a.images[0]);
    await waitFor(photo, { what: 'the picture beside its sidecar imported' });
    writeWheels(wheels, ['pychromecast:14.0.10', 'async-upnp-client:0.40.0', 'aiohttp:3.9.1']);
    await program.api('POST', '/api/addons/cast/install');
    await program.api('POST', '/api/addons/wd14-sidecar/install');

    await openSettings();
    await openTab('Add-on Settings', 'addon-settings');
    await waitFor(async () => (await nav().count()) === 2, { what: 'two add-on panels listed' });
    assert.deepEqual(await nav().allTextContents(), ['Chromecast & DLNA', 'WD14 Text Sidecars']);
    const cast = panel().locator('.cast-settings');
    await cast.getByText('Cast devices are discovered and selected from the media viewer.', { exact: false }).waitFor();
    assert.equal(await cast.locator('.addon-status').textContent(), 'installed');

    await nav().filter({ hasText: 'WD14 Text Sidecars' }).click();
    const wd14 = panel().locator('.wd14-settings');
    const importButton = wd14.getByRole('button', { name: 'Import', exact: true });
    await wd14.getByLabel('sidecars', { exact: true }).waitFor();
    assert.equal(await importButton.isDisabled(), true);
    await wd14.getByLabel('sidecars', { exact: true }).check();
    await wd14.getByText(/^1 of \d+ selected \(maximum 100\)$/).waitFor();
    await importButton.click();
    await wd14.getByText('Import complete. 1 succeeded, 0 skipped, and 0 failed.').waitFor();
    await wd14.getByText('Import results').waitFor();
    const tagsAdded = wd14.locator('.wd14-summary div', { hasText: 'Tags added' }).locator('dd');
    assert.equal(await tagsAdded.textContent(), '2');
    const names = ((await photo()).tags ?? []).map((t) => (typeof t === 'string' ? t : t.name)).sort();
    assert.deepEqual(names, ['blue sky', 'sunset']);

    await program.api('POST', '/api/addons/wd14-sidecar/uninstall');
    await program.api('POST', '/api/addons/cast/uninstall');
  });
});

describe('tasks', () => {
  test('a scan, then tagging with no Auto Tagger running, shows groups and failed tag rows with the server\'s error', async () => {
    const folder = join(program.root, 'library');
    writePngs(folder, 3);
    const { id: directoryId } = await program.api('POST', '/api/directories', { path: folder, name: null, recursive: true, auto_tag: true, library_id: null });
    // This folder's own three: the library already holds the add-on test's picture, so a count of
    // the whole library would let the tagging start before the last one is imported.
    await waitFor(async () => (await program.api('GET', `/api/images?directory_id=${directoryId}&per_page=1`)).total === 3,
      { what: "the folder's three pictures imported", timeoutMs: 120_000 });
    await program.api('POST', '/api/library/tag-untagged');
    const failed = await waitFor(async () => {
      const { tasks } = await program.api('GET', '/api/library/queue/tasks?status=failed&limit=200');
      return tasks.filter((t) => t.task_type === 'tag').length === 3 && tasks;
    }, { what: 'the tag tasks to fail', timeoutMs: 120_000, progress: async () => (await program.api('GET', '/api/library/queue')).by_status });
    await openSettings();
    await openTab('Tasks', 'tasks');
    const list = tab('tasks');
    await list.locator('.task-row.failed').first().waitFor();
    assert.equal(await list.locator('.task-row.failed').count(), 3);
    await list.locator('.task-row[data-group]').first().waitFor();
    const task = failed.find((t) => t.task_type === 'tag');
    await list.getByRole('button', { name: `Details for tag ${task.id}` }).click();
    const details = list.locator(`#task-details-${task.id}`);
    await details.getByText('Latest error').waitFor();
    assert.equal(await details.locator('pre').textContent(), task.error_message);

    // Retry Failed puts them back; they fail again with the Auto Tagger still away.
    const retried = page.waitForResponse((r) => r.url().endsWith('/api/library/queue/retry-failed'));
    await list.getByRole('button', { name: 'Retry Failed' }).click();
    assert.equal((await (await retried).json()).retried, 3);

    // Clear Completed removes every completed task whatever its age.
    await waitFor(async () => (await program.api('GET', '/api/library/queue')).by_status.completed > 0, { what: 'completed tasks' });
    await list.getByRole('button', { name: 'Clear Completed' }).click();
    await waitFor(async () => !((await program.api('GET', '/api/library/queue')).by_status.completed > 0), { what: 'completed cleared' });

    // Reset Queue asks first, then deletes every task.
    page.once('dialog', (d) => d.accept());
    await list.getByRole('button', { name: 'Reset Queue' }).click();
    await list.getByText('No tasks found').waitFor();
    assert.equal((await program.api('GET', '/api/library/queue/tasks')).total, 0);
    assert.deepEqual(errors, []);
  });

  test('while paused no pending task starts; Resume lets them run', async () => {
    const list = tab('tasks');
    await list.getByRole('button', { name: 'Pause', exact: true }).click();
    await waitFor(async () => (await program.api('GET', '/api/library/queue/paused')).paused, { what: 'the pause' });
    await list.locator('button.paused', { hasText: 'Resume' }).waitFor();
    const directory = (await program.api('GET', '/api/directories')).directories[0];
    await program.api('POST', `/api/directories/${directory.id}/scan`);
    // A queued task sends no event; choosing a filter reads the list again.
    await list.getByLabel('Status filter').selectOption('pending');
    await list.locator('.task-row[data-group]').first().waitFor();
    const pending = await program.api('GET', '/api/library/queue');
    assert.ok(pending.by_status.pending > 0);
    assert.ok(!(pending.by_status.processing > 0));
    await list.getByText(/\d+ queued/).first().waitFor();
    await list.getByRole('button', { name: 'Resume', exact: true }).click();
    await list.getByLabel('Status filter').selectOption('');
    await waitFor(async () => {
      const s = (await program.api('GET', '/api/library/queue')).by_status;
      return !(s.pending > 0) && !(s.processing > 0);
    }, { what: 'the queue to drain', timeoutMs: 120_000 });
  });
});

describe('ComfyUI', () => {
  test('on a PNG with a graph, save sends the mapping and re-extraction queues its image', async () => {
    const folder = join(program.root, 'graphs');
    mkdirSync(folder);
    const graph = {
      6: { class_type: 'CLIPTextEncode', inputs: { text: 'a lighthouse at dusk <b>bold</b>' } },
      7: { class_type: 'CLIPTextEncode', inputs: { text: 'blurry' } },
      3: { class_type: 'KSampler', inputs: { seed: 1 } },
    };
    writeFileSync(join(folder, 'comfy.png'), makePngWithText(48, 48, [12, 200, 99], { prompt: JSON.stringify(graph) }));
    const before = (await program.api('GET', '/api/images?per_page=1')).total;
    const added = await program.addFolder(folder);
    await program.waitForImages(before + 1);
    const id = added.id ?? added.directory?.id;
    await page.goto(`${program.base}/directories`);
    const entry = page.locator('.directory-list .directory-item', { hasText: folder });
    await entry.getByRole('button', { name: 'ComfyUI' }).click();
    const dialog = page.getByRole('dialog', { name: 'Configure ComfyUI Metadata' });
    await dialog.locator('.comfyui-node[data-node-id="6"]').waitFor();
    // Node texts are text: the markup in the prompt is shown, not made.
    await dialog.getByText('a lighthouse at dusk <b>bold</b>').waitFor();
    assert.equal(await dialog.locator('b').count(), 0);
    await dialog.locator('.comfyui-node[data-node-id="6"]').getByRole('button', { name: '+ Positive' }).click();
    await dialog.locator('.comfyui-node[data-node-id="7"]').getByRole('button', { name: '- Negative' }).click();
    await dialog.getByText('Selected: 1 positive node, 1 negative node').waitFor();
    const saved = page.waitForRequest((r) => r.url().includes(`/comfyui-config`) && r.method() === 'PATCH');
    page.once('dialog', (d) => d.accept());
    await dialog.getByRole('button', { name: 'Save Configuration' }).click();
    assert.deepEqual(JSON.parse((await saved).postData()),
      { comfyui_prompt_node_ids: ['6'], comfyui_negative_node_ids: ['7'], metadata_format: 'comfyui' });
    await page.getByText('Queued metadata extraction for 1 images.').waitFor();
    await dialog.waitFor({ state: 'detached' });
    const nodes = await program.api('GET', `/api/directories/${id}/comfyui-nodes`);
    assert.deepEqual(nodes.current_config, { comfyui_prompt_node_ids: ['6'], comfyui_negative_node_ids: ['7'] });
    assert.deepEqual(errors, []);
  });
});

describe('data', () => {
  test('a three-directory library migrates into the main database from the page, and keeps every image', async () => {
    const before = (await program.api('GET', '/api/images?per_page=1')).total;
    // Pictures of their own colours: the same content in two folders would be one image.
    let colour = 0;
    for (const name of ['one', 'two', 'three']) {
      const folder = join(program.root, `data-${name}`);
      mkdirSync(folder);
      for (let i = 0; i < 2; i++, colour++) writeFileSync(join(folder, `${name}-${i}.png`), makePng(40, 40, [250 - colour * 20, 30 + colour * 25, 77]));
      await program.addFolder(folder);
    }
    await program.waitForImages(before + 6);
    const count = (await program.api('GET', '/api/images?per_page=1')).total;
    await openSettings();
    await openTab('Data', 'data');
    const data = tab('data');
    await data.getByText('Per-directory databases', { exact: true }).waitFor();
    await data.getByRole('button', { name: 'Check Migration' }).click();
    await data.getByText(/^Ready to migrate /).waitFor();
    page.once('dialog', (d) => d.accept());
    await data.getByRole('button', { name: 'Start Migration' }).click();
    await data.getByText('Migration Complete!').waitFor();
    const summary = await data.locator('.migration-result p').first().textContent();
    assert.match(summary, new RegExp(`^Migrated ${count} images, 0 skipped, 0 failed$`));
    page.once('dialog', (d) => d.accept());
    await data.getByRole('button', { name: 'Delete Source Data' }).click();
    await data.getByText('Main database', { exact: true }).waitFor();
    assert.equal((await program.api('GET', '/api/settings/migration')).current_mode, 'main_db');
    assert.equal((await program.api('GET', '/api/images?per_page=1')).total, count);
  });
});
