// The Auto Tagger through the real program and the gallery: installed by an offline pip over
// the test's wheels (the stand-in runtime and test model of the sidecar's own tests, on a
// machine without CUDA), the pictures of an auto-tag folder tagged once the tag guardian
// queues them, and a tag the tagger gave picked in the tag browser.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { failOnPageErrors, makePng, openPage, startAddonProgram, waitFor } from './harness.mjs';

failOnPageErrors();

const taggerTests = new URL('../../tests/addons/python/auto_tagger/', import.meta.url).pathname;

let addon;
let work;
let program;
let context;
let page;

// The Auto Tagger's packages as wheel specs: the stand-in runtime as onnxruntime and as
// onnxruntime-gpu (whose CUDA probe fails here), its nvidia libraries and huggingface-hub.
function taggerWheels() {
  const runtime = join(work, 'standin', 'onnxruntime');
  mkdirSync(runtime, { recursive: true });
  copyFileSync(join(taggerTests, 'fake_onnxruntime.py'), join(runtime, '__init__.py'));
  return [
    `onnxruntime:1.23.2:pkg=${runtime}`,
    `onnxruntime-gpu:1.23.2:pkg=${runtime}:extra=cuda:extra=cudnn:nvidia-cublas-cu12; extra == "cuda":nvidia-cuda-runtime-cu12; extra == "cuda":nvidia-cudnn-cu12; extra == "cudnn"`,
    'nvidia-cublas-cu12:12.9.1.4', 'nvidia-cuda-runtime-cu12:12.9.79', 'nvidia-cudnn-cu12:9.24.0.43', 'huggingface-hub:1.18.0',
  ];
}

before(async () => {
  addon = await startAddonProgram('varnica-tagger-e2e-', (folder) => {
    work = folder;
    writeFileSync(join(work, 'no-cuda.json'), '{}');
    return { wheels: taggerWheels(), env: { FAKE_ORT_CONFIG: join(work, 'no-cuda.json'), VARNICA_TAG_GUARDIAN_WAIT_MS: '200' } };
  });
  ({ program } = addon);
  execFileSync('/usr/bin/python3', [join(taggerTests, 'tagger_model.py'), join(program.root, 'data', 'models', 'tagger', 'vit-v3')]);
  await program.api('POST', '/api/addons/auto-tagger/install');
  await program.api('POST', '/api/addons/auto-tagger/start');
  ({ context, page } = await openPage(program));
});

after(() => addon?.end(context));

const tagNames = (image) => (image.tags ?? []).map((t) => (typeof t === 'string' ? t : t.name)).sort();

describe('tag browser', () => {
  test('picking a tag the Auto Tagger gave shows exactly the picture that carries it', async () => {
    const folder = join(program.root, 'pictures');
    mkdirSync(folder);
    writeFileSync(join(folder, 'red.png'), makePng(64, 48, [255, 0, 0]));
    writeFileSync(join(folder, 'blue.png'), makePng(64, 48, [0, 0, 255]));
    await program.api('POST', '/api/directories', { path: folder, name: null, recursive: true, auto_tag: true, library_id: null });
    let seen = [];
    const tagged = await waitFor(async () => {
      seen = (await program.api('GET', '/api/images?per_page=10')).images;
      return seen.length === 2 && seen.every((i) => tagNames(i).length > 0) && seen;
    }, { what: () => `both pictures tagged; seen ${JSON.stringify(seen.map((i) => [i.original_filename, tagNames(i)]))}`, timeoutMs: 120_000 });
    const byName = Object.fromEntries(tagged.map((i) => [i.original_filename, i]));
    // The test model's colour tags: each picture has its own.
    assert.ok(tagNames(byName['red.png']).includes('red_theme'));
    assert.ok(!tagNames(byName['blue.png']).includes('red_theme'));

    await page.goto(`${program.base}/`);
    await page.getByText('2 results').waitFor();
    await page.locator('.tag-group .tag', { hasText: 'red_theme' }).click();
    await waitFor(async () => new URL(page.url()).searchParams.get('tags') === 'red_theme', { what: 'the tag in the address' });
    await page.getByText('1 results').waitFor();
    const cards = page.locator('.media-item[data-image-id]');
    await waitFor(async () => (await cards.count()) === 1, { what: 'one card' });
    assert.equal(await cards.first().getAttribute('data-image-id'), String(byName['red.png'].id));
  });
});
