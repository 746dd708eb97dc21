// Pure helpers the gallery uses to page, merge and refresh its results.
import { itemKey, itemMatchesLocator, type ImageLocator, type Item } from '../api/items';

export interface ViewToken {
  view: string;
  generation: number;
  owning: boolean;
}

export class ViewGenerationOwner {
  private view: string | null = null;
  private generation = 0;
  activate(view: string) {
    if (view !== this.view) {
      this.view = view;
      this.generation++;
    }
  }
  begin(view: string): ViewToken {
    if (view !== this.view) return { view, generation: -1, owning: false };
    this.generation++;
    return { view, generation: this.generation, owning: true };
  }
  owns(token: ViewToken): boolean {
    return token.owning && token.view === this.view && token.generation === this.generation;
  }
}

// A fresh first page in front of the shown items that it does not already contain.
export function mergeFreshFirstPage<T extends Item>(fresh: T[], shown: T[]): T[] {
  const keys = new Set(fresh.map(itemKey));
  return [...fresh, ...shown.filter((it) => !keys.has(itemKey(it)))];
}

export const LOAD_DELAY_MIN = 250;
export const LOAD_DELAY_MAX = 30_000;
export function nextLoadDelay(previous: number, succeeded: boolean): number {
  if (succeeded) return LOAD_DELAY_MIN;
  return Math.min(LOAD_DELAY_MAX, Math.max(LOAD_DELAY_MIN, previous) * 2);
}

export function emptyPageError(page: number, pageItems: number, total: number, loaded: number): Error | null {
  if (pageItems === 0 && total > loaded) return new Error(`Empty page ${page} while ${total - loaded} images remain`);
  return null;
}

export type RefreshKind = 'merge' | 'replace' | null;
export function refreshKind(event: { type?: string; data?: { task_type?: string }; task_type?: string } | null): RefreshKind {
  if (!event) return null;
  if (event.type === 'image_added') return 'merge';
  // A library's pictures came or went as a whole.
  if (event.type === 'library_mounted' || event.type === 'library_unmounted') return 'replace';
  const taskType = event.data?.task_type ?? event.task_type;
  if (event.type === 'task_completed' && taskType === 'scan_directory') return 'replace';
  return null;
}

export function joinPages<T extends Item>(pages: T[][]): T[] {
  const seen = new Set<string>();
  const out: T[] = [];
  for (const page of pages) {
    for (const it of page) {
      const key = itemKey(it);
      if (seen.has(key)) continue;
      seen.add(key);
      out.push(it);
    }
  }
  return out;
}

export function refreshBookkeeping(completed: number, generation: number, latest: number, refreshed: boolean) {
  const done = refreshed ? Math.max(completed, generation) : completed;
  return { completed: done, pending: latest > done };
}

export function keepLocatorIfPresent<T extends Item>(items: T[], locator: ImageLocator | null): ImageLocator | null {
  return locator && items.some((it) => itemMatchesLocator(it, locator)) ? locator : null;
}

const scopeText = (v: unknown) => (v === null || v === undefined ? '' : String(v));
export function sameScope(
  a: { directoryId?: unknown; libraryId?: unknown },
  b: { directoryId?: unknown; libraryId?: unknown },
): boolean {
  return scopeText(a.directoryId) === scopeText(b.directoryId) && scopeText(a.libraryId) === scopeText(b.libraryId);
}
