// Browser tests of the lightbox's video transport, watch position, auto-advance, rating and
// favourite against the real program, with a short video made by ffmpeg.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, renameSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, failOnPageErrors, followPreviewFrames, imageKey, openGallery, openPage, startProgram, takeExpectedErrors, waitFor, writePngs } from './harness.mjs';

const VIDEO_SECONDS = 40;

failOnPageErrors();

let program;
let context;
let page;
let video;
let pictures;
let pageErrors = [];

before(async () => {
  program = await startProgram();
  const library = join(program.root, 'library');
  mkdirSync(library, { recursive: true });
  // Sorted by name the video comes first, so the pictures follow it.
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc=size=160x120:rate=10:duration=${VIDEO_SECONDS}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${VIDEO_SECONDS}`,
    '-c:v', 'libvpx', '-b:v', '150k', '-c:a', 'libopus', '-shortest', join(library, 'a-clip.webm'),
  ]);
  writePngs(library, 3, 'pic');
  await program.addFolder(library);
  await program.waitForImages(4);
  const images = (await program.api('GET', '/api/images?sort=filename_asc&per_page=10')).images;
  video = images.find((i) => String(i.original_filename ?? i.filename).endsWith('.webm'));
  pictures = images.filter((i) => i !== video);
  assert.ok(video, 'the video was imported');
  ({ context, page, errors: pageErrors } = await openPage(program));
});

after(() => closeAll(context, program));

const media = () => page.locator('.lightbox-video-element');
const mediaState = () => media().evaluate((v) => ({ paused: v.paused, time: v.currentTime, ready: v.readyState, rate: v.playbackRate }));

async function openCard(item) {
  await openGallery(page, `${program.base}/?sort=filename_asc`);
  await page.locator(`.media-item[data-image-id="${item.id}"]`).click();
  await page.locator('.lightbox').waitFor();
}

// The chrome hides after a few idle seconds, and on a loaded machine seconds pass between
// steps: a pointer move shows it again, as it would for a user, before a toolbar click.
async function showChrome() {
  const box = await page.locator('.lightbox').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.move(box.x + box.width / 2 + 1, box.y + box.height / 2);
  await waitFor(async () => !(await page.locator('.lightbox').getAttribute('class')).includes('ui-hidden'), { what: 'the chrome' });
}

// Holds the page's requests to `pattern` until `release()`: a network as slow as the test needs.
async function holdRequests(pattern) {
  const seen = [];
  let release;
  const released = new Promise((r) => { release = r; });
  const handler = async (route) => {
    seen.push(route.request());
    await released;
    await route.continue();
  };
  await page.route(pattern, handler);
  return { seen, release, stop: () => page.unroute(pattern, handler) };
}

async function openVideo() {
  await openCard(video);
  await waitFor(async () => (await mediaState()).ready >= 2, { what: 'the video to load' });
}

async function playing() {
  if ((await mediaState()).paused) await page.keyboard.press(' ');
  await waitFor(async () => !(await mediaState()).paused, { what: 'the video to play' });
}

describe('lightbox video', () => {
  test('Space plays and pauses, Ctrl+Right seeks 30 s without paging, speed, stats and bare mode follow their keys', async () => {
    await openVideo();
    await playing();
    await page.keyboard.press(' ');
    await waitFor(async () => (await mediaState()).paused, { what: 'Space to pause' });
    await page.keyboard.press(' ');
    await waitFor(async () => !(await mediaState()).paused, { what: 'Space to play again' });

    const before = (await mediaState()).time;
    await page.keyboard.press('Control+ArrowRight');
    await waitFor(async () => (await mediaState()).time >= before + 29, { what: 'the 30 s seek' });
    assert.equal(await media().count(), 1, 'still on the video');
    await page.keyboard.press('Shift+ArrowLeft');
    await waitFor(async () => (await mediaState()).time < before + 30, { what: 'the 1 s seek back' });

    await page.keyboard.press(']');
    await page.keyboard.press(']');
    await page.locator('.video-speed-badge', { hasText: '1.5x' }).waitFor();
    assert.equal((await mediaState()).rate, 1.5);
    await page.keyboard.press('Backspace');
    await waitFor(async () => (await page.locator('.video-speed-badge').count()) === 0, { what: 'the badge to go' });
    assert.equal((await mediaState()).rate, 1);

    // "i" shows the stats overlay; "b" hides the toolbar and the transport.
    await page.keyboard.press('i');
    await page.locator('.video-stats-overlay', { hasText: 'Size: 160x120' }).waitFor();
    await page.keyboard.press('i');
    await waitFor(async () => (await page.locator('.video-stats-overlay').count()) === 0, { what: 'the stats to go' });
    await page.keyboard.press('b');
    await waitFor(async () => (await page.locator('.lightbox-toolbar, .lightbox-video-controls').count()) === 0, { what: 'bare mode' });
    await page.keyboard.press('b');
    await page.locator('.lightbox-video-controls').waitFor();

    // A tap on the right third seeks ahead by 10 s and says so.
    await page.keyboard.press(' ');
    await waitFor(async () => (await mediaState()).paused, { what: 'the pause' });
    const at = (await mediaState()).time;
    const box = await page.locator('.lightbox-video-container').boundingBox();
    await page.mouse.click(box.x + box.width * 0.9, box.y + box.height * 0.3);
    await page.locator('.video-tap-seek-indicator.right', { hasText: '+10s' }).waitFor();
    await waitFor(async () => Math.abs((await mediaState()).time - Math.min(at + 10, VIDEO_SECONDS)) < 0.5, { what: 'the tap seek' });
  });

  test('the timeline shows a preview frame under the pointer once the server made them', async () => {
    // Frames are made on the lightbox's first request, and it asks again while the program
    // says it is making them: the test follows the program's answers to the page.
    const frames = followPreviewFrames(page, video.id);
    try {
      await openVideo();
      const box = await page.locator('.video-timeline').boundingBox();
      const onTimeline = () => page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await showChrome();
      await onTimeline();
      const preview = page.locator('.video-timeline-preview');
      await preview.waitFor();
      assert.match(await preview.textContent(), /^0:(19|20)$/);
      const made = await frames.made();
      assert.equal(made.count, 8, `the program stopped making frames: ${JSON.stringify(made)}`);

      // The chrome may have hidden meanwhile: the pointer brings it back, then the frame
      // shows over the timeline.
      await showChrome();
      await onTimeline();
      const frame = page.locator('.video-timeline-preview img');
      await frame.waitFor({ state: 'attached' });
      assert.match(await frame.getAttribute('src'), new RegExp(`/api/images/${video.id}/preview-frame/\\d+`));
      await page.mouse.move(box.x + box.width / 2, box.y - 200);
      await waitFor(async () => (await preview.count()) === 0, { what: 'the preview to hide' });
    } finally {
      frames.stop();
    }
  });

  test('pausing saves the watch position, and opening the video again offers to resume there', async () => {
    await openVideo();
    await playing();
    await page.keyboard.press('Control+ArrowRight');
    await waitFor(async () => (await mediaState()).time >= 29, { what: 'the seek' });
    await page.keyboard.press(' ');
    await waitFor(async () => (await mediaState()).paused, { what: 'the pause' });
    const paused = (await mediaState()).time;
    const query = `directory_id=${video.directory_id}`;
    const saved = await waitFor(async () => {
      const entry = await program.api('GET', `/api/watch-history/${video.id}?${query}`);
      return Math.abs(entry.playback_position - paused) < 0.5 && entry;
    }, { what: 'the saved position' });
    assert.ok(saved.duration > VIDEO_SECONDS - 1);

    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('.lightbox').count()) === 0, { what: 'the lightbox to close' });
    await openVideo();
    // The offer hides itself 5 s after it shows; on a loaded machine an outside click can
    // come later than that, so the page clicks it the moment it appears.
    const offered = await page.waitForFunction(() => {
      const toast = document.querySelector('.video-resume-toast');
      const button = [...(toast?.querySelectorAll('button') ?? [])].find((b) => b.textContent === 'Resume');
      if (!button) return null;
      button.click();
      return toast.querySelector('span').textContent;
    }, null, { polling: 'raf', timeout: 60_000 });
    assert.match(await offered.jsonValue(), /^Resume from 0:(29|3\d)\?$/);
    await waitFor(async () => Math.abs((await mediaState()).time - saved.playback_position) < 1, { what: 'the resumed position' });

    // Moving on to the next item while it plays saves where it was left.
    await program.api('DELETE', `/api/watch-history/${video.id}?${query}`);
    await playing();
    await page.keyboard.press('ArrowRight');
    await page.locator('.lightbox-counter').waitFor();
    const left = await waitFor(async () => {
      const entry = await program.api('GET', `/api/watch-history/${video.id}?${query}`);
      return entry.playback_position > 0 && entry;
    }, { what: 'the position saved on leaving' });
    assert.ok(left.playback_position >= saved.playback_position - 1, `left at ${left.playback_position}`);
    await program.api('DELETE', `/api/watch-history/${video.id}?${query}`);
  });

  test('with auto-advance on, the end of the video counts down and shows the next item', async () => {
    await program.api('POST', '/api/settings/video-playback', { auto_advance_enabled: true, auto_advance_delay: 2 });
    try {
      await openVideo();
      await playing();
      await page.keyboard.press('Control+ArrowRight');
      await page.keyboard.press('Control+ArrowRight');
      await page.locator('.auto-advance-overlay', { hasText: /Next in [12]s/ }).waitFor();
      assert.equal(await page.locator('.auto-advance-overlay img').count(), 1, 'the next item\'s thumbnail');
      await page.locator('.lightbox-counter').waitFor();
      assert.equal(await page.locator('.lightbox-counter').textContent(), `2 / ${pictures.length + 1}`);
    } finally {
      await program.api('POST', '/api/settings/video-playback', { auto_advance_enabled: false });
    }
  });

  test('without auto-advance the video starts again at its end', async () => {
    await openVideo();
    await playing();
    await page.keyboard.press('Control+ArrowRight');
    await page.keyboard.press('Control+ArrowRight');
    await waitFor(async () => {
      const s = await mediaState();
      return !s.paused && s.time < 5;
    }, { what: 'the restart' });
    assert.equal(await page.locator('.auto-advance-overlay').count(), 0);
  });
});

describe('lightbox actions', () => {
  test('a favourite from the toolbar reaches the server, and the toolbar keeps its order', async () => {
    const picture = pictures[0];
    await openCard(picture);
    const detail = () => program.api('GET', `/api/images/${picture.id}?directory_id=${picture.directory_id}`);
    assert.equal((await detail()).is_favorite, false);

    await page.getByRole('button', { name: 'Add to favorites' }).first().click();
    await page.getByRole('button', { name: 'Remove from favorites' }).first().waitFor();
    await waitFor(async () => (await detail()).is_favorite === true, { what: 'the favourite on the server' });
    // "f" on a picture toggles it back.
    await page.keyboard.press('f');
    await waitFor(async () => (await detail()).is_favorite === false, { what: 'the favourite removed' });

    // The toolbar holds its buttons in their order.
    await showChrome();
    assert.deepEqual(await page.locator('.lightbox-toolbar .lightbox-btn').evaluateAll((buttons) => buttons.map((b) => b.classList[1])),
      ['lightbox-menu', 'lightbox-favorite', 'lightbox-collection', 'lightbox-delete', 'lightbox-adjust', 'lightbox-fullscreen', 'lightbox-more', 'lightbox-close']);
    await page.keyboard.press('Escape');
  });

  test('on a slow network the last favourite toggle wins', async () => {
    const picture = pictures[1];
    const detail = () => program.api('GET', `/api/images/${picture.id}?directory_id=${picture.directory_id}`);
    await openCard(picture);
    assert.equal((await detail()).is_favorite, false);

    const favourite = await holdRequests('**/api/images/*/favorite*');
    try {
      // Both presses land while the first request is held on its way.
      await page.keyboard.press('f');
      await page.keyboard.press('f');
      await waitFor(() => favourite.seen.length >= 1, { what: 'the first favourite request' });
      await page.getByRole('button', { name: 'Add to favorites' }).first().waitFor();
      favourite.release();
      await waitFor(async () => favourite.seen.length === 2 && (await detail()).is_favorite === false, { what: 'the second toggle on the server' });
      assert.deepEqual(favourite.seen.map((r) => r.postDataJSON().is_favorite), [true, false]);
      await page.getByRole('button', { name: 'Add to favorites' }).first().waitFor();
    } finally {
      await favourite.stop();
    }

    await page.keyboard.press('Escape');
  });
});

describe('a video whose folder moved away', () => {
  test('opens on the File Missing panel without raw toasts, and the server marks it missing', async () => {
    const away = join(program.root, 'away');
    mkdirSync(away);
    execFileSync('ffmpeg', [
      '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=2',
      '-c:v', 'libvpx', '-b:v', '150k', join(away, 'gone-clip.webm'),
    ]);
    await program.addFolder(away);
    await program.waitForImages(5);
    const listed = async (directoryId) => (await program.api('GET', `/api/images?directory_id=${directoryId}&per_page=10`)).images;
    const all = (await program.api('GET', '/api/images?per_page=10')).images;
    const gone = all.find((i) => (i.original_filename ?? i.filename) === 'gone-clip.webm');
    // Ids repeat between folders: the card is named by its address.
    const card = page.locator(`.media-item[data-image-key="${imageKey(gone)}"]`);
    await openGallery(page, `${program.base}/?sort=filename_asc`);
    await card.waitFor();

    renameSync(away, join(program.root, 'moved'));
    await card.click();
    await page.locator('.lightbox-unavailable.missing', { hasText: 'File Missing' }).waitFor();
    await page.getByText('This file has been deleted or moved.').waitFor();
    await waitFor(async () => !(await listed(gone.directory_id)).some((i) => i.id === gone.id), { what: 'the picture marked missing' });
    assert.equal(await page.locator('.toast-error').count(), 0, await page.locator('.toast').allTextContents().then(String));

    // Back in the gallery the card says so, until a refresh of the listing leaves it out.
    await page.keyboard.press('Escape');
    await waitFor(async () => (await card.count()) === 0 ||
      (await card.locator('.file-status-overlay', { hasText: 'File Missing' }).count()) === 1, { what: 'the card shown missing or gone' });
    takeExpectedErrors(pageErrors, /status of 404/);
  });
});

test('no script error was raised on any page', () => {
  assert.deepEqual(pageErrors.map(String), []);
});
