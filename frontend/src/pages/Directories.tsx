import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import {
  addDirectory, addParentDirectory, bulkDeleteDirectories, clearDirectoryTagQueue, fetchDirectories, fetchLibraries,
  getLibraryStats, listParentDirectories, removeDirectory, removeParentDirectory, repairDirectoryPaths, scanDirectory,
  subscribeToLibraryEvents, tagUntagged, updateDirectory, type Item,
} from '../api/client';
import { useAddons } from '../addonStatus';
import { getDesktopAPI } from '../bridge';
import { GallerySidebar } from '../components/GallerySidebar';
import { toast } from '../toast';

export const selectionKey = (d: Item) => `${(d.library_id as string) || 'primary'}:${d.id}`;
export function parseSelectionKey(key: string): { libraryId: string | null; directoryId: number } {
  const at = key.lastIndexOf(':');
  const library = key.slice(0, at);
  return { libraryId: library === 'primary' ? null : library, directoryId: Number(key.slice(at + 1)) };
}

const detailOr = (e: unknown) => {
  const err = e as { response?: { data?: { detail?: string } }; message?: string };
  return err.response?.data?.detail || err.message || 'Unknown error';
};

const SWITCHES: [string, string, string][] = [
  ['public_access', 'Public', 'Allow public network access to this directory'],
  ['show_images', 'Images', 'Show images from this directory in gallery'],
  ['show_videos', 'Videos', 'Show videos from this directory in gallery'],
  ['family_safe', 'Family Safe', 'Mark as family-safe (shown when family mode is locked)'],
  ['lan_visible', 'LAN', 'Allow LAN network access to this directory'],
];

// In a plain browser there is no folder picker: the page asks for the folder's path on the
// server instead.
function usePathPrompt() {
  const [prompt, setPrompt] = useState<{ title: string; resolve: (p: string | null) => void } | null>(null);
  const ask = useCallback(async (title: string): Promise<string | null> => {
    const desktop = getDesktopAPI();
    if (desktop) return desktop.addDirectory();
    return new Promise((resolve) => setPrompt({ title, resolve }));
  }, []);
  const [value, setValue] = useState('');
  const finish = (path: string | null) => {
    prompt?.resolve(path && path.trim() ? path.trim() : null);
    setPrompt(null);
    setValue('');
  };
  const dialog = prompt && (
    <div className="modal-overlay" onClick={() => finish(null)}>
      <form className="modal-content" onClick={(e) => e.stopPropagation()} onSubmit={(e) => { e.preventDefault(); finish(value); }}>
        <h3>{prompt.title}</h3>
        <input autoFocus aria-label="Folder path" placeholder="/path/to/folder on the server" value={value} onChange={(e) => setValue(e.target.value)} />
        <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
          <button type="button" onClick={() => finish(null)}>Cancel</button>
          <button type="submit" disabled={!value.trim()}>Add</button>
        </div>
      </form>
    </div>
  );
  return { ask, dialog };
}

