// The lightbox's SVP source against the real program and its real SVP sidecar, with the
// stand-in vspipe and vapoursynth of the add-on tests and two empty SVPflow plugins: the
// toggle buffers, then plays the HLS stream under "SVP 60 FPS"; a seek outside the stream
// restarts it there; the "✕" of a restart returns to the original; a setting saved in the
// side panel restarts the stream with it.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { failOnPageErrors, openPage, startSvpProgram, waitFor } from './harness.mjs';

failOnPageErrors();

let addon;
let program;
let context;
let page;
let plugins;
let item;
const plays = [];
const stops = [];
const segments = [];
// The page's own log, shown when a wait times out.
const logs = [];
const withLog = (what) => () => `${what}; the page's last log lines:\n${logs.slice(-25).join('\n')}`;

before(async () => {
  addon = await startSvpProgram('varnica-svp-stream-e2e-', { seconds: 120 });
  ({ program, plugins, item } = addon);
  ({ context, page } = await openPage(program));
  page.on('console', (m) => logs.push(`${m.type()}: ${m.text()}`.slice(0, 400)));
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path === '/api/settings/svp/play') plays.push(JSON.parse(r.postData()));
    if (path === '/api/settings/svp/stop') stops.push(JSON.parse(r.postData() || '{}'));
    if (path.startsWith('/api/settings/svp/stream/') && path.endsWith('.ts')) segments.push(path);
  });
});

after(() => addon?.end(context));

const media = () => page.locator('.lightbox-video-element');
const indicator = () => page.locator('.video-svp-indicator');
const state = () => media().evaluate((v) => ({ time: v.currentTime, width: v.videoWidth, paused: v.paused, ready: v.readyState, src: v.currentSrc }));
// Every text the SVP indicator showed since the page loaded (it may show only briefly).
const shown = () => page.evaluate(() => window.__svpShown);
const followIndicator = () => page.evaluate(() => {
  window.__svpShown = [];
  new MutationObserver(() => {
    for (const el of document.querySelectorAll('.video-svp-indicator')) {
      const t = el.textContent;
      if (window.__svpShown.at(-1) !== t) window.__svpShown.push(t);
    }
  }).observe(document.body, { subtree: true, childList: true, characterData: true });
});

// The element plays on past `from` (its own time) with a picture.
async function advances(what, from) {
  await waitFor(async () => {
    const s = await state();
    return s.time > from + 0.5 && s.width > 0 && !s.paused;
  }, { what, timeoutMs: 120_000, progress: async () => JSON.stringify(await state()) });
}

// A click on the timeline at `seconds` of the clip's 120.
async function seekTimeline(seconds) {
  await page.mouse.move(700, 300);
  const box = await page.locator('.video-timeline').boundingBox();
  const x = box.x + (box.width * seconds) / 120;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.up();
}

