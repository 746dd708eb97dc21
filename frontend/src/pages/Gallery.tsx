import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router-dom';
import {
  batchAgeDetect, batchDeleteImages, batchMoveImages, batchRetag, fetchDirectories, fetchFolders, fetchImages, fetchTags,
  getImageLocator, itemKey, itemMatchesLocator, patchItems, sortItemsClientSide, subscribeToLibraryEvents,
  type ImageLocator, type Item,
} from '../api/client';
import { useAddons } from '../addonStatus';
import { GallerySidebar } from '../components/GallerySidebar';
import { MasonryGrid } from '../components/MasonryGrid';
import { Lightbox } from '../lightbox/Lightbox';
import { toast } from '../toast';
import { DEFAULT_TILE_SIZE, pageSize } from '../gallery/layout';
import {
  filtersFromQuery, queryAfterTagClick, queryFromFilters, queryFromSaved, requestFields, savedFromFilters, type GalleryFilters, type TagEntry,
} from '../gallery/filters';
import { emptyPageError, joinPages, mergeFreshFirstPage, refreshKind, ViewGenerationOwner } from '../gallery/paging';
import { ContinueWatching } from './ContinueWatching';

const TILE_KEY = 'varnica_tileSize';
const FILTERS_KEY = 'varnica_filters';
const CW_KEY = 'varnica_continueWatching';

function readTileSize(): number {
  const v = Number(localStorage.getItem(TILE_KEY));
  return Number.isInteger(v) && v >= 1 && v <= 5 ? v : DEFAULT_TILE_SIZE;
}
const currentPageSize = (tile: number) => pageSize(window.innerWidth, window.innerHeight, tile);
const errorMessage = (e: unknown) => (e as { response?: { data?: { detail?: string } } })?.response?.data?.detail ?? (e as Error)?.message ?? 'Unknown error';

