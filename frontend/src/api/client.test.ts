import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AxiosAdapter, InternalAxiosRequestConfig } from 'axios';
import * as client from './client';
import { classifyFailure, errorToastText, LibraryNotFoundTracker, STARTUP_WINDOW_MS, type RequestError } from './errors';

// Records every request the client sends and answers each with `answer(config)`.
function recordRequests(answer: (c: InternalAxiosRequestConfig) => unknown = () => ({})) {
  const sent: InternalAxiosRequestConfig[] = [];
  const adapter: AxiosAdapter = async (config) => {
    sent.push(config);
    return { data: answer(config), status: 200, statusText: 'OK', headers: { 'content-type': 'application/json' }, config };
  };
  client.api.defaults.adapter = adapter;
  return sent;
}

describe('request addresses', () => {
  it.each([
    ['defaults only', {}, '/images?sort=newest&page=1&per_page=50'],
    ['numeric zeros are sent, empty texts are not', { min_age: 0, max_age: 0, tags: '', filename: '' }, '/images?min_age=0&max_age=0&sort=newest&page=1&per_page=50'],
    ['flags as "true", values URL-encoded, fixed key order',
      { per_page: 70, sort: 'oldest', favorites_only: true, tags: 'a b,c&d', directory_id: 3, library_id: 'x/y', import_source: '/m/Ä' },
      '/images?tags=a%20b%2Cc%26d&favorites_only=true&directory_id=3&library_id=x%2Fy&import_source=%2Fm%2F%C3%84&sort=oldest&page=1&per_page=70'],
    ['false flags are left out', { favorites_only: false, exclude_favorites: false }, '/images?sort=newest&page=1&per_page=50'],
  ])('fetchImages: %s', async (_name, filters, expected) => {
    const sent = recordRequests(() => ({ images: [], total: 0 }));
    await client.fetchImages(filters);
    expect(sent[0].url).toBe(expected);
    expect(sent[0].baseURL).toBe('/api');
  });

  it('builds the single-image and directory addresses as the server expects them', async () => {
    const sent = recordRequests();
    await client.deleteImage(5, true, 2, 'lib one');
    await client.deleteImage(6);
    await client.fetchImage(7, { directoryId: 1, libraryId: 'primary', optional: true });
    await client.toggleFavorite(8, null, null);
    await client.removeDirectory(4, false, null);
    await client.bulkDeleteDirectories([1, 2]);
    expect(sent.map((c) => `${c.method} ${c.url}`)).toEqual([
      'delete /images/5?delete_file=true&directory_id=2&library_id=lib%20one',
      'delete /images/6?delete_file=false',
      'get /images/7?directory_id=1&library_id=primary',
      'post /images/8/favorite',
      'delete /directories/4?keep_images=false',
      'post /directories/bulk-delete',
    ]);
    expect(sent[2].suppressErrorToast).toBe(true);
    expect(JSON.parse(sent[5].data)).toEqual({ directory_ids: [1, 2], keep_images: false });
    expect(sent[5].timeout).toBe(600_000);
  });

  it('a folder\'s tag queue is started and cleared in its own library', async () => {
    const sent = recordRequests();
    await client.tagUntagged(3, 'lib two');
    await client.clearDirectoryTagQueue(3, 'lib two');
    await client.tagUntagged();
    await client.clearDirectoryTagQueue(4, null);
    expect(sent.map((c) => `${c.method} ${c.url}`)).toEqual([
      'post /library/tag-untagged?directory_id=3&library_id=lib%20two',
      'delete /library/queue/pending/directory/3?library_id=lib%20two',
      'post /library/tag-untagged',
      'delete /library/queue/pending/directory/4',
    ]);
  });

  it('lightbox writes carry the locator where the server reads it', async () => {
    const sent = recordRequests();
    await client.savePlaybackPosition(6, 31.5, 40, 2, null);
    await client.uploadImage(new File([new Uint8Array([1])], 'pasted-image.png', { type: 'image/png' }), 3, 'lib b');
    await client.createShareSession(7, 3, 'lib b');
    expect(sent.map((c) => `${c.method} ${c.url}`)).toEqual([
      'post /watch-history/6?directory_id=2',
      'post /images/upload?directory_id=3',
      'post /share/create',
    ]);
    expect(JSON.parse(sent[0].data)).toEqual({ position: 31.5, duration: 40, directory_id: 2 });
    const form = sent[1].data as FormData;
    expect(form.get('directory_id')).toBe('3');
    expect(form.get('library_id')).toBe('lib b');
    expect(JSON.parse(sent[2].data)).toEqual({ image_id: 7, directory_id: 3, library_id: 'lib b' });
    expect((form.get('file') as File).name).toBe('pasted-image.png');
  });

  it('batches and collection items name each picture by library, directory and id', async () => {
    const sent = recordRequests();
    const a = { library_id: 'primary', directory_id: 1, image_id: 2 };
    const b = { library_id: 'lib-b', directory_id: 1, image_id: 2 };
    await client.batchDeleteImages([a, b], true);
    await client.batchRetag([b]);
    await client.batchAgeDetect([a]);
    await client.batchMoveImages([a, b], { library_id: 'lib-b', directory_id: 3 });
    await client.addToCollection(4, [b]);
    await client.removeFromCollection(4, [a]);
    expect(sent.map((c) => [`${c.method} ${c.url}`, JSON.parse(c.data)])).toEqual([
      ['post /images/batch/delete', { items: [a, b], delete_files: true }],
      ['post /images/batch/retag', { items: [b] }],
      ['post /images/batch/age-detect', { items: [a] }],
      ['post /images/batch/move', { items: [a, b], target_directory_id: 3, target_library_id: 'lib-b' }],
      ['post /collections/4/items', { items: [b] }],
      ['delete /collections/4/items', { items: [a] }],
    ]);
  });

  it('an item without library or directory keys takes them from its URLs, else the primary library', async () => {
    const sent = recordRequests();
    const fromUrl = { id: 9, url: '/api/images/9/file?directory_id=5&library_id=lib%20b&file_hash=h' };
    expect(client.imageAddress(fromUrl)).toEqual({ library_id: 'lib b', directory_id: 5, image_id: 9 });
    expect(client.imageAddress({ id: '3' })).toEqual({ library_id: 'primary', directory_id: null, image_id: 3 });
    expect(() => client.imageAddress({ id: 'folder-x' })).toThrow();
    // Same id, other library or directory: other keys.
    const keys = [{ id: 2, library_id: 'a', directory_id: 1 }, { id: 2, library_id: 'b', directory_id: 1 },
      { id: 2, library_id: 'a', directory_id: 7 }, { id: 2, library_id: 'a' }].map(client.itemKey);
    expect(new Set(keys).size).toBe(4);
    await client.setFavorite(fromUrl, true);
    await client.discardForCuration(fromUrl, '');
    await client.unfavoriteCurationItems([fromUrl]);
    expect(sent.map((c) => JSON.parse(c.data))).toEqual([
      { is_favorite: true, directory_id: 5, library_id: 'lib b' },
      { directory_id: 5, library_id: 'lib b', dumpster_path: null },
      { items: [{ library_id: 'lib b', directory_id: 5, image_id: 9 }] },
    ]);
  });

  it('media addresses stay on the page origin in a browser', () => {
    expect(client.getMediaUrl('/api/images/1/file?x=1')).toBe('/api/images/1/file?x=1');
    expect(client.getMediaUrl('https://elsewhere/x.png')).toBe('https://elsewhere/x.png');
    expect(client.getMediaUrl('')).toBe('');
  });
});

