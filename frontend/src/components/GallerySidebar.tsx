import { useEffect, useState } from 'react';
import { NavLink, useLocation } from 'react-router-dom';
import { fetchDirectories, getLibraryStats, type Item } from '../api/client';
import { getDesktopAPI } from '../bridge';
import {
  DEFAULT_RATING, FAMILY_SAFE, filtersFromSavedSearch, RATINGS, savedSearchFilters, sentRatings, SORT_OPTIONS, tagList,
  toggleRating, type GalleryFilters, type TagEntry,
} from '../gallery/filters';
import { FamilyModeLock } from './FamilyModeLock';
import { CloseIcon, ExternalIcon } from './Icons';
import { FilterPanel } from './FilterPanel';
import { MediaInfoPanel } from './MediaInfoPanel';
import type { Unavailable } from '../lightbox/diagnostics';
import { SavedSearches } from './SavedSearches';
import { TagBrowser } from './TagBrowser';
import './sidebar.css';

interface Props {
  pageTags?: TagEntry[];
  onTagClick?: (tag: string) => void;
  // Hidden unless hovered (the lightbox is open).
  collapsed?: boolean;
  mobileOpen?: boolean;
  onClose?: () => void;
  // The current filter values; `tags` is the current tags text.
  filters?: GalleryFilters;
  selectedImage?: Item | null;
  // The selected picture was found gone or its library unmounted.
  onSelectedUnavailable?: (image: Item, status: Unavailable) => void;
  onSearch?: (f: GalleryFilters) => void;
  onToggleGroup?: () => void;
  total?: number;
  lightboxMode?: boolean;
  lightboxHover?: boolean;
  onMouseLeave?: () => void;
  settingsTab?: string;
  onSettingsTabChange?: (tab: string) => void;
  onFamilyModeChange?: (locked: boolean) => void;
  // The library's statistics (GET /api/library/stats) as the page read them; when the page
  // hands none, the sidebar reads them once itself.
  libraryStats?: LibraryStats | null;
}

export interface LibraryStats {
  total_images?: number;
  total_tags?: number;
  favorites?: number;
  watch_directories?: number;
}

// The program's own support page.
export const SUPPORT_URL = 'https://varnica.app/support';

function openSupport(e: React.MouseEvent) {
  const desktop = getDesktopAPI();
  if (!desktop) return;  // the link opens a new browser window by itself
  e.preventDefault();
  desktop.openExternal(SUPPORT_URL);
}

function StatsLine({ stats }: { stats: LibraryStats }) {
  const parts: string[] = [];
  if (typeof stats.total_images === 'number') parts.push(`${stats.total_images.toLocaleString()} items`);
  if (typeof stats.total_tags === 'number') parts.push(`${stats.total_tags.toLocaleString()} tags`);
  if (typeof stats.favorites === 'number' && stats.favorites > 0) parts.push(`${stats.favorites.toLocaleString()} favorites`);
  if (parts.length === 0) return null;
  return <div className="sidebar-stats">{parts.join(' · ')}</div>;
}

const SETTINGS_TABS: [string, string][] = [
  ['general', 'General'], ['video', 'Video'], ['network', 'Network'], ['servers', 'Servers'], ['mobile', 'Mobile'],
  ['data', 'Data'], ['addons', 'Addons'], ['addon-settings', 'Add-on Settings'], ['tasks', 'Tasks'],
];

const FILTERS_EXPANDED_KEY = 'filtersExpanded';

function readExpanded(): boolean {
  try {
    return JSON.parse(localStorage.getItem(FILTERS_EXPANDED_KEY) ?? 'false') === true;
  } catch {
    return false;
  }
}