export function GalleryPage() {
  const [params, setParams] = useSearchParams();
  const [ready, setReady] = useState(false);
  const [tileSize, setTileSize] = useState(readTileSize);
  const [items, setItems] = useState<Item[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(1);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(false);
  const [lightbox, setLightbox] = useState<{ locator: ImageLocator; item: Item } | null>(null);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [batchBusy, setBatchBusy] = useState(false);
  const [deleteDialog, setDeleteDialog] = useState<{ open: boolean; files: boolean }>({ open: false, files: false });
  const [moveDialog, setMoveDialog] = useState<{ open: boolean; list: Item[]; chosen: number | null }>({ open: false, list: [], chosen: null });
  const [sidebarOpen, setSidebarOpen] = useState(false);
  const [lightboxSidebar, setLightboxSidebar] = useState(false);
  const [showCW, setShowCW] = useState(() => localStorage.getItem(CW_KEY) !== 'false');
  const [jump, setJump] = useState('');
  const { isInstalled } = useAddons();

  const owner = useRef(new ViewGenerationOwner());
  const loadMoreRunning = useRef(false);
  const scrollRef = useRef<HTMLDivElement>(null);
  const stateRef = useRef({ items, page, total, loading, lightbox });
  stateRef.current = { items, page, total, loading, lightbox };

  const query = params.toString();
  const filters = useMemo(() => filtersFromQuery(params), [query]); // eslint-disable-line react-hooks/exhaustive-deps
  const viewKey = `${query}|tile=${tileSize}`;
  const grouped = filters.groupByFolders && !filters.folder;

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
    owner.current.activate(viewKey);
    const token = owner.current.begin(viewKey);
    if (grouped) {
      if (!append) setLoading(true);
      try {
        const answer = await fetchFolders({ ...requestFields(filters), page: p });
        if (!owner.current.owns(token)) return false;
        const folders: Item[] = (answer.folders ?? []).map((f: Item) => ({ ...f, _isFolder: true, id: `folder-${f.path || '__unfiled__'}` }));
        const before = append ? stateRef.current.items : [];
        const known = new Set(before.map((x) => x.id));
        const next = [...before, ...folders.filter((f) => !known.has(f.id))];
        setItems(next);
        setTotal(answer.total ?? 0);
        setPage(p);
        setHasMore(folders.length > 0 && next.length < (answer.total ?? 0));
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
      const answer = await fetchImages({ ...requestFields(filters), page: p, per_page: currentPageSize(tileSize) });
      if (!owner.current.owns(token)) return false;
      const pageItems: Item[] = answer.images ?? [];
      const before = append ? stateRef.current.items : [];
      const failure = append ? emptyPageError(p, pageItems.length, answer.total ?? 0, before.length) : null;
      if (failure) throw failure;
      const known = new Set(before.map(itemKey));
      const next = [...before, ...pageItems.filter((it) => !known.has(itemKey(it)))];
      setItems(next);
      setTotal(answer.total ?? 0);
      setPage(p);
      setHasMore((answer.total ?? 0) > 0 && next.length < (answer.total ?? 0));
      return true;
    } catch (e) {
      console.error('Failed to load images:', e);
      return false;
    } finally {
      if (owner.current.owns(token)) setLoading(false);
    }
  }, [viewKey, grouped, filters, tileSize]);

  useEffect(() => {
    if (!ready) return;
    loadMoreRunning.current = false;
    load(1, false);
  }, [ready, viewKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const loadMore = useCallback(async () => {
    const s = stateRef.current;
    if (s.loading || !hasMore || loadMoreRunning.current) return false;
    loadMoreRunning.current = true;
    try {
      return await load(s.page + 1, true);
    } finally {
      loadMoreRunning.current = false;
    }
  }, [hasMore, load]);

  // Live refresh while the library is indexed.
  const refreshTimer = useRef<number | null>(null);
  const replaceGeneration = useRef(0);
  const completedGeneration = useRef(0);
  const retryDelay = useRef(750);
  const refresh = useCallback(async (authoritative: boolean): Promise<boolean> => {
    if (grouped) return load(1, false);
    const s = stateRef.current;
    if (s.loading || loadMoreRunning.current) return false;
    if (!authoritative && s.page !== 1) return true;
    const token = owner.current.begin(viewKey);
    try {
      const size = currentPageSize(tileSize);
      const pages = authoritative && filters.sort !== 'random' ? Math.max(1, s.page) : 1;
      const answers = await Promise.all(Array.from({ length: pages }, (_, i) =>
        fetchImages({ ...requestFields(filters), page: i + 1, per_page: size })));
      if (!owner.current.owns(token)) return false;
      const fresh = joinPages(answers.map((a) => (a.images ?? []) as Item[]));
      const newTotal = answers[0]?.total ?? 0;
      if (authoritative) {
        setItems(fresh);
        setPage(pages);
        if (s.lightbox && !fresh.some((it) => itemMatchesLocator(it, s.lightbox!.locator))) closeLightbox();
      } else if (filters.sort !== 'random') {
        setItems(mergeFreshFirstPage(fresh, stateRef.current.items));
      }
      setTotal(newTotal);
      return true;
    } catch (e) {
      console.error('Failed to refresh newly indexed images:', e);
      return false;
    }
  }, [grouped, load, viewKey, tileSize, filters]); // eslint-disable-line react-hooks/exhaustive-deps

  const refreshRef = useRef(refresh);
  refreshRef.current = refresh;
  const scheduleRefresh = useCallback(() => {
    if (refreshTimer.current !== null) return;
    refreshTimer.current = window.setTimeout(async () => {
      refreshTimer.current = null;
      const generation = replaceGeneration.current;
      const authoritative = generation > completedGeneration.current;
      const ok = await refreshRef.current(authoritative);
      if (ok) completedGeneration.current = Math.max(completedGeneration.current, generation);
      if (authoritative) retryDelay.current = ok ? 750 : Math.min(30_000, retryDelay.current * 2);
      if (replaceGeneration.current > completedGeneration.current) scheduleRefresh();
    }, retryDelay.current);
  }, []);
  useEffect(() => {
    const stop = subscribeToLibraryEvents((event) => {
      const kind = refreshKind(event);
      if (!kind) return;
      if (kind === 'replace') {
        replaceGeneration.current++;
        retryDelay.current = 750;
      }
      scheduleRefresh();
    });
    const visible = () => { if (document.visibilityState === 'visible') scheduleRefresh(); };
    document.addEventListener('visibilitychange', visible);
    return () => {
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
  }, []);
  useEffect(() => {
    const onPop = (e: PopStateEvent) => { if (!e.state?.lightbox) setLightbox(null); };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);
  const scrollToCard = (l: ImageLocator) => {
    requestAnimationFrame(() => {
      const key = `${encodeURIComponent(l.libraryId)}:${l.directoryId}:${l.imageId}`;
      scrollRef.current?.querySelector(`[data-image-key="${CSS.escape(key)}"]`)?.scrollIntoView({ behavior: 'smooth', block: 'center' });
    });
  };
  function closeLightbox() {
    const current = stateRef.current.lightbox;
    if (window.history.state?.lightbox) window.history.back();
    else setLightbox(null);
    setLightbox(null);
    if (current) scrollToCard(current.locator);
  }

  // An item not among the loaded ones is shown alone instead of indexing -1.
  const lbIndex = lightbox ? items.findIndex((it) => itemMatchesLocator(it, lightbox.locator)) : -1;
  const lbImages = lightbox ? (lbIndex >= 0 ? items : [lightbox.item]) : [];
  const lbCurrent = lbIndex >= 0 ? lbIndex : 0;

  const navRunning = useRef(0);
  const onNav = useCallback(async (delta: -1 | 1) => {
    const s = stateRef.current;
    if (!s.lightbox) return;
    const index = s.items.findIndex((it) => itemMatchesLocator(it, s.lightbox!.locator));
    if (index < 0) return;
    const target = index + delta;
    if (target >= 0 && target < s.items.length) {
      const item = s.items[target];
      setLightbox({ locator: getImageLocator(item), item });
      return;
    }
    if (target === s.items.length && hasMore && !s.loading && !loadMoreRunning.current) {
      const generation = ++navRunning.current;
      const view = viewKey;
      loadMoreRunning.current = true;
      try {
        const answer = await fetchImages({ ...requestFields(filters), page: s.page + 1, per_page: currentPageSize(tileSize) });
        if (generation !== navRunning.current || view !== viewKey || !stateRef.current.lightbox) return;
        const known = new Set(stateRef.current.items.map(itemKey));
        const fresh = ((answer.images ?? []) as Item[]).filter((it) => !known.has(itemKey(it)));
        setPage(s.page + 1);
        if (fresh.length) {
          setItems([...stateRef.current.items, ...fresh]);
          setLightbox({ locator: getImageLocator(fresh[0]), item: fresh[0] });
        }
      } catch (e) {
        console.error('Failed to load images:', e);
      } finally {
        loadMoreRunning.current = false;
      }
    }
  }, [hasMore, viewKey, filters, tileSize]);

  const onImageUpdate = useCallback((locator?: ImageLocator, changes?: Partial<Item>) => {
    if (!locator || !changes) { load(1, false); return; }
    setItems((list) => sortItemsClientSide(patchItems(list, locator, changes), filters.sort));
    setLightbox((lb) => (lb && itemMatchesLocator(lb.item, locator) ? { ...lb, item: { ...lb.item, ...changes } } : lb));
  }, [filters.sort, load]);

  const onDelete = useCallback((locator: ImageLocator) => {
    const list = stateRef.current.items;
    const index = list.findIndex((it) => itemMatchesLocator(it, locator));
    const next = list.filter((it) => !itemMatchesLocator(it, locator));
    setItems(next);
    setTotal((t) => Math.max(0, t - 1));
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

  const applyQuery = (q: URLSearchParams) => setParams(q);
  const onSearch = (f: GalleryFilters) => {
    const sameScope = String(f.directory ?? '') === String(filters.directory ?? '') && String(f.library ?? '') === String(filters.library ?? '');
    applyQuery(queryFromFilters({ ...f, folder: sameScope ? filters.folder : null }));
  };
  const toggleGroup = () => applyQuery(queryFromFilters({ ...filters, groupByFolders: !filters.groupByFolders, folder: null }));
  const openFolder = (path: string) => {
    applyQuery(queryFromFilters({ ...filters, folder: path }));
    scrollRef.current?.scrollTo({ top: 0 });
  };

  // Jumping to a position.
  const size = currentPageSize(tileSize);
  const jumpTo = async (n: number) => {
    if (n < 1 || n > total) return;
    const target = Math.ceil(n / size);
    try {
      for (let p = stateRef.current.page + 1; p <= target; p++) {
        if (!(await load(p, true))) break;
      }
      requestAnimationFrame(() => {
        const key = itemKey(stateRef.current.items[Math.min(n, stateRef.current.items.length) - 1]);
        scrollRef.current?.querySelector(`[data-image-key="${CSS.escape(key)}"]`)?.scrollIntoView({ behavior: 'smooth', block: 'center' });
      });
    } catch (e) {
      console.error('Failed to jump to image:', e);
    }
  };

  const selectedIds = [...selected];
  const runBatch = async (call: () => Promise<void>) => {
    setBatchBusy(true);
    try { await call(); } finally { setBatchBusy(false); }
  };
  const first = (page - 1) * size + 1;
  const last = Math.min(page * size, total);

  const header = (
    <>
      {showCW && <ContinueWatching onImageClick={openLightbox} />}
      {filters.folder && (
        <div className="breadcrumb">
          <button onClick={() => applyQuery(queryFromFilters({ ...filters, folder: null }))}>Folders</button>
          <span>/</span>
          <span>{filters.folder === '__unfiled__' ? 'Unfiled' : filters.folder.split(/[\\/]/).filter(Boolean).pop()}</span>
        </div>
      )}
    </>
  );

  return (
    <div className="main-container">
      <GallerySidebar filters={filters} onSearch={onSearch} onToggleGroup={toggleGroup} total={total} mobileOpen={sidebarOpen} onClose={() => setSidebarOpen(false)}
        pageTags={pageTags} onTagClick={onTagClick} selectedImage={lightbox ? lbImages[lbCurrent] ?? lightbox.item : null}
        collapsed={!!lightbox} lightboxMode={!!lightbox} lightboxHover={lightboxSidebar} onMouseLeave={() => setLightboxSidebar(false)}
        onFamilyModeChange={onFamilyModeChange} />
      <main className="content with-sidebar">
        {!sidebarOpen && !lightbox && (
          <button className="mobile-only gallery-menu-btn" aria-label="Open menu" title="Open menu" onClick={() => setSidebarOpen(true)}>☰</button>
        )}
        <div className="floating-controls">
          <input type="range" min={1} max={5} value={tileSize} title="Adjust tile size" onChange={(e) => setTileSize(Number(e.target.value))} />
          {total > 50 && (
            <span className="position-control">
              <button title="Jump back 100 images" disabled={page === 1} onClick={() => jumpTo(Math.max(1, first - 100))}>▲</button>
              {' '}{first.toLocaleString()}-{last.toLocaleString()} / {' '}
              <input style={{ width: 80 }} placeholder={total.toLocaleString()} title="Type a number and press Enter to jump" value={jump}
                onChange={(e) => setJump(e.target.value)}
                onKeyDown={(e) => { if (e.key === 'Enter') { const n = Number(jump); if (n >= 1 && n <= total) jumpTo(n); setJump(''); } }} />
              <button title="Jump forward 100 images" disabled={page * size >= total} onClick={() => jumpTo(Math.min(total, first + 100))}>▼</button>
            </span>
          )}
          <button title={selecting ? 'Exit selection mode' : 'Enter selection mode'} onClick={() => { setSelecting(!selecting); setSelected(new Set()); }}>
            {selecting ? 'Done' : 'Select'}
          </button>
        </div>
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
            selectedIds={selected}
            onSelect={(id) => setSelected((s) => { const n = new Set(s); if (n.has(id)) n.delete(id); else n.add(id); return n; })}
          />
        )}
        {selected.size > 0 && (
          <div className="batch-action-bar">
            <span>{selected.size} selected</span>
            {isInstalled('auto-tagger') && (
              <button disabled={batchBusy} onClick={() => runBatch(async () => {
                try {
                  const a = await batchRetag(selectedIds);
                  toast.success(`Queued ${a.queued} images for retagging`);
                  setSelected(new Set());
                } catch (e) { toast.error(`Batch retag failed: ${errorMessage(e)}`); }
              })}>Retag</button>
            )}
            {isInstalled('age-detector') && (
              <button disabled={batchBusy} onClick={() => runBatch(async () => {
                try {
                  const a = await batchAgeDetect(selectedIds);
                  toast.success(`Queued ${a.queued} images for age detection`);
                } catch (e) { toast.error(`Batch age detection failed: ${errorMessage(e)}`); }
              })}>Age Detect</button>
            )}
            <button disabled={batchBusy} onClick={async () => {
              try {
                const a = await fetchDirectories();
                if (!Array.isArray(a?.directories)) throw new Error('Directory service returned an invalid response');
                setMoveDialog({ open: true, list: a.directories, chosen: null });
              } catch (e) { toast.error(`Failed to load move destinations: ${errorMessage(e)}`); }
            }}>Move</button>
            <button disabled={batchBusy} onClick={() => setDeleteDialog({ open: true, files: false })}>Delete</button>
            <button disabled={batchBusy} onClick={() => setSelected(new Set())}>Clear</button>
          </div>
        )}
        {deleteDialog.open && (
          <div className="modal-overlay" onClick={() => setDeleteDialog({ open: false, files: false })}>
            <div className="modal-content" onClick={(e) => e.stopPropagation()}>
              <h3>Delete {selected.size} images?</h3>
              <p>This action cannot be undone.</p>
              <label><input type="checkbox" checked={deleteDialog.files} onChange={(e) => setDeleteDialog({ open: true, files: e.target.checked })} /> Also delete original files from disk</label>
              <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
                <button onClick={() => setDeleteDialog({ open: false, files: false })}>Cancel</button>
                <button disabled={batchBusy} onClick={() => runBatch(async () => {
                  try {
                    await batchDeleteImages(selectedIds, deleteDialog.files);
                    await load(1, false);
                    setSelected(new Set());
                    setDeleteDialog({ open: false, files: false });
                  } catch (e) { console.error('Batch delete failed:', e); }
                })}>{batchBusy ? 'Deleting...' : 'Delete'}</button>
              </div>
            </div>
          </div>
        )}
        {moveDialog.open && (
          <div className="modal-overlay" onClick={() => setMoveDialog((m) => ({ ...m, open: false }))}>
            <div className="modal-content" onClick={(e) => e.stopPropagation()}>
              <h3>Move {selected.size} images</h3>
              <p>Select destination directory:</p>
              {moveDialog.list.map((d) => (
                <label key={String(d.id)}>
                  <input type="radio" name="move-target" checked={moveDialog.chosen === Number(d.id)} onChange={() => setMoveDialog((m) => ({ ...m, chosen: Number(d.id) }))} />
                  {' '}{d.name || String(d.path).split(/[\\/]/).filter(Boolean).pop()} <small>{d.path}</small>
                </label>
              ))}
              <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
                <button onClick={() => setMoveDialog((m) => ({ ...m, open: false }))}>Cancel</button>
                <button disabled={batchBusy || moveDialog.chosen === null} onClick={() => runBatch(async () => {
                  try {
                    const a = await batchMoveImages(selectedIds, moveDialog.chosen!);
                    toast.success(`Moved ${a.moved} images`);
                    await load(1, false);
                    setSelected(new Set());
                    setMoveDialog({ open: false, list: [], chosen: null });
                  } catch (e) { console.error('Batch move failed:', e); }
                })}>{batchBusy ? 'Moving...' : 'Move'}</button>
              </div>
            </div>
          </div>
        )}
      </main>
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
    </div>
  );
}
