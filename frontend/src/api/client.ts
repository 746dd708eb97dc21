// The one client through which views reach the program's HTTP API. It owns the base
// address (the page's own origin when the program serves the page), the remote-server
// state, time-outs, error toasts and the event streams.
import axios, { type AxiosInstance, type AxiosRequestConfig } from 'axios';
import { invokeShell, isShell, shellObject } from '../bridge';
import { DEV_PORTS, LOCAL_PORT } from '../config';
import { authorizationValue, getActiveServer, isMobileApp, probeServer, withScheme } from '../servers';
import { toast } from '../toast';
import { classifyFailure, LibraryNotFoundTracker, type RequestError } from './errors';
import { queryString, type QueryValue } from './query';
import { imageAddress, isVideo as isVideoName, locatorQuery, type ImageAddress, type ImageLocator, type Item, type PreviewIdentity } from './items';

export { cacheBust } from './query';
export * from './items';

declare module 'axios' {
  interface AxiosRequestConfig {
    suppressErrorToast?: boolean;
  }
}

const loadedAt = Date.now();

interface ClientState {
  remoteServerUrl: string | null;
  authorization: string | null;
  token: string | null;
  certFingerprint: string | null;
  certChecked: boolean;
  lastServerId: string | null;
  tracker: LibraryNotFoundTracker;
  localPort: string;
}

const state: ClientState = {
  remoteServerUrl: null,
  authorization: null,
  token: null,
  certFingerprint: null,
  certChecked: false,
  lastServerId: null,
  tracker: new LibraryNotFoundTracker(),
  localPort: LOCAL_PORT,
};

const pagePort = () => (typeof location === 'undefined' ? '' : location.port);
const pageServedOverHttp = () => typeof location !== 'undefined' && /^https?:$/.test(location.protocol);
export const isDevPort = () => DEV_PORTS.includes(pagePort());

// The page's own origin whenever it was loaded over HTTP (served by the program, or by a
// development server that forwards /api); only a shell page loaded from its own asset
// scheme addresses the local server by its port.
export function localOrigin(): string {
  if (!isShell() || pageServedOverHttp()) return '';
  return `http://127.0.0.1:${state.localPort}`;
}

export function setLocalPort(port: number | string) {
  state.localPort = String(port);
  api.defaults.baseURL = baseAddress();
}

function remoteActive() {
  return isShell() && state.remoteServerUrl !== null;
}

export function baseAddress(): string {
  return `${localOrigin()}${remoteActive() ? '/remote/api' : '/api'}`;
}

export const api: AxiosInstance = axios.create({ baseURL: baseAddress(), timeout: 120_000 });

api.interceptors.request.use(async (config) => {
  if (!isMobileApp()) return config;
  if (state.authorization) config.headers.set('Authorization', state.authorization);
  const server = state.remoteServerUrl;
  if (server && server.startsWith('https://') && !state.certChecked) {
    if (!state.certFingerprint) {
      console.warn('[SSL Pinning] HTTPS server without stored fingerprint - skipping validation');
    } else {
      try {
        const answer = await axios.post(`${server}/api/network/verify-handshake`, { nonce: 'ssl-check' }, { validateStatus: () => true });
        if (answer.status !== 401 && (answer.status < 200 || answer.status >= 300)) {
          throw new Error(`Server returned unexpected status: ${answer.status}`);
        }
        state.certChecked = true;
        // The page cannot see the certificate: the probe shows only that the server answers.
        console.info('[API] Server reachable over HTTPS (the page does not check its certificate)');
      } catch (e) {
        const message = (e as Error)?.message || 'Connection failed';
        console.error('[API] Certificate validation failed:', message);
        throw new axios.Cancel(`Certificate validation failed: ${message}`);
      }
    }
  }
  return config;
});

export function handleRequestFailure(error: RequestError, now: number = Date.now()) {
  const outcome = classifyFailure(error, now, loadedAt, state.tracker);
  if (outcome && 'toast' in outcome) toast.error(outcome.toast);
  else if (outcome) console.warn(outcome.warn, error.message);
}

// The program answers every GET it has no route for with the page itself; an HTML answer to
// an API request therefore means the route is not offered, and fails like a 404.
export function htmlAnswerAsMissingRoute(response: { headers?: unknown; status: number; config?: unknown; data?: unknown }) {
  const headers = response.headers as { get?: (k: string) => unknown; [k: string]: unknown } | undefined;
  const type = String((typeof headers?.get === 'function' ? headers.get('content-type') : headers?.['content-type']) ?? '');
  if (!type.toLowerCase().startsWith('text/html')) return response;
  const error = new axios.AxiosError('Request failed with status code 404', 'ERR_BAD_REQUEST', response.config as never, undefined,
    { ...response, status: 404, statusText: 'Not Found', data: { detail: 'Not Found' } } as never);
  return Promise.reject(error);
}

