// The curation game's session: a queue of the view's non-favourites decided one at a time
// (keep = favourite, discard = to the dumpster), refilled from the server, with one undo.
import type { ImageFilters } from '../api/client';
import { itemKey, tryImageAddress, type Item } from '../api/items';

export interface CurationAction { kind: 'keep' | 'discard'; item: Item; countedDate: string | null }

export interface CurationState {
  active: boolean;
  query: ImageFilters | null;
  queue: Item[];
  lastAction: CurationAction | null;
  processed: number;
  loading: boolean;
  busy: boolean;
  complete: boolean;
  refillError: string | null;
  matchingFavoriteCount: number;
  gesture: number;
}

export const INITIAL: CurationState = {
  active: false, query: null, queue: [], lastAction: null, processed: 0, loading: false, busy: false,
  complete: false, refillError: null, matchingFavoriteCount: 0, gesture: 0,
};

export interface CurationDeps {
  fetchImages: (f: ImageFilters) => Promise<any>;
  setFavorite: (item: Item, value: boolean) => Promise<unknown>;
  discardForCuration: (item: Item, dumpsterPath: string | null) => Promise<unknown>;
  restoreCurationDiscard: (item: Item) => Promise<unknown>;
  unfavoriteCurationItems: (items: Item[]) => Promise<unknown>;
  dumpsterPath: () => string | null;
  countCurated: () => string;
  takeBackCurated: (day: string) => void;
  toast: (text: string) => void;
  reloadGallery: () => void;
}

// A picture of a folder (read from its address: a main-database row names it only in its URL).
export const isCandidate = (it: Item) => !it._isFolder && !it.is_favorite && tryImageAddress(it)?.directory_id != null;
const messageOf = (e: unknown) => (e as { response?: { data?: { detail?: string } } })?.response?.data?.detail ?? (e as Error)?.message ?? String(e);

export const UNFAVORITE_BATCH = 400;

export function refillStatus(s: CurationState): 'error' | 'loading' | null {
  if (!s.active || s.complete || s.queue.length > 0) return null;
  if (s.refillError) return 'error';
  return s.loading ? 'loading' : null;
}

export class CurationSession {
  state: CurationState = INITIAL;
  private locked = false;
  private listeners = new Set<(s: CurationState) => void>();

  constructor(private readonly deps: CurationDeps) {}

  subscribe(l: (s: CurationState) => void) {
    this.listeners.add(l);
    return () => { this.listeners.delete(l); };
  }
  private set(patch: Partial<CurationState>) {
    this.state = { ...this.state, ...patch };
    for (const l of this.listeners) l(this.state);
  }
  get current(): Item | null { return this.state.queue[0] ?? null; }

  // One operation at a time: a press while one runs is dropped.
  private async locked_<T>(op: () => Promise<T>): Promise<T | undefined> {
    if (this.locked) return undefined;
    this.locked = true;
    try {
      return await op();
    } finally {
      this.locked = false;
    }
  }

  private async refill(query: ImageFilters, queue: Item[], last: CurationAction | null) {
    const answer = await this.deps.fetchImages({ ...query, page: 1 });
    const keys = new Set(queue.map(itemKey));
    const next = [...queue];
    for (const it of (answer?.images ?? []) as Item[]) {
      if (it.is_favorite || it._isFolder || keys.has(itemKey(it))) continue;
      keys.add(itemKey(it));
      next.push(it);
    }
    if (next.length > 0) {
      this.set({ queue: next, loading: false, busy: false, complete: false, refillError: null });
      return;
    }
    const favs = await this.deps.fetchImages({ ...query, favorites_only: true, exclude_favorites: false, page: 1, per_page: 1 });
    this.set({
      queue: [], complete: true, loading: false, busy: false, lastAction: last ?? this.state.lastAction,
      matchingFavoriteCount: Number(favs?.total) || 0,
    });
  }

  start(filters: ImageFilters, loaded: Item[]) {
    return this.locked_(async () => {
      const query: ImageFilters = { ...filters, favorites_only: false, exclude_favorites: true, page: 1, per_page: 50 };
      const queue = loaded.filter(isCandidate);
      this.set({ ...INITIAL, active: true, query, queue, loading: true, busy: true, gesture: this.state.gesture });
      try {
        await this.refill(query, queue, null);
      } catch (e) {
        const m = messageOf(e);
        this.deps.toast(`Could not start Curation Game: ${m}`);
        this.set({ refillError: m, loading: false, busy: false });
      }
    });
  }

