// The gallery's filters as they live in the page address, and their request fields.
import type { ImageFilters } from '../api/client';

export const RATINGS = ['pg', 'pg13', 'r', 'x', 'xxx'];
export const DEFAULT_RATING = RATINGS.join(',');
export const FAMILY_SAFE = ['pg', 'pg13'];

export const SORT_OPTIONS: [string, string][] = [
  ['newest', 'Date (Newest)'], ['oldest', 'Date (Oldest)'], ['filename_asc', 'Filename (A-Z)'], ['filename_desc', 'Filename (Z-A)'],
  ['filesize_largest', 'File Size (Largest)'], ['filesize_smallest', 'File Size (Smallest)'], ['resolution_high', 'Resolution (Highest)'],
  ['resolution_low', 'Resolution (Lowest)'], ['duration_longest', 'Duration (Longest)'], ['duration_shortest', 'Duration (Shortest)'],
  ['folder_asc', 'Folder (A-Z)'], ['folder_desc', 'Folder (Z-A)'], ['random', 'Random'],
];

export interface GalleryFilters {
  tags: string;
  rating: string;
  favorites: boolean;
  sort: string;
  directory: number | null;
  library: string | null;
  min_age: number | null;
  max_age: number | null;
  timeframe: string | null;
  filename: string;
  orientation: string | null;
  resolution: { width: number; height: number } | null;
  duration: { min: number | null; max: number | null } | null;
  groupByFolders: boolean;
  folder: string | null;
}

const int = (v: string | null) => (v !== null && v !== '' && Number.isFinite(Number(v)) ? Math.trunc(Number(v)) : null);

export function filtersFromQuery(q: URLSearchParams): GalleryFilters {
  let resolution: GalleryFilters['resolution'] = null;
  const res = q.get('resolution')?.split('x');
  if (res && res.length === 2) {
    const [w, h] = res.map(Number);
    if (w && h) resolution = { width: w, height: h };
  }
  let duration: GalleryFilters['duration'] = null;
  const dur = q.get('duration')?.split('-');
  if (dur && dur.length === 2) {
    const [min, max] = dur.map((d) => (d === 'null' || d === '' ? null : Number(d)));
    duration = { min: Number.isFinite(min) ? min : null, max: Number.isFinite(max) ? max : null };
  }
  return {
    tags: q.get('tags') ?? '',
    rating: q.get('rating') ?? DEFAULT_RATING,
    favorites: q.get('favorites') === 'true',
    sort: q.get('sort') ?? 'newest',
    directory: int(q.get('directory')),
    library: q.get('library'),
    min_age: int(q.get('min_age')),
    max_age: int(q.get('max_age')),
    timeframe: q.get('timeframe'),
    filename: q.get('filename') ?? '',
    orientation: q.get('orientation'),
    resolution,
    duration,
    groupByFolders: q.get('group') === 'folders',
    folder: q.get('folder'),
  };
}

// The query of the non-default values, in a fixed order.
export function queryFromFilters(f: Partial<GalleryFilters>): URLSearchParams {
  const q = new URLSearchParams();
  if (f.tags) q.set('tags', f.tags);
  if (f.rating && f.rating !== DEFAULT_RATING) q.set('rating', f.rating);
  if (f.favorites) q.set('favorites', 'true');
  if (f.sort && f.sort !== 'newest') q.set('sort', f.sort);
  if (f.directory != null) q.set('directory', String(f.directory));
  if (f.library) q.set('library', f.library);
  if (f.min_age != null) q.set('min_age', String(f.min_age));
  if (f.max_age != null) q.set('max_age', String(f.max_age));
  if (f.timeframe) q.set('timeframe', f.timeframe);
  if (f.filename) q.set('filename', f.filename);
  if (f.orientation) q.set('orientation', f.orientation);
  if (f.resolution) q.set('resolution', `${f.resolution.width}x${f.resolution.height}`);
  if (f.duration) q.set('duration', `${f.duration.min ?? 'null'}-${f.duration.max ?? 'null'}`);
  if (f.groupByFolders) q.set('group', 'folders');
  if (f.folder) q.set('folder', f.folder);
  return q;
}

export function requestFields(f: GalleryFilters): ImageFilters {
  return {
    tags: f.tags || undefined,
    rating: f.rating,
    favorites_only: f.favorites,
    sort: f.sort,
    directory_id: f.directory,
    library_id: f.library,
    min_age: f.min_age,
    max_age: f.max_age,
    timeframe: f.timeframe,
    filename: f.filename || undefined,
    min_width: f.resolution?.width,
    min_height: f.resolution?.height,
    orientation: f.orientation,
    min_duration: f.duration?.min,
    max_duration: f.duration?.max,
    import_source: f.folder ?? undefined,
  };
}

// Saved filters (local storage) to a query; time frame, file name and folder are not saved.
export function queryFromSaved(saved: Record<string, any>): URLSearchParams {
  return queryFromFilters({
    tags: saved.tags ?? '',
    rating: saved.rating ?? DEFAULT_RATING,
    favorites: !!saved.favorites,
    sort: saved.sort ?? 'newest',
    directory: saved.directory ?? null,
    library: saved.library ?? null,
    min_age: saved.min_age ?? null,
    max_age: saved.max_age ?? null,
    resolution: saved.resolution ?? null,
    orientation: saved.orientation ?? null,
    duration: saved.duration ?? null,
    groupByFolders: !!saved.groupByFolders,
  });
}