api.interceptors.response.use(htmlAnswerAsMissingRoute as never);
api.interceptors.response.use(undefined, (error) => {
  if (!axios.isCancel(error)) handleRequestFailure(error as RequestError);
  return Promise.reject(error);
});

async function get<T = any>(url: string, config?: AxiosRequestConfig): Promise<T> {
  return (await api.get(url, config)).data;
}
async function post<T = any>(url: string, body?: unknown, config?: AxiosRequestConfig): Promise<T> {
  return (await api.post(url, body, config)).data;
}
async function patch<T = any>(url: string, body?: unknown, config?: AxiosRequestConfig): Promise<T> {
  return (await api.patch(url, body, config)).data;
}
async function del<T = any>(url: string, config?: AxiosRequestConfig): Promise<T> {
  return (await api.delete(url, config)).data;
}

const given = (v: unknown) => v !== undefined && v !== null && v !== '';
const enc = encodeURIComponent;

// ---- images ----

export interface ImageFilters {
  tags?: string; exclude_tags?: string; rating?: string; favorites_only?: boolean; exclude_favorites?: boolean;
  directory_id?: number | null; library_id?: string | null; min_age?: number | null; max_age?: number | null;
  has_faces?: boolean | null; timeframe?: string | null; filename?: string | null; min_width?: number | null;
  min_height?: number | null; orientation?: string | null; min_duration?: number | null; max_duration?: number | null;
  import_source?: string | null; sort?: string; page?: number; per_page?: number;
}

export function imagesQuery(f: ImageFilters = {}): string {
  const pairs: [string, QueryValue][] = [
    ['tags', f.tags], ['exclude_tags', f.exclude_tags], ['rating', f.rating],
    ['favorites_only', f.favorites_only ? 'true' : null], ['exclude_favorites', f.exclude_favorites ? 'true' : null],
    ['directory_id', f.directory_id], ['library_id', f.library_id], ['min_age', f.min_age], ['max_age', f.max_age],
    ['has_faces', f.has_faces === null || f.has_faces === undefined ? null : String(f.has_faces)],
    ['timeframe', f.timeframe], ['filename', f.filename], ['min_width', f.min_width], ['min_height', f.min_height],
    ['orientation', f.orientation], ['min_duration', f.min_duration], ['max_duration', f.max_duration],
    ['import_source', f.import_source],
    ['sort', f.sort || 'newest'], ['page', f.page ?? 1], ['per_page', f.per_page ?? 50],
  ];
  return queryString(pairs);
}

export const fetchImages = (filters: ImageFilters = {}) => get(`/images${imagesQuery(filters)}`);

export const fetchFolders = (f: ImageFilters = {}) =>
  get(`/images/folders${queryString([
    ['directory_id', f.directory_id], ['library_id', f.library_id], ['rating', f.rating],
    ['favorites_only', f.favorites_only ? 'true' : null], ['tags', f.tags],
    ['page', f.page ?? 1], ['per_page', f.per_page ?? 100],
  ])}`);

export const fetchImage = (
  imageId: number | string,
  opts: { directoryId?: number | null; libraryId?: string | null; optional?: boolean } = {},
) =>
  get(`/images/${imageId}${queryString([['directory_id', opts.directoryId], ['library_id', opts.libraryId]])}`, {
    suppressErrorToast: !!opts.optional,
  });

export const toggleFavorite = (imageId: number | string, directoryId?: number | null, libraryId?: string | null) =>
  post(`/images/${imageId}/favorite${queryString([['directory_id', directoryId], ['library_id', libraryId]])}`);

// The body keys that place an item's picture: its library and directory.
function placeOf(item: Item) {
  const a = imageAddress(item);
  return { directory_id: a.directory_id, library_id: a.library_id };
}

export const setFavorite = (item: Item, isFavorite: boolean) =>
  patch(`/images/${item.id}/favorite`, { is_favorite: isFavorite, ...placeOf(item) });

export const deleteImage = (imageId: number | string, deleteFile = false, directoryId?: number | null, libraryId?: string | null) =>
  del(`/images/${imageId}?delete_file=${deleteFile ? 'true' : 'false'}${given(directoryId) ? `&directory_id=${directoryId}` : ''}${given(libraryId) ? `&library_id=${enc(String(libraryId))}` : ''}`);

export const uploadImage = (file: Blob & { name?: string }, directoryId: number | null = null) => {
  const form = new FormData();
  form.append('file', file, file.name);
  // The server reads the target directory from the form; the query key stays for older servers.
  if (given(directoryId)) form.append('directory_id', String(directoryId));
  return post(`/images/upload${queryString([['directory_id', directoryId]])}`, form);
};

// Batches name their pictures by address, never by a bare id that two directories may share.
export const batchDeleteImages = (items: ImageAddress[], deleteFiles = false) =>
  post('/images/batch/delete', { items, delete_files: deleteFiles });
