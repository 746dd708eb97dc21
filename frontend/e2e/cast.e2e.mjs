// Casting from the lightbox through the real program: the cast add-on installed by an offline
// pip over the stand-in pychromecast and async-upnp-client and started on its catalog port, a
// stand-in Chromecast that fetches what it is told to play from the program, and a clip made
// by FFmpeg. The picker lists the receiver, play hands it the clip, seeks go to it, stop brings
// the local video to its time; while casting the transport is the receiver's (it reports a
// 3-minute length for the 1-minute clip); with the add-on gone, play fails with the program's
// reason.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { failOnPageErrors, openGallery, openPage, standIn, startAddonProgram, takeExpectedErrors, waitFor } from './harness.mjs';

failOnPageErrors();

// A name with markup in it: a LAN device picks its own, and the page shows it as text.
const RECEIVER = 'Kitchen <b>TV</b>';

let addon;
let work;
let program;
let context;
let page;
let errors;
const controls = [];

// The stand-in receiver's records: what it was told to play and to stop.
const receiverLog = () => {
  const file = join(work, 'receiver.log');
  return existsSync(file) ? readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
};

before(async () => {
  addon = await startAddonProgram('varnica-cast-e2e-', (folder) => ({
    wheels: [`pychromecast:14.0.10:pkg=${standIn('pychromecast')}`, `async-upnp-client:0.40.0:pkg=${standIn('async_upnp_client')}`, 'aiohttp:3.8.4'],
    env: {
      VARNICA_CAST_STANDIN_CHROMECASTS: JSON.stringify([{ uuid: 'cc-1', friendly_name: RECEIVER, model_name: 'Chromecast', host: '127.0.0.1', port: 8009, duration: 180 }]),
      VARNICA_CAST_STANDIN_LOG: join(folder, 'receiver.log'),
      VARNICA_LOCAL_IP_PROBE: '127.0.0.1',
    },
  }));
  ({ program, work } = addon);
  await program.api('POST', '/api/settings/cast/install');
  await program.api('POST', '/api/addons/cast/start');
  const library = join(program.root, 'library');
  mkdirSync(library);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=60',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=60', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-shortest', join(library, 'clip.mp4')]);
  await program.addFolder(library);
  await program.waitForImages(1);
  // The page's cast status events, as the program sends them, for the test to wait on.
  ({ context, page, errors } = await openPage(program, {
    init: () => {
      const Source = window.EventSource;
      window.__castEvents = [];
      window.EventSource = class extends Source {
        constructor(url, options) {
          super(url, options);
          if (String(url).includes('/cast/status')) this.addEventListener('message', (m) => window.__castEvents.push(JSON.parse(m.data)));
        }
      };
    },
  }));
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/cast/control') controls.push(JSON.parse(r.postData()));
  });
});

after(() => addon?.end(context));

const video = () => page.locator('.lightbox-video-element');
const localTime = () => video().evaluate((v) => v.currentTime);

async function openClip() {
  await openGallery(page, `${program.base}/`);
  await page.locator('.media-item[data-image-id]').first().click();
  await video().waitFor();
}

// The page has heard the receiver report `seconds`.
const heard = (seconds) => waitFor(() => page.evaluate((t) => window.__castEvents.some((e) => e?.live?.current_time === t), seconds),
  { what: `a cast status event at ${seconds} s`, timeoutMs: 30_000 });

// A seek key while casting, answered before the next one goes.
async function seekKey(key) {
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/cast/control');
  await page.keyboard.press(key);
  assert.equal((await answered).status(), 200);
}

// The toolbar hides itself over a playing video; a user's mouse brings it back.
async function castButton() {
  await page.mouse.move(700, 300);
  await page.mouse.move(710, 310);
  return page.locator('.lightbox-cast');
}

