// npm run bench:playback: figures of the lightbox's playback tools against the real program,
// three runs each. Prints; asserts nothing about time.
//  - a 720p switch: the click to the first 1280-wide frame, beside the program's own play
//    request to its first segment answered, in the same run;
//  - the VR view: pictures drawn per video frame presented over 10 s of a 1280×720 clip;
//  - sharing: a host seek to the guest's "seeked";
//  - /collections with 200 collections: the navigation to the 200th card drawn.
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { cpus } from 'node:os';
import { join } from 'node:path';
import { closeAll, openPage, startBrowser, startProgram, waitFor } from './harness.mjs';

const RUNS = 3;
const ffmpeg = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...args]);

const program = await startProgram();
const library = join(program.root, 'library');
mkdirSync(library, { recursive: true });
ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=1920x1080:rate=25:duration=120', '-f', 'lavfi', '-i', 'sine=duration=120',
  '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-shortest', join(library, 'a-hd.mp4'));
ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=1280x720:rate=30:duration=60', '-c:v', 'libx264', '-preset', 'ultrafast',
  '-pix_fmt', 'yuv420p', join(library, 'b-vr360.mp4'));
await program.addFolder(library);
await program.waitForImages(2);
const items = Object.fromEntries((await program.api('GET', '/api/images?sort=filename_asc')).images.map((i) => [String(i.original_filename ?? i.filename), i]));
const { context, page } = await openPage(program);
console.log(`machine: ${cpus().length} cores`);
await page.goto(`${program.base}/`);

const openItem = async (p, name) => {
  await p.goto(`${program.base}/?sort=filename_asc`);
  await p.locator(`.media-item[data-image-id="${items[name].id}"]`).click();
  await p.locator('.lightbox-video-element').waitFor();
  await waitFor(async () => (await p.locator('.lightbox-video-element').evaluate((v) => v.readyState)) >= 2, { what: 'the video' });
};

// 720p switch.
for (let run = 1; run <= RUNS; run++) {
  await page.evaluate(() => localStorage.removeItem('video_quality_preference'));
  await openItem(page, 'a-hd.mp4');
  let playAt = 0;
  let segmentAt = 0;
  const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/settings/transcode/play') playAt = Date.now(); };
  const onResponse = (r) => { if (!segmentAt && /\/api\/settings\/transcode\/stream\/.+\.(ts|m4s|mp4)$/.test(new URL(r.url()).pathname)) segmentAt = Date.now(); };
  page.on('request', onRequest);
  page.on('response', onResponse);
  await page.locator('.video-quality').click();
  const clickAt = Date.now();
  await page.locator('.quality-option[data-quality="720p"]').click();
  const frameAt = await page.locator('.lightbox-video-element').evaluate((v) => new Promise((resolve) => {
    const check = () => {
      if (v.currentSrc.startsWith('blob:') && v.videoWidth === 1280) resolve(Date.now());
      else v.requestVideoFrameCallback(check);
    };
    v.requestVideoFrameCallback(check);
  }));
  page.off('request', onRequest);
  page.off('response', onResponse);
  const first = frameAt - clickAt;
  const server = segmentAt - playAt;
  console.log(`run ${run}: 720p switch: click to first frame ${first} ms; program's play to first segment ${server} ms; ratio ${(first / server).toFixed(2)}`);
}
await page.evaluate(() => localStorage.removeItem('video_quality_preference'));

// VR frames.
for (let run = 1; run <= RUNS; run++) {
  await page.evaluate(() => localStorage.setItem('varnica_vr_view_settings', JSON.stringify({ inputProjection: 'equirectangular', projection: '360', stereo: 'mono', eye: 'left', fov: 100 })));
  await openItem(page, 'b-vr360.mp4');
  await page.locator('.vr-video-canvas').waitFor();
  const figures = await page.evaluate(async () => {
    const v = document.querySelector('.lightbox-video-element');
    const c = document.querySelector('.vr-video-canvas');
    await v.play().catch(() => {});
    const q0 = v.getVideoPlaybackQuality();
    const d0 = c.__vrCounts.draws;
    await new Promise((r) => setTimeout(r, 10_000));
    const q1 = v.getVideoPlaybackQuality();
    const presented = (q1.totalVideoFrames - q1.droppedVideoFrames) - (q0.totalVideoFrames - q0.droppedVideoFrames);
    return { draws: c.__vrCounts.draws - d0, presented, width: c.clientWidth, height: c.clientHeight };
  });
  console.log(`run ${run}: VR view ${figures.width}x${figures.height} css px: ${figures.draws} pictures drawn for ${figures.presented} video frames presented in 10 s; ${(figures.draws / Math.max(1, figures.presented)).toFixed(2)} per frame`);
}
await page.evaluate(() => localStorage.removeItem('varnica_vr_view_settings'));

// Host seek to guest seeked.
{
  await openItem(page, 'a-hd.mp4');
  await page.locator('.lightbox-share').click();
  await page.getByRole('button', { name: 'Start Sharing' }).click();
  await waitFor(async () => (await page.locator('.share-url').inputValue()).includes('/watch/'), { what: 'the link' });
  const token = (await page.locator('.share-url').inputValue()).split('/watch/')[1];
  const guestContext = await startBrowser(program.root, { profile: 'bench-guest' });
  const guest = await guestContext.newPage();
  await guest.goto(`${program.base}/watch/${token}`);
  await waitFor(async () => (await guest.locator('video').evaluate((v) => v.readyState)) >= 2, { what: 'the guest video' });
  for (let run = 1; run <= RUNS; run++) {
    const seeked = guest.locator('video').evaluate((v) => new Promise((r) => v.addEventListener('seeked', () => r(Date.now()), { once: true })));
    const target = 20 + run * 25;
    const at = await page.locator('.lightbox-video-element').evaluate((v, t) => { v.currentTime = t; return Date.now(); }, target);
    console.log(`run ${run}: host seek to ${target} s → guest seeked ${(await seeked) - at} ms`);
  }
  await guestContext.close();
  await page.getByRole('button', { name: 'Stop Sharing' }).click();
}

// 200 collections.
for (let i = 0; i < 200; i++) await program.api('POST', '/api/collections', { name: `Album ${i}`, description: null });
for (let run = 1; run <= RUNS; run++) {
  await page.goto(`${program.base}/collections`);
  const drawn = await page.waitForFunction(() => document.querySelectorAll('.collection-card').length >= 200 && performance.now(), null, { polling: 'raf' });
  console.log(`run ${run}: /collections with 200 collections drawn ${Math.round(await drawn.jsonValue())} ms after the navigation`);
}

await closeAll(context, program);
