// Browser test: a picture dropped into a watched folder shows its generation settings in the
// media information panel, read by the program on its own (nobody asks for an extraction).
import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, failOnPageErrors, makePngWithText, openPage, startProgram, waitFor } from './harness.mjs';

const PARAMETERS = 'a lighthouse at dusk, oil painting\nNegative prompt: blurry, text\n'
  + 'Steps: 28, Sampler: DPM++ 2M Karras, CFG scale: 6.5, Seed: 424242, Model: harborMix_v3';


failOnPageErrors();

let program;
let context;
let page;
let pageErrors = [];
const extractionRequests = [];

before(async () => {
  program = await startProgram();
  const folder = join(program.root, 'watched');
  mkdirSync(folder);
  await program.addFolder(folder);
  ({ context, page, errors: pageErrors } = await openPage(program));
  page.on('request', (r) => { if (r.url().includes('extract-metadata')) extractionRequests.push(r.url()); });
  await page.goto(`${program.base}/?sort=filename_asc`);
  // Saved the way a browser or an image generator saves: written beside, then renamed in.
  writeFileSync(join(folder, 'dusk.png.part'), makePngWithText(64, 96, [10, 20, 30], { parameters: PARAMETERS }));
  renameSync(join(folder, 'dusk.png.part'), join(folder, 'dusk.png'));
});

after(() => closeAll(context, program));

test('the media information of a freshly dropped picture shows its prompt and settings', async () => {
  const image = await waitFor(async () => (await program.api('GET', '/api/images?per_page=10')).images.find((i) => i.prompt),
    { what: 'the settings to be read' });
  await page.reload();
  await page.locator(`.media-item[data-image-id="${image.id}"]`).click();
  await page.locator('.lightbox').waitFor();
  await page.getByTitle('Media information').click();
  const panel = page.locator('.sidebar.visible .media-info-panel');
  await panel.getByRole('heading', { name: 'AI Generation' }).waitFor();
  assert.equal(await panel.locator('.prompt-section:not(.negative) .prompt-text').textContent(), 'a lighthouse at dusk, oil painting');
  assert.equal(await panel.locator('.prompt-section.negative .prompt-text').textContent(), 'blurry, text');
  assert.deepEqual(await panel.locator('.param-tag').allTextContents(),
    ['Model: harborMix_v3', 'Seed: 424242', 'Steps: 28', 'CFG: 6.5', 'Sampler: DPM++ 2M Karras']);

  assert.deepEqual(extractionRequests, []);
  const { tasks } = await program.api('GET', '/api/library/queue/tasks?task_type=extract_metadata');
  assert.deepEqual(tasks.map((t) => [t.status, t.payload.image_id]), [['completed', image.id]]);
});

test('no script error was raised on any page', () => {
  assert.deepEqual(pageErrors.map(String), []);
});