export function GallerySidebar(p: Props) {
  const { filters, onSearch, total = 0 } = p;
  const location = useLocation();
  const onGallery = location.pathname === '/';
  const [version, setVersion] = useState<string | null>(null);
  const [directories, setDirectories] = useState<Item[]>([]);
  const [directoryGeneration, setDirectoryGeneration] = useState(0);
  const [filename, setFilename] = useState(filters?.filename ?? '');
  const [ratings, setRatings] = useState<string[]>((filters?.rating ?? DEFAULT_RATING).split(','));
  const [locked, setLocked] = useState(false);
  const [expanded, setExpanded] = useState(readExpanded);

  const [ownStats, setOwnStats] = useState<LibraryStats | null>(null);
  const givenStats = p.libraryStats !== undefined;
  useEffect(() => { getDesktopAPI()?.getVersion().then(setVersion); }, []);
  useEffect(() => {
    if (givenStats) return;
    let live = true;
    getLibraryStats().then((s) => { if (live) setOwnStats(s ?? null); }, (e) => console.error('Failed to fetch library stats:', e));
    return () => { live = false; };
  }, [givenStats]);
  const stats = givenStats ? p.libraryStats : ownStats;
  useEffect(() => {
    fetchDirectories(directoryGeneration > 0).then(
      (a) => setDirectories(Array.isArray(a?.directories) ? a.directories : []),
      (e) => console.error('Failed to load directories:', e),
    );
  }, [directoryGeneration]);
  useEffect(() => setFilename(filters?.filename ?? ''), [filters?.filename]);
  useEffect(() => setRatings((filters?.rating ?? DEFAULT_RATING).split(',')), [filters?.rating]);

  const toggleExpanded = () => {
    const next = !expanded;
    localStorage.setItem(FILTERS_EXPANDED_KEY, JSON.stringify(next));
    setExpanded(next);
  };
  const current = (): GalleryFilters | null => (filters ? { ...filters, filename, rating: sentRatings(ratings, locked) } : null);
  const search = (changes: Partial<GalleryFilters>) => {
    const base = current();
    if (base && onSearch) onSearch({ ...base, ...changes });
  };
  const onLockChange = (nowLocked: boolean, initial = false) => {
    setLocked(nowLocked);
    if (initial) return;
    setDirectoryGeneration((g) => g + 1);
    const next = nowLocked ? FAMILY_SAFE : RATINGS;
    setRatings(next);
    search({ rating: next.join(',') });
  };
  const clear = () => {
    if (!filters || !onSearch) return;
    const rating = (locked ? FAMILY_SAFE : RATINGS).join(',');
    setFilename('');
    setRatings(rating.split(','));
    onSearch({
      ...filters, tags: '', filename: '', rating, sort: 'newest', favorites: false, directory: null, library: null,
      min_age: null, max_age: null, timeframe: null, resolution: null, orientation: null, duration: null, groupByFolders: false, folder: null,
    });
  };

  const visible = !p.collapsed || !!p.lightboxHover || !!p.mobileOpen;
  const showClose = !!p.mobileOpen || (!!p.lightboxMode && !!p.lightboxHover);
  const close = () => (p.mobileOpen ? p.onClose?.() : p.onMouseLeave?.());
  const activeTags = tagList(filters?.tags ?? '');
  const classes = ['sidebar', p.mobileOpen && 'mobile-open', p.lightboxMode && 'lightbox-mode', visible && 'visible'].filter(Boolean).join(' ');

  return (
    <>
      {p.mobileOpen && <div className="sidebar-backdrop" onClick={p.onClose} />}
      <aside className={classes} onMouseLeave={p.lightboxMode ? p.onMouseLeave : undefined}>
        {showClose && <button type="button" className="sidebar-close" title="Close menu" aria-label="Close menu" onClick={close}><CloseIcon /></button>}
        <div className="sidebar-brand">
          <img src="/icon.png" alt="" width={20} height={20} /> <strong>Varnica</strong>
          {version && <small className="sidebar-version">v{version}</small>}
        </div>
        <nav>
          <NavLink to="/" end>Gallery</NavLink>
          <NavLink to="/directories">Directories</NavLink>
          <NavLink to="/collections">Collections</NavLink>
          <NavLink to="/settings">Settings</NavLink>
        </nav>
        {location.pathname === '/settings' && (
          <nav className="settings-tabs">
            {SETTINGS_TABS.map(([id, label]) => (
              <button type="button" key={id} className={p.settingsTab === id ? 'active' : ''} onClick={() => p.onSettingsTabChange?.(id)}>{label}</button>
            ))}
          </nav>
        )}
        <FamilyModeLock onChange={onLockChange} onFamilyModeChange={p.onFamilyModeChange} />
        {onGallery && filters && (
          <>
            <SavedSearches
              currentFilters={() => savedSearchFilters(current()!)}
              onApply={(saved) => onSearch?.(filtersFromSavedSearch(saved, filters, locked))} />
            <form className="search-form" onSubmit={(e) => { e.preventDefault(); search({}); }}>
              <select aria-label="Sort" value={filters.sort} onChange={(e) => search({ sort: e.target.value })}>
                {SORT_OPTIONS.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
              </select>
              <button type="button" className={`filters-toggle${expanded ? ' active' : ''}`} aria-expanded={expanded} onClick={toggleExpanded}>
                Filters{total > 0 && <span className="filters-total">{total.toLocaleString()}</span>}
              </button>
              <FilterPanel
                expanded={expanded}
                filters={filters}
                directories={directories}
                filename={filename}
                onFilenameChange={setFilename}
                ratings={ratings}
                onToggleRating={(r) => setRatings(toggleRating(ratings, r, locked))}
                locked={locked}
                total={total}
                onSearch={search}
                onToggleGroup={p.onToggleGroup}
              />
              <div className="chip-row">
                <button type="submit">Search</button>
                <button type="button" onClick={clear}>Clear</button>
              </div>
            </form>
            {p.selectedImage
              ? <MediaInfoPanel image={p.selectedImage} onTagClick={p.onTagClick} onUnavailable={p.onSelectedUnavailable} />
              : <TagBrowser pageTags={p.pageTags ?? []} activeTags={activeTags} onTagClick={(t) => p.onTagClick?.(t)} />}
          </>
        )}
        <footer className="sidebar-footer">
          {stats && <StatsLine stats={stats} />}
          <a className="sidebar-support" href={SUPPORT_URL} target="_blank" rel="noopener noreferrer" onClick={openSupport}>
            Support <ExternalIcon />
          </a>
        </footer>
      </aside>
    </>
  );
}
