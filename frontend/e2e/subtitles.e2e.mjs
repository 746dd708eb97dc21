// Subtitles in the lightbox through the real program: the whisper add-on installed by an
// offline pip over the stand-in faster-whisper and started on its catalog port, and clips made
// by FFmpeg. CC shows the progress, then the stand-in's cues on a showing track; a language
// change starts again; a later open attaches the cached VTT; a clip without sound says why.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { failOnPageErrors, openGallery, openPage, standIn, startAddonProgram, takeExpectedErrors, waitFor } from './harness.mjs';

failOnPageErrors();

let addon;
let work;
let program;
let context;
let page;
let errors;
const items = {};
const generated = [];
const subscribed = [];

before(async () => {
  addon = await startAddonProgram('varnica-subtitles-e2e-', (folder) => {
    // The stand-in loads no model and transcribes no chunk until the test opens its gate, so the
    // progress can be seen and each cue is sent when the test wants it.
    mkdirSync(join(folder, 'gate'));
    return {
      wheels: [`faster-whisper:1.2.1:pkg=${standIn('faster_whisper')}`, 'numpy:1.26.4'],
      env: { WHISPER_STANDIN_GATE: join(folder, 'gate'), WHISPER_STANDIN_TRANSCRIPTION_GATE: join(folder, 'gate') },
    };
  });
  ({ program, work } = addon);
  await program.api('POST', '/api/settings/whisper/install');
  await program.api('POST', '/api/addons/whisper-subtitles/start');
  const library = join(program.root, 'library');
  mkdirSync(library);
  const ffmpeg = (...args) => execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=40',
    ...args, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p']);
  ffmpeg('-f', 'lavfi', '-i', 'sine=frequency=440:duration=40', '-c:a', 'aac', '-shortest', join(library, 'a-talk.mp4'));
  ffmpeg(join(library, 'b-silent.mp4'));
  await program.addFolder(library);
  await program.waitForImages(2);
  for (const it of (await program.api('GET', '/api/images?sort=filename_asc')).images) items[String(it.original_filename ?? it.filename)] = it;
  ({ context, page, errors } = await openPage(program));
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/settings/whisper/generate') generated.push(JSON.parse(r.postData()));
  });
  // An event stream's answer comes once the program has subscribed to the sidecar's.
  page.on('response', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/settings/whisper/events/')) subscribed.push(r.url());
  });
});

after(() => addon?.end(context));

const video = () => page.locator('.lightbox-video-element');
const badge = () => page.locator('.subtitle-badge');

// Opens a clip held at its start: subtitles made from 0 s to the end are the ones kept.
async function openAtStart(name) {
  await openGallery(page, `${program.base}/?sort=filename_asc`);
  await page.locator(`.media-item[data-image-id="${items[name].id}"]`).click();
  await video().waitFor();
  // Paused as the user pauses it (the player would start it again otherwise), then back to 0 s.
  await waitFor(() => video().evaluate((v) => !v.paused), { what: `${name} playing`, timeoutMs: 60_000 });
  await page.keyboard.press('Space');
  await waitFor(() => video().evaluate((v) => v.paused), { what: `${name} paused` });
  await video().evaluate((v) => new Promise((resolve) => {
    v.addEventListener('seeked', resolve, { once: true });
    v.currentTime = 0;
  }));
  // "c" does something only once the page knows the add-on is installed, which it reads from
  // the program beside the video's start; the CC button shows that it does.
  await page.locator('.subtitle-btn').waitFor({ state: 'attached' });
}

// The whisper tracks of the element: their mode and cues.
const tracks = () => video().evaluate((v) => Array.from(v.textTracks).filter((t) => t.label === 'Whisper Subtitles')
  .map((t) => ({ mode: t.mode, cues: Array.from(t.cues ?? []).map((c) => [c.startTime, c.endTime, c.text]) })));

const openGate = (name) => writeFileSync(join(work, 'gate', name), 'open');
const transcribe = (...numbers) => numbers.forEach((n) => openGate(`transcription-${n}`));

