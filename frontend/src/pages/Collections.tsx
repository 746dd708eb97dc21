import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useNavigate, useParams } from 'react-router-dom';
import {
  createCollection, deleteCollection, fetchCollection, fetchCollections, getImageLocator, getMediaUrl, itemMatchesLocator,
  patchItems, updateCollection, type ImageLocator, type Item,
} from '../api/client';
import { GallerySidebar } from '../components/GallerySidebar';
import { MenuIcon } from '../components/Icons';
import { MasonryGrid } from '../components/MasonryGrid';
import { Lightbox } from '../lightbox/Lightbox';
import './collections.css';

interface Collection {
  id: number;
  name: string;
  item_count: number;
  cover_thumbnail_url?: string | null;
}

// Both collection pages sit beside the sidebar, which narrow windows open with the menu
// button that the page puts in its header.
function CollectionsFrame({ children }: { children: (menuButton: ReactNode) => ReactNode }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuButton = (
    <button className="mobile-only collections-menu-btn" aria-label="Open menu" title="Open menu" onClick={() => setMenuOpen(true)}>
      <MenuIcon />
    </button>
  );
  return (
    <div className="main-container">
      <GallerySidebar mobileOpen={menuOpen} onClose={() => setMenuOpen(false)} />
      <main className="content with-sidebar">{children(menuButton)}</main>
    </div>
  );
}

export function CollectionsPage() {
  const navigate = useNavigate();
  const [collections, setCollections] = useState<Collection[]>([]);
  const [loading, setLoading] = useState(true);
  const [form, setForm] = useState<{ open: boolean; name: string; creating: boolean }>({ open: false, name: '', creating: false });

  useEffect(() => {
    let live = true;
    fetchCollections()
      .then((answer) => { if (live) setCollections(answer?.collections ?? []); })
      .catch((e) => console.error('Failed to load collections:', e))
      .finally(() => { if (live) setLoading(false); });
    return () => { live = false; };
  }, []);

  const create = async () => {
    const name = form.name.trim();
    if (!name || form.creating) return;
    setForm((f) => ({ ...f, creating: true }));
    try {
      const made = await createCollection(name);
      setCollections((list) => [made, ...list]);
      setForm({ open: false, name: '', creating: false });
    } catch (e) {
      console.error('Failed to create collection:', e);
      setForm((f) => ({ ...f, creating: false }));
    }
  };

  const remove = async (c: Collection) => {
    if (!window.confirm('Delete this collection? Images will not be deleted.')) return;
    try {
      await deleteCollection(c.id);
      setCollections((list) => list.filter((x) => x.id !== c.id));
    } catch (e) {
      console.error('Failed to delete:', e);
    }
  };

  const open = (c: Collection) => navigate(`/collections/${c.id}`);

  return (
    <CollectionsFrame>{(menuButton) => (
    <div className="collections-page">
      <header className="collections-header">
        {menuButton}
        <h1>Collections</h1>
        <button className="collections-new" onClick={() => setForm((f) => ({ ...f, open: true }))}>New Collection</button>
      </header>
      {form.open && (
        <div className="collections-form">
          <input
            autoFocus
            placeholder="Collection name..."
            value={form.name}
            onChange={(e) => setForm((f) => ({ ...f, name: e.target.value }))}
            onKeyDown={(e) => { if (e.key === 'Enter') create(); }}
          />
          <button disabled={!form.name.trim() || form.creating} onClick={create}>{form.creating ? 'Creating...' : 'Create'}</button>
          <button onClick={() => setForm({ open: false, name: '', creating: false })}>Cancel</button>
        </div>
      )}
      {loading ? (
        <p className="collections-status">Loading collections...</p>
      ) : collections.length === 0 ? (
        <div className="collections-empty">
          <p>No collections yet</p>
          <p>Create a collection to organize your media into albums.</p>
        </div>
      ) : (
        <div className="collections-grid">
          {collections.map((c) => (
            <div
              key={c.id}
              className="collection-card"
              role="button"
              tabIndex={0}
              onClick={() => open(c)}
              onKeyDown={(e) => {
                if (e.target === e.currentTarget && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); open(c); }
              }}
            >
              {c.cover_thumbnail_url
                ? <img className="collection-cover" src={getMediaUrl(c.cover_thumbnail_url)} alt="" loading="lazy" />
                : <div className="collection-cover empty" />}
              <div className="collection-name">{c.name}</div>
              <div className="collection-count">{c.item_count} items</div>
              <button
                className="collection-delete"
                title="Delete collection"
                aria-label={`Delete ${c.name}`}
                onClick={(e) => { e.stopPropagation(); remove(c); }}
              >✕</button>
            </div>
          ))}
        </div>
      )}
    </div>
    )}</CollectionsFrame>
  );
}

