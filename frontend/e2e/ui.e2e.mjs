// Browser tests of the gallery, the lightbox and the directories page against the real
// program serving the built front end.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { join } from 'node:path';
import {
  closeAll, failOnPageErrors, openPage, pageSourceGlyphs, takeExpectedErrors, startProgram, unrenderedGlyphs, waitFor, writePngs,
} from './harness.mjs';

// More than two pages of a 1400 x 900 window at the default tile size (50 per page).
const COUNT = 130;

failOnPageErrors();

let program;
let context;
let page;
let pageErrors = [];

before(async () => {
  program = await startProgram();
  const library = join(program.root, 'library');
  writePngs(library, COUNT);
  await program.addFolder(library);
  await program.waitForImages(COUNT);
  ({ context, page, errors: pageErrors } = await openPage(program));
});

after(() => closeAll(context, program));

describe('gallery', () => {
  test('shows the registered folder as cards, draws only what is near the screen, and pages in the rest on scrolling', async () => {
    await page.goto(`${program.base}/?sort=filename_asc`);
    assert.equal(await page.title(), 'Varnica');
    await page.waitForSelector('.media-item[data-image-id]');
    await page.getByText(`${COUNT} results`).waitFor();
    const drawn = await page.locator('.media-item[data-image-id]').count();
    assert.ok(drawn > 0 && drawn < COUNT, `drawn ${drawn}`);
    const keys = await page.locator('.media-item').evaluateAll((els) => els.map((e) => e.getAttribute('data-image-key')));
    assert.equal(new Set(keys).size, keys.length);
    assert.ok(keys.every((k) => /^[0-9a-f-]+:1:\d+$/.test(k)), keys.join(','));

    const all = (await program.api('GET', `/api/images?sort=filename_asc&per_page=${COUNT}`)).images;
    const lastCard = page.locator(`.media-item[data-image-id="${all[COUNT - 1].id}"]`);
    await waitFor(async () => {
      await page.locator('.masonry-container').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      return (await lastCard.count()) === 1;
    }, { what: 'the last card after scrolling', intervalMs: 300 });
    assert.equal(await page.locator(`.media-item[data-image-id="${all[0].id}"]`).count(), 0, 'the first card is no longer drawn');
  });

  test('a client route that the page owns is answered with the page (no reload needed)', async () => {
    await page.goto(`${program.base}/directories`);
    await page.getByRole('heading', { name: 'Watch Directories' }).waitFor();
    await page.getByRole('link', { name: 'Gallery' }).click();
    await page.waitForSelector('.media-item[data-image-id]');
    assert.equal(new URL(page.url()).pathname, '/');
  });

  test('sorting by name goes into the address and orders the cards', async () => {
    await page.goto(`${program.base}/`);
    await page.waitForSelector('.media-item[data-image-id]');
    await page.getByLabel('Sort').selectOption('filename_desc');
    await waitFor(async () => new URL(page.url()).searchParams.get('sort') === 'filename_desc', { what: 'the sort in the address' });
    const expected = (await program.api('GET', `/api/images?sort=filename_desc&per_page=${COUNT}`)).images.map((i) => String(i.id));
    assert.equal(expected.length, COUNT);
    await waitFor(async () => (await page.locator('.media-item').first().getAttribute('data-image-id')) === expected[0],
      { what: 'the last file name first' });
  });
});

