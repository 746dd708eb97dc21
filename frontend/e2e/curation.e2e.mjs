// Browser test of the curation game against the real program with the built-in add-on:
// keep, discard (the file goes to the dumpster) and undo (it comes back) by keys, then the
// completion dialog with the count of matching favourites.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, failOnPageErrors, openPage, startProgram, waitFor, writePngs } from './harness.mjs';

failOnPageErrors();

let program;
let context;
let page;
let library;

before(async () => {
  program = await startProgram();
  library = join(program.root, 'library');
  mkdirSync(library, { recursive: true });
  writePngs(library, 3, 'cur');
  await program.addFolder(library);
  await program.waitForImages(3);
  await program.api('POST', '/api/addons/curation-game/install');
  ({ context, page } = await openPage(program));
});

after(() => closeAll(context, program));

// The game ignores keys while it is busy (a decision saved, the queue refilled), as a user
// sees from its disabled buttons; a key pressed before then is lost.
const press = async (key) => {
  await page.locator('.curation-keep:enabled').waitFor();
  await page.keyboard.press(key);
};
const favourites = async () => (await program.api('GET', '/api/images?favorites_only=true')).total;
const shownId = async () => Number(await page.locator('img.lightbox-media').evaluate((i) => new URL(i.src).pathname.split('/')[3]));
const fileOf = async (id) => {
  const it = (await program.api('GET', '/api/images?per_page=10')).images.find((i) => i.id === id);
  return join(library, String(it?.original_filename ?? it?.filename));
};

test('keep, discard and undo by keys, then the completion dialog counts the favourites', async () => {
  await page.goto(`${program.base}/?sort=filename_asc`);
  await page.getByRole('button', { name: 'Curation Game' }).click();
  await page.locator('.lightbox.curation-active').waitFor();
  await page.locator('.curation-status').getByText('3 queued').waitFor();

  const first = await shownId();
  await press('k');
  await page.locator('.curation-status').getByText('Curated 1').waitFor();
  await waitFor(async () => (await favourites()) === 1, { what: 'the kept item a favourite' });

  const second = await shownId();
  assert.notEqual(second, first);
  const file = await fileOf(second);
  await press('d');
  await page.locator('.curation-status').getByText('Curated 2').waitFor();
  await waitFor(() => !existsSync(file) && existsSync(join(library, 'dumpster', file.slice(library.length + 1))), { what: 'the file in the dumpster' });

  await press('u');
  await page.locator('.curation-status').getByText('Curated 1').waitFor();
  await waitFor(() => existsSync(file), { what: 'the file back' });
  assert.equal(await shownId(), second, 'the undone item comes first again');

  await press('k');
  await page.locator('.curation-status').getByText('Curated 2').waitFor();
  await press('k');
  const dialog = page.locator('.curation-dialog');
  await dialog.getByText('No more media left to curate').waitFor();
  await dialog.getByText('Unfavorite all 3 matching items and start another curation run?').waitFor();
  assert.equal(await favourites(), 3);

  await dialog.getByRole('button', { name: 'Unfavorite & Run Again' }).click();
  await page.locator('.curation-status').getByText('3 queued').waitFor();
  assert.equal(await favourites(), 0);
  await page.keyboard.press('Escape');
  await page.locator('.lightbox').waitFor({ state: 'detached' });
});
