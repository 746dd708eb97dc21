// Runs the real program on a free loopback port with a library made by the test, and
// drives Debian's Chromium against it.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { afterEach } from 'node:test';
import { chromium } from 'playwright-core';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// A solid-colour RGB PNG of the given size.
export function makePng(width, height, [r, g, b]) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 2;
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Every picture has its own colour (unique up to 65,536 files), so none is a duplicate of another.
export function writePngs(folder, count, prefix = 'img') {
  mkdirSync(folder, { recursive: true });
  for (let i = 0; i < count; i++) {
    const w = 40 + (i % 3) * 20;
    const h = 40 + (i % 2) * 30;
    writeFileSync(join(folder, `${prefix}-${String(i).padStart(5, '0')}.png`), makePng(w, h, [i % 256, Math.floor(i / 256) % 256, (i * 53) % 256]));
  }
}

// An H.264 and AAC MP4 of the test pattern, `size` ("WxH") and `seconds` long, as a shared
// link streams it: a key frame every second, the index at the start.
export function writeVideo(file, { size = '320x240', seconds }) {
  execFileSync('ffmpeg', [
    '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc=size=${size}:rate=25:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
    '-g', '25', '-c:a', 'aac', '-shortest', '-movflags', '+faststart', file,
  ]);
}

function listensOn(port, host) {
  return new Promise((resolve) => {
    const s = createServer();
    s.once('error', () => resolve(false));
    s.listen(port, host, () => s.close(() => resolve(true)));
  });
}