describe('directory list cache', () => {
  beforeEach(() => { vi.useFakeTimers(); client.invalidateDirectoriesCache(); });
  afterEach(() => vi.useRealTimers());

  it('answers unscoped reads from a 5 s cache that a mutation or force empties; scoped reads always ask', async () => {
    const sent = recordRequests(() => ({ directories: [] }));
    await client.fetchDirectories();
    vi.advanceTimersByTime(4999);
    await client.fetchDirectories();
    expect(sent).toHaveLength(1);
    await client.fetchDirectories(false, 'lib');
    await client.fetchDirectories(false, 'lib');
    expect(sent).toHaveLength(3);
    await client.fetchDirectories(true);
    expect(sent).toHaveLength(4);
    await client.addDirectory('/x');
    await client.fetchDirectories();
    expect(sent).toHaveLength(6);
    vi.advanceTimersByTime(5000);
    await client.fetchDirectories();
    expect(sent).toHaveLength(7);
  });
});

describe('failure rules', () => {
  const loadedAt = 1_000_000;
  const after = loadedAt + STARTUP_WINDOW_MS;
  const failure = (status: number | undefined, extra: Partial<RequestError> = {}, method = 'get'): RequestError => ({
    message: 'boom',
    config: { method, url: '/api/images?x=1' },
    response: status === undefined ? undefined : { status, data: { detail: 'bad' } },
    ...extra,
  });

  it.each([
    ['inside the start-up window', failure(500), loadedAt + 9_999, { warn: '[API] Startup error: GET /api/images (500)' }],
    ['no answer at all', failure(undefined), after, { warn: '[API] Transient error: GET /api/images (network)' }],
    ['service unavailable', failure(503), after, { warn: '[API] Transient error: GET /api/images (503)' }],
    ['a time-out', failure(undefined, { code: 'ECONNABORTED' }), after, { warn: '[API] Transient error: GET /api/images (network)' }],
    ['a suppressed 404', failure(404, { config: { method: 'get', url: '/x', suppressErrorToast: true } }), after, null],
    ['a suppressed 404 during start-up', failure(404, { config: { method: 'get', url: '/x', suppressErrorToast: true } }), loadedAt, null],
    ['a 403 among the statuses the caller shows', failure(403, { config: { method: 'get', url: '/x', suppressErrorToast: [400, 403] } }), after, null],
  ])('%s shows no toast', (_name, error, now, expected) => {
    expect(classifyFailure(error, now, loadedAt, new LibraryNotFoundTracker())).toEqual(expected);
  });

  it.each([true, [400, 403]])('a request suppressed with %j still toasts for other statuses', (quiet) => {
    const error = failure(500, { config: { method: 'get', url: '/x', suppressErrorToast: quiet } });
    expect(classifyFailure(error, after, loadedAt, new LibraryNotFoundTracker())).toHaveProperty('toast');
  });

  it('shows one library-not-found toast per detail every 10 minutes, for GETs only', () => {
    const tracker = new LibraryNotFoundTracker();
    const missing = (detail: string, method = 'get'): RequestError => ({
      config: { method, url: '/api/images' }, response: { status: 404, data: { detail } },
    });
    const shows = (e: RequestError, now: number) => classifyFailure(e, now, loadedAt, tracker) !== null;
    const lib = "Library 'abc' not found or not mounted";
    expect(shows(missing(lib), after)).toBe(true);
    expect(shows(missing(lib), after + 1000)).toBe(false);
    expect(shows(missing(lib), after + 599_999)).toBe(false);
    expect(shows(missing("Library 'other' not found or not mounted"), after + 2000)).toBe(true);
    expect(shows(missing(lib, 'post'), after + 3000)).toBe(true);
    expect(shows(missing("Library '' not found or not mounted"), after + 3000)).toBe(true);
    expect(shows(missing("Library '' not found or not mounted"), after + 3001)).toBe(true);
    expect(shows(missing(lib), after + 600_000)).toBe(true);
  });

  it.each([
    ['a detail', { status: 400, data: { detail: { field: 'x' } } }, 'API Error: POST /api/x\n\nStatus: 400\n\nDetail: {\n  "field": "x"\n}'],
    ['a message', { status: 500, data: { message: 'down' } }, 'API Error: POST /api/x\n\nStatus: 500\n\nMessage: down'],
    ['a long text body', { status: 502, data: 'y'.repeat(600) }, `API Error: POST /api/x\n\nStatus: 502\n\nResponse: ${'y'.repeat(500)}`],
    ['no answer', undefined, 'API Error: POST /api/x\n\nStatus: Network Error\n\nError: socket hang up'],
  ])('toast text with %s', (_name, response, expected) => {
    expect(errorToastText({ message: 'socket hang up', config: { method: 'post', url: '/api/x' }, response })).toBe(expected);
  });

  it('an HTML answer to an API request fails as a missing route', async () => {
    client.api.defaults.adapter = async (config) => ({ data: '<!doctype html>', status: 200, statusText: 'OK', headers: { 'content-type': 'text/html; charset=utf-8' }, config });
    await expect(client.fetchImage(1, { optional: true })).rejects.toMatchObject({ response: { status: 404 } });
  });
});