export function DirectoriesPage() {
  const navigate = useNavigate();
  const [directories, setDirectories] = useState<Item[] | null>(null);
  const [libraries, setLibraries] = useState<Item[]>([]);
  const [parents, setParents] = useState<Item[]>([]);
  const [tab, setTab] = useState<string | null>(null);
  const [target, setTarget] = useState('primary');
  const [busy, setBusy] = useState<Record<string, string>>({});
  const [tagging, setTagging] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [batchRunning, setBatchRunning] = useState(false);
  const { isInstalled } = useAddons();
  const { ask, dialog } = usePathPrompt();

  const loadDirectories = useCallback(async () => {
    try {
      const answer = await fetchDirectories(true);
      const list: Item[] = answer?.directories ?? [];
      setDirectories(list);
      setTagging(new Set(list.filter((d) => Number(d.pending_tag_tasks) > 0).map(selectionKey)));
    } catch (e) {
      console.error('Failed to fetch directories:', e);
      setDirectories((d) => d ?? []);
    }
  }, []);
  const loadParents = useCallback(() =>
    listParentDirectories().then((a) => setParents(a?.parents ?? []), (e) => console.error('Failed to fetch parent directories:', e)), []);
  const loadLibraries = useCallback(() =>
    fetchLibraries().then((a) => setLibraries(a?.libraries ?? []), (e) => console.error('Failed to fetch libraries:', e)), []);

  useEffect(() => {
    loadDirectories();
    getLibraryStats().catch(() => undefined);
    loadLibraries();
    loadParents();
    return subscribeToLibraryEvents((event) => {
      if (event?.type === 'directory_added') { loadDirectories(); loadParents(); }
    });
  }, [loadDirectories, loadLibraries, loadParents]);

  const libraryIdOf = (l: Item) => (l.is_primary ? 'primary' : String(l.uuid));
  useEffect(() => {
    if (target === 'primary') return;
    const lib = libraries.find((l) => libraryIdOf(l) === target);
    if (!lib || !lib.mounted) setTarget('primary');
  }, [libraries, target]);

  const destination = (): string | null => {
    if (target === 'primary') return null;
    const lib = libraries.find((l) => libraryIdOf(l) === target);
    if (!lib || !lib.mounted) throw new Error('Select a mounted destination library');
    return String(lib.uuid);
  };

  const add = async () => {
    try {
      const library_id = destination();
      const path = await ask('Select folder to watch');
      if (!path) return;
      await addDirectory(path, { library_id });
      await loadDirectories();
    } catch (e) {
      toast.error(`Failed to add directory: ${detailOr(e)}`);
    }
  };
  const addParent = async () => {
    try {
      const library_id = destination();
      const path = await ask('Select parent folder to watch');
      if (!path) return;
      const answer = await addParentDirectory(path, { library_id });
      toast.success(answer?.message ?? 'Parent directory added');
      await Promise.all([loadDirectories(), loadParents()]);
    } catch (e) {
      toast.error(`Failed to add parent directory: ${detailOr(e)}`);
    }
  };

  const withBusy = async (d: Item, label: string, call: () => Promise<void>) => {
    const key = selectionKey(d);
    setBusy((b) => ({ ...b, [key]: label }));
    try { await call(); } finally { setBusy((b) => { const n = { ...b }; delete n[key]; return n; }); }
  };
  const name = (d: Item) => (d.name as string) || (d.path as string);

  const shown = (directories ?? []).filter((d) => {
    if (!tab) return true;
    const lib = libraries.find((l) => libraryIdOf(l) === tab);
    return lib ? d.library_id === lib.uuid : false;
  });
  const shownParents = parents.filter((p) => {
    if (!tab) return true;
    const lib = libraries.find((l) => libraryIdOf(l) === tab);
    return lib ? p.library_id === lib.uuid : false;
  });

  const removeSelected = async () => {
    const chosen = shown.filter((d) => selected.has(selectionKey(d)));
    const images = chosen.reduce((s, d) => s + (Number(d.image_count) || 0), 0);
    const names = chosen.slice(0, 5).map((d) => `- ${name(d)}`);
    if (chosen.length > 5) names.push(`... and ${chosen.length - 5} more`);
    if (!window.confirm(`Remove ${chosen.length} directories (${images.toLocaleString()} images) from watch list?\n\n${names.join('\n')}\n\nImages will be removed from library.\nActual files on disk will NOT be deleted.\n\nThis may take a while for large libraries.`)) return;
    setBatchRunning(true);
    const groups = new Map<string | null, number[]>();
    for (const key of selected) {
      const { libraryId, directoryId } = parseSelectionKey(key);
      groups.set(libraryId, [...(groups.get(libraryId) ?? []), directoryId]);
    }
    let deleted = 0;
    let removedImages = 0;
    try {
      for (const [libraryId, ids] of groups) {
        console.info(`[Bulk Remove] Deleting ${ids.length} directories from library ${libraryId ?? 'primary'}...`);
        const a = await bulkDeleteDirectories(ids, false, libraryId);
        deleted += Number(a?.deleted) || 0;
        removedImages += Number(a?.image_count) || 0;
      }
      console.info(`[Bulk Remove] Deleted ${deleted} directories, ${removedImages} images`);
      await loadDirectories();
    } catch (e) {
      toast.error(`Remove failed: ${detailOr(e)}`);
    } finally {
      setSelected(new Set());
      setBatchRunning(false);
    }
  };
  const rescanSelected = async () => {
    setBatchRunning(true);
    const keys = [...selected];
    setBusy((b) => Object.fromEntries([...Object.entries(b), ...keys.map((k) => [k, 'scan'])]));
    await Promise.all(keys.map(async (key) => {
      const { libraryId, directoryId } = parseSelectionKey(key);
      try { await scanDirectory(directoryId, libraryId); } catch (e) { console.error(`Scan failed for ${key}:`, e); }
    }));
    await loadDirectories();
    setBusy({});
    setSelected(new Set());
    setBatchRunning(false);
  };

  return (
    <div className="main-container">
      <GallerySidebar />
      <main className="content with-sidebar">
        <div className="page directories-page">
          <div className="page-header">
            <button className="mobile-only" aria-label="Back to gallery" title="Back to gallery" onClick={() => navigate('/')}>←</button>
            <div>
              <h1>Watch Directories</h1>
              <p style={{ color: 'var(--text-secondary)' }}>Add folders to automatically import and tag images.</p>
            </div>
          </div>
          <div className="library-tabs">
            <button className={tab === null ? 'active' : ''} onClick={() => setTab(null)}>All Libraries</button>
            {libraries.map((l) => (
              <button key={String(l.uuid)} className={tab === libraryIdOf(l) ? 'active' : ''} style={{ opacity: l.mounted ? 1 : 0.5 }}
                onClick={() => { setTab(libraryIdOf(l)); if (l.mounted) setTarget(libraryIdOf(l)); }}>
                {l.name}{l.mounted ? '' : ' (offline)'}
              </button>
            ))}
          </div>
          <div className="page-header">
            <button onClick={add}>+ Add Directory</button>
            <button onClick={addParent}>+ Add Parent Directory</button>
            <select aria-label="Add directories to library" value={target} disabled={libraries.length === 0} onChange={(e) => setTarget(e.target.value)}>
              {libraries.length === 0 && <option value="primary">Primary</option>}
              {libraries.map((l) => (
                <option key={String(l.uuid)} value={libraryIdOf(l)} disabled={!l.mounted}>{l.name}{l.mounted ? '' : ' (offline)'}</option>
              ))}
            </select>
          </div>
          {shownParents.length > 0 && (
            <section style={{ marginBottom: 16 }}>
              <h2>Parent Directories</h2>
              <p style={{ color: 'var(--text-secondary)' }}>These folders are watched for new subdirectories, which are automatically added.</p>
              {shownParents.map((p) => (
                <div className="directory-item" key={`${p.library_id}:${p.path}`}>
                  <strong>{String(p.path).split(/[\\/]/).filter(Boolean).pop() || p.path}</strong>
                  <span className="directory-path">
                    {p.path} · {p.child_count} {Number(p.child_count) === 1 ? 'subdirectory' : 'subdirectories'}{!tab && p.library_name ? ` · ${p.library_name}` : ''}
                  </span>
                  <div className="directory-actions">
                    {[false, true].map((children) => (
                      <button key={String(children)}
                        title={children ? 'Remove parent and all child directories' : 'Stop watching for new subdirectories (keep existing)'}
                        onClick={async () => {
                          try {
                            const a = await removeParentDirectory(String(p.path), { removeChildren: children, libraryId: (p.library_id as string) ?? null });
                            toast.success(a?.message ?? 'Removed');
                            await Promise.all([loadParents(), loadDirectories()]);
                          } catch (e) { toast.error(`Failed to remove parent: ${(e as Error).message}`); }
                        }}>{children ? 'Remove All' : 'Stop Watching'}</button>
                    ))}
                  </div>
                </div>
              ))}
            </section>
          )}
          {directories === null ? (
            <p>Loading...</p>
          ) : shown.length === 0 ? (
            <p className="empty-state">{tab ? 'No directories in this library yet.' : 'No directories added yet. Add a folder to get started!'}</p>
          ) : (
            <>
              <div className="page-header">
                <span>{shown.length} directories</span>
                <button onClick={() => setSelected(new Set(shown.map(selectionKey)))}>Select All</button>
                <button disabled={selected.size === 0} onClick={() => setSelected(new Set())}>Unselect All</button>
              </div>
              {selected.size > 0 && (
                <div className="page-header">
                  <span>{selected.size} selected</span>
                  <button disabled={batchRunning} onClick={rescanSelected}>Rescan All</button>
                  <button disabled={batchRunning} onClick={removeSelected}>Remove All</button>
                  <button disabled={batchRunning} onClick={() => setSelected(new Set())}>Clear</button>
                </div>
              )}
              <div className="directory-list">
                {shown.map((d) => {
                  const key = selectionKey(d);
                  const libraryId = (d.library_id as string) ?? null;
                  return (
                    <div key={key} className={`directory-item${d.enabled === false ? ' disabled' : ''}`} data-directory-key={key}>
                      <div style={{ display: 'flex', gap: 10, alignItems: 'center' }}>
                        <input type="checkbox" aria-label={`Select ${name(d)}`} checked={selected.has(key)}
                          onChange={() => setSelected((s) => { const n = new Set(s); if (n.has(key)) n.delete(key); else n.add(key); return n; })} />
                        <strong className="directory-name">{d.name}</strong>
                        <span>{d.image_count ?? 0} images</span>
                        {d.path_exists === false && <span className="path-missing">Path not found</span>}
                        <span>{d.enabled === false ? 'Disabled' : '✓ Active'}</span>
                      </div>
                      <div className="directory-path">{d.path}</div>
                      <div className="directory-stats">
                        <span title="Images with age detection">Age: {d.age_detected_pct ?? 0}%</span>
                        <span title="Images with tessly tags">Tagged: {d.tagged_pct ?? 0}%</span>
                        <span title="Favorited images">Favorites: {d.favorited_count ?? 0}</span>
                      </div>
                      <div className="directory-switches">
                        {isInstalled('auto-tagger') && (
                          tagging.has(key) ? (
                            <button title="Stop tagging and clear queue" onClick={async () => {
                              setTagging((t) => { const n = new Set(t); n.delete(key); return n; });
                              try { await clearDirectoryTagQueue(Number(d.id)); } catch (e) { console.error('Failed to clear queue:', e); }
                            }}>⏹ Tag</button>
                          ) : (
                            <button title="Start tagging untagged images" onClick={async () => {
                              setTagging((t) => new Set(t).add(key));
                              try { await tagUntagged(Number(d.id)); } catch (e) {
                                console.error('Failed to start tagging:', e);
                                setTagging((t) => { const n = new Set(t); n.delete(key); return n; });
                              }
                            }}>▶ Tag</button>
                          )
                        )}
                        {[...(isInstalled('age-detector') ? [['auto_age_detect', 'Age Detect', 'Auto-detect ages on new images'] as [string, string, string]] : []), ...SWITCHES].map(([field, label, title]) => (
                          <button key={field} title={title} className={d[field] ? 'active' : ''} onClick={async () => {
                            const value = !d[field];
                            setDirectories((list) => (list ?? []).map((x) => (selectionKey(x) === key ? { ...x, [field]: value } : x)));
                            try { await updateDirectory(Number(d.id), { [field]: value }, libraryId); } catch (e) {
                              console.error('Failed to update:', e);
                              await loadDirectories();
                            }
                          }}>{d[field] ? '☑' : '☐'} {label}</button>
                        ))}
                      </div>
                      <div className="directory-actions">
                        <button disabled={!!busy[key]} onClick={() => withBusy(d, 'scan', async () => {
                          try { await scanDirectory(Number(d.id), libraryId); await loadDirectories(); } catch (e) {
                            console.error('Scan failed:', e);
                            toast.error(`Scan failed: ${(e as Error).message}`);
                          }
                        })}>{busy[key] === 'scan' ? 'Scanning...' : 'Rescan'}</button>
                        <button title="Fix moved files and remove missing entries" disabled={!!busy[key]} onClick={() => withBusy(d, 'repair', async () => {
                          try {
                            const a = await repairDirectoryPaths(Number(d.id), libraryId);
                            toast.success(`Repair complete:\n${a.valid} files OK\n${a.repaired} paths fixed\n${a.removed} missing removed`);
                            await loadDirectories();
                          } catch (e) { toast.error(`Repair failed: ${detailOr(e)}`); }
                        })}>{busy[key] === 'repair' ? 'Repairing...' : 'Repair'}</button>
                        <button onClick={async () => {
                          if (!window.confirm(`Remove "${name(d)}" from watch list?\n\nImages will be removed from library.\nActual files on disk will NOT be deleted.`)) return;
                          try { await removeDirectory(Number(d.id), false, libraryId); await loadDirectories(); } catch (e) {
                            console.error('Remove failed:', e);
                            toast.error(`Remove failed: ${(e as Error).message}`);
                          }
                        }}>Remove</button>
                      </div>
                    </div>
                  );
                })}
              </div>
            </>
          )}
        </div>
      </main>
      {dialog}
    </div>
  );
}
