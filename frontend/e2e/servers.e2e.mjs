// Browser tests of the server screens with the stand-in shell: a second program as the remote
// server, a stand-in that wants a login and an address where nothing listens; the QR scanner
// reads a code from Chromium's fake camera.
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { after, afterEach, before, describe, test } from 'node:test';
import {
  failOnPageErrors, fakeCameraShowingQr, openPage, startLockedServer, startProgram, waitFor,
} from './harness.mjs';

failOnPageErrors();

const ANDROID = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36';

let program;
let remote;
let locked;
let dead;

const freePort = () => new Promise((r) => { const s = createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });

before(async () => {
  [program, remote, locked] = await Promise.all([startProgram(), startProgram(), startLockedServer()]);
  dead = `http://127.0.0.1:${await freePort()}`;
});

after(async () => {
  await remote?.stop();
  locked?.close();
  await program?.stop();
});

describe('the server selection screen of the mobile shell', () => {
  let context;
  let page;
  let shell;
  let errors;

  before(async () => {
    // The remote's own QR record, but with a `local` address where nothing answers.
    const record = await remote.api('GET', '/api/network/qr-data');
    const qr = { type: 'varnica', local: dead, public: remote.base, nonce: record.nonce, name: 'Remote Library', cert_fingerprint: null };
    const args = await fakeCameraShowingQr(program.root, JSON.stringify(qr));
    // The same remote program under another name, so its saved record and the scanned one differ.
    const saved = [
      { id: 'saved-remote', name: 'Remote', url: remote.base.replace('127.0.0.1', 'localhost') },
      { id: 'saved-gone', name: 'Gone', url: dead },
      { id: 'saved-locked', name: 'Locked', url: locked.base },
    ];
    ({ context, page, shell, errors } = await openPage(program, {
      shell: {}, userAgent: ANDROID, args, permissions: ['camera'],
      init: `if (!localStorage.getItem('varnica_servers')) localStorage.setItem('varnica_servers', ${JSON.stringify(JSON.stringify(saved))});`,
    }));
    shell.state.credentials = { 'saved-locked': { token: 'a-token-the-server-revoked', password: null } };
  });

  after(() => context?.close());

  const card = (id) => page.locator(`.server-card[data-server-id="${id}"]`);
  // The browser logs each failed request the page makes to the dead and the locked server: the
  // failures the screens are there to show.
  afterEach(() => {
    const kept = errors.filter((e) => !(String(e).startsWith('console: Failed to load resource:') && [dead, locked.base].some((a) => String(e).includes(`[${a}/`))));
    errors.splice(0, errors.length, ...kept);
  });

  test('each saved server shows whether it answers; one that wants a login turns to "Auth Failed" with "Re-pair"', async () => {
    await page.goto(`${program.base}/`);
    await page.getByText('Select a server to connect').waitFor();
    await card('saved-remote').getByText('Online', { exact: true }).waitFor();
    await card('saved-gone').getByText('Offline', { exact: true }).waitFor();
    await card('saved-locked').getByText('Offline', { exact: true }).waitFor();
    await card('__local__').getByText('This Device').waitFor();

    await card('saved-locked').getByRole('button', { name: 'Connect' }).click();
    await card('saved-locked').getByText('Auth Failed', { exact: true }).waitFor();
    await card('saved-locked').getByText('Authentication failed — re-scan QR to re-pair').waitFor();
    await page.getByText('Authentication failed for Locked. Please re-scan QR code to re-pair.').waitFor();
    assert.equal(await card('saved-locked').getByRole('button', { name: 'Connect' }).count(), 0);
    await card('saved-locked').getByRole('button', { name: 'Re-pair' }).waitFor();
  });

  test('"Re-pair" scans the camera\'s QR: its dead local address is passed over and the server joins through its public one', async () => {
    await card('saved-locked').getByRole('button', { name: 'Re-pair' }).click();
    // The scan ends in the library of the joined server, shown through the shell's remote proxy.
    await page.locator('nav a', { hasText: 'Settings' }).waitFor({ timeout: 60_000 });
    const tests = shell.calls.filter((c) => c.command === 'test_remote_server').map((c) => c.args.url);
    assert.deepEqual(tests.slice(-2), [dead, remote.base]);
    const handshakes = shell.calls.filter((c) => c.command === 'verify_remote_handshake');
    assert.equal(handshakes.length, 1);
    assert.equal(handshakes[0].args.url, remote.base);

    const joined = JSON.parse(await page.evaluate(() => localStorage.getItem('varnica_servers'))).find((s) => s.url === remote.base);
    assert.ok(joined, 'the joined server is saved');
    assert.ok(joined.name);
    assert.equal(joined.token, undefined, 'no token in local storage');
    assert.ok(shell.state.credentials[joined.id]?.token, 'the token is in the shell\'s credential store');
    assert.equal(await page.evaluate(() => localStorage.getItem('varnica_active_server')), joined.id);
    assert.deepEqual(shell.state.remote, { url: remote.base, token: shell.state.credentials[joined.id].token });
    const { nonce } = handshakes[0].args;
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(!stored.includes(nonce), 'the nonce is not stored');
  });
});

describe('the servers tab of the desktop shell', () => {
  let context;
  let page;
  let shell;

  before(async () => {
    ({ context, page, shell } = await openPage(program, { shell: {}, profile: 'desktop-profile' }));
  });

  after(() => context?.close());

  test('the local card is active; a server added through a tested connection is listed as connected', async () => {
    await page.goto(`${program.base}/settings`);
    await page.locator('.settings-tabs button', { hasText: 'Servers' }).click();
    const tab = page.locator('.settings-tab-content.active[data-tab="servers"]');
    await tab.locator('.server-card[data-server-id="__local__"]').getByText('Active').waitFor();
    assert.equal(await tab.getByRole('button', { name: 'Scan QR' }).count(), 0, 'scanning is for the mobile shell');

    await tab.getByRole('button', { name: '+ Add' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add Server' });
    await dialog.getByLabel('Server URL').fill(`${remote.base.replace('http://', '')}/`);
    assert.equal(await dialog.getByRole('button', { name: 'Save' }).isDisabled(), true, 'Save waits for a test');
    await dialog.getByRole('button', { name: 'Test Connection' }).click();
    await dialog.getByText('Connection successful!').waitFor();
    assert.equal(await dialog.getByLabel('Server URL').inputValue(), remote.base);
    await dialog.getByRole('button', { name: 'Save' }).click();
    const added = tab.locator('.server-card', { hasText: remote.base });
    await added.locator('[title="Connected"]').waitFor();
    assert.equal(await added.locator('strong').textContent(), '127.0.0.1');
    assert.ok(shell.calls.some((c) => c.command === 'store_paired_server_credentials'));
  });

  test('"Application" shows with the shell; "Quit Application" sends quit_app', async () => {
    await page.locator('.settings-tabs button', { hasText: 'General' }).click();
    const general = page.locator('.settings-tab-content.active[data-tab="general"]');
    await general.getByRole('heading', { name: 'Application' }).waitFor();
    page.once('dialog', (d) => d.accept());
    await general.getByRole('button', { name: 'Quit Application' }).click();
    await waitFor(() => shell.calls.some((c) => c.command === 'quit_app'), { what: 'quit_app' });
  });
});