async function cuesShown(expected, what) {
  let seen;
  await waitFor(async () => {
    seen = await tracks();
    return seen.some((t) => t.mode === 'showing' && JSON.stringify(t.cues) === JSON.stringify(expected)) && (await badge().count()) === 0;
  }, { what: () => `${what}; the tracks are ${JSON.stringify(seen)}`, timeoutMs: 120_000 });
}

describe('whisper subtitles', () => {
  test('CC shows the progress, then the cues; another language starts again; a later open takes the cached VTT', async () => {
    await openAtStart('a-talk.mp4');
    // The page's event stream is held until the first cue has been sent: the page must take
    // it from the VTT, as it does when a run is quicker than its subscription.
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/api/settings/whisper/events/**', async (route) => { await held; await route.continue(); }, { times: 1 });
    const started = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/settings/whisper/generate');
    await page.keyboard.press('c');
    await badge().getByText(/^Subtitles: \d+%$/).waitFor();
    // The badge shows as the request leaves; the test hears of the request a moment later.
    await waitFor(() => generated.length === 1, { what: 'the generate request' });
    assert.deepEqual(generated, [{ file_path: items['a-talk.mp4'].file_path, language: 'ja', task: 'translate', start_position: 0 }]);
    const { vtt_url: vtt } = await (await started).json();
    openGate('medium');
    transcribe(1);
    await waitFor(async () => (await (await fetch(`${program.base}${vtt}`)).text()).includes('Line 1'), { what: 'the first cue in the VTT' });
    release();
    await waitFor(() => subscribed.length === 1, { what: 'the first run\'s event stream' });
    transcribe(2);
    // The stand-in's one cue per 30 s chunk, at its place in the clip.
    await cuesShown([[0.5, 1.5, 'Line 1'], [30.5, 31.5, 'Line 2']], 'the first run\'s cues');

    // The English run's event stream is held until the run has ended: the page must still
    // hear its end, or its progress badge would stay.
    let releaseEnglish;
    const englishHeld = new Promise((r) => { releaseEnglish = r; });
    await page.route('**/api/settings/whisper/events/**', async (route) => { await englishHeld; await route.continue(); }, { times: 1 });
    await page.mouse.move(700, 300);
    await page.locator('.subtitle-menu-btn').click();
    await page.getByRole('button', { name: 'English', exact: true }).click();
    await waitFor(() => generated.length === 2, { what: 'the English generate request' });
    transcribe(3, 4);
    // The sidecar writes a finished run's cache record just before it sends "completed", in one
    // step its event stream cannot come between.
    const record = join(dirname(items['a-talk.mp4'].file_path), 'a-talk.en.translated.vtt.varnica.json');
    await waitFor(() => existsSync(record), { what: 'the English run\'s end', timeoutMs: 120_000 });
    releaseEnglish();
    await waitFor(() => subscribed.length === 2, { what: 'the English run\'s event stream' });
    await cuesShown([[0.5, 1.5, 'Line 3'], [30.5, 31.5, 'Line 4']], 'the English run\'s cues');
    assert.equal(generated.length, 2);
    assert.equal(generated[1].language, 'en');

    await page.keyboard.press('Escape');
    await video().waitFor({ state: 'detached' });
    await openAtStart('a-talk.mp4');
    const answer = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/settings/whisper/generate');
    await page.keyboard.press('c');
    const body = await (await answer).json();
    assert.equal(body.cached, true, JSON.stringify(body));
    assert.equal(await page.locator('track[data-whisper="true"]').count(), 1);
    await cuesShown([[0.5, 1.5, 'Line 1'], [30.5, 31.5, 'Line 2']], 'the cached VTT\'s cues');
  });

  test('a clip without sound says so and shows no track', async () => {
    await openAtStart('b-silent.mp4');
    await page.keyboard.press('c');
    await page.locator('.toast').getByText('No audio stream found in video').first().waitFor();
    await waitFor(async () => (await badge().count()) === 0, { what: 'the progress badge gone' });
    assert.deepEqual((await tracks()).filter((t) => t.cues.length > 0), []);
    if (errors.length) takeExpectedErrors(errors, /Failed to load resource/, /\[Whisper\]/);
  });
});