describe('SVP stream', () => {
  test('the toggle buffers, plays the stream, a seek outside restarts there, and ✕ returns to the original', async () => {
    await page.goto(`${program.base}/`);
    await followIndicator();
    await page.locator(`.media-item[data-image-id="${item.id}"]`).click();
    await advances('the original playing', 0);
    assert.doesNotMatch((await state()).src, /^blob:/);
    // The stream starts where the original is: at 60 s, so that the seeks below, both
    // backwards, lie outside it however much the sidecar has made meanwhile.
    await seekTimeline(60);
    await advances('the original playing from 60 s', 60);

    await page.mouse.move(700, 300);
    await page.locator('.video-svp[title="Enable SVP interpolation"]').click();
    await waitFor(async () => (await indicator().textContent()) === 'SVP 60 FPS', { what: withLog('the SVP badge'), timeoutMs: 120_000 });
    assert.equal((await program.api('GET', '/api/settings/svp')).enabled, true, 'the toggle saved SVP as on');
    assert.equal(plays.length, 1);
    assert.equal(plays[0].file_path, item.file_path);
    assert.ok(plays[0].start_position >= 59 && plays[0].start_position < 90, JSON.stringify(plays[0]));
    assert.equal(plays[0].target_resolution, null);
    assert.ok(Number.isInteger(plays[0].client_transition_id) && plays[0].client_transition_id > Date.now() * 900, JSON.stringify(plays[0]));
    assert.match((await shown())[0], /^SVP: Buffering 60 FPS\.\.\.✕$/, 'buffering showed first');
    await advances('the SVP stream playing', 0);
    assert.match((await state()).src, /^blob:/, 'hls.js feeds the element');
    assert.ok(segments.length > 0, 'segments came from the program');

    const first = await page.locator('.video-time').textContent();
    assert.match(first, /^1:[0-2]\d$/, `the shown time is the source's (${first})`);

    // Before the stream's start: it starts again at 20 s.
    await seekTimeline(20);
    await waitFor(() => plays.length === 2, { what: 'the restart at 20 s' });
    assert.ok(Math.abs(plays[1].start_position - 20) < 1, JSON.stringify(plays[1]));
    assert.ok(plays[1].client_transition_id > plays[0].client_transition_id);
    await waitFor(async () => (await indicator().textContent()) === 'SVP 60 FPS', { what: 'the badge after the restart', timeoutMs: 120_000 });
    assert.ok((await shown()).some((t) => /^Buffering to 0:(19|20)\.\.\.✕$/.test(t)), JSON.stringify(await shown()));
    await advances('the restarted stream playing', 0);
    const time = await page.locator('.video-time').textContent();
    assert.match(time, /^0:[2-4]\d$/, `the shown time is the source's (${time})`);

    // Back to 5 s, again before the stream's start, while the sidecar holds its frames: the
    // restart buffers until ✕ cancels it and the original plays from there.
    writeFileSync(join(plugins, 'hold-frames'), '');
    try {
      const stopsBefore = stops.length;
      await seekTimeline(5);
      await waitFor(() => plays.length === 3, { what: 'the restart at 5 s' });
      assert.ok(Math.abs(plays[2].start_position - 5) < 1, JSON.stringify(plays[2]));
      await waitFor(async () => /^Buffering to 0:0[45]\.\.\.✕$/.test(await indicator().textContent()), { what: 'the restart buffering' });
      await page.locator('.video-svp-cancel[title="Cancel SVP"]').click();
      await indicator().waitFor({ state: 'detached' });
      await waitFor(async () => {
        const s = await state();
        return s.src !== '' && !s.src.startsWith('blob:');
      }, { what: 'the original back in the element', progress: async () => JSON.stringify(await state()) });
      await advances('the original playing after ✕', 5);
      const s = await state();
      assert.ok(s.time > 4 && s.time < 60, `the original goes on from the seek (${s.time})`);
      await waitFor(() => stops.length > stopsBefore, { what: 'the SVP stream stopped' });
      assert.ok(stops.at(-1).client_transition_id > plays[2].client_transition_id, JSON.stringify(stops.at(-1)));
      assert.equal(await page.locator('.video-svp').getAttribute('title'), 'Enable SVP interpolation', 'SVP is off in the page');
      assert.equal((await program.api('GET', '/api/settings/svp')).enabled, true, 'and still on in the settings');
    } finally {
      rmSync(join(plugins, 'hold-frames'), { force: true });
    }
  });

  test('a rate saved in the side panel takes effect when it closes', async () => {
    const before = plays.length;
    await page.mouse.move(700, 300);
    await page.locator('.lightbox-svp').click();
    const panel = page.locator('.svp-side-menu');
    await panel.locator('.svp-save').waitFor();
    await panel.locator('.svp-target-fps').fill('48');
    await panel.locator('.svp-save').click();
    await waitFor(async () => (await panel.locator('.svp-save').textContent()) === 'Save' && (await panel.locator('.svp-save').isDisabled()),
      { what: 'the save' });
    assert.equal((await program.api('GET', '/api/settings/svp')).target_fps, 48);
    assert.equal(plays.length, before, 'nothing restarts while the panel is open');
    await panel.locator('.svp-menu-close').click();
    await waitFor(async () => (await indicator().textContent().catch(() => '')) === 'SVP 48 FPS', { what: 'the stream at 48 FPS', timeoutMs: 120_000 });
    assert.equal(plays.length, before + 1);
    await advances('the 48 FPS stream playing', 0);

    // Off again: the original, and the preference back at "original".
    await page.mouse.move(700, 300);
    await page.locator('.video-svp[title="Disable SVP interpolation"]').click();
    await indicator().waitFor({ state: 'detached' });
    await waitFor(async () => !(await state()).src.startsWith('blob:'), { what: 'the original after switching SVP off' });
    assert.equal((await program.api('GET', '/api/settings/svp')).enabled, false);
    assert.equal(await page.evaluate(() => localStorage.getItem('video_quality_preference')), 'original');
  });
});
