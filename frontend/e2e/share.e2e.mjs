// Browser tests of sharing a video against the real program: the host shares from the
// lightbox, a guest on the LAN address (a second browser with its own profile) watches in step
// until the host stops, also after its event stream was cut once; the link's token appears in
// no log line. The guest's browser reaches the program through a forwarding proxy of the test,
// which can end the program's event stream under it.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer, request as forward } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, failOnPageErrors, openPage, startBrowser, startProgram, waitFor, writeVideo } from './harness.mjs';

const PUBLIC = ['/watch/', '/assets/', '/api/share/', '/icon.png', '/health', '/favicon.ico'];

failOnPageErrors();

let program;
let host;
let guestContext;
let guest;
let guestErrors = [];
let video;
let relay;
const state = mkdtempSync(join(tmpdir(), 'varnica-share-logs-'));

before(async () => {
  program = await startProgram({ env: { XDG_STATE_HOME: state } });
  const library = join(program.root, 'library');
  mkdirSync(library, { recursive: true });
  writeVideo(join(library, 'shared.mp4'), { seconds: 90 });
  await program.addFolder(library);
  await program.waitForImages(1);
  [video] = (await program.api('GET', '/api/images')).images;
  // Guests come over the LAN address, which the program listens on once local access is on.
  await program.api('POST', '/api/network', { local_network_enabled: true });
  await program.restart();
  host = await openPage(program);
  relay = await forwardingProxy();
  guestContext = await startBrowser(program.root, { profile: 'guest-profile', args: [`--proxy-server=http://127.0.0.1:${relay.port}`] });
  guest = await guestContext.newPage();
  guest.on('pageerror', (e) => guestErrors.push(String(e)));
  guest.on('console', (m) => { if (m.type() === 'error') guestErrors.push(m.text()); });
});

after(async () => {
  await guestContext?.close();
  relay?.close();
  await closeAll(host?.context, program);
  rmSync(state, { recursive: true, force: true });
});