export const batchRetag = (items: ImageAddress[]) => post('/images/batch/retag', { items });
export const batchAgeDetect = (items: ImageAddress[]) => post('/images/batch/age-detect', { items });
export const batchMoveImages = (items: ImageAddress[], target: { library_id: string; directory_id: number }) =>
  post('/images/batch/move', { items, target_directory_id: target.directory_id, target_library_id: target.library_id });

export interface Adjustments { brightness: number; contrast: number; gamma: number }

export const applyImageAdjustments = (l: ImageLocator, a: Adjustments, expectedFileHash: string) =>
  post(`/images/${l.imageId}/adjust${locatorQuery(l)}`, {
    brightness: a.brightness, contrast: a.contrast, gamma: a.gamma, expected_file_hash: expectedFileHash,
  });
export const previewImageAdjustments = (l: ImageLocator, a: Adjustments) =>
  post(`/images/${l.imageId}/preview-adjust${locatorQuery(l)}`, { brightness: a.brightness, contrast: a.contrast, gamma: a.gamma });
export const discardImagePreview = (l: ImageLocator, preview: PreviewIdentity) =>
  del(`/images/${l.imageId}/preview${locatorQuery(l, preview)}`);

export const discardForCuration = (item: Item, dumpsterPath: string | null = null) =>
  post(`/images/${item.id}/curation-discard`, { ...placeOf(item), dumpster_path: dumpsterPath || null });
export const restoreCurationDiscard = (item: Item) => post(`/images/${item.id}/curation-restore`, placeOf(item));
export const unfavoriteCurationItems = (items: Item[]) => post('/images/curation/unfavorite', { items: items.map(imageAddress) });

// Preview frames: at most 3 requests at once, the rest wait in arrival order.
const frameQueue: (() => void)[] = [];
let framesRunning = 0;
function nextFrameRequest() {
  if (framesRunning >= 3) return;
  const start = frameQueue.shift();
  if (start) start();
}

export function fetchPreviewFrames(
  l: { libraryId: string; directoryId: number; imageId: number; fileHash: string },
  signal?: AbortSignal,
): Promise<any> {
  return new Promise((resolve, reject) => {
    frameQueue.push(() => {
      if (signal?.aborted) {
        const e = new Error('Timeline preview request was cancelled');
        e.name = 'AbortError';
        reject(e);
        nextFrameRequest();
        return;
      }
      framesRunning++;
      get(`/images/${l.imageId}/preview-frames${queryString([
        ['directory_id', l.directoryId], ['library_id', l.libraryId], ['file_hash', l.fileHash],
      ])}`, { signal, suppressErrorToast: true })
        .then(resolve, reject)
        .finally(() => {
          framesRunning--;
          nextFrameRequest();
        });
    });
    nextFrameRequest();
  });
}

// ---- tags ----

export const fetchTags = (o: { q?: string; category?: string; page?: number; per_page?: number; sort?: string; library_id?: string | null } = {}) =>
  get(`/tags${queryString([
    ['q', o.q], ['category', o.category], ['page', o.page ?? 1], ['per_page', o.per_page ?? 50],
    ['sort', o.sort ?? 'count'], ['library_id', o.library_id],
  ])}`);

export const searchTags = (q: string, limit = 10, libraryId?: string | null) =>
  get(`/tags/autocomplete${queryString([['q', q], ['limit', limit], ['library_id', libraryId]])}`);

// ---- directories ----

const DIRECTORY_CACHE_MS = 5000;
let directoryCache: { data: any; at: number } | null = null;

export function invalidateDirectoriesCache() {
  directoryCache = null;
}

export async function fetchDirectories(force = false, libraryId?: string | null) {
  if (!force && !given(libraryId) && directoryCache && Date.now() - directoryCache.at < DIRECTORY_CACHE_MS) {
    return directoryCache.data;
  }
  const data = await get(`/directories${queryString([['library_id', libraryId]])}`);
  if (!given(libraryId)) directoryCache = { data, at: Date.now() };
  return data;
}

async function mutatingDirectories<T>(call: Promise<T>): Promise<T> {
  const answer = await call;
  invalidateDirectoriesCache();
  return answer;
}

export const addDirectory = (
  path: string,
  o: { name?: string | null; recursive?: boolean; auto_tag?: boolean; library_id?: string | null } = {},
) =>
  mutatingDirectories(post('/directories', {
    path, name: o.name ?? null, recursive: o.recursive ?? true, auto_tag: o.auto_tag ?? true, library_id: o.library_id ?? null,
  }));

export const addParentDirectory = (path: string, o: { recursive?: boolean; auto_tag?: boolean; library_id?: string | null } = {}) =>
  mutatingDirectories(post('/directories/add-parent', {
    path, recursive: o.recursive ?? true, auto_tag: o.auto_tag ?? true, library_id: o.library_id ?? null,
  }));

