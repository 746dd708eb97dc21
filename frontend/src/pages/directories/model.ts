// The directories page's rules that hold without React: selection keys, library ids, the
// confirmation and result texts, and the grouping of a selection by library.
import type { Item } from '../../api/client';

// A library entry of GET /libraries (it has a uuid, no numeric id).
export type Library = Record<string, any>;

export const DUMPSTER_PATH_KEY = 'varnica_dumpster_path';

export const selectionKey = (d: Item) => `${(d.library_id as string) || 'primary'}:${d.id}`;

// Splits at the last ":", so a library id may hold one itself.
export function parseSelectionKey(key: string): { libraryId: string | null; directoryId: number } {
  const at = key.lastIndexOf(':');
  const library = key.slice(0, at);
  return { libraryId: library === 'primary' ? null : library, directoryId: Number(key.slice(at + 1)) };
}

// The library id of a library entry: "primary" for the primary one, else its uuid.
export const libraryIdOf = (l: Library) => (l.is_primary ? 'primary' : String(l.uuid));

export const displayName = (d: Item) => (d.name as string) || (d.path as string);

const count = (v: unknown) => Number(v) || 0;

// Directory ids per library id (null for the primary library), in selection order.
export function groupByLibrary(keys: Iterable<string>): Map<string | null, number[]> {
  const groups = new Map<string | null, number[]>();
  for (const key of keys) {
    const { libraryId, directoryId } = parseSelectionKey(key);
    const ids = groups.get(libraryId);
    if (ids) ids.push(directoryId);
    else groups.set(libraryId, [directoryId]);
  }
  return groups;
}

// The text of a failed request: the server's `detail`, else its `message`, else the error's own.
export function failureText(e: unknown, fallback = 'Unknown error'): string {
  const err = e as { response?: { data?: { detail?: unknown; message?: unknown } }; message?: string };
  const data = err?.response?.data;
  if (typeof data?.detail === 'string' && data.detail) return data.detail;
  if (typeof data?.message === 'string' && data.message) return data.message;
  return err?.message || fallback;
}

const dumpsterLine = (dumpster: string | null) => (dumpster ? `\nDumpster: ${dumpster}` : '');

export const removeConfirmText = (d: Item) =>
  `Remove "${displayName(d)}" from watch list?\n\nImages will be removed from library.\nActual files on disk will NOT be deleted.`;

export function pruneConfirmText(d: Item, dumpster: string | null): string {
  const favourites = count(d.favorited_count);
  return `Prune "${displayName(d)}"?\n\nThis will move ${count(d.image_count) - favourites} non-favorited images to the dumpster folder.\n`
    + `Favorited images (${favourites}) will be kept.${dumpsterLine(dumpster)}`;
}

export const relocateConfirmText = (from: string, to: string) =>
  `Update directory location?\n\nFrom: ${from}\nTo: ${to}\n\nThis will update all file references.`;

export function pruneAllConfirmText(chosen: Item[], dumpster: string | null): string {
  const images = chosen.reduce((s, d) => s + count(d.image_count), 0);
  const favourites = chosen.reduce((s, d) => s + count(d.favorited_count), 0);
  return `Prune ${chosen.length} directories?\n\nThis will move ${images - favourites} non-favorited images to the dumpster folder.\n`
    + `Favorited images (${favourites}) will be kept.${dumpsterLine(dumpster)}`;
}

export function removeAllConfirmText(chosen: Item[]): string {
  const images = chosen.reduce((s, d) => s + count(d.image_count), 0);
  const names = chosen.slice(0, 5).map((d) => `- ${displayName(d)}`);
  if (chosen.length > 5) names.push(`... and ${chosen.length - 5} more`);
  return `Remove ${chosen.length} directories (${images.toLocaleString()} images) from watch list?\n\n${names.join('\n')}\n\n`
    + 'Images will be removed from library.\nActual files on disk will NOT be deleted.\n\nThis may take a while for large libraries.';
}

export interface RepairTotals { valid: number; repaired: number; removed: number; orphan_thumbnails: number }

export function addRepairTotals(sum: RepairTotals, totals: Partial<Record<keyof RepairTotals, unknown>> | undefined): RepairTotals {
  return {
    valid: sum.valid + count(totals?.valid),
    repaired: sum.repaired + count(totals?.repaired),
    removed: sum.removed + count(totals?.removed),
    orphan_thumbnails: sum.orphan_thumbnails + count(totals?.orphan_thumbnails),
  };
}

export const repairLines = (t: { valid?: unknown; repaired?: unknown; removed?: unknown }) =>
  `${count(t.valid)} files OK\n${count(t.repaired)} paths fixed\n${count(t.removed)} missing removed`;

export const batchRepairText = (t: RepairTotals) =>
  `Batch repair complete:\n${repairLines(t)}${t.orphan_thumbnails > 0 ? `\n${t.orphan_thumbnails} orphan thumbnails cleaned` : ''}`;

// The prune answer counts the files it moved as `moved`; those it could not move as `failed`.
export function pruneResultText(answer: { moved?: unknown; failed?: unknown; dumpster_path?: unknown }): string {
  const failed = count(answer.failed);
  return `Pruned ${count(answer.moved)} images to:\n${answer.dumpster_path ?? ''}${failed > 0 ? `\n${failed} could not be moved` : ''}`;
}

// A library's default name: the last "/"-separated segment of its path.
export const defaultLibraryName = (path: string) => path.split('/').filter(Boolean).pop() ?? path;

// Whether an entry (a directory or a parent directory) belongs on the given library tab.
export function onTab(entry: Library, tab: string | null, libraries: Library[]): boolean {
  if (!tab) return true;
  const lib = libraries.find((l) => libraryIdOf(l) === tab);
  return lib ? entry.library_id === lib.uuid : false;
}
