// Browser test of the directories page with two libraries whose folder ids repeat (every
// library numbers its folders from 1): each folder shows its own share of pictures examined for
// ages, and its Tag switch queues and clears the tag tasks of that folder only, a mark
// that outlives a reload while its tasks wait.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, failOnPageErrors, openPage, runSql, startProgram, unrenderedGlyphs, waitFor, writePngs } from './harness.mjs';

failOnPageErrors();

let program;
let context;
let page;
let secondLibrary;
let primaryLibrary;
const folders = {};

// Marks the first `count` pictures of folder 1 of a library as examined for ages, as the age
// detector stores its results, and its record as never counted for ages (one from before the
// count), which the next start counts.
function examine(libraryRoot, count) {
  runSql(join(libraryRoot, 'directories', '1.db'),
    `UPDATE images SET age_detection_data = '{}' WHERE id IN (SELECT id FROM images ORDER BY id LIMIT ${Number(count)});`);
  runSql(join(libraryRoot, 'library.db'), 'UPDATE watch_directories SET age_detected_count = NULL WHERE id = 1;');
}

const pendingTags = async () => (await program.api('GET', '/api/library/queue/tasks?status=pending&task_type=tag&limit=200')).tasks ?? [];
// The pending tag tasks as "library:folder" of their payloads, sorted; the primary library,
// which a payload names by its uuid, as "primary".
const queuedFolders = async () =>
  (await pendingTags()).map((t) => `${t.payload.library_id === primaryLibrary ? 'primary' : t.payload.library_id}:${t.payload.directory_id}`).sort();
const entry = (path) => page.locator('.directory-list .directory-item', { hasText: path });

before(async () => {
  program = await startProgram();
  folders.primary = join(program.root, 'primary-pics');
  folders.second = join(program.root, 'second-pics');
  writePngs(folders.primary, 2, 'p');
  writePngs(folders.second, 3, 'q');
  await program.addFolder(folders.primary);
  const place = join(program.root, 'second-library');
  secondLibrary = await program.addLibrary(place, 'second');
  primaryLibrary = (await program.api('GET', '/api/libraries')).libraries.find((l) => l.is_primary).uuid;
  await program.addFolder(folders.second, secondLibrary);
  await program.waitForImages(5);
  const listed = (await program.api('GET', '/api/directories')).directories;
  assert.deepEqual(listed.map((d) => d.id), [1, 1], 'both folders are folder 1 of their library');

  // Folders recorded before the age count are counted for ages at the next start.
  examine(join(program.root, 'data'), 1);
  examine(place, 1);
  await program.restart();
  // Tag tasks wait, so the page's mark has something to follow.
  await program.api('POST', '/api/library/queue/pause');

  ({ context, page } = await openPage(program));
  // The tag switch waits for the Auto Tagger; the queue itself does not.
  await page.route('**/api/addons', async (route) => {
    const answer = await (await route.fetch()).json();
    for (const a of answer.addons ?? []) if (a.id === 'auto-tagger') a.installed = true;
    await route.fulfill({ json: answer });
  });
  await page.goto(`${program.base}/directories`);
  await entry(folders.second).waitFor();
});

after(() => closeAll(context, program));

test('each folder shows its own share of pictures examined for ages', async () => {
  await entry(folders.primary).getByTitle('Images with age detection').getByText('Age: 50%').waitFor();
  await entry(folders.second).getByTitle('Images with age detection').getByText('Age: 33.3%').waitFor();
});

test('a folder\'s Tag switch queues and clears its own library\'s tasks, and its mark survives a reload', async () => {
  await entry(folders.second).getByTitle('Start tagging untagged images').click();
  await entry(folders.second).getByTitle('Stop tagging and clear queue').waitFor();
  await waitFor(async () => (await queuedFolders()).length === 3, { what: 'the second library\'s tag tasks' });
  assert.deepEqual(await queuedFolders(), [`${secondLibrary}:1`, `${secondLibrary}:1`, `${secondLibrary}:1`]);

  await page.reload();
  await entry(folders.second).getByTitle('Stop tagging and clear queue').waitFor();
  await entry(folders.primary).getByTitle('Start tagging untagged images').waitFor();

  await entry(folders.primary).getByTitle('Start tagging untagged images').click();
  await waitFor(async () => (await queuedFolders()).length === 5, { what: 'the primary library\'s tag tasks' });
  await entry(folders.second).getByTitle('Stop tagging and clear queue').click();
  await entry(folders.second).getByTitle('Start tagging untagged images').waitFor();
  await waitFor(async () => (await queuedFolders()).length === 2, { what: 'the second library\'s tasks to go' });
  assert.deepEqual(await queuedFolders(), ['primary:1', 'primary:1'], 'the primary folder of the same id keeps its tasks');

  await page.reload();
  await entry(folders.primary).getByTitle('Stop tagging and clear queue').waitFor();
  await entry(folders.second).getByTitle('Start tagging untagged images').waitFor();
});

test('both faces of the Tag switch draw their symbol and their word', async () => {
  for (const title of ['Stop tagging and clear queue', 'Start tagging untagged images']) {
    const button = page.getByTitle(title).first();
    assert.equal((await button.textContent()).trim(), 'Tag');
    assert.equal(await button.locator('svg.icon').count(), 1, title);
    const box = await button.locator('svg.icon').boundingBox();
    assert.ok(box && box.width > 0 && box.height > 0, `${title}: its symbol takes room`);
    assert.deepEqual(await unrenderedGlyphs(page, await button.textContent(), '.directory-switches button'), []);
  }
});