describe('casting', () => {
  test('the picker lists the receiver; play, seeks and stop follow it', async () => {
    await openClip();
    await (await castButton()).click();
    const names = page.locator('.cast-device-picker .cast-device-name');
    await waitFor(async () => (await names.count()) === 1, { what: 'the receiver in the picker', timeoutMs: 60_000 });
    assert.equal(await names.textContent(), RECEIVER);

    await page.locator('.cast-device').click();
    await page.locator('.cast-overlay').getByText('Playing on').waitFor();
    assert.equal(await page.locator('.cast-overlay .cast-device-label').textContent(), RECEIVER);
    const played = receiverLog().filter((r) => r.event === 'play');
    assert.equal(played.length, 1);
    assert.equal(played[0].content_type, 'video/mp4');
    assert.equal(played[0].fetches[0].status, 206, 'the receiver fetched the clip from the program');
    assert.equal(await video().evaluate((v) => v.paused), true, 'the local video waits while the receiver plays');

    // The receiver is at 170 of its 180 s (moved there by its own remote): 30 s on asks its end.
    await program.api('POST', '/api/cast/control', { action: 'seek', value: 170 });
    await heard(170);
    controls.length = 0;
    await seekKey('Control+ArrowRight');
    await seekKey('Control+ArrowLeft');
    assert.deepEqual(controls, [{ action: 'seek', value: 180 }, { action: 'seek', value: 150 }]);
    await heard(150);
    // Back within the local clip; stopping now must not take an older report for its time.
    await program.api('POST', '/api/cast/control', { action: 'seek', value: 30 });
    await heard(30);
    await page.locator('.cast-overlay button', { hasText: 'Stop Casting' }).click();
    await page.locator('.cast-overlay').waitFor({ state: 'detached' });
    let at = 0;
    await waitFor(async () => (at = await localTime()) >= 29.5 && at < 32, { what: () => `the local video at the receiver's 30 s; it is at ${at}` });
    assert.ok(receiverLog().some((r) => r.event === 'stop'), 'the receiver was stopped');
  });

  test('while casting the transport shows the receiver and its timeline seeks the receiver', async () => {
    await openClip();
    // The user pauses the clip and takes it back to its start before casting.
    await waitFor(async () => !(await video().evaluate((v) => v.paused)), { what: 'the clip playing' });
    await page.mouse.move(700, 300);
    await page.mouse.move(710, 310);
    await page.locator('.video-play[title="Pause (Space)"]').click();
    await video().evaluate((v) => { v.currentTime = 0; });
    await (await castButton()).click();
    await page.locator('.cast-device').first().click();
    await page.locator('.cast-overlay').getByText('Playing on').waitFor();
    await program.api('POST', '/api/cast/control', { action: 'seek', value: 42 });
    await heard(42);
    const controlsBar = page.locator('.lightbox-video-controls');
    const shown = async () => `${await controlsBar.locator('.video-time').textContent()} / ${await controlsBar.locator('.video-duration').textContent()}`;
    let transport = '';
    await waitFor(async () => (transport = await shown()) === '0:42 / 3:00', { what: () => `the receiver's time in the transport; it reads ${transport}` });
    assert.equal(await localTime(), 0, 'the local video stays where it was paused');
    assert.equal(await controlsBar.locator('.video-mute').getAttribute('title'), 'Chromecast volume');
    assert.equal(await controlsBar.locator('.video-volume').inputValue(), '0.5', "the receiver's volume");

    // A click at three quarters of the timeline: the receiver is sent to 135 s of its 180.
    await page.mouse.move(700, 300);
    await page.mouse.move(710, 310);
    const bar = await controlsBar.locator('.video-timeline').boundingBox();
    controls.length = 0;
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/cast/control');
    await page.mouse.click(bar.x + bar.width * 0.75, bar.y + bar.height / 2);
    assert.equal((await answered).status(), 200);
    assert.equal(controls.length, 1);
    assert.equal(controls[0].action, 'seek');
    // Within what one pixel of the timeline is worth.
    assert.ok(Math.abs(controls[0].value - 135) <= 180 / bar.width, `a seek to ${controls[0].value}`);
    const seeks = receiverLog().filter((r) => r.event === 'seek');
    assert.equal(seeks.at(-1).seconds, controls[0].value, 'the receiver was told to seek there');
    assert.equal(await localTime(), 0, 'the local element did not move');
    await page.locator('.cast-overlay button', { hasText: 'Stop Casting' }).click();
    await page.locator('.cast-overlay').waitFor({ state: 'detached' });
  });

  test('with the add-on stopped, play fails with the program\'s reason and the local video plays on', async () => {
    await openClip();
    await (await castButton()).click();
    await page.locator('.cast-device').first().waitFor();
    await program.api('POST', '/api/addons/cast/stop');
    const plays = receiverLog().length;
    await page.locator('.cast-device').first().click();
    await page.locator('.toast').getByText('Cast addon is not running').first().waitFor();
    assert.equal(await page.locator('.cast-overlay').count(), 0);
    assert.equal(receiverLog().length, plays, 'nothing reached the receiver');
    await waitFor(async () => !(await video().evaluate((v) => v.paused)), { what: 'the local video playing again' });
    takeExpectedErrors(errors, /Failed to load resource/, /\[Cast SSE\]/);
  });
});
