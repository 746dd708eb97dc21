// Browser tests of the collections pages against the real program: creating on /collections,
// filling from the lightbox, renaming, the server's order and paging through 120 items.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, failOnPageErrors, openPage, startProgram, waitFor, writePngs } from './harness.mjs';

const COUNT = 120;

failOnPageErrors();

let program;
let context;
let page;
let images;

before(async () => {
  program = await startProgram();
  const library = join(program.root, 'library');
  mkdirSync(library, { recursive: true });
  writePngs(library, COUNT, 'pic');
  await program.addFolder(library);
  await program.waitForImages(COUNT);
  images = (await program.api('GET', `/api/images?sort=filename_asc&per_page=${COUNT}`)).images;
  ({ context, page } = await openPage(program));
});

after(() => closeAll(context, program));

// The cards in reading order: the masonry grid fills its columns row by row with pictures of
// one size, so top then left is the list's order.
const cardIds = () => page.locator('.collection-page .media-item').evaluateAll((cards) => cards
  .map((c) => ({ id: Number(c.dataset.imageId), r: c.getBoundingClientRect() }))
  .sort((a, b) => a.r.top - b.r.top || a.r.left - b.r.left)
  .map((c) => c.id));

test('a collection is created, filled from the lightbox, renamed, ordered by the server and paged 50, 50, 20', async () => {
  await page.goto(`${program.base}/collections`);
  await page.getByText('No collections yet').waitFor();
  await page.getByRole('button', { name: 'New Collection' }).click();
  const create = page.getByRole('button', { name: 'Create', exact: true });
  assert.equal(await create.isDisabled(), true, 'no name, no creation');
  await page.getByPlaceholder('Collection name...').fill('  Holiday  ');
  await page.getByPlaceholder('Collection name...').press('Enter');
  const card = page.locator('.collection-card');
  await card.getByText('Holiday', { exact: true }).waitFor();
  await card.getByText('0 items').waitFor();
  const [collection] = (await program.api('GET', '/api/collections')).collections;
  assert.equal(collection.name, 'Holiday');

  // Filled from the gallery's lightbox.
  await page.goto(`${program.base}/?sort=filename_asc`);
  await page.locator(`.media-item[data-image-id="${images[0].id}"]`).click();
  await page.locator('.lightbox-collection').click();
  await page.locator('.collection-picker').getByRole('button', { name: 'Holiday (0)' }).click();
  await page.locator('.collection-picker').getByText('Added!').waitFor();
  await program.api('POST', `/api/collections/${collection.id}/items`, { image_ids: images.slice(1).map((i) => i.id) });

  await page.goto(`${program.base}/collections`);
  await card.getByText(`${COUNT} items`).waitFor();
  await card.press('Enter');
  await page.waitForURL(`**/collections/${collection.id}`);
  await page.getByText(`(${COUNT} items)`).waitFor();

  // Renamed from the header.
  await page.locator('.collection-title').click();
  await page.locator('.collection-rename input').fill('Summer');
  await page.getByRole('button', { name: 'Save' }).click();
  await page.locator('.collection-title').getByText('Summer').waitFor();
  assert.equal((await program.api('GET', `/api/collections/${collection.id}`)).name, 'Summer');

  // The server's order, and pages of 50 as the grid scrolls.
  const reversed = images.map((i) => i.id).reverse();
  await program.api('PATCH', `/api/collections/${collection.id}/items/reorder`, { image_ids: reversed });
  // Only the reloaded page's requests count: the page before it may still be asking for one.
  const pages = [];
  const sizes = [];
  let asked = new Set();
  page.on('framenavigated', (frame) => {
    if (frame !== page.mainFrame()) return;
    pages.length = 0;
    sizes.length = 0;
    asked = new Set();
  });
  const isPageOfCollection = (r) => new URL(r.url()).pathname === `/api/collections/${collection.id}`;
  page.on('request', (r) => {
    if (!isPageOfCollection(r)) return;
    asked.add(r);
    pages.push(Number(new URL(r.url()).searchParams.get('page')));
  });
  page.on('response', async (r) => {
    if (isPageOfCollection(r) && asked.has(r.request())) sizes.push((await r.json()).images.length);
  });
  await page.reload();
  await waitFor(async () => (await cardIds()).length >= 5, { what: 'the first cards' });
  assert.deepEqual((await cardIds()).slice(0, 5), reversed.slice(0, 5));
  await waitFor(async () => {
    await page.mouse.move(700, 500);
    await page.mouse.wheel(0, 4000);
    return sizes.length >= 3;
  }, { what: 'three pages', progress: async () => JSON.stringify(sizes) });
  assert.deepEqual(pages, [1, 2, 3]);
  assert.deepEqual(sizes, [50, 50, 20]);
});

test('both collection pages show the sidebar, opened by the menu button on a narrow window', async () => {
  const made = await program.api('POST', '/api/collections', { name: 'Sidebar trip' });
  const links = () => page.locator('.sidebar nav a').allTextContents();
  for (const path of ['/collections', `/collections/${made.id}`]) {
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${program.base}${path}`);
    await page.locator('.sidebar nav a').first().waitFor();
    assert.deepEqual(await links(), ['Gallery', 'Directories', 'Collections', 'Settings']);
    assert.equal(await page.getByRole('button', { name: 'Open menu' }).isVisible(), false);
    await page.setViewportSize({ width: 700, height: 800 });
    await page.getByRole('button', { name: 'Open menu' }).click();
    await page.locator('.sidebar.mobile-open').waitFor();
    await page.locator('.sidebar-backdrop').click({ position: { x: 650, y: 400 } });
    await waitFor(async () => (await page.locator('.sidebar.mobile-open').count()) === 0, { what: 'the sidebar closed' });
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.locator('.sidebar nav a', { hasText: 'Gallery' }).click();
  await waitFor(async () => new URL(page.url()).pathname === '/', { what: 'the gallery' });
  assert.equal(await page.locator('.sidebar-support').getAttribute('href'), 'https://varnica.app/support');
});
