import { describe, expect, it, vi } from 'vitest';
import type { ImageFilters, Item } from '../api/client';
import { CurationSession, refillStatus, type CurationDeps } from './curation';

const item = (id: number, fav = false): Item => ({ id, directory_id: 1, library_id: 'L', is_favorite: fav });

// A server of non-favourites and favourites; decisions move items between them.
function server(plain: number[], favs: number[]) {
  const state = { plain: [...plain], favs: [...favs] };
  const calls: string[] = [];
  const deps: CurationDeps = {
    fetchImages: vi.fn(async (f: ImageFilters) => {
      const ids = f.favorites_only ? state.favs : state.plain;
      return { images: ids.slice(0, f.per_page ?? 50).map((id) => item(id, !!f.favorites_only)), total: ids.length };
    }),
    setFavorite: vi.fn(async (it: Item, v: boolean) => {
      calls.push(`fav ${it.id} ${v}`);
      if (v) { state.plain = state.plain.filter((x) => x !== it.id); state.favs.push(Number(it.id)); }
      else { state.favs = state.favs.filter((x) => x !== it.id); state.plain.unshift(Number(it.id)); }
    }),
    discardForCuration: vi.fn(async (it: Item) => { calls.push(`discard ${it.id}`); state.plain = state.plain.filter((x) => x !== it.id); }),
    restoreCurationDiscard: vi.fn(async (it: Item) => { calls.push(`restore ${it.id}`); state.plain.unshift(Number(it.id)); }),
    unfavoriteCurationItems: vi.fn(async (items: Item[]) => {
      calls.push(`unfav ${items.length}`);
      const gone = new Set(items.map((i) => Number(i.id)));
      state.favs = state.favs.filter((x) => !gone.has(x));
    }),
    dumpsterPath: () => null,
    countCurated: () => '2026-12-16',
    takeBackCurated: vi.fn(),
    toast: vi.fn(),
    reloadGallery: vi.fn(),
  };
  return { state, calls, deps };
}

const range = (a: number, n: number) => Array.from({ length: n }, (_, i) => a + i);

describe('curation session', () => {
  it('queues the loaded candidates first, then page 1 without repeats', async () => {
    const { deps } = server(range(1, 70), []);
    const s = new CurationSession(deps);
    const loaded = [...range(1, 20).map((id) => item(id)), ...range(100, 10).map((id) => item(id, true))];
    await s.start({ tags: 'x' }, loaded);
    expect(s.state.queue.map((i) => i.id)).toEqual(range(1, 50));
    expect(deps.fetchImages).toHaveBeenCalledWith(expect.objectContaining({ tags: 'x', exclude_favorites: true, favorites_only: false, per_page: 50 }));
  });

  it('keeps, discards, undoes, and completes with the matching favourites', async () => {
    const { deps, calls } = server([1, 2], [9]);
    const s = new CurationSession(deps);
    await s.start({}, []);
    await s.discard();
    expect(s.state.queue.map((i) => i.id)).toEqual([2]);
    await s.undo();
    expect(s.state.queue.map((i) => i.id)).toEqual([1, 2]);
    expect(s.state.processed).toBe(0);
    expect(deps.takeBackCurated).toHaveBeenCalledWith('2026-12-16');
    await s.keep();
    await s.keep();
    expect(s.state.complete).toBe(true);
    expect(s.state.matchingFavoriteCount).toBe(3);
    expect(refillStatus(s.state)).toBeNull();
    expect(calls).toEqual(['discard 1', 'restore 1', 'fav 1 true', 'fav 2 true']);
  });

  it('drops a second press while one runs', async () => {
    const { deps, calls } = server([1, 2, 3], []);
    const s = new CurationSession(deps);
    await s.start({}, []);
    await Promise.all([s.keep(), s.keep()]);
    expect(calls).toEqual(['fav 1 true']);
  });

  it('unfavourites 900 as 400, 400, 100, then reads none', async () => {
    const { deps, calls } = server([], range(1, 900));
    const s = new CurationSession(deps);
    await s.start({}, []);
    await s.unfavoriteAllAndRestart();
    expect(calls).toEqual(['unfav 400', 'unfav 400', 'unfav 100']);
    expect(s.state.complete).toBe(true);
    expect(s.state.matchingFavoriteCount).toBe(0);
  });

  it('stops unfavouriting when a round makes no progress', async () => {
    const { deps, calls } = server([], range(1, 10));
    deps.unfavoriteCurationItems = vi.fn(async () => { calls.push('unfav'); });
    const s = new CurationSession(deps);
    await s.start({}, []);
    await s.unfavoriteAllAndRestart();
    expect(calls).toEqual(['unfav']);
    expect(deps.toast).toHaveBeenCalledWith('Could not restart: 10 matching items stayed favorites');
    expect(s.state.refillError).toBe('10 matching items stayed favorites');
  });

  it('leaves a failed decision in place and reports a failed refill', async () => {
    const { deps } = server([1, 2], []);
    const s = new CurationSession(deps);
    await s.start({}, []);
    deps.discardForCuration = vi.fn(async () => { throw new Error('read-only'); });
    await s.discard();
    expect(deps.toast).toHaveBeenCalledWith('Discard failed: read-only');
    expect(s.state.queue[0].id).toBe(1);
    deps.fetchImages = vi.fn(async () => { throw new Error('offline'); });
    await s.keep();
    expect(s.state.queue.map((i) => i.id)).toEqual([2]);
    expect(deps.toast).toHaveBeenCalledWith('Could not load the next curation item: offline');
    s.exit();
    expect(s.state.active).toBe(false);
    expect(deps.reloadGallery).toHaveBeenCalled();
  });
});
