// The lightbox's SVP session player in the desktop window on Windows (a Windows user agent
// and the stand-in shell) against the real program and its real SVP sidecar: SVP Manager's
// graph reaches the program over its pipe as the Manager sends it, the session plays through
// Media Source Extensions, and after a seek (generation 2) no older segment is acknowledged.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { createConnection } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { failOnPageErrors, openPage, startSvpProgram, waitFor } from './harness.mjs';

failOnPageErrors();

const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';
// A graph as SVP Manager writes one: it loads the plugins itself and sets the output.
const GRAPH = `import os
PLUGINS = os.environ["VARNICA_SVP_PLUGIN_PATH"]
core.std.LoadPlugin(path=PLUGINS + "/libsvpflow1.so")
core.std.LoadPlugin(path=PLUGINS + "/libsvpflow2.so")
super_clip = core.svp1.Super(video_in, "{gpu:0}")
vectors = core.svp1.Analyse(super_clip["clip"], super_clip["data"], video_in, "{gpu:0}")
smooth = core.svp2.SmoothFps(video_in, super_clip["clip"], super_clip["data"], vectors["clip"],
                             vectors["data"], "{rate:{num:1,den:1}}", src=video_in,
                             fps=container_fps)
smooth.set_output()
`;

let addon;
let program;
let context;
let page;
let pipe;
let item;
// The session requests in the order the page sent them: [method, path, body].
const sent = [];
const logs = [];
const withLog = (what) => () => `${what}; the page's last log lines:\n${logs.slice(-25).join('\n')}`;

// One request line on the Manager's pipe and its answer.
function askPipe(request) {
  return new Promise((resolve, reject) => {
    const socket = createConnection(pipe);
    let data = '';
    socket.on('data', (d) => {
      data += d;
      if (data.includes('\n')) { socket.end(); resolve(JSON.parse(data.slice(0, data.indexOf('\n')))); }
    });
    socket.on('error', reject);
    socket.write(`${JSON.stringify(request)}\n`);
  });
}

before(async () => {
  let graph;
  // Long enough that the session has not made the whole clip (and ended) by the time of the
  // seek: a session that ended takes no seek.
  addon = await startSvpProgram('varnica-svp-session-e2e-', {
    seconds: 600,
    env: (work) => {
      graph = join(work, 'graph.vpy');
      writeFileSync(graph, GRAPH);
      pipe = join(work, 'mpvpipe');
      return { VARNICA_SVP_IPC_SOCKET: pipe };
    },
  });
  ({ program, item } = addon);
  await waitFor(async () => (await askPipe({ command: ['vf', 'add', `@svp:vapoursynth=${graph}:4:25`], request_id: 1 })).error === 'success',
    { what: "the Manager's graph taken on the pipe" });
  await program.api('POST', '/api/settings/svp', { enabled: true });
  ({ context, page } = await openPage(program, { shell: {}, userAgent: WINDOWS }));
  page.on('console', (m) => logs.push(`${m.type()}: ${m.text()}`.slice(0, 400)));
  page.on('response', async (r) => {
    if (r.status() < 400) return;
    const body = await r.text().catch(() => '');
    logs.push(`answer ${r.status()} ${r.request().method()} ${new URL(r.url()).pathname}: ${body} to ${r.request().postData()}`);
  });
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (!path.startsWith('/api/settings/svp/sessions')) return;
    let body = null;
    try { body = JSON.parse(r.postData() ?? 'null'); } catch { /* no body */ }
    sent.push([r.method(), path, body]);
  });
});

after(() => addon?.end(context));

const media = () => page.locator('.lightbox-video-element');
const state = () => media().evaluate((v) => ({ time: v.currentTime, width: v.videoWidth, paused: v.paused, ready: v.readyState, src: v.currentSrc }));
async function advances(what, from) {
  await waitFor(async () => {
    const s = await state();
    return s.time > from + 0.5 && s.width > 0 && !s.paused;
  }, { what: withLog(what), timeoutMs: 120_000, progress: async () => JSON.stringify(await state()) });
}
const acks = (from = 0) => sent.slice(from).filter(([m, p]) => m === 'DELETE' && /\/segments$/.test(p));

describe('SVP session player', () => {
  test('plays, and after a seek to generation 2 no older segment is acknowledged', async () => {
    await page.goto(`${program.base}/`);
    await page.locator(`.media-item[data-image-id="${item.id}"]`).click();
    await waitFor(async () => (await page.locator('.video-svp-indicator').textContent()) === 'SVP 60 FPS',
      { what: withLog('the session playing under the SVP badge'), timeoutMs: 120_000 });
    await advances('the session playing', 0);
    assert.match((await state()).src, /^blob:/, 'Media Source Extensions feed the element');
    const opened = sent.find(([m, p]) => m === 'POST' && p === '/api/settings/svp/sessions');
    assert.equal(opened[2].generation, 1);
    assert.equal(opened[2].file_path, item.file_path);
    await waitFor(() => acks().length > 0, { what: withLog('a segment acknowledged') });
    assert.ok(acks().every(([, , b]) => b.generation === 1));

    // Far past what the session made: the session moves there under generation 2.
    await page.mouse.move(700, 300);
    const box = await page.locator('.video-timeline').boundingBox();
    await page.mouse.move(box.x + box.width * (300 / 600), box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.up();
    await waitFor(() => sent.some(([m, p]) => m === 'POST' && p.endsWith('/seek')), { what: withLog('the seek') });
    const at = sent.findIndex(([m, p]) => m === 'POST' && p.endsWith('/seek'));
    const seek = sent[at][2];
    assert.deepEqual([seek.expected_generation, seek.generation], [1, 2]);
    assert.ok(Math.abs(seek.position - 300) < 1, JSON.stringify(seek));
    await advances('the session playing after the seek', 300);
    await waitFor(() => acks(at).length > 0, { what: withLog('a segment of generation 2 acknowledged') });
    const later = acks(at).map(([, , b]) => b.generation);
    assert.ok(later.includes(2) && later.every((g) => g >= 2), `acknowledgements after the seek: ${JSON.stringify(later)}`);
    const time = await page.locator('.video-time').textContent();
    assert.match(time, /^5:0\d$/, `the shown time is the source's (${time})`);
  });
});
