// Browser tests of the gallery page against the real program: live updates, favourite and
// rating round trips, video hover previews, the Continue Watching row, jumps, the scroll position across a refresh and
// the touch swipes of narrow windows.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, failOnPageErrors, followPreviewFrames, makePng, openPage, startProgram, waitFor, writePngs } from './harness.mjs';

const COUNT = 130;

failOnPageErrors();

let program;
let context;
let page;
let folders;
let pageErrors = [];

// Pictures whose colours no picture of writePngs has (its green stays 0 below 256 files).
function writeDistinctPngs(folder, count, prefix) {
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < count; i++) {
    writeFileSync(join(folder, `${prefix}-${i}.png`), makePng(50, 40 + i * 7, [i * 30, 200, 90]));
  }
}

const imagesOf = async (directoryId, extra = '') =>
  (await program.api('GET', `/api/images?directory_id=${directoryId}&per_page=200${extra}`)).images;

before(async () => {
  program = await startProgram();
  const main = join(program.root, 'library');
  const live = join(program.root, 'live');
  const videos = join(program.root, 'videos');
  writePngs(main, COUNT);
  writeDistinctPngs(live, 2, 'live');
  mkdirSync(videos);
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=3:size=160x120:rate=10',
    '-pix_fmt', 'yuv420p', join(videos, 'clip.mp4')]);
  folders = {
    main: { path: main, id: (await program.addFolder(main)).id },
    live: { path: live, id: (await program.addFolder(live)).id },
    videos: { path: videos, id: (await program.addFolder(videos)).id },
  };
  await program.waitForImages(COUNT + 3);
  await program.waitForIdleQueue();
  ({ context, page, errors: pageErrors } = await openPage(program));
});

after(() => closeAll(context, program));

