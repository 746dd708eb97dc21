// Pictures and videos: listing, single-image changes, batches, adjustments, curation and
// preview frames.
import { del, get, given, enc, patch, post } from './request';
import { imageAddress, locatorQuery, type ImageAddress, type ImageLocator, type Item, type PreviewIdentity } from './items';
import { queryString, type QueryValue } from './query';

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

export const uploadImage = (file: Blob & { name?: string }, directoryId: number | null = null, libraryId: string | null = null) => {
  const form = new FormData();
  form.append('file', file, file.name);
  // The server reads the target directory from the form; the query key stays for older servers.
  if (given(directoryId)) form.append('directory_id', String(directoryId));
  if (given(libraryId)) form.append('library_id', String(libraryId));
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