// A port below the range the kernel hands out to outgoing connections: a port it picked could
// be handed out again, before the program binds it, as the local end of another test's request.
async function freePort() {
  const low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').split(/\s+/)[0]);
  if (low > 4096) {
    const first = Math.max(1024, low - 16384);
    for (let tries = 0; tries < 200; tries += 1) {
      const port = first + Math.floor(Math.random() * (low - first));
      if (await listensOn(port, '0.0.0.0')) return port;
    }
  }
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `what` names the awaited state; a function gives it with what was last seen.
// With `progress`, the time-out counts from the last change of its value: work that is still
// getting on (a loaded machine importing slowly) is waited for, stuck work is not.
export async function waitFor(check, { timeoutMs = 60_000, intervalMs = 100, what = 'condition', progress } = {}) {
  let end = Date.now() + timeoutMs;
  let seen;
  for (;;) {
    try {
      const v = await check();
      if (v) return v;
    } catch {
      /* not yet */
    }
    if (progress) {
      const now = JSON.stringify(await progress().catch(() => seen));
      if (now !== seen) {
        seen = now;
        end = Date.now() + timeoutMs;
      }
    }
    if (Date.now() > end) {
      const named = typeof what === 'function' ? what() : what;
      throw new Error(`Timed out waiting for ${named}${progress ? ` (progress last seen: ${seen})` : ''}`);
    }
    await sleep(intervalMs);
  }
}

// The key a gallery card carries in data-image-key: a listed item's whole address, since ids
// repeat between folders and libraries. A main-database row names its folder in its URL only.
export const imageKey = (it) =>
  `${encodeURIComponent(it.library_id)}:${it.directory_id ?? new URL(it.url, 'http://x').searchParams.get('directory_id')}:${it.id}`;

// Goes to the gallery at `address` once its Continue Watching row is in. A video played
// earlier heads the gallery there; the row comes two answers after the cards and moves them
// down, so a click aimed before it came can land beside its card.
export async function openGallery(page, address) {
  const watching = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/watch-history/continue-watching');
  await page.goto(address);
  const watched = (await (await watching).json()).items ?? [];
  await waitFor(async () => (await page.locator('.cw-card').count()) === watched.length, { what: 'the Continue Watching row' });
}

// Follows the program's answers to the page's preview-frames requests for one image. `made()`
// waits until an answer has the frames or no longer says they are being made, and returns it;
// each answer that still says "generating" restarts the wait, so a slow machine is waited for
// as long as the program reports the work under way.
export function followPreviewFrames(page, imageId) {
  const answers = [];
  const started = Date.now();
  const log = [];
  const mine = (r) => r.url().includes(`/api/images/${imageId}/preview-frames`);
  const onRequest = (r) => { if (mine(r)) log.push(`${Date.now() - started} ms asked`); };
  const onResponse = async (r) => {
    if (!mine(r)) return;
    const answer = await r.json().catch(() => null);
    log.push(`${Date.now() - started} ms ${r.status()} ${JSON.stringify(answer)}`);
    // A request of an earlier lightbox can end after the follow began, its body already
    // dropped by the page: only a readable answer is one.
    if (answer && typeof answer === 'object') answers.push(answer);
  };
  page.on('request', onRequest);
  page.on('response', onResponse);
  return {
    made: () => waitFor(() => answers.find((a) => a.count === 8 || a.generating !== true),
      { what: 'the program to make the preview frames', progress: async () => answers.length })
      .catch((e) => { throw new Error(`${e.message}; the page's requests: ${log.join('; ') || 'none'}`); }),
    stop: () => { page.off('request', onRequest); page.off('response', onResponse); },
  };
}

const openedPageErrors = new Set();

// Makes every test of the calling file fail when a page of openPage threw or logged an error
// to the console during it (a test that expects one takes it out of `errors` itself).
export function failOnPageErrors() {
  afterEach(() => {
    const seen = [...openedPageErrors].flatMap((errors) => errors.splice(0));
    if (seen.length) throw new Error(`The page reported errors:\n${seen.map(String).join('\n')}`);
  });
}

// Takes out of `errors` what a test provoked on purpose: there must be some, and each must
// match one of `patterns` (the browser's own line for a refused request, the page's log line).
export function takeExpectedErrors(errors, ...patterns) {
  const logged = errors.splice(0).map(String);
  if (!logged.length || !logged.every((e) => patterns.some((p) => p.test(e)))) {
    throw new Error(`Expected only errors matching ${patterns.join(', ')}; the page reported:\n${logged.join('\n') || 'none'}`);
  }
}

// A browser page on `program`; the page's uncaught errors and the errors it logs to the console
// (as "console: ", the text and the address it names in brackets) are collected in `errors`. `init` is a script run in every
// document before the page's own; `shell` (an object of command answers, see standInShell)
// puts the stand-in shell on the page; `args`, `userAgent` and `profile` go to the browser.
export async function openPage(program, { permissions, init, shell, args, userAgent, profile } = {}) {
  const context = await startBrowser(program.root, { args, userAgent, profile });
  if (permissions) await context.grantPermissions(permissions, { origin: program.base });
  if (init) await context.addInitScript(init);
  const standIn = shell ? await standInShell(context, program, shell) : null;
  const page = await context.newPage();
  const errors = [];
  openedPageErrors.add(errors);
  page.on('pageerror', (e) => errors.push(e));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(`console: ${m.text()}${m.location()?.url ? ` [${m.location().url}]` : ''}`);
  });
  return { context, page, errors, shell: standIn };
}