export const listParentDirectories = (libraryId?: string | null) =>
  get(`/directories/parents${queryString([['library_id', libraryId]])}`);

export const removeParentDirectory = (path: string, o: { removeChildren?: boolean; libraryId?: string | null } = {}) =>
  mutatingDirectories(del('/directories/parents', {
    data: { path, remove_children: o.removeChildren ?? false, library_id: o.libraryId ?? null },
  }));

export const updateDirectory = (id: number, changes: Record<string, unknown>, libraryId?: string | null) =>
  mutatingDirectories(patch(`/directories/${id}${queryString([['library_id', libraryId]])}`, changes));

export const updateDirectoryPath = (id: number, newPath: string, libraryId?: string | null) =>
  mutatingDirectories(patch(`/directories/${id}/path${queryString([['library_id', libraryId]])}`, { new_path: newPath }));

export const removeDirectory = (id: number, keepImages = false, libraryId?: string | null) =>
  mutatingDirectories(del(`/directories/${id}${queryString([['keep_images', keepImages], ['library_id', libraryId]])}`));

export const bulkDeleteDirectories = (ids: number[], keepImages = false, libraryId?: string | null) =>
  mutatingDirectories(post('/directories/bulk-delete', {
    directory_ids: ids, keep_images: keepImages, ...(given(libraryId) ? { library_id: libraryId } : {}),
  }, { timeout: 600_000 }));

export const scanDirectory = (id: number, libraryId?: string | null) =>
  post(`/directories/${id}/scan${queryString([['library_id', libraryId]])}`);

export const pruneDirectory = (id: number, dumpsterPath: string | null = null, libraryId?: string | null) =>
  post(`/directories/${id}/prune${queryString([['library_id', libraryId]])}`, { dumpster_path: dumpsterPath });

export const repairDirectoryPaths = (id: number, libraryId?: string | null) =>
  post(`/directories/${id}/repair${queryString([['library_id', libraryId]])}`);

export const bulkRepairDirectories = (ids: number[], libraryId?: string | null) =>
  post('/directories/bulk-repair', { directory_ids: ids, ...(given(libraryId) ? { library_id: libraryId } : {}) });

// ---- library and queue ----

export const getLibraryStats = () => get('/library/stats');
export const getQueueStatus = () => get('/library/queue');
export const getQueuePaused = () => get('/library/queue/paused');
export const tagUntagged = (directoryId: number | null = null) =>
  post(`/library/tag-untagged${queryString([['directory_id', directoryId]])}`);
export const clearDirectoryTagQueue = (directoryId: number) => del(`/library/queue/pending/directory/${directoryId}`);
export const getQueueTasks = (status: string | null = null, taskType: string | null = null, limit = 50, offset = 0) =>
  get(`/library/queue/tasks${queryString([['status', status], ['task_type', taskType], ['limit', limit], ['offset', offset]])}`);
export const cancelTask = (taskId: number) => post(`/library/queue/tasks/${taskId}/cancel`);
export const pauseQueue = () => post('/library/queue/pause');
export const resumeQueue = () => post('/library/queue/resume');
export const retryFailedTasks = () => post('/library/queue/retry-failed');
export const clearCompletedTasks = (olderThanHours = 24) =>
  del(`/library/queue/completed${queryString([['older_than_hours', olderThanHours]])}`);
export const resetQueue = () => post('/library/queue/reset');
export const detectAgesRetrospective = () => post('/library/detect-ages');

export interface EventSubscription {
  (): void;
}

function subscribe(address: string, tag: string, onEvent: (e: any) => void, onError?: (e: Event) => void,
  onOpen?: () => void): () => void {
  if (typeof EventSource === 'undefined') return () => {};
  const source = new EventSource(address);
  if (onOpen) source.onopen = onOpen;
  source.onmessage = (message) => {
    let parsed: unknown;
    try {
      parsed = JSON.parse(message.data);
    } catch (e) {
      console.error(`[${tag}] Failed to parse event:`, e);
      return;
    }
    onEvent(parsed);
  };
  source.onerror = (e) => {
    console.error(`[${tag}] Connection error:`, e);
    onError?.(e);
  };
  return () => source.close();
}

export const subscribeToLibraryEvents = (onEvent: (e: any) => void, onError?: (e: Event) => void) =>
  subscribe(`${baseAddress()}/library/events`, 'SSE', onEvent, onError);

// ---- storage migration ----

const migrationBody = (mode: string, directoryIds: number[] | null) =>
  directoryIds && directoryIds.length > 0 ? { mode, directory_ids: directoryIds } : { mode };