describe('preview-frame queue', () => {
  it('runs at most three requests at once and rejects a waiting one whose signal fired', async () => {
    let running = 0;
    let peak = 0;
    const release: (() => void)[] = [];
    client.api.defaults.adapter = (config) => new Promise((resolve) => {
      running++;
      peak = Math.max(peak, running);
      release.push(() => { running--; resolve({ data: { frames: [] }, status: 200, statusText: 'OK', headers: {}, config }); });
    });
    const l = { libraryId: 'primary', directoryId: 1, imageId: 1, fileHash: 'h' };
    const aborted = new AbortController();
    const calls = [client.fetchPreviewFrames(l), client.fetchPreviewFrames(l), client.fetchPreviewFrames(l), client.fetchPreviewFrames(l, aborted.signal), client.fetchPreviewFrames(l)];
    const settled = Promise.allSettled(calls);
    aborted.abort();
    await new Promise((r) => setTimeout(r, 0));
    expect(running).toBe(3);
    while (release.length) {
      release.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
    const results = await settled;
    expect(peak).toBe(3);
    expect(results.map((r) => r.status)).toEqual(['fulfilled', 'fulfilled', 'fulfilled', 'rejected', 'fulfilled']);
    expect((results[3] as PromiseRejectedResult).reason.message).toBe('Timeline preview request was cancelled');
  });
});

describe('in the desktop shell with a remote server', () => {
  const invoked: [string, unknown][] = [];
  beforeEach(() => {
    const store = new Map<string, string>();
    vi.stubGlobal('localStorage', { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => store.set(k, v), removeItem: (k: string) => store.delete(k) });
    vi.stubGlobal('window', { __VARNICA_SHELL__: { invoke: async (cmd: string, args: unknown) => { invoked.push([cmd, args]); return cmd === 'load_paired_server_credentials' ? {} : null; } } });
    vi.stubGlobal('location', { protocol: 'varnica:', port: '' });
    store.set('varnica_servers', JSON.stringify([{ id: 's1', name: 'S', url: 'box.lan:8790', fallbackUrl: 'box.vpn:8790' }]));
    store.set('varnica_active_server', 's1');
  });
  afterEach(() => vi.unstubAllGlobals());

  it('points the proxy at both addresses with a scheme and the API at the local proxy', async () => {
    await client.updateServerConfig('box.lan:8790');
    expect(invoked.at(-1)).toEqual(['set_remote_proxy', { url: 'http://box.lan:8790', fallbackUrl: 'http://box.vpn:8790', token: null }]);
    expect(client.baseAddress()).toBe('http://127.0.0.1:8790/remote/api');
    expect(client.getMediaUrl('api/images/1/file')).toBe('http://127.0.0.1:8790/remote/api/images/1/file');
    localStorage.setItem('varnica_active_server', '__local__');
    await client.updateServerConfig();
    expect(invoked.at(-1)).toEqual(['set_remote_proxy', { url: null, fallbackUrl: null, token: null }]);
    expect(client.baseAddress()).toBe('http://127.0.0.1:8790/api');
  });
});