export function savedFromFilters(f: GalleryFilters) {
  return {
    tags: f.tags || null, rating: f.rating, favorites: f.favorites, sort: f.sort, directory: f.directory, library: f.library,
    min_age: f.min_age, max_age: f.max_age, resolution: f.resolution, orientation: f.orientation, duration: f.duration,
    groupByFolders: f.groupByFolders,
  };
}

// Tag click: toggles the tag; keeps the scope filters and drops the narrowing ones.
export function queryAfterTagClick(f: GalleryFilters, tag: string): URLSearchParams {
  const tags = tagList(f.tags);
  const next = tags.includes(tag) ? tags.filter((t) => t !== tag) : [...tags, tag];
  return queryFromFilters({ ...f, tags: next.join(','), timeframe: null, filename: '', resolution: null, orientation: null, duration: null });
}

// ---- sidebar rules ----

export const LOCKED_RATINGS = ['r', 'x', 'xxx'];

// The ratings a search sends: never a hidden one while locked; when none remains, the
// family-safe set while locked, else all five.
export function sentRatings(selected: string[], locked: boolean): string {
  const kept = RATINGS.filter((r) => selected.includes(r) && !(locked && LOCKED_RATINGS.includes(r)));
  if (kept.length) return kept.join(',');
  return (locked ? FAMILY_SAFE : RATINGS).join(',');
}

// Toggling one rating button; removing the last one selects every allowed rating.
export function toggleRating(selected: string[], rating: string, locked: boolean): string[] {
  const allowed = locked ? FAMILY_SAFE : RATINGS;
  const next = selected.includes(rating)
    ? selected.filter((r) => r !== rating)
    : RATINGS.filter((r) => r === rating || selected.includes(r));
  return next.some((r) => allowed.includes(r)) ? next : [...allowed];
}

export const AGE_MIN = 0;
export const AGE_MAX = 80;

// Slider positions to bounds: 0 below and 80 above mean no bound.
export function ageBounds(low: number, high: number): { min_age: number | null; max_age: number | null } {
  return { min_age: low > AGE_MIN ? low : null, max_age: high < AGE_MAX ? high : null };
}

// How many of age range, time frame, resolution, orientation and duration are set.
export function moreFilterCount(f: Pick<GalleryFilters, 'min_age' | 'max_age' | 'timeframe' | 'resolution' | 'orientation' | 'duration'>): number {
  return [f.min_age != null || f.max_age != null, !!f.timeframe, !!f.resolution, !!f.orientation, !!f.duration].filter(Boolean).length;
}

export const tagList = (tags: string) => tags.split(',').map((t) => t.trim()).filter(Boolean);

export interface TagEntry {
  name: string;
  category?: string | null;
  post_count?: number | null;
}

export const TAG_CATEGORIES = ['artist', 'character', 'copyright', 'general', 'meta'];
export const TAGS_PER_GROUP = 30;

const categoryOf = (t: TagEntry) => (t.category && TAG_CATEGORIES.includes(t.category) ? t.category : 'general');

// The page's tags by category in the fixed order, at most 30 a group, empty groups left out.
export function groupTagsByCategory(tags: TagEntry[]): { category: string; tags: TagEntry[] }[] {
  return TAG_CATEGORIES
    .map((category) => ({ category, tags: tags.filter((t) => categoryOf(t) === category).slice(0, TAGS_PER_GROUP) }))
    .filter((g) => g.tags.length > 0);
}

export const SUGGESTION_COUNT = 8;

// Autocomplete answers without the tags already active, the first 8 of them.
export function tagSuggestions(answer: unknown, active: string[]): TagEntry[] {
  if (!Array.isArray(answer)) return [];
  return (answer as TagEntry[]).filter((t) => t && typeof t.name === 'string' && !active.includes(t.name)).slice(0, SUGGESTION_COUNT);
}

// The filters a saved search stores, under the server's keys.
export function savedSearchFilters(f: GalleryFilters): Record<string, unknown> {
  const saved: Record<string, unknown> = {
    tags: f.tags, rating: f.rating, sort: f.sort, favorites_only: f.favorites, directory_id: f.directory, library_id: f.library,
    min_age: f.min_age, max_age: f.max_age, timeframe: f.timeframe, filename: f.filename, orientation: f.orientation,
  };
  if (f.resolution) saved.resolution = f.resolution;
  if (f.duration) saved.duration = f.duration;
  return saved;
}

const numberOrNull = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const textOrNull = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

// Applying a saved search: every filter restored, missing ones cleared, ratings all and
// sort "newest" by default; grouping stays as it is.
export function filtersFromSavedSearch(saved: Record<string, any> | null | undefined, current: GalleryFilters, locked: boolean): GalleryFilters {
  const s = saved && typeof saved === 'object' ? saved : {};
  const res = s.resolution;
  const dur = s.duration;
  const rating = textOrNull(s.rating) ?? DEFAULT_RATING;
  return {
    tags: typeof s.tags === 'string' ? s.tags : '',
    rating: sentRatings(rating.split(','), locked),
    sort: textOrNull(s.sort) ?? 'newest',
    favorites: s.favorites_only === true,
    directory: numberOrNull(s.directory_id),
    library: textOrNull(s.library_id),
    min_age: numberOrNull(s.min_age),
    max_age: numberOrNull(s.max_age),
    timeframe: textOrNull(s.timeframe),
    filename: typeof s.filename === 'string' ? s.filename : '',
    orientation: textOrNull(s.orientation),
    resolution: res && numberOrNull(res.width) && numberOrNull(res.height) ? { width: res.width, height: res.height } : null,
    duration: dur && typeof dur === 'object' ? { min: numberOrNull(dur.min), max: numberOrNull(dur.max) } : null,
    groupByFolders: current.groupByFolders,
    folder: null,
  };
}