export function CollectionPage() {
  const { id = '' } = useParams();
  const navigate = useNavigate();
  const [info, setInfo] = useState<{ name: string; item_count: number } | null>(null);
  const [items, setItems] = useState<Item[]>([]);
  const [page, setPage] = useState(1);
  const [hasMore, setHasMore] = useState(false);
  const [loading, setLoading] = useState(true);
  const [firstLoaded, setFirstLoaded] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [lightbox, setLightbox] = useState<ImageLocator | null>(null);
  const loadingRef = useRef(false);

  const load = useCallback(async (p: number) => {
    loadingRef.current = true;
    setLoading(true);
    try {
      const answer = await fetchCollection(id, p);
      setInfo({ name: answer.name, item_count: answer.item_count });
      const images: Item[] = answer.images ?? [];
      setItems((old) => (p === 1 ? images : [...old, ...images]));
      setPage(p);
      setHasMore(!!answer.has_more);
    } catch (e) {
      console.error('Failed to load collection:', e);
    } finally {
      loadingRef.current = false;
      setLoading(false);
      if (p === 1) setFirstLoaded(true);
    }
  }, [id]);

  useEffect(() => { load(1); }, [load]);

  const loadMore = useCallback(async () => {
    if (!hasMore || !firstLoaded || loadingRef.current) return;
    await load(page + 1);
  }, [hasMore, firstLoaded, page, load]);

  const saveName = async () => {
    const name = (editing ?? '').trim();
    if (!name) return;
    try {
      await updateCollection(id, { name });
      setInfo((i) => (i ? { ...i, name } : i));
      setEditing(null);
    } catch (e) {
      console.error('Failed to update name:', e);
    }
  };

  // The lightbox has a history entry of its own, so a step back closes it.
  const openLightbox = (item: Item) => {
    let locator: ImageLocator;
    try { locator = getImageLocator(item); } catch { return; }
    window.history.pushState({ ...window.history.state, lightbox: true, locator }, '');
    setLightbox(locator);
  };
  useEffect(() => {
    const onPop = (e: PopStateEvent) => { if (!e.state?.lightbox) setLightbox(null); };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, []);
  const closeLightbox = () => {
    setLightbox(null);
    if (window.history.state?.lightbox) window.history.back();
  };
  const index = lightbox ? items.findIndex((it) => itemMatchesLocator(it, lightbox)) : -1;
  const nav = (delta: -1 | 1) => {
    const next = items[index + delta];
    if (!next) return;
    const locator = getImageLocator(next);
    window.history.replaceState({ ...window.history.state, lightbox: true, locator }, '');
    setLightbox(locator);
  };

  return (
    <CollectionsFrame>{(menuButton) => (
    <div className="collection-page">
      <header className="collections-header">
        {menuButton}
        <button onClick={() => navigate('/collections')}>Back</button>
        {editing !== null ? (
          <span className="collection-rename">
            <input autoFocus value={editing} onChange={(e) => setEditing(e.target.value)} onKeyDown={(e) => { if (e.key === 'Enter') saveName(); }} />
            <button onClick={saveName}>Save</button>
          </span>
        ) : (
          <h1 className="collection-title" onClick={() => info && setEditing(info.name)}>
            {info ? info.name : 'Loading...'}
            {info && <span className="collection-title-count"> ({info.item_count} items)</span>}
          </h1>
        )}
      </header>
      {loading && items.length === 0 ? (
        <p className="collections-status">Loading...</p>
      ) : items.length === 0 ? (
        <div className="collections-empty">
          <p>Empty collection</p>
          <p>Add images from the gallery lightbox.</p>
        </div>
      ) : (
        <MasonryGrid
          images={items}
          tileSize={3}
          loading={loading}
          hasMore={hasMore}
          onImageClick={openLightbox}
          onLoadMore={loadMore}
        />
      )}
      {lightbox && index >= 0 && (
        <Lightbox
          images={items}
          currentIndex={index}
          total={items.length}
          onClose={closeLightbox}
          onNav={nav}
          onImageUpdate={(l, changes) => { if (l && changes) setItems((list) => patchItems(list, l, changes)); }}
        />
      )}
    </div>
    )}</CollectionsFrame>
  );
}
