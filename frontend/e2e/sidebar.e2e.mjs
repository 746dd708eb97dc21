// Browser tests of the gallery sidebar (tag browser, saved searches, filter panel, media
// information) against the real program on a small library made by the test.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, failOnPageErrors, makePngWithText, openPage, startProgram, tagImages, waitFor, writePngs } from './harness.mjs';

const LONG_PROMPT = `a lighthouse on a cliff at dusk, ${'highly detailed, '.repeat(12)}end`;
const PARAMETERS = `${LONG_PROMPT}\nNegative prompt: blurry, low quality\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1234, Model: testmodel`;


failOnPageErrors();

let program;
let context;
let page;
let images; // by file name
let pageErrors = [];

before(async () => {
  program = await startProgram();
  const library = join(program.root, 'library');
  writePngs(library, 3, 'pic'); // 40x40, 60x70, 80x40
  writeFileSync(join(library, 'generated.png'), makePngWithText(64, 96, [10, 20, 30], { parameters: PARAMETERS }));
  await program.addFolder(library);
  await program.waitForImages(4);
  const list = (await program.api('GET', '/api/images?per_page=10')).images;
  images = Object.fromEntries(list.map((i) => [i.original_filename ?? i.filename, i]));
  const link = (file, tags) => ({ imageId: images[file].id, directoryId: images[file].directory_id, tags });
  await tagImages(program.root, [
    link('pic-00000.png', [{ name: 'blue_sky', category: 'general' }, { name: 'some_painter', category: 'artist' }]),
    link('pic-00001.png', [{ name: 'blue_sky', category: 'general' }, { name: 'cat', category: 'general' }]),
    link('generated.png', [{ name: 'lighthouse', category: 'general' }]),
  ]);
  const generated = images['generated.png'];
  await program.api('POST', '/api/images/batch/extract-metadata', { image_ids: [generated.id] });
  await waitFor(async () => (await program.api('GET', `/api/images?per_page=10`)).images.some((i) => i.id === generated.id && i.prompt),
    { what: 'the generation settings to be read' });
  ({ context, page, errors: pageErrors } = await openPage(program, { permissions: ['clipboard-read', 'clipboard-write'] }));
});

after(() => closeAll(context, program));

const tagsInAddress = () => new URL(page.url()).searchParams.get('tags');
const cardCount = () => page.locator('.media-item[data-image-id]').count();

describe('tag browser', () => {
  test('shows the library\'s tags by category, suggests by typing, and filters by the chosen tag', async () => {
    await page.goto(`${program.base}/`);
    await page.getByText('4 results').waitFor();
    const groups = page.locator('.tag-group h3');
    await waitFor(async () => (await groups.count()) === 2, { what: 'the tag groups' });
    assert.deepEqual(await groups.allTextContents(), ['artist', 'general']);
    assert.match(await page.locator('.tag-group .tag-artist').first().textContent(), /^some_painter 1$/);

    const field = page.getByPlaceholder('Type to search tags...');
    await field.fill('b');
    await field.fill('blu');
    const suggestion = page.locator('.tag-suggestion');
    await suggestion.first().waitFor();
    assert.deepEqual(await suggestion.allTextContents(), ['blue sky (2)']);
    await field.press('ArrowDown');
    assert.equal(await suggestion.first().getAttribute('aria-selected'), 'true');
    await field.press('Enter');
    await waitFor(async () => tagsInAddress() === 'blue_sky', { what: 'the tag in the address' });
    await page.getByText('2 results').waitFor();
    assert.equal(await field.inputValue(), '');

    // A second tag narrows further; a page tag click toggles it off again.
    await page.locator('.tag-group .tag', { hasText: 'cat' }).click();
    await waitFor(async () => tagsInAddress() === 'blue_sky,cat', { what: 'both tags' });
    await page.getByText('1 results').waitFor();
    await waitFor(async () => (await cardCount()) === 1, { what: 'one card' });
    // An active tag is not suggested again.
    const answered = page.waitForResponse((r) => r.url().includes('/api/tags/autocomplete'));
    await field.fill('blue');
    await answered;
    assert.equal(await suggestion.count(), 0);
    await field.press('Escape');
    assert.equal(await field.inputValue(), '');

    await page.getByTitle('Remove from filters').filter({ hasText: 'blue_sky' }).click();
    await waitFor(async () => tagsInAddress() === 'cat', { what: 'one tag left' });
    await page.getByTitle('Remove from filters').filter({ hasText: 'cat' }).click();
    await waitFor(async () => tagsInAddress() === null, { what: 'no tag left' });
    await page.getByText('4 results').waitFor();
  });
});

