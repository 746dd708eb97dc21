// Browser test of the gallery's batch actions and the collections with two libraries whose
// directory and image ids repeat (every library numbers both from 1): each action must reach
// the pictures the user chose, never their namesakes in the other library.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, failOnPageErrors, imageKey, makePng, openPage, startProgram, waitFor } from './harness.mjs';

failOnPageErrors();

let program;
let context;
let page;
let secondLibrary;
const folders = {};
// name ("p1" … "q3") → the listed item
const pictures = {};

// Pictures of distinct colours, so no two are duplicates of each other.
function writePictures(folder, prefix, shade) {
  mkdirSync(folder, { recursive: true });
  for (const n of [1, 2, 3]) writeFileSync(join(folder, `${prefix}${n}.png`), makePng(40 + n * 10, 40, [shade, n * 60, 255 - shade]));
}

const card = (name) => page.locator(`.media-item[data-image-key="${imageKey(pictures[name])}"]`);
const tasksOf = async (type) => (await program.api('GET', `/api/library/queue/tasks?task_type=${type}&limit=500`)).tasks ?? [];
const pathsOf = (names) => names.map((n) => pictures[n].file_path).sort();
const toast = (text) => page.getByText(text, { exact: true }).waitFor();

before(async () => {
  program = await startProgram();
  folders.primary = join(program.root, 'primary-pics');
  folders.moved = join(program.root, 'moved');
  folders.second = join(program.root, 'second-pics');
  writePictures(folders.primary, 'p', 30);
  writePictures(folders.second, 'q', 200);
  mkdirSync(folders.moved);
  await program.addFolder(folders.primary);
  await program.addFolder(folders.moved);
  secondLibrary = await program.addLibrary(join(program.root, 'second-library'), 'second');
  await program.addFolder(folders.second, secondLibrary);
  await program.waitForImages(6);
  for (const it of (await program.api('GET', '/api/images?sort=filename_asc&per_page=50')).images) {
    pictures[String(it.original_filename ?? it.filename).replace('.png', '')] = it;
  }
  for (const n of [1, 2, 3]) {
    const [p, q] = [pictures[`p${n}`], pictures[`q${n}`]];
    assert.deepEqual([q.id, q.directory_id, q.library_id], [p.id, p.directory_id, secondLibrary], `q${n} repeats the ids of p${n}`);
  }
  ({ context, page } = await openPage(program));
  // The batch routes queue their tasks whether or not an add-on would run them; only the
  // page's buttons wait for the add-ons, so the page is told these two are installed.
  await page.route('**/api/addons', async (route) => {
    const answer = await (await route.fetch()).json();
    for (const a of answer.addons ?? []) if (a.id === 'auto-tagger' || a.id === 'age-detector') a.installed = true;
    await route.fulfill({ json: answer });
  });
  await page.goto(`${program.base}/?sort=filename_asc`);
  await card('q3').waitFor();
});

after(() => closeAll(context, program));

const select = async (...names) => {
  await page.getByRole('button', { name: 'Select', exact: true }).click();
  for (const n of names) await card(n).click();
  await page.locator('.batch-action-bar').getByText(`${names.length} selected`).waitFor();
};
const leaveSelection = () => page.getByRole('button', { name: 'Done', exact: true }).click();

test('deleting a selected second-library card with its file removes that file only', async () => {
  await select('q2');
  await page.locator('.batch-action-bar').getByRole('button', { name: 'Delete' }).click();
  await page.getByLabel('Also delete original files from disk').check();
  await page.locator('.modal-content').getByRole('button', { name: 'Delete' }).click();
  await waitFor(() => !existsSync(pictures.q2.file_path), { what: 'q2.png deleted' });
  await card('q2').waitFor({ state: 'detached' });
  await leaveSelection();
  for (const n of ['p1', 'p2', 'p3', 'q1', 'q3']) assert.ok(existsSync(pictures[n].file_path), `${n}.png stays`);
  const left = (await program.api('GET', '/api/images?per_page=50')).images.map(imageKey).sort();
  assert.deepEqual(left, ['p1', 'p2', 'p3', 'q1', 'q3'].map((n) => imageKey(pictures[n])).sort());
});

test('retag and age detection of a mixed selection queue exactly the selected pictures', async () => {
  const before = { tag: await tasksOf('tag'), age_detect: await tasksOf('age_detect') };
  const added = async (type) => (await tasksOf(type)).filter((t) => !before[type].some((b) => b.id === t.id))
    .map((t) => t.payload?.image_path).sort();
  // p1 and q1 share their ids; p3 shares q3's and is not chosen.
  await select('p1', 'q1', 'q3');
  await page.locator('.batch-action-bar').getByRole('button', { name: 'Retag' }).click();
  await toast('Queued 3 images for retagging');
  assert.deepEqual(await added('tag'), pathsOf(['p1', 'q1', 'q3']));
  await leaveSelection();

  await select('p1', 'q1', 'q3');
  await page.locator('.batch-action-bar').getByRole('button', { name: 'Age Detect' }).click();
  await toast('Queued 3 images for age detection');
  assert.deepEqual(await added('age_detect'), pathsOf(['p1', 'q1', 'q3']));
  await leaveSelection();
});