export const getMigrationInfo = () => get('/settings/migration');
export const getMigrationDirectories = (mode: string) => get(`/settings/migration/directories${queryString([['mode', mode]])}`);
export const validateMigration = (mode: string, directoryIds: number[] | null = null) =>
  post('/settings/migration/validate', migrationBody(mode, directoryIds));
export const startMigration = (mode: string, directoryIds: number[] | null = null) =>
  post('/settings/migration/start', migrationBody(mode, directoryIds));
export const getMigrationStatus = () => get('/settings/migration/status');
export const stopMigration = () => post('/settings/migration/stop');
export const cleanupMigration = (mode: string) => post('/settings/migration/cleanup', { mode });
export const deleteSourceData = (mode: string) => post('/settings/migration/delete-source', { mode });
export const validateImport = (mode: string, directoryIds: number[]) =>
  post('/settings/migration/import/validate', { mode, directory_ids: directoryIds });
export const startImport = (mode: string, directoryIds: number[]) =>
  post('/settings/migration/import/start', { mode, directory_ids: directoryIds });
export const subscribeToMigrationEvents = (onEvent: (e: any) => void) =>
  subscribe(`${baseAddress()}/settings/migration/events`, 'Migration SSE', onEvent);

// ---- libraries ----

export const fetchLibraries = () => get('/libraries');
export const addLibrary = (path: string, name: string, autoMount = true, createNew = false) =>
  post('/libraries', { path, name, auto_mount: autoMount, create_new: createNew });
export const removeLibrary = (uuid: string) => del(`/libraries/${uuid}`);
export const mountLibrary = (uuid: string) => post(`/libraries/${uuid}/mount`);
export const unmountLibrary = (uuid: string) => post(`/libraries/${uuid}/unmount`);

// ---- collections ----

export const fetchCollections = () => get('/collections');
export const createCollection = (name: string, description: string | null = null) => post('/collections', { name, description });
export const addToCollection = (id: number, items: ImageAddress[]) => post(`/collections/${id}/items`, { items });
export const fetchCollection = (id: number | string, page = 1, perPage = 50) =>
  get(`/collections/${id}${queryString([['page', page], ['per_page', perPage]])}`);
export const updateCollection = (id: number | string, changes: Record<string, unknown>) => patch(`/collections/${id}`, changes);
export const deleteCollection = (id: number | string) => del(`/collections/${id}`);
export const removeFromCollection = (id: number | string, items: ImageAddress[]) =>
  del(`/collections/${id}/items`, { data: { items } });

// ---- saved searches and watch history ----

export const getSavedSearches = () => get('/settings/saved-searches');
export const createSavedSearch = (name: string, filters: Record<string, unknown>) => post('/settings/saved-searches', { name, filters });
// The program names saved searches by a text id.
export const deleteSavedSearch = (id: string) => del(`/settings/saved-searches/${encodeURIComponent(id)}`);

export const getContinueWatching = () => get('/watch-history/continue-watching');
export const getPlaybackPosition = (imageId: number | string, directoryId: number | null = null, libraryId: string | null = null) =>
  get(`/watch-history/${imageId}${queryString([['directory_id', directoryId], ['library_id', libraryId]])}`, { suppressErrorToast: true });
export const clearWatchHistory = (imageId: number | string | null = null, directoryId: number | null = null, libraryId: string | null = null) =>
  imageId === null
    ? del('/watch-history')
    : del(`/watch-history/${imageId}${queryString([['directory_id', directoryId], ['library_id', libraryId]])}`);

// ---- settings ----

export const getFamilyModeStatus = () => get('/settings/family-mode');
export const unlockFamilyMode = async (pin: string) => {
  const answer = await post('/settings/family-mode/unlock', { pin });
  invalidateDirectoriesCache();
  return answer;
};
export const lockFamilyMode = async () => {
  const answer = await post('/settings/family-mode/lock');
  invalidateDirectoriesCache();
  return answer;
};
export const configureFamilyMode = (settings: Record<string, unknown>) => post('/settings/family-mode', settings);
export const getVideoPlaybackConfig = () => get('/settings/video-playback');
export const updateVideoPlaybackConfig = (settings: Record<string, unknown>) => post('/settings/video-playback', settings);
export const getFileDimensions = (filePath: string) => get(`/settings/util/dimensions${queryString([['file_path', filePath]])}`);
export const getFileInfo = (path: string) => get(`/images/media/file-info${queryString([['path', path]])}`);
export const getSVPConfig = () => get('/settings/svp');
export const updateSVPConfig = (settings: Record<string, unknown>) => post('/settings/svp', settings);