// The desktop or mobile shell's place on the page: `window.__VARNICA_SHELL__` whose commands are
// answered here and recorded in `calls` ({ command, args }). `answers` maps a command to a value
// or to a function of its arguments; the shell's own network commands, its credential store and
// its remote proxy (the program's /remote routes forwarded to the server set by
// set_remote_proxy) work as the shell's do.
export async function standInShell(context, program, answers = {}) {
  const calls = [];
  const state = { credentials: {}, remote: null };
  const port = Number(new URL(program.base).port);
  const timed = (ms) => AbortSignal.timeout(ms);
  const builtIn = {
    backend_health_check: true,
    backend_status: { running: true, port, mode: 'installed' },
    backend_get_port: port,
    take_startup_media_file: null,
    quit_app: null,
    get_app_version: '0.1.0',
    'plugin:autostart|is_enabled': false,
    load_paired_server_credentials: () => state.credentials,
    store_paired_server_credentials: ({ credentials }) => { state.credentials = credentials ?? {}; return null; },
    set_remote_proxy: ({ url, token }) => { state.remote = url ? { url, token } : null; return null; },
    async test_remote_server({ url }) {
      try {
        const answer = await fetch(`${url}/api`, { signal: timed(5000) });
        if (answer.status === 401) return { success: false, error: 'Authentication required' };
        return answer.ok ? { success: true } : { success: false, error: `Server returned ${answer.status}` };
      } catch (e) {
        return { success: false, error: String(e.cause?.code ?? e.message) };
      }
    },
    async verify_remote_handshake({ url, nonce }) {
      try {
        const answer = await fetch(`${url}/api/network/verify-handshake`, {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ nonce }), signal: timed(5000),
        });
        const body = await answer.json().catch(() => ({}));
        return answer.ok ? body : { success: false, error: body.detail ?? body.error ?? `Server returned ${answer.status}` };
      } catch (e) {
        return { success: false, error: String(e.message) };
      }
    },
    async 'plugin:http|fetch'({ url, method, headers, body }) {
      const answer = await fetch(url, { method, headers, body: body ?? undefined, redirect: 'manual', signal: timed(10_000) });
      return { status: answer.status, body: await answer.text() };
    },
  };
  const table = { ...builtIn, ...answers };
  await context.exposeBinding('__varnicaShellInvoke', async (_source, command, args) => {
    calls.push({ command, args });
    if (!(command in table)) throw new Error(`Unknown command: ${command}`);
    const answer = table[command];
    return typeof answer === 'function' ? answer(args ?? {}) : answer;
  });
  await context.addInitScript(() => {
    // A test raises a window event with `window.__varnicaShellEmit(event, payload)`.
    const listeners = new Map();
    window.__varnicaShellEmit = (event, payload) => [...(listeners.get(event) ?? [])].forEach((h) => h(payload));
    window.__VARNICA_SHELL__ = {
      invoke: (command, args) => window.__varnicaShellInvoke(command, args ?? {}),
      listen: async (event, handler) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(handler);
        return () => listeners.get(event).delete(handler);
      },
    };
  });
  await context.route(`${program.base}/remote/**`, async (route) => {
    const request = route.request();
    const path = new URL(request.url()).pathname.replace(/^\/remote/, '') + new URL(request.url()).search;
    if (!state.remote) return route.fulfill({ status: 502, body: 'No remote server' });
    // Event streams stay open, as the shell's proxy keeps them.
    if (/\/events(\?|$)/.test(path)) return;
    const answer = await fetch(`${state.remote.url}${path}`, {
      method: request.method(),
      headers: { ...(request.headers()['content-type'] ? { 'Content-Type': request.headers()['content-type'] } : {}),
        ...(state.remote.token ? { Authorization: `Bearer ${state.remote.token}` } : {}) },
      body: request.postDataBuffer() ?? undefined,
    });
    await route.fulfill({ status: answer.status, headers: { 'content-type': answer.headers.get('content-type') ?? 'application/octet-stream' }, body: Buffer.from(await answer.arrayBuffer()) });
  });
  return { calls, state };
}

// Holds the machine-wide lock of the tests that start add-ons on the catalog's fixed ports
// (the C++ Sidecar* suites take the same one); the function returned lets it go.
export async function holdSidecarPorts() {
  const lock = join(tmpdir(), 'varnica-test-sidecar-ports.lock');
  const holder = spawn('flock', [lock, 'sh', '-c', 'echo held; exec cat >/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', (code) => reject(new Error(`flock ${lock} ended with ${code}`)));
  });
  return () => new Promise((resolve) => {
    holder.once('exit', resolve);
    holder.stdin.end();
  });
}

const wheelWriter = new URL('../../tests/support/write_wheels.py', import.meta.url).pathname;
// A library stand-in of the add-on tests, as a folder to pack ("pkg=" of a wheel spec).
export const standIn = (name) => new URL(`../../tests/addons/standins/${name}`, import.meta.url).pathname;