describe('gallery page', () => {
  test('a file copied into a registered folder appears without a reload', async () => {
    await page.goto(`${program.base}/?directory=${folders.live.id}`);
    await waitFor(async () => (await page.locator('.media-item[data-image-id]').count()) === 2, { what: 'the two pictures' });
    await page.evaluate(() => { window.__sameDocument = true; });

    writeFileSync(join(folders.live.path, 'dropped.png'), makePng(64, 48, [250, 200, 90]));
    const dropped = await waitFor(async () => (await imagesOf(folders.live.id)).find((i) => i.original_filename === 'dropped.png'),
      { what: 'the dropped file to be imported' });
    await page.locator(`.media-item[data-image-id="${dropped.id}"]`).waitFor();
    assert.equal(await page.locator('.media-item[data-image-id]').count(), 3);
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the page was not reloaded');
  });

  test('a favourite set in the lightbox and a rating show on their cards and in their filters', async () => {
    const [target, other] = await imagesOf(folders.live.id, '&sort=filename_asc');
    await page.goto(`${program.base}/?directory=${folders.live.id}&sort=filename_asc`);
    const card = page.locator(`.media-item[data-image-id="${target.id}"]`);
    await card.click();
    await page.getByRole('button', { name: 'Add to favorites' }).click();
    await page.getByRole('button', { name: 'Remove from favorites' }).waitFor();
    await page.keyboard.press('Escape');
    await card.locator('.favorite-star[title="Favorite"]').waitFor();
    assert.equal((await program.api('GET', `/api/images/${target.id}?directory_id=${folders.live.id}`)).is_favorite, true);

    await page.goto(`${program.base}/?directory=${folders.live.id}&favorites=true`);
    await card.waitFor();
    assert.equal(await page.locator('.media-item[data-image-id]').count(), 1);

    // A rating shows on the card, and the server filters by it.
    await program.api('PATCH', `/api/images/${other.id}/rating?rating=x&directory_id=${folders.live.id}`);
    await page.goto(`${program.base}/?directory=${folders.live.id}&sort=filename_asc`);
    await page.locator(`.media-item[data-image-id="${other.id}"] .rating-badge.rating-x`).waitFor();
    await page.goto(`${program.base}/?directory=${folders.live.id}&rating=x`);
    const rated = page.locator(`.media-item[data-image-id="${other.id}"]`);
    await rated.waitFor();
    assert.equal(await rated.locator('.rating-badge.rating-x').textContent(), 'X');
    assert.equal(await page.locator('.media-item[data-image-id]').count(), 1);
  });

  test('hovering a video card shows its preview frames in turn, and leaving shows the thumbnail again', async () => {
    const [clip] = await imagesOf(folders.videos.id);
    await page.goto(`${program.base}/?directory=${folders.videos.id}`);
    const card = page.locator(`.media-item.loaded[data-image-id="${clip.id}"]`);
    await card.waitFor();
    const frame = card.locator('img.preview-frame');
    // The first hover asks for the frames (the program makes them on demand, and the card asks
    // again while it says so); a later hover cycles them.
    const frames = followPreviewFrames(page, clip.id);
    try {
      await card.hover();
      const made = await frames.made();
      assert.equal(made.count, 8, `the program stopped making frames: ${JSON.stringify(made)}`);
    } finally {
      frames.stop();
    }
    await waitFor(async () => {
      await page.mouse.move(0, 0);
      await card.hover();
      return (await frame.count()) === 1;
    }, { what: 'a preview frame on hover', intervalMs: 1000 });
    const first = await frame.getAttribute('src');
    assert.match(first, new RegExp(`/api/images/${clip.id}/preview-frame/[0-7]\\?`));
    await waitFor(async () => (await frame.getAttribute('src')) !== first, { what: 'the next frame' });
    await page.mouse.move(0, 0);
    await waitFor(async () => (await frame.count()) === 0, { what: 'the thumbnail again' });
  });

  test('a video watched part-way heads the gallery under Continue Watching, opens from there and can be dismissed', async () => {
    const [clip] = await imagesOf(folders.videos.id);
    await program.api('POST', `/api/watch-history/${clip.id}`,
      { position: 75, duration: 3700, directory_id: folders.videos.id, library_id: clip.library_id });
    await page.goto(`${program.base}/?directory=${folders.live.id}`);
    const row = page.locator('.continue-watching');
    await row.getByText('Continue Watching (1)').waitFor();
    const card = row.locator('.cw-card');
    await card.getByText('1:15 / 1:01:40').waitFor();
    await card.getByText('clip.mp4').waitFor();
    // The item is not among the gallery's own (another folder is shown): it opens alone.
    await card.click();
    await page.locator('.lightbox video').waitFor();
    assert.match(await page.locator('.lightbox video').getAttribute('src'), new RegExp(`/api/images/${clip.id}/`));
    await page.keyboard.press('Escape');
    await waitFor(async () => (await page.locator('.lightbox').count()) === 0, { what: 'the lightbox to close' });

    await card.getByTitle('Dismiss').click();
    await waitFor(async () => (await row.count()) === 0, { what: 'the row to go' });
    assert.equal(await page.locator('.lightbox').count(), 0, 'dismissing does not open the card');
    assert.deepEqual((await program.api('GET', '/api/watch-history/continue-watching')).items, []);
  });

  test('a typed position loads the pages up to it one after another and scrolls its card into view', async () => {
    await page.goto(`${program.base}/?directory=${folders.main.id}&sort=filename_asc`);
    await page.getByText(`${COUNT} results`).waitFor();
    const all = await imagesOf(folders.main.id, '&sort=filename_asc');
    const field = page.getByTitle('Type a number and press Enter to jump');
    await field.fill(String(COUNT));
    await field.press('Enter');
    const last = page.locator(`.media-item[data-image-id="${all[COUNT - 1].id}"]`);
    await last.waitFor();
    await waitFor(async () => {
      const box = await last.boundingBox();
      return box && box.y >= 0 && box.y + box.height <= 900;
    }, { what: 'the last card on screen' });
    assert.equal(await field.inputValue(), '');
    // Every page up to the last stayed loaded: the cards of the middle page can be scrolled to.
    await page.locator('.masonry-container').evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
    await waitFor(async () => (await page.locator(`.media-item[data-image-id="${all[Math.floor(COUNT / 2)].id}"]`).count()) === 1,
      { what: 'a card of the middle page' });
  });

  test('the card under the top edge stays in place when a finished scan refreshes the list', async () => {
    await program.waitForIdleQueue();
    await page.goto(`${program.base}/?directory=${folders.main.id}`);
    const grid = page.locator('.masonry-container');
    await page.getByText(`${COUNT} results`).waitFor();
    // Every page loaded, so the refresh re-reads several pages at once.
    await waitFor(async () => {
      await grid.evaluate((el) => el.scrollTo(0, el.scrollHeight));
      return (await page.locator('.placeholder-tile').count()) === 0 &&
        (await page.locator('.media-item[data-image-id]').count()) > 0 &&
        (await grid.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2));
    }, { what: 'the end of the list', intervalMs: 300 });
    await grid.evaluate((el) => el.scrollTo(0, 800));

    // The topmost card whose bottom is below the top of the view, and its distance from that top.
    const anchorOf = (id) => grid.evaluate((el, wanted) => {
      const top = el.getBoundingClientRect().top;
      const cards = [...el.querySelectorAll('.media-item[data-image-id]')].map((c) => ({ id: c.dataset.imageId, r: c.getBoundingClientRect() }));
      const card = wanted ? cards.find((c) => c.id === wanted) : cards.filter((c) => c.r.bottom > top).sort((a, b) => a.r.top - b.r.top)[0];
      return card ? { id: card.id, offset: card.r.top - top, scrollTop: el.scrollTop } : null;
    }, id);
    // The grid draws only the cards near the view, and redraws after the scroll: the anchor is
    // read once a drawn card covers the top edge (columns have gaps of 8 px), not from the
    // cards still drawn for the end of the list.
    await waitFor(async () => (await grid.evaluate((el) => el.scrollTop)) === 800, { what: 'the scroll position' });
    const before = await waitFor(async () => {
      const anchor = await anchorOf(null);
      return anchor && anchor.offset <= 8 ? anchor : null;
    }, { what: 'the cards at the scroll position to be drawn' });

    // Newer files than all others come first and push every column down.
    writeDistinctPngs(folders.main.path, 7, 'newer');
    await waitFor(async () => (await program.api('GET', `/api/images?directory_id=${folders.main.id}&per_page=1`)).total === COUNT + 7,
      { what: 'the new files to be imported' });
    await program.api('POST', `/api/directories/${folders.main.id}/scan`);
    await page.getByText(`${COUNT + 7} results`).waitFor();

    const newest = (await program.api('GET', `/api/images?directory_id=${folders.main.id}&per_page=1`)).images[0];
    assert.match(newest.original_filename, /^newer-/);
    // The page scrolled by the distance the card moved, so the card stands where it stood.
    let now = null;
    await waitFor(async () => {
      now = await anchorOf(before.id);
      return now && now.scrollTop !== before.scrollTop && Math.abs(now.offset - before.offset) <= 1;
    }, { what: () => `card ${before.id} back at ${before.offset} px from the top (before ${JSON.stringify(before)}, last ${JSON.stringify(now)})`, timeoutMs: 15_000 });
  });

  test('on a narrow window a right swipe opens the sidebar, a left one closes it, and "Open menu" opens it too', async () => {
    await page.setViewportSize({ width: 800, height: 700 });
    try {
      await page.goto(`${program.base}/?directory=${folders.live.id}`);
      await page.locator('.media-item[data-image-id]').first().waitFor();
      const sidebar = page.locator('aside.sidebar');
      // Touch events as a finger makes them; the page decides from where the touch starts and ends.
      const swipe = (from, to, selector = '.masonry-container') => page.evaluate(([x0, x1, sel]) => {
        const target = document.querySelector(sel);
        const at = (x) => new Touch({ identifier: 1, target, clientX: x, clientY: 400 });
        target.dispatchEvent(new TouchEvent('touchstart', { bubbles: true, touches: [at(x0)], changedTouches: [at(x0)] }));
        target.dispatchEvent(new TouchEvent('touchend', { bubbles: true, touches: [], changedTouches: [at(x1)] }));
      }, [from, to, selector]);
      const isOpen = async () => /\bmobile-open\b/.test(await sidebar.getAttribute('class'));

      await swipe(100, 140);
      assert.equal(await isOpen(), false, 'a short movement is no swipe');
      await swipe(100, 300, 'input[type=range]');
      assert.equal(await isOpen(), false, 'a touch that starts on a control belongs to it');
      await swipe(100, 300);
      await waitFor(isOpen, { what: 'the sidebar to open' });
      await swipe(500, 200);
      await waitFor(async () => !(await isOpen()), { what: 'the sidebar to close' });
      await page.getByRole('button', { name: 'Open menu' }).click();
      await waitFor(isOpen, { what: 'the menu button to open the sidebar' });
      assert.equal(await page.getByRole('button', { name: 'Open menu' }).count(), 0);
    } finally {
      await page.setViewportSize({ width: 1400, height: 900 });
    }
  });

  test('no script error was raised', () => {
    assert.deepEqual(pageErrors.map(String), []);
  });
});
