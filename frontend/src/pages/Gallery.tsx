import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import {
  fetchFolders, fetchImage, fetchImages, fetchTags, getImageLocator, getLibraryStats, itemKey, itemMatchesLocator, locatorKey, patchItems,
  sortItemsClientSide, subscribeToLibraryEvents, tryImageLocator, type ImageLocator, type Item,
} from '../api/client';
import { useAddons } from '../addonStatus';
import { GallerySidebar, type LibraryStats } from '../components/GallerySidebar';
import { entryKey, MasonryGrid, type GridHandle } from '../components/MasonryGrid';
import { Lightbox } from '../lightbox/Lightbox';
import { DEFAULT_TILE_SIZE, pageSize } from '../gallery/layout';
import {
  filtersFromQuery, queryAfterTagClick, queryFromFilters, queryFromSaved, requestFields, savedFromFilters, type GalleryFilters, type TagEntry,
} from '../gallery/filters';
import {
  emptyPageError, joinPages, keepLocatorIfPresent, mergeFreshFirstPage, refreshBookkeeping, refreshKind, sameScope, ViewGenerationOwner,
} from '../gallery/paging';
import { sidebarSwipe, swipeSide, touchStartsOnControl } from '../gallery/swipe';
import { ContinueWatching } from './ContinueWatching';
import { BatchActions, useSelection } from '../gallery/BatchActions';
import { CurationGameView, useCurationGame } from '../gallery/CurationGame';

const TILE_KEY = 'varnica_tileSize';
const FILTERS_KEY = 'varnica_filters';
export const CW_KEY = 'varnica_continueWatching';
const REFRESH_DELAY_MS = 750;
const REFRESH_DELAY_MAX_MS = 30_000;
const ANCHOR_MIN_SCROLL_PX = 200;
// Frames to keep looking for a card to scroll to: its list may still be rendering.
const SCROLL_RETRY_FRAMES = 600;

function readTileSize(): number {
  const v = Number(localStorage.getItem(TILE_KEY));
  return Number.isInteger(v) && v >= 1 && v <= 5 ? v : DEFAULT_TILE_SIZE;
}
const currentPageSize = (tile: number) => pageSize(window.innerWidth, window.innerHeight, tile);
const httpStatus = (e: unknown) => (e as { response?: { status?: number } })?.response?.status;
const nextFrames = (n: number, action: () => void) => {
  if (n <= 0) action();
  else requestAnimationFrame(() => nextFrames(n - 1, action));
};

interface View {
  key: string;
  filters: GalleryFilters;
  tileSize: number;
  grouped: boolean;
}

