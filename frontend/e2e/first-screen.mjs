// Prints how long the first screen of a 10,000-image library takes to draw in Chromium,
// from navigation to the first drawn cards. A figure for people, not a test.
import { join } from 'node:path';
import { cpus } from 'node:os';
import { startBrowser, startProgram, writePngs } from './harness.mjs';

const COUNT = Number(process.env.VARNICA_BENCH_IMAGES ?? 10_000);
const program = await startProgram();
try {
  const library = join(program.root, 'library');
  let t = Date.now();
  writePngs(library, COUNT);
  console.log(`generated ${COUNT} PNGs in ${Date.now() - t} ms`);
  t = Date.now();
  await program.addFolder(library);
  await program.waitForImages(COUNT, 1_800_000);
  console.log(`imported ${COUNT} images in ${Date.now() - t} ms`);
  const context = await startBrowser(program.root);
  const page = await context.newPage();
  for (let run = 1; run <= 3; run++) {
    const start = Date.now();
    await page.goto(`${program.base}/`);
    await page.waitForSelector('.media-item[data-image-id]');
    const drawn = Date.now() - start;
    const cards = await page.locator('.media-item[data-image-id]').count();
    console.log(`run ${run}: first screen of ${COUNT} images drawn ${drawn} ms after navigation (${cards} cards drawn, ${cpus().length} cores)`);
  }
  await context.close();
} finally {
  await program.stop();
}
