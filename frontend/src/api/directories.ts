// Watched directories. The list is cached briefly; every change drops the cache.
import { del, get, given, patch, post } from './request';
import { queryString } from './query';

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
