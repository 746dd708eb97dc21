// Browser tests of the VR view against the real program: an equirectangular clip of four
// colour bands made by FFmpeg, drawn by WebGL (SwiftShader); a drag turns the view to the next
// band; 180° coverage stops the yaw at 90°; without WebGL the flat player stays.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { after, before, test } from 'node:test';
import { closeAll, failOnPageErrors, openGallery, openPage, startProgram, takeExpectedErrors, waitFor } from './harness.mjs';

failOnPageErrors();

// Bands of 90° each, the first split across the picture's edges, so the middle of the
// picture (straight ahead) is the middle of a band.
const BANDS = [['red', [255, 0, 0]], ['green', [0, 255, 0]], ['blue', [0, 0, 255]], ['yellow', [255, 255, 0]]];

let program;
let clip;

before(async () => {
  program = await startProgram();
  const library = join(program.root, 'library');
  mkdirSync(library, { recursive: true });
  const [r, g, b, y] = BANDS.map(([name]) => name);
  const parts = [[r, 128], [g, 256], [b, 256], [y, 256], [r, 128]];
  const inputs = parts.flatMap(([c, w]) => ['-f', 'lavfi', '-i', `color=c=${c}:size=${w}x512:rate=25:duration=30`]);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', ...inputs, '-filter_complex', `hstack=inputs=${parts.length}`,
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', join(library, 'tour_360.mp4')]);
  await program.addFolder(library);
  await program.waitForImages(1);
  [clip] = (await program.api('GET', '/api/images')).images;
});

after(() => closeAll(null, program));

// The colour of one pixel of the page, from a screenshot of it (a one-pixel PNG row).
async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x, y, width: 1, height: 1 } });
  const chunks = [];
  let colourType = 0;
  for (let at = 8; at < png.length;) {
    const len = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    if (type === 'IHDR') colourType = png[at + 8 + 9];
    if (type === 'IDAT') chunks.push(png.subarray(at + 8, at + 8 + len));
    at += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  assert.ok(colourType === 2 || colourType === 6);
  return [raw[1], raw[2], raw[3]];
}
const nearestBand = (rgb) => BANDS.map(([name, c]) => [name, c.reduce((s, v, i) => s + (v - rgb[i]) ** 2, 0)]).sort((a, b) => a[1] - b[1])[0][0];

async function openClip(page) {
  await openGallery(page, `${program.base}/`);
  await page.locator(`.media-item[data-image-id="${clip.id}"]`).click();
  await page.locator('.lightbox-video-element').waitFor();
}

test('the canvas draws the sphere; a drag turns to the next band; 180° stops the yaw at 90', async () => {
  const { context, page } = await openPage(program);
  try {
    await openClip(page);
    const canvas = page.locator('.vr-video-canvas');
    await canvas.waitFor();
    await page.getByLabel('VR input projection').selectOption('equirectangular');
    await page.getByLabel('VR input stereo layout').selectOption('mono');
    await page.getByRole('button', { name: '360°' }).click();
    const box = await canvas.boundingBox();
    const cx = Math.round(box.x + box.width / 2);
    const cy = Math.round(box.y + box.height / 2);
    await waitFor(async () => nearestBand(await pixel(page, cx, cy)) === 'blue', {
      what: 'the band straight ahead', progress: async () => JSON.stringify(await pixel(page, cx, cy)),
    });

    // Dragging 500 px to the left turns the view 90° to the right.
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    for (let i = 1; i <= 10; i++) await page.mouse.move(cx - i * 50, cy);
    await page.mouse.up();
    await waitFor(async () => nearestBand(await pixel(page, cx, cy)) === 'yellow', {
      what: 'the next band', progress: async () => JSON.stringify(await pixel(page, cx, cy)),
    });

    await page.getByRole('button', { name: 'Recenter VR view' }).click();
    await page.getByRole('button', { name: '180°' }).click();
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    for (let i = 1; i <= 20; i++) await page.mouse.move(cx - i * 60, cy);
    await page.locator('.vr-video-hint').getByText('90° / 0°').waitFor();
    await page.mouse.up();
    assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem('varnica_vr_view_settings'))).projection, '180');
  } finally {
    await context.close();
  }
});

test('without WebGL the flat player stays and says why', async () => {
  const { context, page, errors } = await openPage(program, { args: ['--disable-webgl', '--disable-3d-apis'], profile: 'no-webgl' });
  try {
    await openClip(page);
    await page.locator('.toast').getByText('VR view unavailable: WebGL is not supported by this device').waitFor();
    await page.locator('.vr-video-canvas').waitFor({ state: 'detached' });
    await waitFor(async () => (await page.locator('.lightbox-video-element').evaluate((v) => v.readyState)) >= 2, { what: 'the flat video' });
    if (errors.length) takeExpectedErrors(errors, /WebGL/);
  } finally {
    await context.close();
  }
});
