// Helpers over gallery items: locators, item keys, matching and patching, client-side order.
import { queryString } from './query';

export interface ImageLocator {
  libraryId: string;
  directoryId: number;
  imageId: number;
}

export type Item = Record<string, any> & { id: number | string };

function queryKey(item: Item, key: string): string | null {
  for (const field of ['url', 'thumbnail_url']) {
    const address = item[field];
    if (typeof address !== 'string' || !address) continue;
    try {
      const value = new URL(address, 'http://dummy.invalid').searchParams.get(key);
      if (value) return value;
    } catch {
      /* not an address */
    }
  }
  return null;
}

// A picture's address. Image ids are numbered per directory database, so an id alone can
// name pictures of several directories and libraries; every request that names a picture
// sends all three. A row of a library's main database may have no directory.
export interface ImageAddress {
  library_id: string;
  directory_id: number | null;
  image_id: number;
}

function readAddress(item: Item): ImageAddress | null {
  const library_id = (item.library_id as string) || queryKey(item, 'library_id') || 'primary';
  const dir = item.directory_id ?? queryKey(item, 'directory_id');
  const directory_id = dir === null || dir === undefined || dir === '' ? null : Number(dir);
  const image_id = item.id === null || item.id === undefined || item.id === '' ? NaN : Number(item.id);
  if (!Number.isFinite(image_id) || (directory_id !== null && !Number.isFinite(directory_id))) return null;
  return { library_id, directory_id, image_id };
}

export function imageAddress(item: Item): ImageAddress {
  const a = readAddress(item);
  if (!a) throw new Error(`Item ${String(item.id)} has no image address`);
  return a;
}

export const tryImageAddress = (item: Item | null | undefined): ImageAddress | null => (item ? readAddress(item) : null);

export function addressKey(a: ImageAddress): string {
  return `${encodeURIComponent(a.library_id)}:${a.directory_id ?? ''}:${a.image_id}`;
}

export function getImageLocator(item: Item): ImageLocator {
  const a = readAddress(item);
  if (!a || a.directory_id === null) throw new Error('Image adjustments require library_id, directory_id, and image id');
  return { libraryId: a.library_id, directoryId: a.directory_id, imageId: a.image_id };
}

export function tryImageLocator(item: Item | null | undefined): ImageLocator | null {
  if (!item) return null;
  try {
    return getImageLocator(item);
  } catch {
    return null;
  }
}

export function getItemFileHash(item: Item): string | null {
  return (item.file_hash as string) || queryKey(item, 'file_hash') || null;
}

// A server preview's identity: its adjustment hash alone, or the whole record.
export type PreviewIdentity = string | { adjustment_hash?: string; preview_key?: string; source_file_hash?: string };

// "?library_id=..&directory_id=.." and, for a preview, the keys that name it.
export function locatorQuery(l: ImageLocator, preview?: PreviewIdentity | null): string {
  const p = typeof preview === 'string' ? { adjustment_hash: preview } : preview ?? {};
  return queryString([
    ['library_id', l.libraryId], ['directory_id', l.directoryId],
    ['adjustment_hash', p.adjustment_hash], ['preview_key', p.preview_key], ['source_file_hash', p.source_file_hash],
  ]);
}

export function locatorKey(l: ImageLocator): string {
  return addressKey({ library_id: l.libraryId, directory_id: l.directoryId, image_id: l.imageId });
}

// The item key is its address key; an item without an address falls back to its id.
export function itemKey(item: Item): string {
  const a = readAddress(item);
  return a ? addressKey(a) : `id:${item.id}`;
}

export function itemMatchesLocator(item: Item, l: ImageLocator | null): boolean {
  const own = tryImageLocator(item);
  return !!own && !!l && own.libraryId === l.libraryId && own.directoryId === l.directoryId && own.imageId === l.imageId;
}

export function patchItems<T extends Item>(items: T[], l: ImageLocator, changes: Partial<T>): T[] {
  return items.map((it) => (itemMatchesLocator(it, l) ? { ...it, ...changes } : it));
}

const ASCENDING = new Set(['oldest', 'filename_asc', 'filesize_smallest', 'resolution_low', 'duration_shortest', 'folder_asc']);

function sortValue(item: Item, sort: string): number | string | null {
  if (sort === 'newest' || sort === 'oldest') {
    const t = Date.parse(item.file_modified_at ?? '') || Date.parse(item.created_at ?? '');
    return Number.isFinite(t) ? t : 0;
  }
  if (sort.startsWith('filename')) return String(item.original_filename || item.filename || '').toLowerCase();
  if (sort.startsWith('filesize')) return Number(item.file_size) || 0;
  if (sort.startsWith('resolution')) return (Number(item.width) || 0) * (Number(item.height) || 0);
  if (sort.startsWith('duration')) return Number(item.duration) || 0;
  if (sort.startsWith('folder')) return String(item.import_source || '').toLowerCase();
  return null;
}

const KNOWN_SORTS = new Set([
  'newest', 'oldest', 'filename_asc', 'filename_desc', 'filesize_largest', 'filesize_smallest',
  'resolution_high', 'resolution_low', 'duration_longest', 'duration_shortest', 'folder_asc', 'folder_desc',
]);

// A new array in the order of the sort key; "random" and unknown keys keep the order.
export function sortItemsClientSide<T extends Item>(items: T[], sort: string): T[] {
  if (!KNOWN_SORTS.has(sort)) return [...items];
  const dir = ASCENDING.has(sort) ? 1 : -1;
  return items
    .map((item, index) => ({ item, index, value: sortValue(item, sort) }))
    .sort((a, b) => {
      let c: number;
      if (typeof a.value === 'string' && typeof b.value === 'string') c = a.value.localeCompare(b.value);
      else c = (a.value as number) - (b.value as number);
      return c !== 0 ? c * dir : a.index - b.index;
    })
    .map((x) => x.item);
}

export const VIDEO_EXTENSIONS = ['webm', 'mp4', 'mov', 'avi', 'mkv'];
export function isVideo(name: string | null | undefined): boolean {
  if (!name) return false;
  const dot = name.lastIndexOf('.');
  return dot >= 0 && VIDEO_EXTENSIONS.includes(name.slice(dot + 1).toLowerCase());
}
