// The Mobile tab's desktop authorization against two real programs: the desktop page shows its
// request as a QR code, this test plays the phone (the page's own pairing code run in node,
// signed in to the second program) and the page exchanges the delivered grant.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { failOnPageErrors, loadPhonePairing, openPage, startProgram, waitFor } from './harness.mjs';

failOnPageErrors();

let desktop;
let server;
let phone;
let phoneToken;

before(async () => {
  // The desktop's callback address is its loopback address, which the phone may use when it is
  // the only one advertised.
  [desktop, server] = await Promise.all([startProgram({ env: { VARNICA_LOCAL_IP_PROBE: '127.0.0.1' } }), startProgram()]);
  phone = await loadPhonePairing(desktop.root);
  await server.api('POST', '/api/users', { username: 'phone', password: 'Correct-horse-1', can_write: true });
  phoneToken = (await server.api('POST', '/api/users/login', { username: 'phone', password: 'Correct-horse-1' })).token;
});

after(async () => {
  await Promise.all([desktop?.stop(), server?.stop()]);
});

// Opens the Mobile tab, shows a new authorization QR and gives the request it shows, as the
// desktop's program answered it. (The 480-pixel code's modules are not whole pixels, which the
// test's decoder does not read; the phone's camera is not part of this test.)
async function showRequest(page, name) {
  await page.goto(`${desktop.base}/settings`);
  await page.locator('.settings-tabs button', { hasText: 'Mobile' }).click();
  const tab = page.locator('.settings-tab-content.active[data-tab="mobile"]');
  await tab.getByLabel('Desktop name').fill(name);
  const created = page.waitForResponse((r) => r.url().endsWith('/api/device-pairing/desktop-sessions') && r.request().method() === 'POST');
  await tab.getByRole('button', { name: 'Show authorization QR' }).click();
  const request = await (await created).json();
  await tab.getByText(/^Expires in \d+s$/).waitFor();
  const qr = tab.locator('canvas.desktop-authorization-qr');
  await waitFor(() => qr.evaluate((c) => c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 0 && v === 0)), { what: 'the QR drawn' });
  assert.equal(await qr.getAttribute('title'), 'Varnica desktop authorization');
  await tab.getByText(`Fingerprint: ${request.publicKeyFingerprint.slice(0, 24).replace(/(.{4})(?!$)/g, '$1 ')}`).waitFor();
  return { tab, request };
}

// The phone: checks the request, proves the desktop's callback, has the server issue a grant
// and delivers it sealed.
async function approveOnPhone(request) {
  assert.equal(await phone.isValidDesktopPairingRequest(request), true);
  return phone.authorizeDesktopOnServer({ id: 'phone-saved', name: 'Server', url: server.base, token: phoneToken }, request);
}

describe('desktop authorization from a phone', () => {
  test('in a plain browser the delivered server cannot be stored; the countdown ends in "Request expired"', async () => {
    const { context, page } = await openPage(desktop, { profile: 'browser-profile' });
    try {
      const { tab, request } = await showRequest(page, 'Browser desktop');
      assert.equal(request.type, 'varnica-desktop-pairing');
      assert.equal(request.displayName, 'Browser desktop');
      const authorized = await approveOnPhone(request);
      const pending = tab.locator(`.pairing-pending [data-server-id="${authorized.serverId}"]`);
      await pending.getByText(server.base).waitFor();
      await pending.getByRole('button', { name: 'Connect server' }).click();
      await tab.getByText(`${authorized.serverId}: Paired credentials require protected native storage`).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('varnica_servers')), null);

      // The page's clock jumps past the request's expiry.
      await page.clock.install();
      await page.clock.fastForward('02:05');
      await tab.getByText('Request expired').waitFor();
      await tab.getByRole('button', { name: 'Create a new QR' }).waitFor();
    } finally {
      await context.close();
    }
  });

  test('with the shell the exchanged server is stored, its token only in the shell\'s credential store', async () => {
    const { context, page, shell } = await openPage(desktop, { shell: {}, profile: 'shell-profile' });
    try {
      const { tab, request } = await showRequest(page, 'Shell desktop');
      const authorized = await approveOnPhone(request);
      await tab.locator(`.pairing-pending [data-server-id="${authorized.serverId}"]`).getByRole('button', { name: 'Connect server' }).click();
      await tab.getByText('1 server connected to “Shell desktop”').waitFor();
      const saved = JSON.parse(await page.evaluate(() => localStorage.getItem('varnica_servers')));
      assert.deepEqual(saved.map((s) => [s.id, s.url, s.token]), [[authorized.serverId, server.base, undefined]]);
      const token = shell.state.credentials[authorized.serverId]?.token;
      assert.ok(token, 'the token is in the shell\'s store');
      // The token is the desktop's own: the server lists the desktop by its name.
      const devices = await (await fetch(`${server.base}/api/device-pairing/devices`, { headers: { Authorization: `Bearer ${token}` } })).json();
      assert.ok(JSON.stringify(devices).includes('Shell desktop'));
    } finally {
      await context.close();
    }
  });
});