describe('lightbox', () => {
  test('opens on a card, pages with the arrow keys and closes with Escape', async () => {
    await page.goto(`${program.base}/?sort=filename_asc`);
    await page.locator('.media-item[data-image-id]').first().waitFor();
    const first = (await program.api('GET', '/api/images?sort=filename_asc&per_page=1')).images[0];
    assert.equal(first.original_filename ?? first.filename, 'img-00000.png');
    await page.locator(`.media-item[data-image-id="${first.id}"]`).click();
    const counter = page.locator('.lightbox-counter');
    await counter.waitFor();
    assert.equal(await counter.textContent(), `1 / ${COUNT}`);
    await page.keyboard.press('ArrowRight');
    await waitFor(async () => (await counter.textContent()) === `2 / ${COUNT}`, { what: 'the second item' });
    // The second file is shown: either the picture itself or, where the program does not
    // serve files yet, the diagnostics panel naming that image.
    const second = (await program.api('GET', '/api/images?sort=filename_asc&per_page=2')).images[1];
    await waitFor(async () => (await page.locator('.lightbox-media[alt="img-00001.png"]').count()) === 1 ||
      (await page.locator('.lightbox-unavailable.missing', { hasText: `image ${second.id}` }).count()) === 1, { what: 'the second file' });
    await page.keyboard.press('ArrowLeft');
    await waitFor(async () => (await counter.textContent()) === `1 / ${COUNT}`, { what: 'the first item again' });

    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('.lightbox').count()) === 0, { what: 'the lightbox to close' });
    assert.equal(new URL(page.url()).searchParams.get('sort'), 'filename_asc');
  });

  test('a card\'s context-menu choice acts alone: no lightbox opens and the selection stays as it was', async () => {
    await page.goto(`${program.base}/?sort=filename_asc`);
    const [a, b] = (await program.api('GET', '/api/images?sort=filename_asc&per_page=2')).images;
    const card = (item) => page.locator(`.media-item[data-image-id="${item.id}"]`);
    // Copying works or not (the browser may refuse the clipboard): either way its toast ends it.
    const copyFrom = async (item) => {
      await card(item).click({ button: 'right' });
      await page.locator('.context-menu button', { hasText: 'Copy Image' }).click();
      await page.locator('.toast').getByText(/Copied to clipboard!|Cannot copy this file/).last().waitFor();
      assert.equal(await page.locator('.context-menu').count(), 0, 'the menu closed');
    };

    await copyFrom(a);
    assert.equal(await page.locator('.lightbox').count(), 0, 'no lightbox opened');

    await page.getByRole('button', { name: 'Select', exact: true }).click();
    await card(a).click();
    await page.getByText('1 selected').waitFor();
    await copyFrom(b);
    await copyFrom(a);
    assert.match(await card(a).getAttribute('class'), /\bselected\b/);
    assert.doesNotMatch(await card(b).getAttribute('class'), /\bselected\b/);
    assert.equal(await page.getByText('1 selected').count(), 1);
    assert.equal(await page.locator('.lightbox').count(), 0);
    await page.getByRole('button', { name: 'Done', exact: true }).click();
  });

  test('the browser back button closes the lightbox', async () => {
    await page.locator('.media-item[data-image-id]').first().click();
    await page.locator('.lightbox').waitFor();
    await page.goBack();
    await waitFor(async () => (await page.locator('.lightbox').count()) === 0, { what: 'the lightbox to close' });
    assert.ok((await page.locator('.media-item[data-image-id]').count()) > 0);
  });
});

describe('directories page', () => {
  test('adds a folder by its path and removes it again', async () => {
    const extra = join(program.root, 'extra');
    writePngs(extra, 2, 'extra');
    await page.goto(`${program.base}/directories`);
    await page.locator('.directory-item').first().waitFor();
    assert.equal(await page.locator('.directory-list .directory-item').count(), 1);

    await page.getByRole('button', { name: '+ Add Directory' }).click();
    await page.getByLabel('Folder path').fill(extra);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    const added = page.locator('.directory-item', { hasText: extra });
    await added.waitFor();

    page.once('dialog', (d) => {
      assert.match(d.message(), /^Remove "extra" from watch list\?/);
      d.accept();
    });
    await added.getByRole('button', { name: 'Remove' }).click();
    await waitFor(async () => (await page.locator('.directory-item', { hasText: extra }).count()) === 0, { what: 'the folder to go' });
    const left = await program.api('GET', '/api/directories');
    assert.equal(left.directories.length, 1);
  });

  test('a refused folder reports the server\'s reason in a toast', async () => {
    await page.getByRole('button', { name: '+ Add Directory' }).click();
    await page.getByLabel('Folder path').fill(join(program.root, 'does-not-exist'));
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.locator('.toast-error', { hasText: 'Failed to add directory: ' }).first().waitFor();
    takeExpectedErrors(pageErrors, /status of 400 .*\/api\/directories\]$/);
  });
});

describe('family mode', () => {
  test('a locked gallery offers the PIN form; a wrong PIN is refused and the right one unlocks', async () => {
    await program.api('POST', '/api/settings/family-mode', { enabled: true, pin: '2468' });
    await program.api('POST', '/api/settings/family-mode/lock');
    await page.goto(`${program.base}/`);
    await page.getByTitle('Family mode is active — click to unlock').click();
    await page.getByPlaceholder('PIN').fill('0000');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByText('Wrong PIN').waitFor();
    await page.getByPlaceholder('PIN').fill('2468');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByTitle('Click to enable family mode').waitFor();
    assert.equal((await program.api('GET', '/api/settings/family-mode')).is_locked, false);
    takeExpectedErrors(pageErrors, /status of 403 .*\/api\/settings\/family-mode\/unlock\]$/);
  });
});

test('every symbol the page draws has a font here: the others are the page\'s own icons', async () => {
  await page.goto(`${program.base}/`);
  const glyphs = pageSourceGlyphs();
  assert.ok(glyphs.includes('\u2605'), 'the scan finds the sources\' symbols');
  // The check tells a glyph no font has from one drawn.
  assert.deepEqual(await unrenderedGlyphs(page, '\u{E001}\u2605'), ['\u{E001}']);
  assert.deepEqual(await unrenderedGlyphs(page, glyphs), []);
});

test('no script error was raised on any page', () => {
  assert.deepEqual(pageErrors.map(String), []);
});
