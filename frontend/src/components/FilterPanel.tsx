import { useEffect, useState } from 'react';
import type { Item } from '../api/client';
import { AGE_MAX, AGE_MIN, ageBounds, FAMILY_SAFE, moreFilterCount, RATINGS, type GalleryFilters } from '../gallery/filters';

const TIMEFRAMES: [string, string][] = [['today', 'Today'], ['week', 'This Week'], ['month', 'This Month'], ['year', 'This Year']];
const RESOLUTIONS: [number, number, string][] = [[1280, 720, '720p+'], [1920, 1080, '1080p+'], [2560, 1440, '1440p+'], [3840, 2160, '4K+']];
const ORIENTATIONS: [string, string][] = [['landscape', 'Landscape'], ['portrait', 'Portrait'], ['square', 'Square']];
const DURATIONS: [number, number | null, string][] = [[0, 60, '<1m'], [60, 300, '1-5m'], [300, 1800, '5-30m'], [1800, null, '30m+']];

// The directory buttons' key: the library id (empty for none), a colon and the directory id.
export const directoryKey = (libraryId: unknown, directoryId: unknown) => `${libraryId ?? ''}:${directoryId}`;

type Choice = [label: string, on: boolean, pick: Partial<GalleryFilters>, unpick: Partial<GalleryFilters>];

// A row's first choice: no filter of its kind ("All Time", "Any"), active while none is set.
const noneChoice = (label: string, on: boolean, clear: Partial<GalleryFilters>): Choice => [label, on, clear, clear];

// A row of choices that search at once; pressing the active one again clears it.
function ChoiceRow({ title, choices, onSearch }: { title: string; choices: Choice[]; onSearch: (c: Partial<GalleryFilters>) => void }) {
  return (
    <>
      <h3>{title}</h3>
      <div className="chip-row">
        {choices.map(([label, on, pick, unpick]) => (
          <button type="button" key={label} className={on ? 'active' : ''} onClick={() => onSearch(on ? unpick : pick)}>{label}</button>
        ))}
      </div>
    </>
  );
}

interface Props {
  expanded: boolean;
  filters: GalleryFilters;
  directories: Item[];
  filename: string;
  onFilenameChange: (text: string) => void;
  ratings: string[];
  onToggleRating: (rating: string) => void;
  locked: boolean;
  total: number;
  onSearch: (changes: Partial<GalleryFilters>) => void;
  onToggleGroup?: () => void;
}

export function FilterPanel(p: Props) {
  const { filters, onSearch } = p;
  const [moreOpen, setMoreOpen] = useState(false);
  const [ages, setAges] = useState<[number, number]>([filters.min_age ?? AGE_MIN, filters.max_age ?? AGE_MAX]);
  useEffect(() => setAges([filters.min_age ?? AGE_MIN, filters.max_age ?? AGE_MAX]), [filters.min_age, filters.max_age]);
  const releaseAges = () => onSearch(ageBounds(ages[0], ages[1]));
  const sliderEnd = { onPointerUp: releaseAges, onKeyUp: releaseAges, onTouchEnd: releaseAges };
  const count = moreFilterCount(filters);
  const selectedKey = filters.directory == null ? null : directoryKey(filters.library, filters.directory);

  return (
    <div className="filter-panel">
      {p.expanded && (
        <>
          <h3>Directories</h3>
          <div className="chip-row directory-buttons">
            <button type="button" className={selectedKey === null ? 'active' : ''} onClick={() => onSearch({ directory: null, library: null })}>All Directories</button>
            {p.directories.map((d) => {
              const key = directoryKey(d.library_id, d.id);
              return (
                <button type="button" key={key} className={selectedKey === key ? 'active' : ''}
                  onClick={() => onSearch({ directory: Number(d.id), library: (d.library_id as string) || null })}>
                  {d.name}{Number(d.image_count) > 0 && <span className="count">{Number(d.image_count).toLocaleString()}</span>}
                </button>
              );
            })}
          </div>
          <div className="filename-field">
            <input placeholder="Search by filename..." value={p.filename} onChange={(e) => p.onFilenameChange(e.target.value)}
              onKeyDown={(e) => { if (e.key === 'Enter') { e.preventDefault(); onSearch({ filename: p.filename }); } }} />
            {p.filename && (
              <button type="button" title="Clear filename" onClick={() => { p.onFilenameChange(''); onSearch({ filename: '' }); }}>✕</button>
            )}
          </div>
          <div className="chip-row">
            <button type="button" className={filters.favorites ? 'active' : ''} onClick={() => onSearch({ favorites: !filters.favorites })}>Favorites</button>
            <button type="button" className={filters.groupByFolders ? 'active' : ''} onClick={p.onToggleGroup}>Group by Folders</button>
          </div>
          <h3>Rating</h3>
          <div className="chip-row">
            {(p.locked ? FAMILY_SAFE : RATINGS).map((r) => (
              <button type="button" key={r} className={`rating-${r}${p.ratings.includes(r) ? ' active' : ''}`} onClick={() => p.onToggleRating(r)}>{r.toUpperCase()}</button>
            ))}
          </div>
          <button type="button" className="more-filters-toggle" onClick={() => setMoreOpen(!moreOpen)}>
            More Filters{count > 0 && <span className="filter-count-badge">{count}</span>}
          </button>
          {moreOpen && (
            <div className="more-filters">
              <div className="age-range">
                <span>Age Range: {ages[0]} - {ages[1] >= AGE_MAX ? `${AGE_MAX}+` : ages[1]}</span>
                <input type="range" aria-label="Minimum age" min={AGE_MIN} max={AGE_MAX} value={ages[0]} {...sliderEnd}
                  onChange={(e) => { const v = Number(e.target.value); setAges(([, hi]) => [Math.min(v, hi), hi]); }} />
                <input type="range" aria-label="Maximum age" min={AGE_MIN} max={AGE_MAX} value={ages[1]} {...sliderEnd}
                  onChange={(e) => { const v = Number(e.target.value); setAges(([lo]) => [lo, Math.max(v, lo)]); }} />
              </div>
              <ChoiceRow title="Timeframe" choices={[noneChoice('All Time', !filters.timeframe, { timeframe: null }),
                ...TIMEFRAMES.map(([v, label]): Choice => [label, filters.timeframe === v, { timeframe: v }, { timeframe: null }])]} onSearch={onSearch} />
              <ChoiceRow title="Min Resolution" onSearch={onSearch} choices={[noneChoice('Any', !filters.resolution, { resolution: null }),
                ...RESOLUTIONS.map(([width, height, label]): Choice =>
                  [label, filters.resolution?.width === width && filters.resolution?.height === height, { resolution: { width, height } }, { resolution: null }])]} />
              <ChoiceRow title="Orientation" choices={[noneChoice('Any', !filters.orientation, { orientation: null }),
                ...ORIENTATIONS.map(([v, label]): Choice => [label, filters.orientation === v, { orientation: v }, { orientation: null }])]} onSearch={onSearch} />
              <ChoiceRow title="Video Duration" onSearch={onSearch} choices={[noneChoice('Any', !filters.duration, { duration: null }),
                ...DURATIONS.map(([min, max, label]): Choice =>
                  [label, filters.duration?.min === min && filters.duration?.max === max, { duration: { min, max } }, { duration: null }])]} />
            </div>
          )}
        </>
      )}
      {p.total > 0 && <div className="result-total">{p.total.toLocaleString()} results</div>}
    </div>
  );
}
