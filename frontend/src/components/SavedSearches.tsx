import { useEffect, useState } from 'react';
import { createSavedSearch, deleteSavedSearch, getSavedSearches } from '../api/client';

export interface SavedSearch {
  id: string;
  name: string;
  filters: Record<string, unknown>;
}

interface Props {
  // The filters to store when saving, in the server's keys.
  currentFilters: () => Record<string, unknown>;
  onApply: (filters: Record<string, unknown>) => void;
}

export function SavedSearches({ currentFilters, onApply }: Props) {
  const [searches, setSearches] = useState<SavedSearch[]>([]);
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState('');

  useEffect(() => {
    getSavedSearches().then(
      (a) => setSearches(Array.isArray(a?.searches) ? a.searches : []),
      (e) => console.error('Failed to load saved searches:', e),
    );
  }, []);

  const save = async () => {
    if (!name.trim()) return;
    try {
      const answer = await createSavedSearch(name, currentFilters());
      if (answer?.search) setSearches((list) => [...list, answer.search]);
      setName('');
      setNaming(false);
    } catch (e) {
      console.error('Failed to save search:', e);
    }
  };
  const remove = async (id: string) => {
    try {
      await deleteSavedSearch(id);
      setSearches((list) => list.filter((s) => s.id !== id));
    } catch (e) {
      console.error('Failed to delete saved search:', e);
    }
  };

  return (
    <div className="saved-searches">
      {searches.length > 0 && (
        <div className="chip-row">
          {searches.map((s) => (
            <span className="saved-search-chip" key={s.id}>
              <button type="button" className="saved-search-apply" onClick={() => onApply(s.filters ?? {})}>{s.name}</button>
              <button type="button" className="saved-search-delete" title="Delete saved search" aria-label={`Delete ${s.name}`}
                onClick={() => remove(s.id)}>×</button>
            </span>
          ))}
        </div>
      )}
      <button type="button" className="save-search-toggle" onClick={() => setNaming(!naming)}>Save current filters</button>
      {naming && (
        <div className="save-search-form">
          <input placeholder="Search name..." autoFocus value={name} onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => { if (e.key === 'Enter') { e.preventDefault(); save(); } }} />
          <button type="button" disabled={!name.trim()} onClick={save}>Save</button>
        </div>
      )}
    </div>
  );
}