// SVP processing sessions: the desktop window's session player drives these. Every body
// carries the session protocol's version; a stop names its generation in the query, as the
// sidecar reads it there.
const SVP_PROTOCOL_VERSION = 1;
const svpSessionPath = (sessionId: string) => `/settings/svp/sessions/${enc(sessionId)}`;
export interface SvpBufferLimits { maxBytes?: number; maxDuration?: number }
export const openSVPProcessingSession = (
  filePath: string, startPosition: number, generation: number, { maxBytes = 134_217_728, maxDuration = 30 }: SvpBufferLimits = {},
) =>
  post('/settings/svp/sessions', {
    protocol_version: SVP_PROTOCOL_VERSION, generation, file_path: filePath, start_position: startPosition,
    max_buffer_bytes: maxBytes, max_buffer_duration: maxDuration,
  }, { timeout: 60_000 });
export const getSVPProcessingEvents = (sessionId: string, after = -1, limit = 128) =>
  get(`${svpSessionPath(sessionId)}/events${queryString([['after', after], ['limit', limit]])}`);
export const fetchSVPProcessingSegment = (sessionId: string, generation: number, name: string, signal?: AbortSignal) =>
  get<ArrayBuffer>(`${svpSessionPath(sessionId)}/segments/${generation}/${enc(name)}`, { responseType: 'arraybuffer', signal });
export const acknowledgeSVPInitSegment = (sessionId: string, generation: number) =>
  del(`${svpSessionPath(sessionId)}/segments/init`, { data: { protocol_version: SVP_PROTOCOL_VERSION, generation } });
export const acknowledgeSVPMediaSegment = (sessionId: string, generation: number, sequence: number) =>
  del(`${svpSessionPath(sessionId)}/segments`, { data: { protocol_version: SVP_PROTOCOL_VERSION, generation, sequence } });
export const pauseSVPProcessingSession = (sessionId: string, generation: number) =>
  post(`${svpSessionPath(sessionId)}/pause`, { protocol_version: SVP_PROTOCOL_VERSION, generation });
export const resumeSVPProcessingSession = (sessionId: string, generation: number) =>
  post(`${svpSessionPath(sessionId)}/resume`, { protocol_version: SVP_PROTOCOL_VERSION, generation });
export const seekSVPProcessingSession = (sessionId: string, expectedGeneration: number, generation: number, position: number) =>
  post(`${svpSessionPath(sessionId)}/seek`, {
    protocol_version: SVP_PROTOCOL_VERSION, expected_generation: expectedGeneration, generation, position,
  });
export const stopSVPProcessingSession = (sessionId: string, expectedGeneration: number) =>
  del(`${svpSessionPath(sessionId)}${queryString([['expected_generation', expectedGeneration], ['protocol_version', SVP_PROTOCOL_VERSION]])}`);

// ---- add-ons ----

export const getAddons = () => get('/addons');
export const getAddon = (id: string) => get(`/addons/${enc(id)}`);
export const installAddon = (id: string, body?: Record<string, unknown>) => post(`/addons/${enc(id)}/install`, body, { timeout: 0 });
export const uninstallAddon = (id: string) => post(`/addons/${enc(id)}/uninstall`);
export const startAddon = (id: string) => post(`/addons/${enc(id)}/start`);
export const stopAddon = (id: string) => post(`/addons/${enc(id)}/stop`);
export const updateAddon = (id: string, body?: Record<string, unknown>) => post(`/addons/${enc(id)}/update`, body, { timeout: 0 });
export const cancelAddonInstall = (id: string) => post(`/addons/${enc(id)}/install/cancel`);
// The LADA probe runs the bundle's own runtime check, which may take two minutes.
export const probeAddon = (id: string) => post(`/addons/${enc(id)}/probe`, undefined, { timeout: 135_000 });
export const getModels = () => get('/settings/models');
export const getAutoTaggerConfig = () => get('/settings/auto-tagger');
export const updateAutoTaggerConfig = (settings: Record<string, unknown>) => post('/settings/auto-tagger', settings);
export const getAddonHealth = (id: string) => get(`/addons/${enc(id)}/api/health`);
export const runAutoTaggerRuntimeDiagnostic = () => post('/addons/auto-tagger/api/runtime-diagnostic', undefined, { timeout: 310_000 });
export const getAgeDetectionStatus = () => get('/settings/age-detection/status');
export const getWhisperConfig = () => get('/settings/whisper');
export const updateWhisperConfig = (settings: Record<string, unknown>) => post('/settings/whisper', settings);
export const downloadModel = (modelName: string) => post('/settings/models/download', { model_name: modelName });
export type Wd14Selection = { library_id: string; directory_id: number }[];
export const importWd14Sidecars = (directories: Wd14Selection) =>
  post('/settings/wd14-sidecar/import', { directories, overwrite: false }, { timeout: 0 });
export const absorbWd14Sidecars = (directories: Wd14Selection) =>
  post('/settings/wd14-sidecar/absorb', { directories, overwrite: false }, { timeout: 0 });
export const exportWd14Sidecars = (directories: Wd14Selection, overwrite = false) =>
  post('/settings/wd14-sidecar/export', { directories, overwrite }, { timeout: 0 });

