// Browser tests of the lightbox's playback sources against the real program and FFmpeg: HEVC
// clips the browser cannot decode fall back once to a transcode played through hls.js; a
// 1080-line clip offers five qualities, plays at 720p, seeks inside and outside the
// transcode, and goes back to the original.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, failOnPageErrors, openGallery, openPage, startProgram, takeExpectedErrors, waitFor } from './harness.mjs';

failOnPageErrors();

let program;
let context;
let page;
let errors;
const items = {};
const plays = [];
const stops = [];

const ffmpeg = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args]);

before(async () => {
  program = await startProgram();
  const library = join(program.root, 'library');
  mkdirSync(library, { recursive: true });
  const picture = (size, seconds) => ['-f', 'lavfi', '-i', `testsrc=size=${size}:rate=25:duration=${seconds}`];
  const tone = (seconds) => ['-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`];
  // Long enough that a restart 30 s past where playback reached stays inside the clip on a
  // slow machine, where the wait for a buffered stretch lets playback run on for half a minute.
  ffmpeg(...picture('1920x1080', 90), ...tone(90), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25',
    '-c:a', 'aac', '-shortest', join(library, 'a-full-hd.mp4'));
  ffmpeg(...picture('320x240', 20), ...tone(20), '-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-tag:v', 'hvc1',
    '-c:a', 'aac', '-shortest', join(library, 'b-hevc-sound.mp4'));
  ffmpeg(...picture('320x240', 20), '-c:v', 'libx265', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-tag:v', 'hvc1',
    join(library, 'c-hevc-silent.mp4'));
  await program.addFolder(library);
  await program.waitForImages(3);
  for (const it of (await program.api('GET', '/api/images?sort=filename_asc')).images) items[String(it.original_filename ?? it.filename)] = it;
  ({ context, page, errors } = await openPage(program));
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path === '/api/settings/transcode/play') plays.push(JSON.parse(r.postData()));
    if (path === '/api/settings/transcode/stop') stops.push(Date.now());
  });
});

after(() => closeAll(context, program));

const media = () => page.locator('.lightbox-video-element');
const state = () => media().evaluate((v) => ({
  time: v.currentTime, width: v.videoWidth, paused: v.paused, ready: v.readyState, src: v.currentSrc,
}));

async function open(name) {
  await openGallery(page, `${program.base}/?sort=filename_asc`);
  await page.locator(`.media-item[data-image-id="${items[name].id}"]`).click();
  await media().waitFor();
}

// Plays on: the element's time moves past `from` with a picture of some width.
async function advances(what, from = 0) {
  await waitFor(async () => {
    const s = await state();
    if (s.paused && s.ready >= 3) await media().evaluate((v) => v.play().catch(() => {}));
    return s.time > from + 0.5 && s.width > 0;
  }, { what, timeoutMs: 120_000, progress: async () => JSON.stringify(await state()) });
}

describe('codec fallback', () => {
  for (const name of ['b-hevc-sound.mp4', 'c-hevc-silent.mp4']) {
    test(`${name} falls back once to a transcode and plays through hls.js`, async () => {
      plays.length = 0;
      await open(name);
      await advances(`${name} playing from the transcode`);
      assert.match((await state()).src, /^blob:/, 'hls.js feeds the element');
      assert.equal(plays.length, 1);
      assert.equal(plays[0].file_path, items[name].file_path);
      assert.equal(plays[0].quality_preset, null);
    });
  }
});

describe('quality', () => {
  test('five qualities, 720p plays, seeks inside and outside the transcode, Original stops it', async () => {
    plays.length = 0;
    await open('a-full-hd.mp4');
    await advances('the original');
    await page.locator('.video-quality').click();
    const options = page.locator('.quality-selector-popup .quality-option');
    assert.deepEqual(await options.evaluateAll((o) => o.map((b) => b.dataset.quality)), ['original', '1080p_enhanced', '1080p', '720p', '480p']);
    await page.locator('.quality-option[data-quality="720p"]').click();
    await waitFor(() => plays.length === 1, { what: 'the transcode request' });
    assert.equal(plays[0].quality_preset, '720p');
    await waitFor(async () => (await state()).src.startsWith('blob:'), { what: 'hls.js on the element' });
    await advances('the 720p transcode');
    assert.equal((await state()).width, 1280);
    assert.equal(await page.evaluate(() => localStorage.getItem('video_quality_preference')), '720p');

    // One second on stays inside what the transcode made; thirty seconds on restart it there.
    const buffered = async () => media().evaluate((v) => (v.buffered.length ? v.buffered.end(v.buffered.length - 1) : 0));
    await waitFor(async () => (await buffered()) > (await state()).time + 3, { what: 'some transcode buffered', timeoutMs: 120_000 });
    const before = (await state()).time;
    await page.keyboard.press('Shift+ArrowRight');
    await waitFor(async () => (await state()).time >= before + 0.9, { what: 'the seek inside' });
    assert.equal(plays.length, 1, 'a seek inside sends no new play');
    const at = (await state()).time + plays[0].start_position;
    await page.keyboard.press('Control+ArrowRight');
    await waitFor(() => plays.length === 2, { what: 'the restart' });
    await waitFor(async () => (await state()).src.startsWith('blob:'), { what: 'the restarted stream on the element' });
    assert.ok(Math.abs(plays[1].start_position - (at + 30)) < 1.5, `restarted at ${plays[1].start_position}, expected about ${at + 30}`);
    await advances('the restarted transcode');

    stops.length = 0;
    await page.locator('.video-quality').click();
    await page.locator('.quality-option[data-quality="original"]').click();
    await waitFor(async () => (await state()).src.endsWith(new URL(items['a-full-hd.mp4'].url, program.base).search) || !(await state()).src.startsWith('blob:'),
      { what: 'the original again' });
    assert.ok(stops.length >= 1, 'Original stops the transcode');
    await advances('the original again');
    assert.equal(plays.length, 2);
    await page.evaluate(() => localStorage.removeItem('video_quality_preference'));
    if (errors.length) takeExpectedErrors(errors, /Failed to load resource/);
  });
});
