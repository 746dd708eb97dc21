// Browser tests of the gallery over both storages at once: the primary library's folder moved
// into its main database by the storage migration (its cards list no directory of their own),
// and a second library whose folder keeps its own database, both numbering folders and pictures
// from 1. Paste Image lands in the card's folder, a still deleted while the page is open shows
// as missing, an unmounted library's cards say so or leave, a restart of the program is caught
// up with, and the page's controls take no card's clicks.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, failOnPageErrors, imageKey, makePng, openPage, startProgram, takeExpectedErrors, waitFor } from './harness.mjs';

failOnPageErrors();

let program;
let context;
let page;
let errors;
let second;
const folders = {};

const listed = async () => (await program.api('GET', '/api/images?per_page=200')).images;
const named = async (name) => (await listed()).find((i) => (i.original_filename ?? i.filename) === name);
const card = (item) => page.locator(`.media-item[data-image-key="${imageKey(item)}"]`);
// Ids repeat between the libraries: a picture of the second one is named by its address.
const inLibrary = (lib) => (i) => (lib === 'primary' ? i.library_id !== second : i.library_id === second);
// The error toasts shown (the success of a paste shows one of its own).
const toasts = () => page.locator('.toast-error').allTextContents();

function writeStills(folder, prefix, green) {
  mkdirSync(folder);
  for (let i = 0; i < 4; i++) writeFileSync(join(folder, `${prefix}-${i}.png`), makePng(48, 32 + i * 4, [i * 50, green, 90]));
}

before(async () => {
  program = await startProgram();
  folders.primary = join(program.root, 'migrated');
  writeStills(folders.primary, 'migrated', 10);
  await program.addFolder(folders.primary);
  await program.waitForImages(4);
  await program.waitForIdleQueue();
  await program.migrateToMainDatabase();

  second = await program.addLibrary(join(program.root, 'second-library'), 'second');
  folders.second = join(program.root, 'second');
  writeStills(folders.second, 'second', 220);
  await program.addFolder(folders.second, second);
  await program.waitForImages(8);
  await program.waitForIdleQueue();
  const all = await listed();
  assert.ok(all.filter(inLibrary('primary')).every((i) => i.directory_id === null), 'the migrated cards list no directory');
  ({ context, page, errors } = await openPage(program, { permissions: ['clipboard-read', 'clipboard-write'] }));
  await page.goto(`${program.base}/`);
  await waitFor(async () => (await page.locator('.media-item.loaded').count()) === 8, { what: 'every card drawn' });
});

after(() => closeAll(context, program));

async function copyPicture(rgb) {
  await page.evaluate(async (bytes) => {
    const blob = new Blob([new Uint8Array(bytes)], { type: 'image/png' });
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
  }, [...makePng(30, 20, rgb)]);
}

const pastedIn = (lib) => readdirSync(folders[lib]).filter((f) => f.startsWith('pasted-image'));

// Pastes through the context menu of `target` and waits until the program lists the new picture
// in the folder of `lib`, and in no other.
async function pasteInto(target, lib) {
  const other = lib === 'primary' ? 'second' : 'primary';
  const [mine, theirs] = [pastedIn(lib), pastedIn(other)];
  await target.click({ button: 'right' });
  const choice = page.getByRole('button', { name: 'Paste Image', exact: true });
  assert.equal(await choice.isEnabled(), true, 'Paste Image is enabled');
  await choice.click();
  const added = await waitFor(() => { const a = pastedIn(lib).filter((f) => !mine.includes(f)); return a.length && a; },
    { what: `a picture more in the ${lib} folder` });
  assert.equal(added.length, 1, `one picture more in the ${lib} folder: ${pastedIn(lib)}`);
  await page.getByText('Image pasted!', { exact: true }).first().waitFor();
  assert.deepEqual(pastedIn(other), theirs, `none in the ${other} folder`);
  const item = await waitFor(() => named(added[0]), { what: 'the pasted picture listed' });
  assert.equal(inLibrary(lib)(item), true, JSON.stringify(item));
}