// ---- network ----

export const getNetworkConfig = () => get('/network');
export const updateNetworkConfig = (settings: Record<string, unknown>) => post('/network', settings);
export const testPort = (port: number) => post('/network/test-port', { port });
export const getQRData = () => get('/network/qr-data');
export const discoverUPnP = () => post('/network/upnp/discover');
// The program's discovery answer names the gateway only; its external address has a route of its own.
export const getUPnPExternalIP = () => get('/network/upnp/external-ip');
export const openUPnPPort = (externalPort: number, internalPort: number = externalPort, description = 'Varnica') =>
  post('/network/upnp/open-port', { external_port: externalPort, internal_port: internalPort, description });
// Sent to another server's address with a plain client: no base address, no time-out, no
// interceptors (so no toast and no credential of the active server).
export const verifyHandshake = async (serverUrl: string, nonce: string) =>
  (await axios.post(`${serverUrl.replace(/\/+$/, '')}/api/network/verify-handshake`, { nonce })).data;

// ---- client state ----

export async function updateServerConfig(preferredUrl?: string) {
  if (!isShell()) return;
  const active = await getActiveServer();
  const id = active?.id ?? '__local__';
  if (id !== state.lastServerId) {
    state.lastServerId = id;
    state.tracker = new LibraryNotFoundTracker();
  }
  if (!active || active.isLocal || active.id === '__local__') {
    Object.assign(state, { remoteServerUrl: null, authorization: null, token: null, certFingerprint: null, certChecked: false });
    try {
      await invokeShell('set_remote_proxy', { url: null, fallbackUrl: null, token: null });
    } catch (e) {
      console.error('[API] Failed to clear remote proxy:', e);
    }
    api.defaults.baseURL = baseAddress();
    return;
  }
  state.certFingerprint = active.certFingerprint ?? null;
  state.certChecked = false;
  state.authorization = authorizationValue(active);
  state.token = active.token ?? null;
  let primary = active.url as string;
  let fallback: string | null = active.fallbackUrl ?? null;
  if (fallback) {
    let preferred = preferredUrl || active._lastReachableUrl || null;
    if (!preferred) {
      try {
        const probe = await probeServer(active);
        if (probe.success) preferred = probe.url ?? null;
      } catch {
        /* the saved order stays */
      }
    }
    if (preferred) {
      fallback = preferred === active.url ? active.fallbackUrl ?? null : active.url;
      primary = preferred;
    }
  }
  primary = withScheme(primary);
  fallback = fallback ? withScheme(fallback) : null;
  state.remoteServerUrl = primary;
  try {
    await invokeShell('set_remote_proxy', { url: primary, fallbackUrl: fallback, token: active.token ?? null });
  } catch (e) {
    console.error('[API] Failed to set remote proxy:', e);
  }
  api.defaults.baseURL = baseAddress();
  if (primary.startsWith('https://') && state.certFingerprint) console.info('[API] Server uses HTTPS with certificate pinning');
}

export const isUsingLocalServer = () => state.remoteServerUrl === null;

export async function healthCheck(): Promise<any> {
  if (isMobileApp() && remoteActive()) {
    return (await axios.get(`${localOrigin()}/remote/api/directories`, { timeout: 20_000 })).data;
  }
  if (isShell()) {
    const ready = await invokeShell<boolean>('backend_health_check');
    if (!ready) throw new Error('Backend not ready');
    return { status: 'healthy' };
  }
  return (await axios.get('/health', { timeout: 2000 })).data;
}

// The address to load a media path from; media carry no credential (a remote server's
// media go through the local proxy like its API).
export function getMediaUrl(path: string | null | undefined): string {
  if (!path) return '';
  if (path.startsWith('http')) return path;
  const withSlash = path.startsWith('/') ? path : `/${path}`;
  if (remoteActive()) return `${localOrigin()}/remote${withSlash}`;
  return `${localOrigin()}${path}`;
}

export const isVideo = (filename: string | null | undefined) => isVideoName(filename);

// The address of a file through the shell's asset protocol, where the shell offers one;
// null elsewhere (the page then loads the file through the media route).
export function getAssetUrl(filePath: string): string | null {
  const shell = shellObject() as { convertFileSrc?: (path: string) => string } | undefined;
  return shell?.convertFileSrc ? shell.convertFileSrc(filePath) : null;
}

// Test hook: the client state, so tests can put the client into a setting.
export const __clientState = state;

// ---- lightbox: watch position and rating ----

export const savePlaybackPosition = (
  imageId: number | string, position: number, duration: number, directoryId: number | null = null, libraryId: string | null = null,
) =>
  post(`/watch-history/${imageId}${queryString([['directory_id', directoryId], ['library_id', libraryId]])}`, {
    position, duration, ...(given(directoryId) ? { directory_id: directoryId } : {}), ...(given(libraryId) ? { library_id: libraryId } : {}),
  });