// A plain HTTP forwarding proxy; `cutEventStreams()` ends the share event streams passing
// through it as a server that closes them would, and answers how many it ended.
async function forwardingProxy() {
  const streams = new Set();
  const server = createServer((req, res) => {
    const target = new URL(req.url);
    const upstream = forward(target, { method: req.method, headers: req.headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
      if (/\/api\/share\/[^/]+\/events$/.test(target.pathname)) {
        streams.add(res.socket);
        res.on('close', () => streams.delete(res.socket));
      }
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    cutEventStreams() {
      const n = streams.size;
      for (const socket of streams) socket.destroy();
      streams.clear();
      return n;
    },
    streams: () => streams.size,
    close: () => server.close(),
  };
}

const hostVideo = () => host.page.locator('.lightbox-video-element');
const guestVideo = () => guest.locator('video');
const videoState = (l) => l.evaluate((v) => ({ paused: v.paused, time: v.currentTime, rate: v.playbackRate, ready: v.readyState }));

test('a guest watches in step with the host until the host stops sharing', async () => {
  const { page } = host;
  await page.goto(`${program.base}/`);
  await page.locator(`.media-item[data-image-id="${video.id}"]`).click();
  await waitFor(async () => (await videoState(hostVideo())).ready >= 2, { what: 'the host video' });
  await page.locator('.lightbox-share').click();
  await page.getByRole('button', { name: 'Start Sharing' }).click();
  const field = page.locator('.share-url');
  const network = await program.api('GET', '/api/share/network-info');
  const lan = `http://${network.local_ip}:${network.port}/watch/`;
  await waitFor(async () => (await field.inputValue()).startsWith(lan), { what: 'the LAN share link', progress: () => field.inputValue() });
  const link = await field.inputValue();
  const token = link.slice(lan.length);
  await page.locator('.share-popover').getByText('LAN only — not reachable from the internet.').waitFor();
  const outside = page.locator('.share-popover a');
  assert.equal(await outside.getAttribute('rel'), 'noopener noreferrer');
  assert.match(await outside.getAttribute('href'), /^https:\/\//);

  const paths = [];
  guest.on('request', (r) => paths.push(new URL(r.url()).pathname));
  await guest.goto(link);
  await guest.locator('.watch-badge').getByText('Synced').waitFor();
  await guest.locator('.watch-title').getByText('shared.mp4').waitFor();
  await waitFor(async () => (await videoState(guestVideo())).ready >= 2, { what: 'the guest video' });

  // The host plays, pauses, seeks 30 s and plays at 1.5: the guest follows each.
  await hostVideo().evaluate((v) => v.play());
  await waitFor(async () => !(await videoState(guestVideo())).paused && (await videoState(guestVideo())).time > 0, { what: 'the guest playing' });
  // A "playing" report still on its way when the host pauses must not reach the server after
  // the pause. The page's next one is held back inside the page (where a slow connection would
  // hold it), until the pause report has had every chance to overtake it.
  const sync = /\/api\/share\/[^/]+\/sync$/;
  const sent = [];
  page.on('request', (r) => { if (sync.test(r.url())) sent.push(r.postDataJSON().is_playing); });
  await page.evaluate((pattern) => {
    const sync = new RegExp(pattern);
    const { open, send } = XMLHttpRequest.prototype;
    XMLHttpRequest.prototype.open = function (method, url, ...rest) {
      this.heldUrl = String(url);
      return open.call(this, method, url, ...rest);
    };
    XMLHttpRequest.prototype.send = function (body) {
      if (window.releasePlaying || !sync.test(this.heldUrl) || !JSON.parse(body).is_playing) return send.call(this, body);
      new Promise((resolve) => { window.releasePlaying = resolve; }).then(() => send.call(this, body));
    };
  }, sync.source);
  await waitFor(() => page.evaluate(() => Boolean(window.releasePlaying)), { what: 'a playing report held' });
  const pauseReport = page.waitForRequest((r) => sync.test(r.url()) && r.postDataJSON().is_playing === false, { timeout: 2000 });
  await hostVideo().evaluate((v) => v.pause());
  // Sent at once by a page that does not keep its reports in order; held back by one that does.
  await pauseReport.catch(() => {});
  await page.evaluate(() => window.releasePlaying());
  await waitFor(() => sent.at(-1) === false, { what: () => `the pause reported last; reports sent: ${sent}` });
  await waitFor(async () => (await videoState(guestVideo())).paused, { what: 'the guest paused' });
  const target = await hostVideo().evaluate((v) => { v.currentTime += 30; return v.currentTime; });
  await waitFor(async () => Math.abs((await videoState(guestVideo())).time - target) < 2, {
    what: 'the guest at the host position', progress: async () => JSON.stringify(await videoState(guestVideo())),
  });
  await hostVideo().evaluate((v) => { v.playbackRate = 1.5; });
  await waitFor(async () => (await videoState(guestVideo())).rate === 1.5, { what: 'the guest at speed 1.5' });

  // The event stream is cut once: the guest's page reconnects by itself and follows the host's
  // next seek, still "Synced".
  assert.equal(relay.cutEventStreams(), 1, 'one event stream passed through the proxy');
  await waitFor(() => relay.streams() === 1, { what: 'the guest listening again' });
  const after = await hostVideo().evaluate((v) => { v.currentTime = Math.max(5, v.currentTime - 40); return v.currentTime; });
  await waitFor(async () => Math.abs((await videoState(guestVideo())).time - after) < 2, {
    what: 'the guest at the host position after the cut', progress: async () => JSON.stringify(await videoState(guestVideo())),
  });
  assert.equal(await guest.locator('.watch-badge').textContent(), 'Synced');

  // The host stops: the guest reads the host as gone, and the link no longer opens a session.
  // The lightbox's chrome has hidden itself over the idle player: a move of the mouse brings
  // it back, as it does for a user.
  const box = await hostVideo().boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.move(box.x + box.width / 2 + 10, box.y + box.height / 2 + 10);
  await page.getByRole('button', { name: 'Stop Sharing' }).click();
  await guest.locator('.watch-badge').getByText('Host disconnected').waitFor();
  await guest.reload();
  await guest.getByText('Session Unavailable').waitFor();
  await guest.getByText('Session not found or expired').waitFor();

  const foreign = paths.filter((p) => !PUBLIC.some((prefix) => p.startsWith(prefix)));
  assert.deepEqual(foreign, [], 'the guest asks only for public paths');
  // The cut and the ended stream and the reload's 404 are reported by the browser and logged
  // by the page.
  guestErrors = guestErrors.filter((e) => !/404|ERR_INCOMPLETE_CHUNKED_ENCODING|\[Share SSE\] Connection error/.test(e));
  assert.deepEqual(guestErrors, []);

  const logs = readdirSync(join(state, 'varnica', 'logs')).map((f) => readFileSync(join(state, 'varnica', 'logs', f), 'utf8')).join('\n');
  assert.ok(logs.includes('[Share] Deleted session for image'), 'the program logged the share');
  assert.equal(logs.includes(token), false, 'no log line holds the token');
});