// The program's environment for installing add-ons with an offline pip: wheels for `specs`
// ("name:version[:item...]", see tests/support/write_wheels.py) and the fix-ups Debian's
// Python needs, written into `dir`, into venvs that see Debian's packages.
export function offlineAddonEnv(dir, specs) {
  mkdirSync(dir, { recursive: true });
  execFileSync('/usr/bin/python3', [wheelWriter, dir, ...specs, 'fastapi:0.92.1:starlette', 'watchgod:0.8.2', 'httptools:0.5.0']);
  return {
    PATH: `/usr/bin:${process.env.PATH}`, PIP_NO_INDEX: '1', PIP_FIND_LINKS: dir, PIP_DISABLE_PIP_VERSION_CHECK: '1',
    VARNICA_ADDON_SYSTEM_PACKAGES: '1',
  };
}

// The real program for the tests of add-ons on the catalog's fixed ports: it holds their lock,
// and installs add-ons with an offline pip (see offlineAddonEnv). `setup` gets a work folder
// of the test's own and gives { wheels, env }; `end` ends the browser given, the program, the
// folder and the lock.
export async function startAddonProgram(prefix, setup) {
  const release = await holdSidecarPorts();
  const work = mkdtempSync(join(tmpdir(), prefix));
  const drop = async () => {
    rmSync(work, { recursive: true, force: true });
    await release();
  };
  try {
    const { wheels, env = {} } = setup(work);
    const program = await startProgram({ env: { ...offlineAddonEnv(join(work, 'wheels'), wheels), ...env } });
    return { program, work, async end(context) { await closeAll(context, program); await drop(); } };
  } catch (e) {
    await drop();
    throw e;
  }
}

// The real program with the SVP add-on installed over the add-on tests' stand-ins (vspipe, a
// vapoursynth wheel and two empty SVPflow plugins in "plugins" of the work folder) and one
// watched clip of `seconds` with sound, listed. `env(work)` adds variables to the program's.
export async function startSvpProgram(prefix, { seconds, env = () => ({}) }) {
  let plugins;
  const addon = await startAddonProgram(prefix, (work) => {
    plugins = join(work, 'plugins');
    mkdirSync(plugins);
    for (const name of ['libsvpflow1.so', 'libsvpflow2.so']) writeFileSync(join(plugins, name), '');
    return {
      wheels: ['vapoursynth:70'],
      env: { VARNICA_VSPIPE: standIn('vspipe'), VARNICA_SVP_PLUGIN_PATH: plugins, ...env(work) },
    };
  });
  try {
    const { program } = addon;
    await program.api('POST', '/api/addons/svp/install');
    const library = join(program.root, 'library');
    mkdirSync(library);
    execFileSync('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', `testsrc=size=320x240:rate=25:duration=${seconds}`,
      '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
      '-g', '25', '-c:a', 'aac', '-shortest', join(library, 'clip.mp4')]);
    await program.addFolder(library);
    await program.waitForImages(1);
    const [item] = (await program.api('GET', '/api/images')).images;
    return { ...addon, plugins, item };
  } catch (e) {
    await addon.end();
    throw e;
  }
}

// Ends the browser, then the program (either may not have started).
export async function closeAll(context, program) {
  await context?.close();
  await program?.stop();
}