  private decide(kind: 'keep' | 'discard') {
    return this.locked_(async () => {
      const item = this.current;
      const query = this.state.query;
      if (!item || !query) return;
      this.set({ busy: true, refillError: null });
      try {
        if (kind === 'keep') await this.deps.setFavorite(item, true);
        else await this.deps.discardForCuration(item, this.deps.dumpsterPath());
      } catch (e) {
        this.deps.toast(`${kind === 'keep' ? 'Keep' : 'Discard'} failed: ${messageOf(e)}`);
        this.set({ busy: false });
        return;
      }
      let day: string | null = null;
      try {
        day = this.deps.countCurated();
      } catch (e) {
        this.deps.toast(`Decision saved, but progress could not be recorded: ${messageOf(e)}`);
      }
      const last: CurationAction = { kind, item, countedDate: day };
      const queue = this.state.queue.slice(1);
      this.set({
        queue, lastAction: last, processed: this.state.processed + 1, loading: true, busy: true, complete: false,
        refillError: null, gesture: this.state.gesture + 1,
      });
      try {
        await this.refill(query, queue, last);
      } catch (e) {
        const m = messageOf(e);
        this.deps.toast(`Could not load the next curation item: ${m}`);
        this.set({ refillError: m, loading: false, busy: false });
      }
    });
  }
  keep() { return this.decide('keep'); }
  discard() { return this.decide('discard'); }

  undo() {
    return this.locked_(async () => {
      const last = this.state.lastAction;
      if (!last) return;
      this.set({ busy: true });
      try {
        if (last.kind === 'keep') await this.deps.setFavorite(last.item, false);
        else await this.deps.restoreCurationDiscard(last.item);
      } catch (e) {
        this.deps.toast(`Undo failed: ${messageOf(e)}`);
        this.set({ busy: false });
        return;
      }
      if (last.countedDate) {
        try {
          this.deps.takeBackCurated(last.countedDate);
        } catch (e) {
          this.deps.toast(`Undo succeeded, but progress could not be updated: ${messageOf(e)}`);
        }
      }
      const key = itemKey(last.item);
      this.set({
        gesture: this.state.gesture + 1,
        queue: [last.item, ...this.state.queue.filter((it) => itemKey(it) !== key)],
        lastAction: null, processed: Math.max(0, this.state.processed - 1),
        busy: false, loading: false, complete: false, refillError: null,
      });
    });
  }

  retryRefill() {
    return this.locked_(async () => {
      const query = this.state.query;
      if (!query) return;
      this.set({ busy: true, loading: true, refillError: null });
      try {
        await this.refill(query, this.state.queue, this.state.lastAction);
      } catch (e) {
        const m = messageOf(e);
        this.deps.toast(`Could not resume Curation Game: ${m}`);
        this.set({ refillError: m, loading: false, busy: false });
      }
    });
  }

  unfavoriteAllAndRestart() {
    return this.locked_(async () => {
      const query = this.state.query;
      if (!query) return;
      this.set({ busy: true });
      try {
        // A round that unfavourites nothing (same items, or a total that does not fall) would
        // repeat for ever: the loop stops there, and after one round more than the first
        // total needs, and says how many stayed.
        let rounds = 0;
        let maxRounds = Infinity;
        let previous: { ids: string; total: number } | null = null;
        for (;;) {
          const answer = await this.deps.fetchImages({ ...query, favorites_only: true, exclude_favorites: false, page: 1, per_page: UNFAVORITE_BATCH });
          const items = (answer?.images ?? []) as Item[];
          if (items.length === 0) break;
          const total = Number(answer?.total ?? items.length);
          const ids = items.map(itemKey).join(',');
          if (previous === null) maxRounds = Math.ceil(total / UNFAVORITE_BATCH) + 1;
          else if (ids === previous.ids || total >= previous.total) throw new Error(`${total} matching items stayed favorites`);
          if (rounds >= maxRounds) throw new Error(`${total} matching items stayed favorites`);
          previous = { ids, total };
          rounds++;
          await this.deps.unfavoriteCurationItems(items);
        }
        this.set({ ...INITIAL, active: true, query, loading: true, busy: true, gesture: this.state.gesture });
        await this.refill(query, [], null);
      } catch (e) {
        const m = messageOf(e);
        this.deps.toast(`Could not restart: ${m}`);
        this.set({ refillError: m, loading: false, busy: false });
      }
    });
  }

  updateImage(match: (it: Item) => boolean, changes: Partial<Item>) {
    const last = this.state.lastAction;
    this.set({
      queue: this.state.queue.map((it) => (match(it) ? { ...it, ...changes } : it)),
      lastAction: last && match(last.item) ? { ...last, item: { ...last.item, ...changes } } : last,
    });
  }

  exit() {
    if (this.state.busy) return;
    this.locked = false;
    this.set({ ...INITIAL, gesture: this.state.gesture });
    this.deps.reloadGallery();
  }
}
