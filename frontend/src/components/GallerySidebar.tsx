import { useEffect, useState } from 'react';
import { NavLink, useLocation } from 'react-router-dom';
import { fetchDirectories, type Item } from '../api/client';
import { getDesktopAPI } from '../bridge';
import { DEFAULT_RATING, RATINGS, SORT_OPTIONS, type GalleryFilters } from '../gallery/filters';

interface Props {
  filters?: GalleryFilters;
  onSearch?: (f: GalleryFilters) => void;
  onToggleGroup?: () => void;
  total?: number;
  mobileOpen?: boolean;
  onClose?: () => void;
}

const SETTINGS_TABS: [string, string][] = [
  ['general', 'General'], ['video', 'Video'], ['network', 'Network'], ['servers', 'Servers'], ['mobile', 'Mobile'],
  ['data', 'Data'], ['addons', 'Addons'], ['addon-settings', 'Add-on Settings'], ['tasks', 'Tasks'],
];

export function GallerySidebar({ filters, onSearch, onToggleGroup, total = 0, mobileOpen, onClose }: Props) {
  const location = useLocation();
  const [version, setVersion] = useState<string | null>(null);
  const [directories, setDirectories] = useState<Item[]>([]);
  const [filename, setFilename] = useState(filters?.filename ?? '');
  const [ratings, setRatings] = useState<string[]>((filters?.rating ?? DEFAULT_RATING).split(','));
  const onGallery = location.pathname === '/';

  useEffect(() => { getDesktopAPI()?.getVersion().then(setVersion); }, []);
  useEffect(() => {
    if (!onGallery) return;
    fetchDirectories().then((a) => setDirectories(a?.directories ?? []), (e) => console.error('Failed to load directories:', e));
  }, [onGallery]);
  useEffect(() => { setFilename(filters?.filename ?? ''); setRatings((filters?.rating ?? DEFAULT_RATING).split(',')); }, [filters?.filename, filters?.rating]);

  const search = (changes: Partial<GalleryFilters>) => {
    if (filters && onSearch) onSearch({ ...filters, filename, rating: ratings.join(','), ...changes });
  };
  const toggleRating = (r: string) => {
    const next = ratings.includes(r) ? ratings.filter((x) => x !== r) : RATINGS.filter((x) => x === r || ratings.includes(x));
    setRatings(next.length ? next : RATINGS);
  };

  return (
    <>
      {mobileOpen && <div className="sidebar-backdrop" onClick={onClose} />}
      <aside className={`sidebar${mobileOpen ? ' mobile-open' : ''}`}>
        {mobileOpen && <button className="mobile-only" title="Close menu" onClick={onClose}>✕</button>}
        <div style={{ display: 'flex', alignItems: 'center', gap: 8 }}>
          <img src="/icon.png" alt="" width={20} height={20} /> <strong>Varnica</strong>
          {version && <small style={{ color: 'var(--text-muted)' }}>v{version}</small>}
        </div>
        <nav>
          <NavLink to="/" end>Gallery</NavLink>
          <NavLink to="/directories">Directories</NavLink>
          <NavLink to="/collections">Collections</NavLink>
          <NavLink to="/settings">Settings</NavLink>
        </nav>
        {location.pathname === '/settings' && (
          <nav>{SETTINGS_TABS.map(([id, label]) => <span key={id} style={{ paddingLeft: 10 }}>{label}</span>)}</nav>
        )}
        {onGallery && filters && (
          <form className="search-form" onSubmit={(e) => { e.preventDefault(); search({}); }} style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
            <select aria-label="Sort" value={filters.sort} onChange={(e) => search({ sort: e.target.value })}>
              {SORT_OPTIONS.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
            </select>
            <input placeholder="Search by filename..." value={filename} onChange={(e) => setFilename(e.target.value)} />
            <h3>Directories</h3>
            <div className="chip-row">
              <button type="button" className={filters.directory == null ? 'active' : ''} onClick={() => search({ directory: null, library: null })}>All Directories</button>
              {directories.map((d) => (
                <button type="button" key={`${d.library_id ?? ''}:${d.id}`}
                  className={filters.directory === Number(d.id) ? 'active' : ''}
                  onClick={() => search({ directory: Number(d.id), library: (d.library_id as string) ?? null })}>
                  {d.name}{Number(d.image_count) > 0 ? ` ${d.image_count}` : ''}
                </button>
              ))}
            </div>
            <div className="chip-row">
              <button type="button" className={filters.favorites ? 'active' : ''} onClick={() => search({ favorites: !filters.favorites })}>Favorites</button>
              <button type="button" className={filters.groupByFolders ? 'active' : ''} onClick={onToggleGroup}>Group by Folders</button>
            </div>
            <h3>Rating</h3>
            <div className="chip-row">
              {RATINGS.map((r) => (
                <button type="button" key={r} className={ratings.includes(r) ? 'active' : ''} onClick={() => toggleRating(r)}>{r.toUpperCase()}</button>
              ))}
            </div>
            <div className="chip-row">
              <button type="submit">Search</button>
              <button type="button" onClick={() => { setFilename(''); setRatings(RATINGS); onSearch?.({
                ...filters, tags: '', filename: '', rating: DEFAULT_RATING, sort: 'newest', favorites: false, directory: null, library: null,
                min_age: null, max_age: null, timeframe: null, resolution: null, orientation: null, duration: null, groupByFolders: false, folder: null,
              }); }}>Clear</button>
            </div>
            {total > 0 && <div className="result-total">{total.toLocaleString()} results</div>}
          </form>
        )}
      </aside>
    </>
  );
}
