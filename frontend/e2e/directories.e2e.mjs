// Browser tests of the directories page against the real program: folders added, relocated,
// pruned, repaired and removed through the page, and a further library created, chosen,
// unmounted, mounted and removed.
import assert from 'node:assert/strict';
import { cpSync, existsSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, failOnPageErrors, openPage, takeExpectedErrors, startProgram, waitFor, writePngs } from './harness.mjs';


failOnPageErrors();

let program;
let context;
let page;
let errors;
let alpha;
let beta;

before(async () => {
  program = await startProgram();
  alpha = join(program.root, 'alpha');
  beta = join(program.root, 'beta');
  writePngs(alpha, 3, 'alpha');
  writePngs(beta, 2, 'beta');
  ({ context, page, errors } = await openPage(program));
});

after(() => closeAll(context, program));

const entry = (text) => page.locator('.directory-list .directory-item', { hasText: text });
const directories = async (libraryId) =>
  (await program.api('GET', `/api/directories${libraryId ? `?library_id=${libraryId}` : ''}`)).directories;
const byPath = async (path) => (await directories()).find((d) => d.path === path);

// Answers the browser-side folder form the page opens in place of the desktop picker.
async function choosePath(path, action = 'Add') {
  await page.getByLabel('Folder path').fill(path);
  await page.getByRole('button', { name: action, exact: true }).click();
}

// Accepts the next confirmation and hands back its text.
function acceptNextDialog() {
  return new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
}

const toastWith = (text) => page.locator('.toast-success', { hasText: text }).first();

describe('directories page', () => {
  test('adds two folders through the page; each shows its image count', async () => {
    await page.goto(`${program.base}/directories`);
    await page.getByText('No directories added yet. Add a folder to get started!').waitFor();
    for (const folder of [alpha, beta]) {
      await page.getByRole('button', { name: '+ Add Directory' }).click();
      await choosePath(folder);
      await entry(folder).waitFor();
    }
    await program.waitForImages(5);
    await waitFor(async () => (await byPath(alpha))?.image_count === 3 && (await byPath(beta))?.image_count === 2, { what: 'the image counts' });
    await page.reload();
    await entry(alpha).getByText('3 images').waitFor();
    await entry(beta).getByText('2 images').waitFor();
    await page.getByText('2 directories').waitFor();
  });

  test('Edit Path moves a folder\'s record and its file references to the new location', async () => {
    const moved = join(program.root, 'beta-moved');
    cpSync(beta, moved, { recursive: true });
    const dialog = acceptNextDialog();
    await entry(beta).getByRole('button', { name: 'Edit Path' }).click();
    await choosePath(moved, 'Choose');
    assert.equal(await dialog, `Update directory location?\n\nFrom: ${beta}\nTo: ${moved}\n\nThis will update all file references.`);
    await toastWith('Directory relocated.\n2 file references updated.').waitFor();
    await entry(moved).waitFor();
    assert.ok(await byPath(moved), 'the server holds the new path');
    beta = moved;
  });

  test('Prune moves the non-favourites to the folder\'s dumpster and keeps the favourite', async () => {
    const { id } = await byPath(alpha);
    const [first] = (await program.api('GET', `/api/images?directory_id=${id}&per_page=10`)).images;
    await program.api('PATCH', `/api/images/${first.id}/favorite`, { is_favorite: true, directory_id: id, library_id: null });
    await page.reload();
    await entry(alpha).getByText('Favorites: 1').waitFor();

    const dialog = acceptNextDialog();
    await entry(alpha).getByRole('button', { name: 'Prune' }).click();
    assert.equal(await dialog, 'Prune "alpha"?\n\nThis will move 2 non-favorited images to the dumpster folder.\nFavorited images (1) will be kept.');
    await toastWith(`Pruned 2 images to:\n${join(alpha, 'dumpster')}`).waitFor();
    assert.equal(readdirSync(join(alpha, 'dumpster')).length, 2);
    assert.deepEqual(readdirSync(alpha).filter((f) => f.endsWith('.png')).map((f) => join(alpha, f)), [first.file_path]);
    assert.equal((await program.api('GET', `/api/images?directory_id=${id}&per_page=10`)).total, 1);
  });

  test('a switch the server refuses flips back once the list is read again', async () => {
    let refused = 0;
    await page.route('**/api/directories/*', (route) => {
      if (route.request().method() !== 'PATCH') return route.fallback();
      refused += 1;
      return route.fulfill({ status: 500, contentType: 'application/json', body: '{"detail":"refused"}' });
    });
    await entry(alpha).getByRole('button', { name: '☐ Public' }).click();
    await waitFor(() => refused === 1, { what: 'the refused change' });
    await entry(alpha).getByRole('button', { name: '☐ Public' }).waitFor();
    await page.unroute('**/api/directories/*');
    assert.equal((await byPath(alpha)).public_access, false);
    // The refusal is logged, by the browser and by the page, and nothing else is.
    takeExpectedErrors(errors, /status of 500/, /^console: Failed to update:/);
  });

  test('Repair All checks every selected folder and sums their results', async () => {
    await page.getByRole('button', { name: 'Select All', exact: true }).first().click();
    await page.locator('.selection-bar').getByText('2 selected').waitFor();
    await page.locator('.selection-bar').getByRole('button', { name: 'Repair All' }).click();
    await toastWith('Batch repair complete:\n3 files OK\n0 paths fixed\n0 missing removed').waitFor();
    await page.locator('.selection-bar').getByText('2 selected').waitFor();
  });

  test('Remove All lists the selected folders, a missing one among them, and removes them', async () => {
    const gone = join(program.root, 'gone');
    mkdirSync(gone);
    await program.addFolder(gone);
    rmSync(gone, { recursive: true });
    await page.reload();
    const missing = entry(gone);
    await missing.getByText('Path not found').waitFor();
    await missing.getByText('✓ Active').waitFor();

    const images = (await directories()).reduce((s, d) => s + d.image_count, 0);
    await page.getByRole('button', { name: 'Select All', exact: true }).first().click();
    const dialog = acceptNextDialog();
    await page.locator('.selection-bar').getByRole('button', { name: 'Remove All' }).click();
    const text = await dialog;
    assert.ok(text.startsWith(`Remove 3 directories (${images.toLocaleString()} images) from watch list?\n\n`), text);
    // A relocated folder keeps the name it was added with.
    for (const name of ['alpha', 'beta', 'gone']) assert.ok(text.includes(`\n- ${name}\n`), text);
    await page.getByText('No directories added yet. Add a folder to get started!').waitFor();
    assert.deepEqual(await directories(), []);
    assert.ok(existsSync(join(alpha, 'dumpster')), 'files on disk stay');
  });
});