describe('on the migrated library and on the second library', () => {
  for (const lib of ['primary', 'second']) {
    test(`Paste Image from a card and from the lightbox lands in the ${lib} picture's folder`, async () => {
      const target = (await listed()).filter(inLibrary(lib))[0];
      await copyPicture([250, 120, 10]);
      await pasteInto(card(target), lib);
      await card(target).click();
      await page.locator('.lightbox img.lightbox-media').waitFor();
      await copyPicture([10, 120, 250]);
      await pasteInto(page.locator('.lightbox img.lightbox-media'), lib);
      await page.keyboard.press('Escape');
      await page.locator('.lightbox').waitFor({ state: 'detached' });
    });

    test(`a ${lib} still deleted while the page is open shows File Missing in the lightbox and on its card, without a toast`, async () => {
      const gone = (await listed()).filter(inLibrary(lib)).find((i) => /-3\.png$/.test(i.original_filename));
      await card(gone).waitFor();
      rmSync(gone.file_path);
      await card(gone).click();
      await page.locator('.lightbox-unavailable', { hasText: 'File Missing' }).waitFor();
      await page.getByText('This file has been deleted or moved.').waitFor();
      // The information panel's own reading of the file is answered too, and says nothing.
      await page.waitForTimeout(500);
      assert.deepEqual(await toasts(), []);
      await page.keyboard.press('Escape');
      await card(gone).locator('.file-status-overlay', { hasText: 'File Missing' }).waitFor();
      assert.deepEqual(await toasts(), []);
      takeExpectedErrors(errors, /status of 40[034]/);
    });
  }
});

describe('an unmounted library', () => {
  test('its cards say so while the page hears no events, and leave once the stream is back', async () => {
    const own = (await listed()).filter(inLibrary('second')).filter((i) => existsSync(i.file_path));
    // The page's event stream is cut: it cannot hear of the unmount.
    await page.route('**/api/library/events', (route) => route.abort());
    await page.reload();
    await card(own[0]).waitFor();
    await program.api('POST', `/api/libraries/${second}/unmount`);
    await card(own[0]).click();
    await page.locator('.lightbox-unavailable', { hasText: 'Library Unmounted' }).waitFor();
    await page.getByText(/The library holding this file is not mounted/).waitFor();
    await page.keyboard.press('Escape');
    await card(own[0]).locator('.file-status-overlay', { hasText: 'Library Unmounted' }).waitFor();
    assert.deepEqual(await toasts(), []);

    await page.unroute('**/api/library/events');
    await waitFor(async () => (await card(own[0]).count()) === 0, { what: 'the unmounted library\'s cards to leave' });
    assert.equal(await page.locator('.media-item[data-image-key]').count(), (await listed()).length);
    takeExpectedErrors(errors, /status of 40[34]/, /\[SSE\] Connection error/, /ERR_FAILED/);
  });

  test('mounting it again brings its cards back by themselves', async () => {
    await program.api('POST', `/api/libraries/${second}/mount`);
    const own = (await listed()).filter(inLibrary('second'));
    assert.ok(own.length > 0);
    await waitFor(async () => (await card(own[0]).count()) === 1, { what: 'the mounted library\'s cards' });
  });
});

test('a picture imported while the program was stopped appears once the page\'s stream is back', async () => {
  const before = await page.locator('.media-item[data-image-key]').count();
  await program.restart(() => {
    writeFileSync(join(folders.primary, 'while-stopped.png'), makePng(64, 40, [250, 250, 0]));
  });
  const added = await waitFor(() => named('while-stopped.png'), { what: 'the picture imported at start-up' });
  await card(added).waitFor({ timeout: 60_000 });
  assert.equal(await page.locator('.media-item[data-image-key]').count(), before + 1);
  // The stream broke off when the program stopped.
  takeExpectedErrors(errors, /\[SSE\] Connection error/, /net::ERR_/);
});

test('the top-right card opens on a click at its centre: no control lies over it', async () => {
  await page.goto(`${program.base}/`);
  await waitFor(async () => (await page.locator('.media-item.loaded').count()) >= 8, { what: 'the cards drawn' });
  const boxes = await page.locator('.media-item[data-image-key]').evaluateAll((cards) => cards.map((c) => {
    const r = c.getBoundingClientRect();
    return { key: c.dataset.imageKey, x: r.x + r.width / 2, y: r.y + r.height / 2, top: r.top, right: r.right };
  }));
  const topRight = boxes.reduce((a, b) => (b.top < a.top - 1 || (Math.abs(b.top - a.top) <= 1 && b.right > a.right) ? b : a));
  const under = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('.media-item')?.getAttribute('data-image-key'), topRight);
  assert.equal(under, topRight.key, 'the card is what lies under its centre');
  await page.mouse.click(topRight.x, topRight.y);
  await page.locator('.lightbox').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Done' }).count(), 0, 'no selection mode');
  await page.keyboard.press('Escape');
  // The controls sit in a row under the grid.
  const controls = await page.locator('.floating-controls').boundingBox();
  const grid = await page.locator('.masonry-container').boundingBox();
  assert.ok(controls.y >= grid.y + grid.height - 1, `controls at ${controls.y}, grid ends at ${grid.y + grid.height}`);
});