test('a favourite from the lightbox of a second-library picture changes that picture only', async () => {
  const detail = (n) => program.api('GET', `/api/images/${pictures[n].id}?library_id=${encodeURIComponent(pictures[n].library_id)}&directory_id=${pictures[n].directory_id}`);
  await card('q3').click();
  await page.getByRole('button', { name: 'Add to favorites' }).first().click();
  await page.getByRole('button', { name: 'Remove from favorites' }).first().waitFor();
  await waitFor(async () => (await detail('q3')).is_favorite === true, { what: 'q3 favourite' });
  assert.equal((await detail('p3')).is_favorite, pictures.p3.is_favorite, 'p3 is untouched');
  await page.keyboard.press('Escape');
  await page.locator('.lightbox').waitFor({ state: 'detached' });
});

test('a collection given pictures of both libraries shows exactly them, and its cover', async () => {
  const { id } = await program.api('POST', '/api/collections', { name: 'Mixed', description: null });
  const addFromLightbox = async (name, shownCount) => {
    await card(name).click();
    await page.locator('.lightbox-collection').click();
    await page.locator('.collection-picker').getByRole('button', { name: `Mixed (${shownCount})` }).click();
    await page.locator('.collection-picker').getByText('Added!').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('.lightbox').waitFor({ state: 'detached' });
  };
  await addFromLightbox('q3', 0);
  await addFromLightbox('p1', 1);

  await page.goto(`${program.base}/collections`);
  const cover = page.locator('.collection-card img.collection-cover');
  await waitFor(() => cover.evaluate((img) => img.complete && img.naturalWidth > 0), { what: 'the cover drawn' });
  // The cover is the first picture added: q3's thumbnail, not p3's.
  const bytes = async (address) => Buffer.from(await (await fetch(new URL(address, program.base))).arrayBuffer());
  assert.deepEqual(await bytes(await cover.getAttribute('src')), await bytes(pictures.q3.thumbnail_url));

  await page.locator('.collection-card').click();
  await page.waitForURL(`**/collections/${id}`);
  const cards = page.locator('.collection-page .media-item');
  await waitFor(async () => (await cards.count()) === 2, { what: 'two cards' });
  assert.deepEqual((await cards.evaluateAll((cs) => cs.map((c) => c.dataset.imageKey))).sort(), [imageKey(pictures.p1), imageKey(pictures.q3)].sort());
  await waitFor(() => cards.locator('img').evaluateAll((imgs) => imgs.length === 2 && imgs.every((i) => i.complete && i.naturalWidth > 0)),
    { what: 'both thumbnails drawn' });
});

test('moving a mixed selection moves exactly the selected files', async () => {
  await page.goto(`${program.base}/?sort=filename_asc`);
  await select('p3', 'q1');
  await page.locator('.batch-action-bar').getByRole('button', { name: 'Move' }).click();
  // Each folder is named under its library.
  const primary = (await program.api('GET', '/api/libraries')).libraries.find((l) => l.is_primary);
  const groups = page.locator('.modal-content fieldset');
  await groups.first().waitFor();
  assert.deepEqual(await groups.locator('legend').allTextContents(), [primary.name, 'second']);
  await groups.nth(1).locator('label', { hasText: folders.second }).waitFor();
  await groups.nth(0).locator('label', { hasText: folders.moved }).getByRole('radio').check();
  await page.locator('.modal-content').getByRole('button', { name: 'Move', exact: true }).click();
  await toast('Moved 2 images');
  for (const n of ['p3', 'q1']) {
    assert.ok(!existsSync(pictures[n].file_path), `${n}.png left its folder`);
    assert.ok(existsSync(join(folders.moved, `${n}.png`)), `${n}.png is in the target folder`);
  }
  for (const n of ['p1', 'p2', 'q3']) assert.ok(existsSync(pictures[n].file_path), `${n}.png stays`);
  // The records came along: the target folder of the primary library lists both pictures.
  const target = (await program.api('GET', '/api/directories')).directories.find((d) => d.path === folders.moved);
  const listed = (await program.api('GET', `/api/images?per_page=50&library_id=primary&directory_id=${target.id}`)).images;
  assert.deepEqual(listed.map((it) => it.original_filename).sort(), ['p3.png', 'q1.png']);
});
