// Browser test of sharing and pasting with two libraries whose directory and image ids repeat
// (every library numbers both from 1): "Start Sharing" on the second library's video streams
// that video, and "Paste Image" on its card puts the picture into its folder, never into the
// primary library's folder of the same id.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { closeAll, failOnPageErrors, imageKey, makePng, openPage, startProgram, waitFor, writeVideo } from './harness.mjs';

failOnPageErrors();

let program;
let context;
let page;
let secondLibrary;
const folders = {};
const videos = {};

const card = (name) => page.locator(`.media-item[data-image-key="${imageKey(videos[name])}"]`);

before(async () => {
  program = await startProgram();
  folders.primary = join(program.root, 'primary-videos');
  folders.second = join(program.root, 'second-videos');
  mkdirSync(folders.primary);
  mkdirSync(folders.second);
  // Each video of its own size, so the frames show which file is played.
  writeVideo(join(folders.primary, 'primary.mp4'), { size: '320x240', seconds: 6 });
  writeVideo(join(folders.second, 'second.mp4'), { size: '160x96', seconds: 6 });
  await program.addFolder(folders.primary);
  secondLibrary = await program.addLibrary(join(program.root, 'second-library'), 'second');
  await program.addFolder(folders.second, secondLibrary);
  await program.waitForImages(2);
  for (const it of (await program.api('GET', '/api/images?per_page=50')).images) {
    videos[String(it.original_filename ?? it.filename).replace('.mp4', '')] = it;
  }
  const [p, q] = [videos.primary, videos.second];
  assert.deepEqual([q.id, q.directory_id, q.library_id], [p.id, p.directory_id, secondLibrary], 'the second video repeats the ids of the first');
  ({ context, page } = await openPage(program, { permissions: ['clipboard-read', 'clipboard-write'] }));
  await page.goto(`${program.base}/`);
  await card('second').waitFor();
});

after(() => closeAll(context, program));

test('sharing the second library\'s video streams that video', async () => {
  await card('second').click();
  await page.locator('.lightbox-share').click();
  await page.getByRole('button', { name: 'Start Sharing' }).click();
  const field = page.locator('.share-url');
  await waitFor(async () => (await field.inputValue()).includes('/watch/'), { what: 'the share link' });
  const token = (await field.inputValue()).split('/watch/')[1];
  // The program listens on loopback only (local network access is off): the link is this
  // page's own address, and the panel says what sharing to other devices needs.
  assert.equal(await field.inputValue(), `${program.base}/watch/${token}`);
  await page.locator('.share-notice.local-only').getByText(/needs the local network\s+setting/).waitFor();
  const info = await program.api('GET', `/api/share/${token}/info`);
  assert.deepEqual([info.library_id, info.directory_id, info.image_id], [secondLibrary, videos.second.directory_id, videos.second.id]);

  // A guest's page on this machine plays the second video's frames, under its name.
  const guest = await context.newPage();
  await guest.goto(`${program.base}/watch/${encodeURIComponent(token)}`);
  await guest.locator('.watch-title').getByText('second.mp4').waitFor();
  const watched = guest.locator('video');
  await waitFor(async () => (await watched.evaluate((v) => v.readyState)) >= 2, { what: 'the guest video' });
  assert.deepEqual(await watched.evaluate((v) => [v.videoWidth, v.videoHeight]), [160, 96]);
  const streamed = Buffer.from(await (await fetch(`${program.base}/api/share/${token}/hls/media`)).arrayBuffer());
  assert.ok(streamed.equals(readFileSync(join(folders.second, 'second.mp4'))), 'the link streams the second video\'s file');
  await guest.close();
  await page.keyboard.press('Escape');
  await page.locator('.lightbox').waitFor({ state: 'detached' });
});

test('pasting on a card of the second library puts the picture into that card\'s folder', async () => {
  await page.goto(`${program.base}/`);
  await page.evaluate(async (bytes) => {
    const blob = new Blob([new Uint8Array(bytes)], { type: 'image/png' });
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': blob })]);
  }, [...makePng(30, 20, [250, 120, 10])]);
  await card('second').click({ button: 'right' });
  await page.getByText('Paste Image', { exact: true }).click();
  await page.getByText('Image pasted!', { exact: true }).waitFor();
  assert.ok(existsSync(join(folders.second, 'pasted-image.png')), 'the picture is in the second library\'s folder');
  assert.equal(existsSync(join(folders.primary, 'pasted-image.png')), false, 'not in the primary folder of the same id');
  const listed = (await program.api('GET', '/api/images?per_page=50')).images.find((it) => (it.original_filename ?? it.filename) === 'pasted-image.png');
  assert.deepEqual([listed?.library_id, listed?.directory_id], [secondLibrary, videos.second.directory_id]);
});