// `env` adds variables to the program's environment.
export async function startProgram({ env = {} } = {}) {
  const executable = process.env.VARNICA_EXECUTABLE ?? new URL('../../build/varnica', import.meta.url).pathname;
  const root = mkdtempSync(join(tmpdir(), 'varnica-e2e-'));
  const port = await freePort();
  // A runtime folder of its own, so the single-instance lock of another running program
  // (a developer's, another test's) does not turn this one into a hand-over.
  const runtime = join(root, 'run');
  mkdirSync(runtime, { mode: 0o700 });
  const base = `http://127.0.0.1:${port}`;
  let child;
  const launch = async () => {
    child = spawn(executable, ['--headless'], {
      env: { ...process.env, ...env, VARNICA_PORTABLE_DATA: join(root, 'data'), VARNICA_PORT: String(port), XDG_RUNTIME_DIR: runtime },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr = (stderr + d).slice(-4000); });
    try {
      await waitFor(async () => (await fetch(`${base}/health`)).ok, { what: 'the program to listen' });
    } catch (e) {
      child.kill('SIGKILL');
      throw new Error(`${e.message}\n${stderr}`);
    }
  };
  const end = async () => {
    child.kill('SIGTERM');
    await Promise.race([new Promise((r) => child.once('exit', r)), sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
    }
  };
  await launch();
  const api = async (method, path, body) => {
    const answer = await fetch(`${base}${path}`, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await answer.text();
    if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return {
    root,
    base,
    api,
    // `libraryId` names the folder's library (none: the primary one).
    async addFolder(folder, libraryId = null) {
      return api('POST', '/api/directories', { path: folder, name: null, recursive: true, auto_tag: false, library_id: libraryId });
    },
    // Creates and mounts a new library in `path`; answers its id.
    async addLibrary(path, name) {
      await api('POST', '/api/libraries', { path, name, auto_mount: true, create_new: true });
      return (await api('GET', '/api/libraries')).libraries.find((l) => l.name === name).uuid;
    },
    async waitForImages(count, timeoutMs = 120_000) {
      let total = 0;
      return waitFor(async () => (total = (await api('GET', '/api/images?per_page=1')).total) >= count,
        { timeoutMs, intervalMs: 250, what: `${count} images`, progress: async () => total });
    },
    async waitForIdleQueue() {
      let status;
      return waitFor(async () => {
        const q = await api('GET', '/api/library/queue');
        status = q.by_status;
        return Object.keys(q.pending_by_type ?? {}).length === 0;
      }, { what: 'an idle task queue', intervalMs: 200, progress: async () => status });
    },
    // Moves the primary library's folders into its main database and deletes their own
    // databases, as the storage migration does.
    async migrateToMainDatabase() {
      await api('POST', '/api/settings/migration/start', { mode: 'full' });
      await waitFor(async () => (await api('GET', '/api/settings/migration/status')).status === 'completed',
        { what: 'the migration to complete' });
      const deleted = await api('POST', '/api/settings/migration/delete-source', { mode: 'all' });
      if (!deleted.success) throw new Error(`deleting the migrated sources: ${JSON.stringify(deleted)}`);
    },
    // Ends the program and starts it again on the same data folder and port; `whileStopped`
    // runs in between.
    async restart(whileStopped) {
      await end();
      await whileStopped?.();
      await launch();
    },
    async stop() {
      await end();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// `profile` names the browser profile's folder in `root`: a page with a profile of its own
// starts without the local storage of another.
export async function startBrowser(root, { args = [], userAgent, profile = 'chromium-profile' } = {}) {
  const context = await chromium.launchPersistentContext(join(root, profile), {
    executablePath: process.env.VARNICA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    userAgent,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args,
    ],
  });
  return context;
}

// A solid-colour PNG carrying text chunks (keyword → text), such as an image generator's
// "parameters".
export function makePngWithText(width, height, rgb, texts) {
  const png = makePng(width, height, rgb);
  const iend = png.length - 12;
  const extra = Object.entries(texts).map(([k, v]) => chunk('tEXt', Buffer.concat([Buffer.from(k, 'latin1'), Buffer.from([0]), Buffer.from(v, 'latin1')])));
  return Buffer.concat([png.subarray(0, iend), ...extra, png.subarray(iend)]);
}

async function findFile(folder, name) {
  const { readdirSync } = await import('node:fs');
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isFile() && entry.name === name) return path;
    if (entry.isDirectory()) {
      const found = await findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

const sqlText = (s) => `'${String(s).replace(/'/g, "''")}'`;

// Runs `sql` on the database file `db` with the sqlite3 shell, waiting out the program's locks.
export const runSql = (db, sql) => execFileSync('sqlite3', ['-cmd', '.timeout 10000', db], { input: sql });

// Links tags to images of the primary library the way the tagger stores them (the program
// offers no route to set tags by hand): `links` is [{ imageId, directoryId, tags: [{ name, category }] }].
// The tags' post counts are set to their number of links.
export async function tagImages(root, links) {
  const { dirname } = await import('node:path');
  const libraryDb = await findFile(join(root, 'data'), 'library.db');
  if (!libraryDb) throw new Error('library.db not found');
  const directories = join(dirname(libraryDb), 'directories');
  const names = new Map();
  for (const l of links) for (const t of l.tags) names.set(t.name, t.category ?? 'general');
  const counts = new Map();
  for (const l of links) for (const t of l.tags) counts.set(t.name, (counts.get(t.name) ?? 0) + 1);
  const main = [...names].map(([name, category]) =>
    `INSERT INTO tags (name, category, post_count) VALUES (${sqlText(name)}, ${sqlText(category)}, ${counts.get(name)}) ` +
    `ON CONFLICT(name) DO UPDATE SET post_count = excluded.post_count, category = excluded.category;`).join('\n');
  runSql(libraryDb, main);
  for (const l of links) {
    const sql = `ATTACH ${sqlText(libraryDb)} AS main_db;\n` + l.tags.map((t) =>
      `INSERT OR IGNORE INTO image_tags (image_id, tag_id, confidence, is_manual) ` +
      `SELECT ${Number(l.imageId)}, id, 0.9, 0 FROM main_db.tags WHERE name = ${sqlText(t.name)};`).join('\n');
    runSql(join(directories, `${Number(l.directoryId)}.db`), sql);
  }
}

// A stand-in internet gateway on loopback: it answers the UPnP search on a UDP port of its own,
// describes one WAN IP connection and records the port mappings asked of it. `ssdp` is the
// "address:port" to hand the program as VARNICA_SSDP_DESTINATION.
export async function startFakeGateway({ externalIp = '203.0.113.7' } = {}) {
  const { createSocket } = await import('node:dgram');
  const http = await import('node:http');
  const service = 'urn:schemas-upnp-org:service:WANIPConnection:1';
  const mappings = [];
  const web = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const xml = (text) => { res.writeHead(200, { 'Content-Type': 'text/xml' }); res.end(text); };
      if (req.url === '/desc.xml') {
        return xml(`<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Test Gateway</friendlyName><serviceList><service><serviceType>${service}</serviceType><controlURL>/ctl</controlURL><SCPDURL>/scpd.xml</SCPDURL></service></serviceList></device></root>`);
      }
      if (req.url === '/scpd.xml') {
        const args = (names) => names.map((n) => `<argument><name>${n}</name></argument>`).join('');
        return xml(`<?xml version="1.0"?><scpd xmlns="urn:schemas-upnp-org:service-1-0"><actionList>
<action><name>GetExternalIPAddress</name><argumentList>${args(['NewExternalIPAddress'])}</argumentList></action>
<action><name>AddPortMapping</name><argumentList>${args(['NewRemoteHost', 'NewExternalPort', 'NewProtocol', 'NewInternalPort', 'NewInternalClient', 'NewEnabled', 'NewPortMappingDescription', 'NewLeaseDuration'])}</argumentList></action>
</actionList></scpd>`);
      }
      if (req.url === '/ctl') {
        const action = /#(\w+)"?$/.exec(req.headers.soapaction ?? '')?.[1];
        const envelope = (inner) => `<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>${inner}</s:Body></s:Envelope>`;
        if (action === 'GetExternalIPAddress') {
          return xml(envelope(`<u:GetExternalIPAddressResponse xmlns:u="${service}"><NewExternalIPAddress>${externalIp}</NewExternalIPAddress></u:GetExternalIPAddressResponse>`));
        }
        if (action === 'AddPortMapping') {
          const field = (n) => new RegExp(`<${n}>([^<]*)</${n}>`).exec(body)?.[1];
          mappings.push({ external: Number(field('NewExternalPort')), internal: Number(field('NewInternalPort')), description: field('NewPortMappingDescription') });
          return xml(envelope(`<u:AddPortMappingResponse xmlns:u="${service}"></u:AddPortMappingResponse>`));
        }
      }
      res.writeHead(404);
      res.end();
    });
  });
  await new Promise((r) => web.listen(0, '127.0.0.1', r));
  const udp = createSocket('udp4');
  udp.on('message', (message, from) => {
    if (!String(message).startsWith('M-SEARCH')) return;
    const answer = `HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: http://127.0.0.1:${web.address().port}/desc.xml\r\n\r\n`;
    udp.send(answer, from.port, from.address);
  });
  await new Promise((r) => udp.bind(0, '127.0.0.1', r));
  return {
    ssdp: `127.0.0.1:${udp.address().port}`,
    mappings,
    close: () => { udp.close(); web.close(); },
  };
}

// Chromium's arguments for a fake camera that films the QR code of `text`: the code drawn by
// the qrcode package, made into a y4m clip by FFmpeg, as the browser's fake capture device.
export async function fakeCameraShowingQr(root, text) {
  const { execFileSync } = await import('node:child_process');
  const { default: QRCode } = await import('qrcode');
  const picture = join(root, 'camera-qr.png');
  const clip = join(root, 'camera-qr.y4m');
  await QRCode.toFile(picture, text, { width: 360, margin: 4 });
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-loop', '1', '-i', picture, '-frames:v', '10',
    '-vf', 'scale=360:360,pad=640:480:(ow-iw)/2:(oh-ih)/2:white', '-pix_fmt', 'yuv420p', clip]);
  return ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${clip}`];
}

// A stand-in for a server that wants a login: every request is answered 401.
export async function startLockedServer() {
  const http = await import('node:http');
  const server = http.createServer((req, res) => {
    res.writeHead(401, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
    res.end(JSON.stringify({ error: 'Authentication required', detail: 'Authentication required' }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// The page's pairing module built for node, so a test can play the phone with the page's own
// code: `window` and `localStorage` are given as the mobile shell gives them.
export async function loadPhonePairing(root) {
  const { build } = await import('vite');
  const outDir = join(root, 'phone-pairing');
  await build({
    configFile: false, logLevel: 'silent', root: new URL('..', import.meta.url).pathname,
    ssr: { noExternal: true },
    build: { ssr: new URL('../src/pairing.ts', import.meta.url).pathname, outDir, emptyOutDir: true, rollupOptions: { output: { format: 'es', entryFileNames: 'pairing.mjs' } } },
  });
  const store = new Map();
  globalThis.localStorage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v), removeItem: (k) => void store.delete(k) };
  globalThis.window = { __VARNICA_SHELL__: { invoke: async (command) => { throw new Error(`Command ${command} not found`); } } };
  return import(join(outDir, 'pairing.mjs'));
}

// The characters of `chars` (white space aside) that the browser draws with no font of its own:
// each is drawn on a canvas in the font of `selector`'s element and compared with a character no
// font has (a private-use code point), and with nothing at all.
export async function unrenderedGlyphs(page, chars, selector = 'body') {
  return page.evaluate(({ chars, selector }) => {
    const family = getComputedStyle(document.querySelector(selector) ?? document.body).fontFamily;
    const canvas = document.createElement('canvas');
    canvas.width = 96;
    canvas.height = 64;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    const draw = (text) => {
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      ctx.font = `40px ${family}`;
      ctx.fillStyle = '#000';
      ctx.fillText(text, 8, 48);
      return ctx.getImageData(0, 0, canvas.width, canvas.height).data.join(',');
    };
    const blank = draw('');
    const missing = draw('\u{E000}');
    if (missing === blank) throw new Error('the reference for a missing glyph drew nothing');
    return [...chars].filter((c) => !/\s/u.test(c)).filter((c) => { const drawn = draw(c); return drawn === missing || drawn === blank; });
  }, { chars, selector });
}

// Every character outside ASCII that the page's sources draw (texts, titles, style sheets).
export function pageSourceGlyphs() {
  const src = new URL('../src', import.meta.url).pathname;
  const found = new Set();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (/\.(tsx?|css)$/.test(entry.name) && !/\.test\.ts$/.test(entry.name)) {
        for (const c of readFileSync(path, 'utf8')) if (c.codePointAt(0) > 0x7f) found.add(c);
      }
    }
  };
  walk(src);
  return [...found].join('');
}
