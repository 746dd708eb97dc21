// Browser tests of the lightbox's image adjustments against the real program: the live CSS
// preview, the server's exact preview, the write-back and a refused stale write.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, failOnPageErrors, makePng, openPage, startProgram, takeExpectedErrors, waitFor } from './harness.mjs';

failOnPageErrors();

let program;
let context;
let page;
let errors;
let picture;

before(async () => {
  program = await startProgram();
  const library = join(program.root, 'library');
  mkdirSync(library, { recursive: true });
  writeFileSync(join(library, 'grey.png'), makePng(240, 180, [90, 90, 90]));
  await program.addFolder(library);
  await program.waitForImages(1);
  [picture] = (await program.api('GET', '/api/images')).images;
  ({ context, page, errors } = await openPage(program));
});

after(() => closeAll(context, program));

const image = () => page.locator('img.lightbox-media');
const card = () => page.locator(`.media-item[data-image-id="${picture.id}"]`);
// The red channel at the centre of an image element, drawn the way the page shows it.
const centreRed = (l) => l.evaluate(async (img) => {
  if (!img.complete) await new Promise((r) => img.addEventListener('load', r, { once: true }));
  const c = document.createElement('canvas');
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const g = c.getContext('2d');
  g.drawImage(img, 0, 0);
  return g.getImageData(c.width >> 1, c.height >> 1, 1, 1).data[0];
});
const stored = async () => (await program.api('GET', `/api/images/${picture.id}?directory_id=${picture.directory_id}`)).file_hash;

test('brightness +60 previews live and exactly, Apply rewrites the file, a stale hash changes nothing', async () => {
  await page.goto(`${program.base}/`);
  const before = await centreRed(card().locator('img'));
  await card().click();
  await page.locator('.lightbox-adjust').click();
  const panel = page.locator('.lightbox-adjustments');
  assert.equal(await panel.getByRole('button', { name: 'Apply' }).isDisabled(), true, 'neutral values apply nothing');
  await panel.getByLabel('Brightness').fill('60');
  await panel.getByText('+60').waitFor();
  assert.equal(await image().evaluate((i) => i.style.filter), 'brightness(1.6) contrast(1)');

  await panel.getByRole('button', { name: 'Render Exact Preview' }).click();
  await waitFor(async () => (await image().getAttribute('src')).includes('/preview'), { what: 'the server preview' });
  assert.equal(await image().evaluate((i) => i.style.filter), '', 'the exact preview carries no CSS filter');
  assert.ok((await centreRed(image())) > 90 * 1.4, 'the server preview is brighter');

  const oldHash = await stored();
  await panel.getByRole('button', { name: 'Apply' }).click();
  await waitFor(async () => (await stored()) !== oldHash, { what: 'a new file hash' });
  await panel.waitFor({ state: 'detached' });
  await page.locator('.lightbox-close').click();
  await waitFor(async () => (await centreRed(card().locator('img'))) > before * 1.4, {
    what: 'the brighter thumbnail', progress: async () => String(await centreRed(card().locator('img'))),
  });

  // Another writer changes the file: the page's hash is stale, and its Apply changes nothing.
  await program.api('POST', `/api/images/${picture.id}/adjust?directory_id=${picture.directory_id}&library_id=${picture.library_id}`, {
    brightness: 10, contrast: 0, gamma: 0, expected_file_hash: await stored(),
  });
  const current = await stored();
  await card().click();
  await page.locator('.lightbox-adjust').click();
  await panel.getByLabel('Contrast').fill('20');
  await panel.getByRole('button', { name: 'Apply' }).click();
  await page.locator('.toast').getByText(/Failed to apply adjustments: /).waitFor();
  assert.equal(await stored(), current);
  takeExpectedErrors(errors, /409|Failed to apply adjustments|Failed to load resource/);
});