describe('libraries', () => {
  test('a created library gets a tab, takes new folders, and can be unmounted, mounted and removed', async () => {
    const place = join(program.root, 'second-library');
    const delta = join(program.root, 'delta');
    writePngs(delta, 1, 'delta');

    await page.getByRole('button', { name: '+', exact: true }).click();
    await page.getByPlaceholder('Path to folder containing library.db').fill(place);
    await page.getByLabel('Create new empty library at this path').check();
    await page.getByRole('button', { name: 'Create Library' }).click();
    const tab = page.locator('.library-tabs').getByRole('button', { name: 'second-library', exact: true });
    await tab.click();
    await page.getByText('No directories in this library yet.').waitFor();
    const uuid = (await program.api('GET', '/api/libraries')).libraries.find((l) => l.name === 'second-library').uuid;
    const target = page.getByLabel('Add directories to library');
    assert.equal(await target.inputValue(), uuid);

    await page.getByRole('button', { name: '+ Add Directory' }).click();
    await choosePath(delta);
    await entry(delta).waitFor();
    assert.deepEqual((await directories(uuid)).map((d) => d.path), [delta]);
    assert.equal((await directories()).filter((d) => d.library_id !== uuid).length, 0, 'the primary library got nothing');

    await page.locator('.library-panel').getByRole('button', { name: 'Unmount' }).click();
    await page.getByText('This library is not mounted. Mount it to manage directories.').waitFor();
    await page.locator('.library-tabs').getByRole('button', { name: 'second-library (offline)' }).waitFor();
    assert.equal(await target.inputValue(), 'primary', 'new folders fall back to the primary library');

    await page.getByRole('button', { name: 'Mount Library' }).click();
    await entry(delta).waitFor();

    const dialog = acceptNextDialog();
    await page.locator('.library-panel').getByRole('button', { name: 'Remove' }).click();
    assert.equal(await dialog, 'Remove this library? (Files will not be deleted)');
    await waitFor(async () => (await page.locator('.library-tabs button', { hasText: 'second-library' }).count()) === 0, { what: 'the tab to go' });
    assert.equal((await program.api('GET', '/api/libraries')).libraries.length, 1);
    assert.ok(existsSync(join(place, 'library.db')), 'the library folder stays on disk');
  });
});
