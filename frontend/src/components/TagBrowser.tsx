import { useEffect, useRef, useState } from 'react';
import { searchTags } from '../api/client';
import { groupTagsByCategory, tagSuggestions, type TagEntry } from '../gallery/filters';

export const TAG_SEARCH_DEBOUNCE_MS = 150;
const MIN_QUERY = 2;

interface Props {
  pageTags: TagEntry[];
  activeTags: string[];
  onTagClick: (tag: string) => void;
  debounceMs?: number;
}

const shownName = (name: string) => name.replace(/_/g, ' ');

export function TagBrowser({ pageTags, activeTags, onTagClick, debounceMs = TAG_SEARCH_DEBOUNCE_MS }: Props) {
  const [query, setQuery] = useState('');
  const [suggestions, setSuggestions] = useState<TagEntry[]>([]);
  const [highlight, setHighlight] = useState(-1);
  // Each input takes a new number; an answer to an older one is dropped.
  const generation = useRef(0);
  const active = useRef(activeTags);
  active.current = activeTags;

  useEffect(() => {
    const mine = ++generation.current;
    const text = query.trim();
    if (text.length < MIN_QUERY) {
      setSuggestions([]);
      setHighlight(-1);
      return;
    }
    const timer = window.setTimeout(() => {
      searchTags(text, 10).then(
        (answer) => {
          if (mine !== generation.current) return;
          setSuggestions(tagSuggestions(answer, active.current));
          setHighlight(-1);
        },
        (e) => {
          if (mine !== generation.current) return;
          console.error('Tag search failed:', e);
          setSuggestions([]);
        },
      );
    }, debounceMs);
    return () => clearTimeout(timer);
  }, [query, debounceMs]);

  const pick = (tag: TagEntry) => {
    onTagClick(tag.name);
    setQuery('');
  };
  const onKeyDown = (e: React.KeyboardEvent<HTMLInputElement>) => {
    const n = suggestions.length;
    if (e.key === 'ArrowDown' && n) {
      e.preventDefault();
      setHighlight((h) => (h + 1) % n);
    } else if (e.key === 'ArrowUp' && n) {
      e.preventDefault();
      setHighlight((h) => (h <= 0 ? n - 1 : h - 1));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      const chosen = suggestions[highlight] ?? suggestions[0];
      if (query.trim() && chosen) pick(chosen);
    } else if (e.key === 'Escape') {
      setQuery('');
    }
  };

  const groups = groupTagsByCategory(pageTags);
  return (
    <div className="tag-browser">
      <div className="tag-search">
        <input placeholder="Type to search tags..." aria-label="Search tags" value={query}
          onChange={(e) => setQuery(e.target.value)} onKeyDown={onKeyDown} />
        {suggestions.length > 0 && (
          <ul className="tag-suggestions" role="listbox">
            {suggestions.map((t, i) => (
              <li key={t.name} role="option" aria-selected={i === highlight}
                className={`tag-suggestion tag-${t.category || 'general'}${i === highlight ? ' highlighted' : ''}`}
                onMouseDown={(e) => { e.preventDefault(); pick(t); }}>
                {shownName(t.name)} <span className="tag-count">({t.post_count ?? 0})</span>
              </li>
            ))}
          </ul>
        )}
      </div>
      {activeTags.length > 0 && (
        <div className="active-tags">
          <h3>Active Filters</h3>
          <div className="tag-list">
            {activeTags.map((t) => (
              <button type="button" key={t} className="tag active" title="Remove from filters" onClick={() => onTagClick(t)}>{t} ✕</button>
            ))}
          </div>
        </div>
      )}
      {groups.map((g) => (
        <div className="tag-group" key={g.category}>
          <h3>{g.category}</h3>
          <div className="tag-list">
            {g.tags.map((t) => (
              <button type="button" key={t.name} className={`tag tag-${g.category}${activeTags.includes(t.name) ? ' active' : ''}`}
                onClick={() => onTagClick(t.name)}>
                {t.name} <span className="tag-count">{t.post_count ?? 0}</span>
              </button>
            ))}
          </div>
        </div>
      ))}
    </div>
  );
}
