import { useEffect, useState } from 'react';
import { NavLink, useLocation } from 'react-router-dom';
import { fetchDirectories, type Item } from '../api/client';
import { getDesktopAPI } from '../bridge';
import { DEFAULT_RATING, FAMILY_SAFE, RATINGS, SORT_OPTIONS, type GalleryFilters } from '../gallery/filters';
import { FamilyModeLock } from './FamilyModeLock';

interface Props {
  filters?: GalleryFilters;
  onSearch?: (f: GalleryFilters) => void;
  onToggleGroup?: () => void;
  total?: number;
  mobileOpen?: boolean;
  onClose?: () => void;
}

const TIMEFRAMES: [string, string][] = [['today', 'Today'], ['week', 'This Week'], ['month', 'This Month'], ['year', 'This Year']];
const RESOLUTIONS: [number, number, string][] = [[1280, 720, '720p+'], [1920, 1080, '1080p+'], [2560, 1440, '1440p+'], [3840, 2160, '4K+']];
const ORIENTATIONS: [string, string][] = [['landscape', 'Landscape'], ['portrait', 'Portrait'], ['square', 'Square']];
const DURATIONS: [number, number | null, string][] = [[0, 60, '<1m'], [60, 300, '1-5m'], [300, 1800, '5-30m'], [1800, null, '30m+']];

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
  const [locked, setLocked] = useState(false);
  const [familyGeneration, setFamilyGeneration] = useState(0);
  const onGallery = location.pathname === '/';
  const [moreOpen, setMoreOpen] = useState(false);
  const [expanded, setExpanded] = useState(() => {
    try { return JSON.parse(localStorage.getItem('filtersExpanded') ?? 'false') === true; } catch { return false; }
  });
  const toggleExpanded = () => setExpanded((e) => { localStorage.setItem('filtersExpanded', JSON.stringify(!e)); return !e; });

  useEffect(() => { getDesktopAPI()?.getVersion().then(setVersion); }, []);
  useEffect(() => {
    if (!onGallery) return;
    fetchDirectories().then((a) => setDirectories(a?.directories ?? []), (e) => console.error('Failed to load directories:', e));
  }, [onGallery, familyGeneration]);
  useEffect(() => { setFilename(filters?.filename ?? ''); setRatings((filters?.rating ?? DEFAULT_RATING).split(',')); }, [filters?.filename, filters?.rating]);

  const allowed = locked ? FAMILY_SAFE : RATINGS;
  // The ratings sent: never a hidden one while locked; none left means every allowed one.
  const sentRatings = (list: string[]) => {
    const kept = list.filter((r) => allowed.includes(r));
    return (kept.length ? kept : allowed).join(',');
  };
  const search = (changes: Partial<GalleryFilters>) => {
    if (filters && onSearch) onSearch({ ...filters, filename, rating: sentRatings(ratings), ...changes });
  };
  const toggleRating = (r: string) => {
    const next = ratings.includes(r) ? ratings.filter((x) => x !== r) : RATINGS.filter((x) => x === r || ratings.includes(x));
    setRatings(next.filter((x) => allowed.includes(x)).length ? next : allowed);
  };
  const onFamilyChange = (nowLocked: boolean, initial = false) => {
    setLocked(nowLocked);
    if (initial) return;
    setFamilyGeneration((g) => g + 1);
    const next = nowLocked ? FAMILY_SAFE : RATINGS;
    setRatings(next);
    if (filters && onSearch) onSearch({ ...filters, filename, rating: next.join(',') });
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
        <FamilyModeLock onChange={onFamilyChange} />
        {onGallery && filters && (
          <form className="search-form" onSubmit={(e) => { e.preventDefault(); search({}); }} style={{ display: 'flex', flexDirection: 'column', gap: 10 }}>
            <select aria-label="Sort" value={filters.sort} onChange={(e) => search({ sort: e.target.value })}>
              {SORT_OPTIONS.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
            </select>
            <button type="button" onClick={toggleExpanded}>Filters{total > 0 ? ` (${total.toLocaleString()})` : ''}</button>
            {expanded && <>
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
              {allowed.map((r) => (
                <button type="button" key={r} className={ratings.includes(r) ? 'active' : ''} onClick={() => toggleRating(r)}>{r.toUpperCase()}</button>
              ))}
            </div>
            <button type="button" onClick={() => setMoreOpen(!moreOpen)}>
              More Filters{(() => {
                const n = [filters.min_age != null || filters.max_age != null, !!filters.timeframe, !!filters.resolution, !!filters.orientation, !!filters.duration].filter(Boolean).length;
                return n ? ` (${n})` : '';
              })()}
            </button>
            {moreOpen && (
              <>
                <h3>Timeframe</h3>
                <div className="chip-row">
                  {TIMEFRAMES.map(([v, label]) => (
                    <button type="button" key={v} className={filters.timeframe === v ? 'active' : ''} onClick={() => search({ timeframe: filters.timeframe === v ? null : v })}>{label}</button>
                  ))}
                </div>
                <h3>Min Resolution</h3>
                <div className="chip-row">
                  {RESOLUTIONS.map(([w, h, label]) => {
                    const on = filters.resolution?.width === w && filters.resolution?.height === h;
                    return <button type="button" key={label} className={on ? 'active' : ''} onClick={() => search({ resolution: on ? null : { width: w, height: h } })}>{label}</button>;
                  })}
                </div>
                <h3>Orientation</h3>
                <div className="chip-row">
                  {ORIENTATIONS.map(([v, label]) => (
                    <button type="button" key={v} className={filters.orientation === v ? 'active' : ''} onClick={() => search({ orientation: filters.orientation === v ? null : v })}>{label}</button>
                  ))}
                </div>
                <h3>Video Duration</h3>
                <div className="chip-row">
                  {DURATIONS.map(([min, max, label]) => {
                    const on = filters.duration?.min === min && filters.duration?.max === max;
                    return <button type="button" key={label} className={on ? 'active' : ''} onClick={() => search({ duration: on ? null : { min, max } })}>{label}</button>;
                  })}
                </div>
              </>
            )}
            </>}
            <div className="chip-row">
              <button type="submit">Search</button>
              <button type="button" onClick={() => { setFilename(''); setRatings(allowed); onSearch?.({
                ...filters, tags: '', filename: '', rating: locked ? FAMILY_SAFE.join(',') : DEFAULT_RATING, sort: 'newest', favorites: false, directory: null, library: null,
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