describe('filters and saved searches', () => {
  test('the filter panel searches by directory and more filters, with the count badge', async () => {
    await page.goto(`${program.base}/`);
    await page.getByRole('button', { name: /^Filters/ }).click();
    const directories = (await program.api('GET', '/api/directories')).directories;
    const folder = page.locator('.directory-buttons button', { hasText: directories[0].name });
    assert.equal(await folder.locator('.count').textContent(), '4');
    await folder.click();
    await waitFor(async () => new URL(page.url()).searchParams.get('directory') === String(directories[0].id), { what: 'the directory' });
    assert.equal(new URL(page.url()).searchParams.get('library'), directories[0].library_id);
    await page.getByText('4 results').waitFor();

    await page.getByRole('button', { name: 'More Filters' }).click();
    await page.getByRole('button', { name: 'Portrait' }).click();
    await waitFor(async () => new URL(page.url()).searchParams.get('orientation') === 'portrait', { what: 'the orientation' });
    await page.getByText('2 results').waitFor(); // 60x70 and 64x96
    await waitFor(async () => (await page.locator('.filter-count-badge').textContent()) === '1', { what: 'the count badge' });
    await page.getByRole('button', { name: 'Portrait' }).click();
    await waitFor(async () => new URL(page.url()).searchParams.get('orientation') === null, { what: 'the orientation cleared' });
    await waitFor(async () => (await page.locator('.filter-count-badge').count()) === 0, { what: 'no count badge' });
    // Each row's first choice stands for no filter of its kind and clears one that is set.
    const row = (title) => page.locator(`h3:text-is("${title}") + .chip-row`);
    for (const [title, none] of [['Timeframe', 'All Time'], ['Min Resolution', 'Any'], ['Orientation', 'Any'], ['Video Duration', 'Any']]) {
      assert.equal(await row(title).locator('button').first().textContent(), none);
      assert.equal(await row(title).locator('button').first().getAttribute('class'), 'active');
    }
    await row('Orientation').getByRole('button', { name: 'Landscape' }).click();
    await waitFor(async () => new URL(page.url()).searchParams.get('orientation') === 'landscape', { what: 'landscape' });
    await row('Orientation').getByRole('button', { name: 'Any' }).click();
    await waitFor(async () => new URL(page.url()).searchParams.get('orientation') === null, { what: 'any orientation' });
    // Filter section state survives a reload.
    await page.reload();
    await page.getByRole('button', { name: 'All Directories' }).click();
    await waitFor(async () => new URL(page.url()).searchParams.get('directory') === null, { what: 'all directories' });
  });

  test('a saved search is stored on the program, applied from its chip and deleted', async () => {
    await page.goto(`${program.base}/?tags=cat&sort=filename_desc`);
    await page.getByText('1 results').waitFor();
    await page.getByRole('button', { name: 'Save current filters' }).click();
    const name = page.getByPlaceholder('Search name...');
    assert.equal(await page.getByRole('button', { name: 'Save', exact: true }).isDisabled(), true);
    await name.fill('Cats');
    await name.press('Enter');
    const chip = page.locator('.saved-search-apply', { hasText: 'Cats' });
    await chip.waitFor();
    const stored = (await program.api('GET', '/api/settings/saved-searches')).searches;
    assert.equal(stored.length, 1);
    assert.deepEqual({ tags: stored[0].filters.tags, sort: stored[0].filters.sort, directory_id: stored[0].filters.directory_id },
      { tags: 'cat', sort: 'filename_desc', directory_id: null });

    await page.getByRole('button', { name: 'Clear' }).click();
    await waitFor(async () => tagsInAddress() === null, { what: 'cleared filters' });
    await page.reload();
    await chip.click();
    await waitFor(async () => tagsInAddress() === 'cat' && new URL(page.url()).searchParams.get('sort') === 'filename_desc', { what: 'the saved filters' });
    await page.getByText('1 results').waitFor();

    await page.getByRole('button', { name: 'Delete Cats' }).click();
    await waitFor(async () => (await chip.count()) === 0, { what: 'the chip to go' });
    assert.deepEqual((await program.api('GET', '/api/settings/saved-searches')).searches, []);
  });
});

