// What the lightbox tells the user after an image failed to load, from a repeat request.
import { getMediaUrl, type Item } from '../api/client';

const DETAIL_TEXTS: Record<string, string> = {
  'Media target is ambiguous because multiple existing file paths share this image': 'Several copies share this image ID; the server cannot choose a source file.',
  'No file matches the current image version': 'The source files no longer match the imported image.',
  'Media version is no longer current': 'This image changed since the gallery loaded. Refresh the library.',
  'File not found on disk': 'The original image file is missing from disk.',
  'File not found': 'The original image file is missing from disk.',
  'Image file not found': 'No available source file is recorded for this image.',
  'Drive is offline': 'The drive containing the original image is offline.',
  'Directory not found': 'The image directory is no longer available.',
  'Image not found': 'The image is no longer in this directory.',
  'directory_id is required': 'The media request is missing its directory identity.',
  'library_id is required': 'The media request is missing its library identity.',
};

// The answers that say the picture's file is gone from disk (not that the request was wrong);
// "Image not found" is a picture whose record went with its file.
const FILE_GONE = new Set(['File not found on disk', 'File not found', 'Image file not found', 'Image not found']);
const LIBRARY_CLOSED = /^Library '.*' not found or not mounted$/;

// Why a picture cannot be shown, as the page marks it: its file is gone, or its library is not
// mounted.
export type Unavailable = 'missing' | 'library_unmounted';

export function unavailableFor(status: number, detail: unknown): Unavailable | undefined {
  if (status !== 404 || typeof detail !== 'string') return undefined;
  if (FILE_GONE.has(detail)) return 'missing';
  return LIBRARY_CLOSED.test(detail) ? 'library_unmounted' : undefined;
}

export interface Diagnosis {
  reason: string;
  status?: number;
  // What the media server's answer says of the picture: the viewer shows it as such.
  unavailable?: Unavailable;
  mediaType?: string;
  length?: string;
}

export function reasonForStatus(status: number, detail: unknown): string {
  if (typeof detail === 'string' && DETAIL_TEXTS[detail]) return DETAIL_TEXTS[detail];
  if (status === 401 || status === 403) return 'The media request was denied. Reconnect to the server and retry.';
  if (status === 404) return 'The media server could not find the original image.';
  if (status === 429) return 'The media server is busy. Retry shortly.';
  if (status >= 500) return 'The media server failed to serve this image. Check its log for the matching image ID.';
  return 'The media server rejected this image request. Check its log for the matching image ID.';
}

export function reasonForSuccess(contentType: string | null): { reason: string; mediaType?: string } {
  const raw = (contentType ?? '').split(';')[0].trim().toLowerCase();
  const mediaType = /^[a-z0-9!#$&^_.+-]+\/[a-z0-9!#$&^_.+-]+$/.test(raw) ? raw : undefined;
  const nonImage = mediaType && !mediaType.startsWith('image/') && mediaType !== 'application/octet-stream';
  return {
    mediaType,
    reason: nonImage
      ? 'A repeat request returned non-image content. Check the media route and server log.'
      : 'A repeat request returned the image. The original failure may have been transient, or the viewer may not be able to decode or render it.',
  };
}

export async function diagnoseMedia(url: string | null | undefined, timeoutMs = 8000): Promise<Diagnosis> {
  if (!url) return { reason: 'No image source was provided for this item.' };
  const controller = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => { timedOut = true; controller.abort(); }, timeoutMs);
  try {
    const answer = await fetch(url, { cache: 'no-store', signal: controller.signal });
    if (answer.ok) {
      const length = answer.headers.get('content-length');
      await answer.body?.cancel();
      return { status: answer.status, ...reasonForSuccess(answer.headers.get('content-type')), length: length && /^\d{1,20}$/.test(length) ? length : undefined };
    }
    let detail: unknown;
    try { detail = (await answer.json())?.detail; } catch { /* not JSON */ }
    const unavailable = unavailableFor(answer.status, detail);
    return { status: answer.status, reason: reasonForStatus(answer.status, detail), ...(unavailable ? { unavailable } : {}) };
  } catch {
    return {
      reason: timedOut
        ? 'The diagnostic request timed out. Check the media server and retry.'
        : 'The diagnostic request failed (connection or browser policy). Check the media server log.',
    };
  } finally {
    clearTimeout(timer);
  }
}

// Whether the picture's own media address says its file is gone or its library unmounted: asked
// when another route (its dimensions, say) could not read the file.
export async function pictureUnavailable(item: Item): Promise<Unavailable | undefined> {
  return typeof item.url === 'string' && item.url ? (await diagnoseMedia(getMediaUrl(item.url))).unavailable : undefined;
}