export function GalleryPage() {
  const [params, setParams] = useSearchParams();
  const [ready, setReady] = useState(false);
  const [tileSize, setTileSize] = useState(readTileSize);
  const [items, setItemsState] = useState<Item[]>([]);
  const [total, setTotalState] = useState(0);
  const [page, setPageState] = useState(1);
  const [folderHasMore, setFolderHasMore] = useState(false);
  const [loading, setLoadingState] = useState(false);
  const [lightbox, setLightboxState] = useState<{ locator: ImageLocator; item: Item } | null>(null);
  const [selecting, setSelecting] = useState(false);
  const selection = useSelection();
  const [sidebarOpen, setSidebarOpen] = useState(false);
  const [lightboxSidebar, setLightboxSidebar] = useState(false);
  const [showCW, setShowCW] = useState(() => localStorage.getItem(CW_KEY) !== 'false');
  const [jump, setJump] = useState('');
  const [jumping, setJumping] = useState(false);
  const { isInstalled } = useAddons();

  const query = params.toString();
  const filters = useMemo(() => filtersFromQuery(params), [query]); // eslint-disable-line react-hooks/exhaustive-deps
  const viewKey = `${query}|tile=${tileSize}`;
  const grouped = filters.groupByFolders && !filters.folder;
  // Image lists have more while fewer are loaded than the total; folder lists say so per page.
  const hasMore = grouped ? folderHasMore : total > 0 && items.length < total;

  // Asynchronous work reads the newest values from here: state set during an await is not
  // in a closure yet, and a load that follows another must append to what that one added.
  const view = useRef<View>({ key: viewKey, filters, tileSize, grouped });
  view.current = { key: viewKey, filters, tileSize, grouped };
  const live = useRef({ items, total, page, loading, hasMore, lightbox });
  live.current.hasMore = hasMore;
  const setItems = (next: Item[]) => { live.current.items = next; setItemsState(next); };
  const setTotal = (next: number) => { live.current.total = next; setTotalState(next); };
  const setPage = (next: number) => { live.current.page = next; setPageState(next); };
  const setLoading = (next: boolean) => { live.current.loading = next; setLoadingState(next); };
  const setLightbox = (next: { locator: ImageLocator; item: Item } | null) => { live.current.lightbox = next; setLightboxState(next); };

  const owner = useRef(new ViewGenerationOwner());
  const loadMoreRunning = useRef(false);
  // A jump appends its pages itself; the grid's "load more" waits meanwhile.
  const jumpRunning = useRef(false);
  const navGeneration = useRef(0);
  const lastLoadedView = useRef<string | null>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const grid = useRef<GridHandle>(null);

  // Filters on first load: restore saved filters into an empty address.
  useEffect(() => {
    if (params.toString() === '') {
      try {
        const saved = JSON.parse(localStorage.getItem(FILTERS_KEY) ?? 'null');
        if (saved && typeof saved === 'object') {
          const q = queryFromSaved(saved);
          if (q.toString()) {
            setParams(q, { replace: true });
            setTimeout(() => setReady(true), 0);
            return;
          }
        }
      } catch (e) {
        console.error('Failed to load saved filters:', e);
      }
    }
    setReady(true);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (ready) localStorage.setItem(FILTERS_KEY, JSON.stringify(savedFromFilters(filters)));
  }, [ready, filters]);
  useEffect(() => { localStorage.setItem(TILE_KEY, String(tileSize)); }, [tileSize]);
  useEffect(() => {
    const on = () => setShowCW(localStorage.getItem(CW_KEY) !== 'false');
    window.addEventListener('varnica-settings-changed', on);
    return () => window.removeEventListener('varnica-settings-changed', on);
  }, []);

  const load = useCallback(async (p: number, append: boolean): Promise<boolean> => {
    const v = view.current;
    const token = owner.current.begin(v.key);
    if (v.grouped) {
      if (!append) setLoading(true);
      try {
        const answer = await fetchFolders({ ...requestFields(v.filters), page: p });
        if (!owner.current.owns(token)) return false;
        const folders: Item[] = (answer.folders ?? []).map((f: Item) => ({ ...f, _isFolder: true, id: `folder-${f.path || '__unfiled__'}` }));
        const before = append ? live.current.items : [];
        const known = new Set(before.map((x) => x.id));
        const next = [...before, ...folders.filter((f) => !known.has(f.id))];
        setItems(next);
        setTotal(answer.total ?? 0);
        setPage(p);
        setFolderHasMore(folders.length > 0 && next.length < (answer.total ?? 0));
        if (!append) lastLoadedView.current = v.key;
        return true;
      } catch (e) {
        console.error('Failed to load folders:', e);
        return false;
      } finally {
        if (owner.current.owns(token)) setLoading(false);
      }
    }
    setLoading(true);
    try {
      const answer = await fetchImages({ ...requestFields(v.filters), page: p, per_page: currentPageSize(v.tileSize) });
      if (!owner.current.owns(token)) return false;
      const pageItems: Item[] = answer.images ?? [];
      const before = append ? live.current.items : [];
      const failure = append ? emptyPageError(p, pageItems.length, answer.total ?? 0, before.length) : null;
      if (failure) throw failure;
      const known = new Set(before.map(itemKey));
      setItems([...before, ...pageItems.filter((it) => !known.has(itemKey(it)))]);
      setTotal(answer.total ?? 0);
      setPage(p);
      if (!append) lastLoadedView.current = v.key;
      return true;
    } catch (e) {
      console.error('Failed to load images:', e);
      return false;
    } finally {
      if (owner.current.owns(token)) setLoading(false);
    }
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const curation = useCurationGame(() => load(1, false));

  // A new view drops every late answer of the old one and starts at page 1.
  useEffect(() => {
    if (!ready) return;
    owner.current.activate(viewKey);
    loadMoreRunning.current = false;
    jumpRunning.current = false;
    setJumping(false);
    navGeneration.current++;
    load(1, false);
  }, [ready, viewKey, load]);

  const loadMore = useCallback(async () => {
    const s = live.current;
    if (s.loading || !s.hasMore || loadMoreRunning.current || jumpRunning.current) return false;
    loadMoreRunning.current = true;
    try {
      return await load(s.page + 1, true);
    } finally {
      loadMoreRunning.current = false;
    }
  }, [load]);

  // Closing the lightbox because its item left the list: the lightbox entry of the history
  // is replaced rather than stepped back over, since the refresh did not come from the user.
  const dropLightbox = () => {
    if (window.history.state?.lightbox) {
      const { lightbox: _l, locator: _x, ...rest } = window.history.state;
      window.history.replaceState(rest, '');
    }
    setLightbox(null);
  };

  // The topmost card whose bottom is below the top of the view, and where it stands now.
  const takeScrollAnchor = (): { key: string; top: number } | null => {
    const el = scrollRef.current;
    if (!el || !grid.current || (el.scrollTop < ANCHOR_MIN_SCROLL_PX && !live.current.lightbox)) return null;
    const viewTop = el.getBoundingClientRect().top;
    let best: { key: string; y: number } | null = null;
    for (const card of Array.from(el.querySelectorAll<HTMLElement>('.media-item[data-image-id]'))) {
      const r = card.getBoundingClientRect();
      const key = card.dataset.imageKey;
      if (key && r.bottom > viewTop && (!best || r.top < best.y)) best = { key, y: r.top };
    }
    const top = best ? grid.current.entryTop(best.key) : null;
    return best && top !== null ? { key: best.key, top } : null;
  };
  const restoreScrollAnchor = (anchor: { key: string; top: number } | null) => {
    if (!anchor) return;
    nextFrames(2, () => {
      const now = grid.current?.entryTop(anchor.key);
      if (now !== null && now !== undefined && now !== anchor.top) scrollRef.current?.scrollBy({ top: now - anchor.top });
    });
  };

  // Scrolls a card into view once the grid has laid it out (a list just set may not be
  // rendered in the next frame yet), looking again at each frame for a while.
  const scrollToCard = (key: string, behavior: ScrollBehavior = 'smooth') => {
    let frames = 0;
    const look = () => {
      if (grid.current?.scrollToEntry(key, behavior)) return;
      if (++frames < SCROLL_RETRY_FRAMES) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  };

  // Live refresh while the library is indexed. Answers whether the refresh happened.
  const refresh = useCallback(async (authoritative: boolean): Promise<boolean> => {
    const v = view.current;
    if (v.grouped) return load(1, false);
    const s = live.current;
    if (s.loading || loadMoreRunning.current || jumpRunning.current) return false;
    const viewChanged = lastLoadedView.current !== v.key;
    if (!authoritative && !viewChanged && s.page !== 1) return false;
    const anchor = takeScrollAnchor();
    const token = owner.current.begin(v.key);
    try {
      const size = currentPageSize(v.tileSize);
      const pages = authoritative && v.filters.sort !== 'random' ? Math.max(1, s.page) : 1;
      const answers = await Promise.all(Array.from({ length: pages }, (_, i) =>
        fetchImages({ ...requestFields(v.filters), page: i + 1, per_page: size })));
      if (!owner.current.owns(token)) return false;
      let fresh = joinPages(answers.map((a) => (a.images ?? []) as Item[]));
      const newTotal = answers[0]?.total ?? 0;
      const shown = live.current.lightbox;
      if (authoritative && shown && !fresh.some((it) => itemMatchesLocator(it, shown.locator))) {
        try {
          const l = shown.locator;
          const current = await fetchImage(l.imageId, { directoryId: l.directoryId, libraryId: l.libraryId, optional: true });
          if (!owner.current.owns(token)) return false;
          if (current) fresh = [...fresh, current];
        } catch (e) {
          if (httpStatus(e) !== 404) {
            console.error('Failed to verify current image after scan:', e);
            return false;
          }
        }
      }
      if (viewChanged || authoritative) {
        setItems(fresh);
        setPage(authoritative ? pages : 1);
        const open = live.current.lightbox;
        if (authoritative && open && !keepLocatorIfPresent(fresh, open.locator)) dropLightbox();
      } else if (v.filters.sort !== 'random') {
        setItems(mergeFreshFirstPage(fresh, live.current.items));
      }
      setTotal(newTotal);
      restoreScrollAnchor(anchor);
      return true;
    } catch (e) {
      console.error('Failed to refresh newly indexed images:', e);
      return false;
    }
  }, [load]); // eslint-disable-line react-hooks/exhaustive-deps

  // The sidebar's library statistics: read at mount and again with every live refresh.
  const [libraryStats, setLibraryStats] = useState<LibraryStats | null>(null);
  const loadStats = useCallback(() => {
    getLibraryStats().then((s) => setLibraryStats(s ?? null), (e) => console.error('Failed to fetch library stats:', e));
  }, []);
  useEffect(loadStats, [loadStats]);

  // One refresh at a time: a trigger while one runs is remembered and scheduled after it.
  const refreshTimer = useRef<number | null>(null);
  const refreshRunning = useRef(false);
  const refreshStopped = useRef(false);
  const triggeredMeanwhile = useRef(false);
  const replaceGeneration = useRef(0);
  const completedGeneration = useRef(0);
  const retryDelay = useRef(REFRESH_DELAY_MS);
  const scheduleRefresh = useCallback(() => {
    if (refreshStopped.current) return;
    if (refreshRunning.current) { triggeredMeanwhile.current = true; return; }
    if (refreshTimer.current !== null) return;
    refreshTimer.current = window.setTimeout(async () => {
      refreshTimer.current = null;
      refreshRunning.current = true;
      loadStats();
      triggeredMeanwhile.current = false;
      const generation = replaceGeneration.current;
      const authoritative = generation > completedGeneration.current;
      let ok = false;
      try {
        ok = await refresh(authoritative);
      } finally {
        refreshRunning.current = false;
      }
      const after = refreshBookkeeping(completedGeneration.current, generation, replaceGeneration.current, ok);
      completedGeneration.current = after.completed;
      if (authoritative) retryDelay.current = ok ? REFRESH_DELAY_MS : Math.min(REFRESH_DELAY_MAX_MS, retryDelay.current * 2);
      if (after.pending || triggeredMeanwhile.current) scheduleRefresh();
    }, retryDelay.current);
  }, [refresh, loadStats]);
  useEffect(() => {
    refreshStopped.current = false;
    const replace = () => {
      replaceGeneration.current++;
      retryDelay.current = REFRESH_DELAY_MS;
    };
    // A stream that opens after it failed (the program restarted, the connection dropped)
    // missed the events of the gap: the loaded pages are read again once.
    let failed = false;
    const stop = subscribeToLibraryEvents((event) => {
      const kind = refreshKind(event);
      if (!kind) return;
      if (kind === 'replace') replace();
      scheduleRefresh();
    }, () => { failed = true; }, () => {
      if (failed) { replace(); scheduleRefresh(); }
      failed = false;
    });
    const visible = () => { if (document.visibilityState === 'visible') scheduleRefresh(); };
    document.addEventListener('visibilitychange', visible);
    return () => {
      refreshStopped.current = true;
      stop();
      document.removeEventListener('visibilitychange', visible);
      if (refreshTimer.current !== null) clearTimeout(refreshTimer.current);
      refreshTimer.current = null;
    };
  }, [scheduleRefresh]);

  // Lightbox with its own history entry.
  const openLightbox = useCallback((item: Item) => {
    let locator: ImageLocator;
    try { locator = getImageLocator(item); } catch { return; }
    window.history.pushState({ ...window.history.state, lightbox: true, locator }, '');
    setLightbox({ locator, item });
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const onPop = (e: PopStateEvent) => { if (!e.state?.lightbox) setLightbox(null); };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []); // eslint-disable-line react-hooks/exhaustive-deps
  const closeLightbox = () => {
    const current = live.current.lightbox;
    setLightbox(null);
    setLightboxSidebar(false);
    if (window.history.state?.lightbox) window.history.back();
    if (current) scrollToCard(locatorKey(current.locator));
  };

  // An item not among the loaded ones is shown alone instead of indexing -1.
  const lbIndex = lightbox ? items.findIndex((it) => itemMatchesLocator(it, lightbox.locator)) : -1;
  const lbImages = lightbox ? (lbIndex >= 0 ? items : [lightbox.item]) : [];
  const lbCurrent = lbIndex >= 0 ? lbIndex : 0;

  const onNav = useCallback(async (delta: -1 | 1) => {
    const s = live.current;
    if (!s.lightbox) return;
    const index = s.items.findIndex((it) => itemMatchesLocator(it, s.lightbox!.locator));
    if (index < 0) return;
    const target = index + delta;
    if (target >= 0 && target < s.items.length) {
      const item = s.items[target];
      setLightbox({ locator: getImageLocator(item), item });
      return;
    }
    if (target !== s.items.length || !s.hasMore || s.loading || loadMoreRunning.current) return;
    const generation = ++navGeneration.current;
    const v = view.current;
    loadMoreRunning.current = true;
    try {
      const answer = await fetchImages({ ...requestFields(v.filters), page: s.page + 1, per_page: currentPageSize(v.tileSize) });
      if (generation !== navGeneration.current || v.key !== view.current.key || !live.current.lightbox) return;
      const known = new Set(live.current.items.map(itemKey));
      const fresh = ((answer.images ?? []) as Item[]).filter((it) => !known.has(itemKey(it)));
      setPage(s.page + 1);
      if (fresh.length) {
        setItems([...live.current.items, ...fresh]);
        setLightbox({ locator: getImageLocator(fresh[0]), item: fresh[0] });
      }
    } catch (e) {
      console.error('Failed to load images:', e);
    } finally {
      if (generation === navGeneration.current) loadMoreRunning.current = false;
    }
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const onImageUpdate = useCallback((locator?: ImageLocator, changes?: Partial<Item>) => {
    if (!locator || !changes) { load(1, false); return; }
    setItems(sortItemsClientSide(patchItems(live.current.items, locator, changes), view.current.filters.sort));
    const lb = live.current.lightbox;
    if (lb && itemMatchesLocator(lb.item, locator)) setLightbox({ ...lb, item: { ...lb.item, ...changes } });
  }, [load]); // eslint-disable-line react-hooks/exhaustive-deps

  // A picture found gone (or its library unmounted) by the information panel shows so here and
  // in the lightbox.
  const onUnavailable = useCallback((image: Item, status: string) => {
    const l = tryImageLocator(image);
    if (l) onImageUpdate(l, { file_status: status });
  }, [onImageUpdate]);

  const onDelete = useCallback((locator: ImageLocator) => {
    const list = live.current.items;
    const index = list.findIndex((it) => itemMatchesLocator(it, locator));
    const next = list.filter((it) => !itemMatchesLocator(it, locator));
    setItems(next);
    setTotal(Math.max(0, live.current.total - 1));
    if (next.length === 0) { closeLightbox(); return; }
    const shown = next[Math.min(Math.max(index, 0), next.length - 1)];
    setLightbox({ locator: getImageLocator(shown), item: shown });
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  // The sidebar's tags: the library's most used ones, read again when the family lock changes.
  const [pageTags, setPageTags] = useState<TagEntry[]>([]);
  const loadTags = useCallback(() => {
    fetchTags({ per_page: 100 }).then((a) => setPageTags(Array.isArray(a?.tags) ? a.tags : []), (e) => console.error('Failed to load tags:', e));
  }, []);
  useEffect(loadTags, [loadTags]);
  const onFamilyModeChange = () => { load(1, false); loadTags(); };
  const onTagClick = (tag: string) => setParams(queryAfterTagClick(filters, tag));

  // Every filter change goes through the address: `base` with `changes` becomes the new query.
  const updateFilters = (changes: Partial<GalleryFilters>, base: GalleryFilters = filters) =>
    setParams(queryFromFilters({ ...base, ...changes }));
  const onSearch = (f: GalleryFilters) => {
    const keep = sameScope({ directoryId: f.directory, libraryId: f.library }, { directoryId: filters.directory, libraryId: filters.library });
    updateFilters({ folder: keep ? filters.folder : null }, f);
  };
  const toggleGroup = () => updateFilters({ groupByFolders: !filters.groupByFolders, folder: null });
  const openFolder = (path: string) => {
    updateFilters({ folder: path });
    scrollRef.current?.scrollTo({ top: 0 });
  };
  const backToFolders = () => {
    const key = `folder-${filters.folder}`;
    updateFilters({ folder: null });
    scrollToCard(key, 'auto');
  };

  // Jumping to a numbered position: the pages up to it are appended one after another.
  const size = currentPageSize(tileSize);
  const jumpTo = async (n: number) => {
    if (!(n >= 1 && n <= live.current.total)) return;
    const v = view.current.key;
    const perPage = currentPageSize(view.current.tileSize);
    if (jumpRunning.current) return;
    jumpRunning.current = true;
    setJumping(true);
    try {
      const target = Math.ceil(n / perPage);
      let lastAdded: Item | null = null;
      for (let p = live.current.page + 1; p <= target; p++) {
        const before = live.current.items.length;
        const ok = await load(p, true);
        if (view.current.key !== v) return;
        if (!ok) throw new Error(`Page ${p} could not be loaded`);
        if (live.current.items.length > before) lastAdded = live.current.items[live.current.items.length - 1];
      }
      const item = live.current.items[n - 1] ?? lastAdded;
      if (item) scrollToCard(entryKey(item));
    } catch (e) {
      console.error('Failed to jump to image:', e);
    } finally {
      if (view.current.key === v) {
        jumpRunning.current = false;
        setJumping(false);
      }
    }
  };

  // Narrow screens: swipes open and close the sidebar, or close the lightbox's sidebar.
  const touch = useRef<{ x: number; y: number } | null>(null);
  const onTouchStart = (e: React.TouchEvent) => {
    const t = e.touches[0];
    touch.current = touchStartsOnControl(e.target as Element) || !t ? null : { x: t.clientX, y: t.clientY };
  };
  const onTouchEnd = (e: React.TouchEvent) => {
    const start = touch.current;
    const t = e.changedTouches[0];
    touch.current = null;
    if (!start || !t) return;
    const dx = t.clientX - start.x;
    const dy = t.clientY - start.y;
    if (lightbox && lightboxSidebar) {
      if (swipeSide(dx, dy) === 'left') setLightboxSidebar(false);
      return;
    }
    const action = sidebarSwipe({ dx, dy, windowWidth: window.innerWidth, sidebarOpen, fullScreenOpen: !!lightbox });
    if (action) setSidebarOpen(action === 'open');
  };

  const first = (page - 1) * size + 1;
  const last = Math.min(page * size, total);

  const header = (
    <>
      {showCW && <ContinueWatching onImageClick={openLightbox} />}
      {filters.folder && (
        <div className="breadcrumb">
          <button onClick={backToFolders}>Folders</button>
          <span>/</span>
          <span>{filters.folder === '__unfiled__' ? 'Unfiled' : filters.folder.split(/[\\/]/).filter(Boolean).pop()}</span>
        </div>
      )}
    </>
  );

  return (
    <div className="main-container" onTouchStart={onTouchStart} onTouchEnd={onTouchEnd}>
      <GallerySidebar filters={filters} onSearch={onSearch} onToggleGroup={toggleGroup} total={total} mobileOpen={sidebarOpen} onClose={() => setSidebarOpen(false)}
        pageTags={pageTags} onTagClick={onTagClick} selectedImage={lightbox ? lbImages[lbCurrent] ?? lightbox.item : null}
        collapsed={!!lightbox} lightboxMode={!!lightbox} lightboxHover={lightboxSidebar} onMouseLeave={() => setLightboxSidebar(false)}
        libraryStats={libraryStats} onFamilyModeChange={onFamilyModeChange} onSelectedUnavailable={onUnavailable} />
      <main className="content with-sidebar">
        {!sidebarOpen && !lightbox && (
          <button className="mobile-only gallery-menu-btn" aria-label="Open menu" title="Open menu" onClick={() => setSidebarOpen(true)}>☰</button>
        )}
        {!loading && items.length === 0 && ready ? (
          <div className="masonry-container" ref={scrollRef}>
            {header}
            <div className="empty-state">
              <h3>{grouped ? 'No folders found' : 'No images found'}</h3>
              <p>Try adjusting your search filters or add some directories to watch.</p>
            </div>
          </div>
        ) : (
          <MasonryGrid
            handle={grid}
            containerRef={scrollRef}
            header={header}
            images={items}
            tileSize={tileSize}
            loading={loading}
            hasMore={hasMore}
            onImageClick={openLightbox}
            onFolderClick={openFolder}
            onLoadMore={loadMore}
            onUpdate={() => load(1, false)}
            selectable={selecting}
            selectedKeys={selection.keys}
            onSelect={selection.toggle}
          />
        )}
        <div className="floating-controls">
          <input type="range" min={1} max={5} value={tileSize} title="Adjust tile size" onChange={(e) => setTileSize(Number(e.target.value))} />
          {total > 50 && (
            <span className="position-control">
              <button title="Jump back 100 images" disabled={jumping || page === 1} onClick={() => jumpTo(Math.max(1, first - 100))}>▲</button>
              {' '}{first.toLocaleString()}-{last.toLocaleString()} / {' '}
              <input style={{ width: 80 }} placeholder={total.toLocaleString()} title="Type a number and press Enter to jump" value={jump}
                onChange={(e) => setJump(e.target.value)}
                onKeyDown={(e) => { if (e.key === 'Enter') { const n = Number(jump); if (Number.isInteger(n) && n >= 1 && n <= total) jumpTo(n); setJump(''); } }} />
              <button title="Jump forward 100 images" disabled={jumping || page * size >= total} onClick={() => jumpTo(Math.min(total, first + 100))}>▼</button>
            </span>
          )}
          {isInstalled('curation-game') && (
            <button className="curation-game-start" title="Review matching media with Keep and Discard"
              disabled={curation.state.active || curation.state.loading || curation.state.busy}
              onClick={() => curation.start(requestFields(filters), live.current.items)}>Curation Game</button>
          )}
          <button title={selecting ? 'Exit selection mode' : 'Enter selection mode'} onClick={() => { setSelecting(!selecting); selection.clear(); }}>
            {selecting ? 'Done' : 'Select'}
          </button>
        </div>
        <BatchActions selection={selection} isInstalled={isInstalled} reload={() => load(1, false)} />
      </main>
      {lightbox && lightboxSidebar && <div className="lightbox-sidebar-backdrop" onClick={() => setLightboxSidebar(false)} />}
      {lightbox && (
        <Lightbox
          images={lbImages}
          currentIndex={lbCurrent}
          total={lbIndex >= 0 ? Math.max(total, items.length) : 1}
          onClose={closeLightbox}
          onNav={onNav}
          onImageUpdate={onImageUpdate}
          onDelete={onDelete}
          onSidebarHover={setLightboxSidebar}
          sidebarOpen={lightboxSidebar}
        />
      )}
      <CurationGameView game={curation} />
    </div>
  );
}