describe('media information', () => {
  test('the lightbox\'s item shows its rows, tags and generation settings in the sidebar', async () => {
    const generated = images['generated.png'];
    // A query of its own, so the filters the page remembers are not restored.
    await page.goto(`${program.base}/?sort=filename_asc`);
    await page.locator(`.media-item[data-image-id="${generated.id}"]`).click();
    await page.locator('.lightbox').waitFor();
    await page.getByTitle('Media information').click();
    const panel = page.locator('.sidebar.visible .media-info-panel');
    await panel.waitFor();
    const row = (label) => panel.locator('.info-row', { has: page.locator('dt', { hasText: new RegExp(`^${label}$`) }) }).locator('dd');
    assert.equal(await row('ID').textContent(), `#${generated.id}`);
    await waitFor(async () => (await row('Resolution').textContent()) === '64x96', { what: 'the resolution' });
    assert.equal(await row('Format').textContent(), 'PNG');
    assert.equal(await row('Path').textContent(), generated.file_path);
    assert.equal(await row('Directory').textContent(), generated.directory_name);

    await row('Path').click();
    await waitFor(async () => (await row('Path').textContent()) === '✓ Copied', { what: 'the copied mark' });
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), generated.file_path);

    await panel.getByRole('heading', { name: 'AI Generation' }).waitFor();
    const positive = panel.locator('.prompt-section:not(.negative) .prompt-text');
    assert.equal(await positive.textContent(), `${LONG_PROMPT.slice(0, 150)}...`);
    await panel.getByRole('button', { name: 'Show more' }).click();
    assert.equal(await positive.textContent(), LONG_PROMPT);
    assert.equal(await panel.locator('.prompt-section.negative .prompt-text').textContent(), 'blurry, low quality');
    assert.deepEqual(await panel.locator('.param-tag').allTextContents(), ['Model: testmodel', 'Seed: 1234', 'Steps: 20', 'CFG: 7', 'Sampler: Euler a']);

    // A tag of the item filters the gallery by it.
    await panel.locator('.tag', { hasText: 'lighthouse' }).click();
    await waitFor(async () => tagsInAddress() === 'lighthouse', { what: 'the item\'s tag in the address' });
  });
});

describe('family mode', () => {
  test('locking from the sidebar keeps the family-safe ratings; an unlock announced by the program restores all five', async () => {
    await program.api('POST', '/api/settings/family-mode', { enabled: true, pin: '1357' });
    await page.goto(`${program.base}/?sort=filename_asc`);
    const rating = () => new URL(page.url()).searchParams.get('rating');
    await page.getByTitle('Click to enable family mode').click();
    await waitFor(async () => rating() === 'pg,pg13', { what: 'the family-safe ratings' });
    assert.equal((await program.api('GET', '/api/settings/family-mode')).is_locked, true);
    if ((await page.locator('.filter-panel .rating-pg').count()) === 0) await page.getByRole('button', { name: /^Filters/ }).click();
    assert.deepEqual(await page.locator('.filter-panel [class^="rating-"]').allTextContents(), ['PG', 'PG13']);
    // Deselecting the last shown rating selects both again; a search sends no hidden one.
    await page.locator('.filter-panel .rating-pg13').click();
    await page.locator('.filter-panel .rating-pg').click();
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    assert.equal(rating(), 'pg,pg13');

    await program.api('POST', '/api/settings/family-mode/unlock', { pin: '1357' });
    await waitFor(async () => rating() === null, { what: 'all ratings again' });
    await page.getByTitle('Click to enable family mode').waitFor();
    assert.equal(await page.locator('.filter-panel [class^="rating-"]').count(), 5);
    await program.api('POST', '/api/settings/family-mode', { enabled: false });
  });
});

test('no script error was raised on any page', () => {
  assert.deepEqual(pageErrors.map(String), []);
});