export const setImageRating = (imageId: number | string, rating: string, directoryId: number | null = null, libraryId: string | null = null) =>
  patch(`/images/${imageId}/rating${queryString([['rating', rating], ['directory_id', directoryId], ['library_id', libraryId]])}`);

// ---- playback: transcode, audio gain, subtitles ----

export const playVideoTranscode = (filePath: string, startPosition = 0, qualityPreset: string | null = null, signal?: AbortSignal) =>
  post('/settings/transcode/play', { file_path: filePath, start_position: startPosition, quality_preset: qualityPreset }, { timeout: 60_000, signal });
export const stopTranscodeStream = () => post('/settings/transcode/stop');
// The SVP stream's transition id lets the program drop a start or stop that a newer one
// has superseded; "original" asks for no target resolution. The player shows their failures
// itself (a superseded start is routine while seeking), so they toast nothing.
export const playVideoSVP = (filePath: string, startPosition = 0, targetResolution: string | null = null, signal?: AbortSignal,
  clientTransitionId?: number) =>
  post('/settings/svp/play', {
    file_path: filePath, start_position: startPosition,
    target_resolution: targetResolution && targetResolution !== 'original' ? targetResolution : null,
    client_transition_id: clientTransitionId,
  }, { timeout: 60_000, signal, suppressErrorToast: true });
// Interpolation runs only as an SVP stream or session now: there is no other stream to stop.
export const stopInterpolatedStream = async () => ({ success: true });
export const stopSVPStream = (clientTransitionId?: number) =>
  post('/settings/svp/stop', { client_transition_id: clientTransitionId }, { suppressErrorToast: true });
export const getAudioGain = (filePath: string) => post('/settings/audio-gain', { file_path: filePath });
export const installWhisper = () => post('/settings/whisper/install');
export const generateSubtitles = (filePath: string, language: string | null = null, task: string | null = null, startPosition = 0) =>
  post('/settings/whisper/generate', { file_path: filePath, language, task, start_position: startPosition });
export const stopSubtitles = () => post('/settings/whisper/stop');
// The stream has no history: `onOpen` says when events start to be heard, so what came
// before can be read from the run's VTT.
export const subscribeToSubtitleEvents = (streamId: string, onEvent: (e: any) => void, onOpen?: () => void) =>
  subscribe(`${baseAddress()}/settings/whisper/events/${enc(streamId)}`, 'Subtitle SSE', onEvent, undefined, onOpen);
export async function getSubtitleVtt(vttUrl: string): Promise<string> {
  const answer = await fetch(getMediaUrl(vttUrl), { cache: 'no-store' });
  if (!answer.ok) throw new Error(`Subtitle VTT answered ${answer.status}`);
  return answer.text();
}

// ---- casting ----

export const getCastConfig = () => get('/settings/cast');
export const getCastDevices = () => get('/cast/devices');
export const refreshCastDevices = () => post('/cast/devices/refresh');
export const castPlay = (deviceId: string, filePath: string, imageId: number | string | null = null, directoryId: number | null = null) =>
  post('/cast/play', { device_id: deviceId, file_path: filePath, image_id: imageId, directory_id: directoryId });
export const castControl = (action: string, value: number | null = null) => post('/cast/control', { action, value });
export const castStop = () => post('/cast/stop');
export const subscribeToCastEvents = (onEvent: (e: any) => void) => subscribe(`${baseAddress()}/cast/status`, 'Cast SSE', onEvent);

// ---- sharing ----

// What the host's player reports; the server keeps `is_playing` and `current_time` and hands
// `speed` on to the guests.
export interface ShareState { playing: boolean; position: number; speed?: number }

export const createShareSession = (imageId: number | string, directoryId: number | null = null) =>
  post('/share/create', { image_id: imageId, directory_id: directoryId });
export const stopShareSession = (token: string) => del(`/share/${enc(token)}`);
export const syncShareState = (token: string, s: ShareState) =>
  post(`/share/${enc(token)}/sync`, { is_playing: s.playing, current_time: s.position, ...(s.speed !== undefined ? { speed: s.speed } : {}) });
export const getShareInfo = (token: string) => get(`/share/${enc(token)}/info`);
export const getShareNetworkInfo = () => get('/share/network-info');
const pageOrigin = () => (typeof location === 'undefined' ? '' : location.origin);
export const subscribeToShareEvents = (token: string, onEvent: (e: any) => void, onError?: (e: Event) => void) =>
  subscribe(`${pageOrigin()}/api/share/${enc(token)}/events`, 'Share SSE', onEvent, onError);
export const getShareHlsUrl = (token: string) => `${pageOrigin()}/api/share/${enc(token)}/hls/playlist.m3u8`;
