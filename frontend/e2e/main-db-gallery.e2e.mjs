// Browser test of a library kept in its main database: two folders imported by the real
// program, moved into the main database by the storage migration, their own databases deleted;
// the gallery then draws every picture and the lightbox shows one, and a file dropped into
// a folder afterwards joins the others.
import assert from 'node:assert/strict';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, failOnPageErrors, makePng, openPage, startProgram, waitFor } from './harness.mjs';

failOnPageErrors();

let program;
let context;
let page;

const COUNT = 12;

before(async () => {
  program = await startProgram();
  // Each folder's pictures have colours of their own: no picture is a copy of another.
  [['one', 10], ['two', 220]].forEach(([name, green]) => {
    mkdirSync(join(program.root, name));
    for (let i = 0; i < COUNT / 2; i++) {
      writeFileSync(join(program.root, name, `${name}-${i}.png`), makePng(48, 32 + i * 4, [i * 40, green, 90]));
    }
  });
  await program.addFolder(join(program.root, 'one'));
  await program.addFolder(join(program.root, 'two'));
  await program.waitForImages(COUNT);
  await program.waitForIdleQueue();
  await program.migrateToMainDatabase();
  assert.equal((await program.api('GET', '/api/settings/migration')).current_mode, 'main_db');
  ({ context, page } = await openPage(program));
});

after(() => closeAll(context, program));

describe('a library in the main database', () => {
  test('the gallery draws every picture and the lightbox shows one', async () => {
    await page.goto(`${program.base}/`);
    const cards = page.locator('.media-item[data-image-id]');
    let seen = 0;
    await waitFor(async () => (seen = await cards.count()) === COUNT, { what: () => `${COUNT} cards (seen ${seen})` });
    await waitFor(async () => (await page.locator('.media-item.loaded[data-image-id]').count()) === COUNT,
      { what: 'every thumbnail to load' });
    const drawn = await page.locator('.media-item.loaded img').evaluateAll((imgs) => imgs.map((i) => i.naturalWidth));
    assert.equal(drawn.length, COUNT);
    assert.ok(drawn.every((w) => w > 0), `thumbnail widths ${drawn}`);

    await cards.first().click();
    await page.locator('.lightbox').waitFor();
    const original = page.locator('.lightbox img.lightbox-media');
    await original.waitFor();
    assert.match(await original.getAttribute('src'), /\/file\?directory_id=\d+&library_id=/);
    await waitFor(async () => (await original.evaluate((i) => i.complete && i.naturalWidth)) > 0,
      { what: 'the lightbox picture to load' });
  });

  test('a file dropped into a folder afterwards is shown beside the earlier pictures', async () => {
    const before = (await program.api('GET', '/api/images?per_page=100')).images.map((i) => i.id);
    assert.equal(before.length, COUNT);
    // Written beside the folder and renamed into it, as a copy finishes a file.
    const made = join(program.root, 'dropped.png');
    writeFileSync(made, makePng(60, 40, [250, 250, 0]));
    renameSync(made, join(program.root, 'one', 'dropped.png'));
    await program.waitForImages(COUNT + 1);
    const listed = (await program.api('GET', '/api/images?per_page=100')).images;
    const dropped = listed.find((i) => i.original_filename === 'dropped.png');
    assert.ok(dropped, JSON.stringify(listed.map((i) => i.original_filename)));
    const ids = (list) => [...list].sort((a, b) => a - b);
    assert.deepEqual(ids(listed.map((i) => i.id).filter((id) => id !== dropped.id)), ids(before));

    await page.goto(`${program.base}/`);
    const loaded = page.locator('.media-item.loaded[data-image-id]');
    let seen = 0;
    await waitFor(async () => (seen = await loaded.count()) === COUNT + 1,
      { what: () => `${COUNT + 1} loaded cards (seen ${seen})` });
    const shown = await loaded.evaluateAll((cards) => cards.map((c) => Number(c.dataset.imageId)));
    assert.deepEqual(ids(shown), ids(listed.map((i) => i.id)));
    const width = await page.locator(`.media-item[data-image-id="${dropped.id}"] img`)
      .evaluate((i) => i.naturalWidth);
    assert.ok(width > 0, 'the dropped picture is drawn');
  });
});
