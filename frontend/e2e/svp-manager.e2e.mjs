// The lightbox with SVP Manager in the desktop window on Linux (native SVP mode: the stand-in
// shell under Chromium's own Linux user agent) against the real program: the page tells the
// window what plays, rebuilds its video element after the Manager changes its filter and
// goes on from the same point, follows the Manager's pause, and turns it off on leaving.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { closeAll, failOnPageErrors, openPage, startProgram, waitFor } from './harness.mjs';

failOnPageErrors();

let program;
let context;
let page;
let clip;
const updates = [];

before(async () => {
  program = await startProgram();
  const library = join(program.root, 'library');
  mkdirSync(library);
  clip = join(library, 'clip.mp4');
  execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=60',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', clip]);
  await program.addFolder(library);
  await program.waitForImages(1);
  await program.api('POST', '/api/settings/svp', { enabled: true });
  ({ context, page } = await openPage(program, {
    shell: { update_svp_manager_playback: ({ update }) => { updates.push(update); return null; } },
  }));
});

after(() => closeAll(context, program));

const video = () => page.locator('.lightbox-video-element');
const state = () => video().evaluate((v) => ({ time: v.currentTime, paused: v.paused, old: v.__before === true, ready: v.readyState }));
const emit = (event, payload) => page.evaluate(([e, p]) => window.__varnicaShellEmit(e, p), [event, payload]);

describe('SVP Manager in the desktop window', () => {
  test('is told what plays, rebuilds the element after a filter change, follows its pause, and is turned off on leaving', async () => {
    await page.goto(`${program.base}/`);
    await page.locator('.media-item[data-image-id]').first().click();
    await waitFor(() => updates.some((u) => u.enabled === true && u.path === clip && u.fps > 0 && u.paused === false),
      { what: () => `a playing update for the clip (updates: ${JSON.stringify(updates)})` });
    const facts = updates.find((u) => u.enabled === true && u.fps > 0);
    assert.deepEqual([facts.width, facts.height, Math.round(facts.fps), Math.round(facts.duration)], [320, 240, 25, 60]);
    const key = facts.mediaKey;

    await waitFor(async () => (await state()).time > 2, { what: 'two seconds played' });
    await video().evaluate((v) => { v.__before = true; });
    await emit('svp-manager-filter-changed', { enabled: true, mediaKey: `${key}-another` });
    assert.equal((await state()).old, true, 'a filter change for another item leaves the element');
    const before = (await state()).time;
    await emit('svp-manager-filter-changed', { enabled: true, mediaKey: key });
    let seen = null;
    await waitFor(async () => {
      seen = await state();
      return !seen.old && seen.ready >= 1 && !seen.paused && seen.time >= before - 0.1;
    }, { what: () => `a new element going on from ${before} s (last seen ${JSON.stringify(seen)})` });

    await emit('svp-manager-set-paused', { paused: true, mediaKey: key });
    await waitFor(async () => (await state()).paused, { what: 'the Manager\'s pause' });
    await emit('svp-manager-set-paused', false);
    await waitFor(async () => !(await state()).paused, { what: 'the Manager\'s resume' });

    const n = updates.length;
    await page.keyboard.press('Escape');
    await page.locator('.lightbox').waitFor({ state: 'detached' });
    await waitFor(() => updates.slice(n).some((u) => u.enabled === false), { what: 'the Manager turned off on leaving' });
  });
});
