import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router-dom';
import {
  addDirectory, addParentDirectory, bulkDeleteDirectories, bulkRepairDirectories, clearDirectoryTagQueue, fetchDirectories,
  fetchLibraries, getLibraryStats, listParentDirectories, pruneDirectory, removeDirectory, removeParentDirectory,
  repairDirectoryPaths, scanDirectory, subscribeToLibraryEvents, tagUntagged, updateDirectory, updateDirectoryPath, type Item,
} from '../api/client';
import { useAddons } from '../addonStatus';
import { GallerySidebar } from '../components/GallerySidebar';
import { toast } from '../toast';
import { ComfyUiConfigModal } from './directories/ComfyUiConfigModal';
import { DirectoryEntry, ParentDirectories, type BusyKind } from './directories/DirectoryEntry';
import { LibraryPanel, LibraryTabs, UnmountedLibrary } from './directories/Libraries';
import {
  addRepairTotals, batchRepairText, displayName, DUMPSTER_PATH_KEY, failureText, groupByLibrary, libraryIdOf, onTab,
  parseSelectionKey, pruneAllConfirmText, pruneConfirmText, pruneResultText, relocateConfirmText, removeAllConfirmText,
  removeConfirmText, repairLines, selectionKey, type RepairTotals,
} from './directories/model';
import { usePathPrompt } from './directories/usePathPrompt';
import './directories/directories.css';

const dumpsterPath = () => localStorage.getItem(DUMPSTER_PATH_KEY) || null;

const without = <T,>(set: Set<T>, value: T) => { const n = new Set(set); n.delete(value); return n; };

export function DirectoriesPage() {
  const navigate = useNavigate();
  const [directories, setDirectories] = useState<Item[] | null>(null);
  const [libraries, setLibraries] = useState<Item[]>([]);
  const [parents, setParents] = useState<Item[]>([]);
  const [tab, setTab] = useState<string | null>(null);
  const [target, setTarget] = useState('primary');
  const [busy, setBusy] = useState<Record<string, BusyKind>>({});
  const [tagging, setTagging] = useState<Set<string>>(new Set());
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [batchRunning, setBatchRunning] = useState(false);
  const { isInstalled } = useAddons();
  const { ask, dialog } = usePathPrompt();
  const [comfyui, setComfyui] = useState<Item | null>(null);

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
  const loadStats = useCallback(() => getLibraryStats().catch((e) => console.error('Failed to fetch library stats:', e)), []);
  const reloadLibraries = useCallback(() => Promise.all([loadLibraries(), loadDirectories(), loadParents()]), [loadLibraries, loadDirectories, loadParents]);

  useEffect(() => {
    loadDirectories();
    loadStats();
    loadLibraries();
    loadParents();
    return subscribeToLibraryEvents((event) => {
      if (event?.type === 'directory_added') { loadDirectories(); loadParents(); }
    });
  }, [loadDirectories, loadStats, loadLibraries, loadParents]);

  const libraryById = (id: string) => libraries.find((l) => libraryIdOf(l) === id);
  // A destination or a tab whose library went away (unmounted or removed) does not linger.
  useEffect(() => {
    if (target !== 'primary' && !libraryById(target)?.mounted) setTarget('primary');
    if (tab !== null && libraries.length > 0 && !libraryById(tab)) setTab(null);
  }, [libraries, target, tab]);

  const destination = (): string | null => {
    if (target === 'primary') return null;
    const lib = libraryById(target);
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
      toast.error(`Failed to add directory: ${failureText(e)}`);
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
      toast.error(`Failed to add parent directory: ${failureText(e)}`);
    }
  };
  const removeParent = async (p: Item, removeChildren: boolean) => {
    try {
      const a = await removeParentDirectory(String(p.path), { removeChildren, libraryId: (p.library_id as string) ?? null });
      toast.success(a?.message ?? 'Removed');
      await Promise.all([loadParents(), loadDirectories()]);
    } catch (e) {
      toast.error(`Failed to remove parent: ${(e as Error).message}`);
    }
  };

  const setBusyMark = (keys: string[], kind: BusyKind | null) => setBusy((b) => {
    const n = { ...b };
    for (const k of keys) { if (kind) n[k] = kind; else delete n[k]; }
    return n;
  });
  const withBusy = async (key: string, kind: BusyKind, call: () => Promise<void>) => {
    setBusyMark([key], kind);
    try { await call(); } finally { setBusyMark([key], null); }
  };

  const actionsFor = (d: Item) => {
    const key = selectionKey(d);
    const id = Number(d.id);
    const libraryId = (d.library_id as string) ?? null;
    return {
      toggleSelected: () => setSelected((s) => (s.has(key) ? without(s, key) : new Set(s).add(key))),
      setSwitch: async (field: string, value: boolean) => {
        setDirectories((list) => (list ?? []).map((x) => (selectionKey(x) === key ? { ...x, [field]: value } : x)));
        try { await updateDirectory(id, { [field]: value }, libraryId); } catch (e) {
          console.error('Failed to update:', e);
          await loadDirectories();
        }
      },
      setTagging: async (start: boolean) => {
        if (start) {
          setTagging((t) => new Set(t).add(key));
          try { await tagUntagged(id, libraryId); } catch (e) {
            console.error('Failed to start tagging:', e);
            setTagging((t) => without(t, key));
          }
        } else {
          setTagging((t) => without(t, key));
          try { await clearDirectoryTagQueue(id, libraryId); } catch (e) { console.error('Failed to clear queue:', e); }
        }
      },
      rescan: () => withBusy(key, 'scan', async () => {
        try { await scanDirectory(id, libraryId); await loadDirectories(); } catch (e) {
          console.error('Scan failed:', e);
          toast.error(`Scan failed: ${(e as Error).message}`);
        }
      }),
      repair: () => withBusy(key, 'repair', async () => {
        try {
          const a = await repairDirectoryPaths(id, libraryId);
          toast.success(`Repair complete:\n${repairLines(a ?? {})}`);
          await loadDirectories();
        } catch (e) { toast.error(`Repair failed: ${failureText(e)}`); }
      }),
      prune: async () => {
        const dumpster = dumpsterPath();
        if (!window.confirm(pruneConfirmText(d, dumpster))) return;
        await withBusy(key, 'prune', async () => {
          try {
            const a = await pruneDirectory(id, dumpster, libraryId);
            toast.success(pruneResultText(a ?? {}));
            await Promise.all([loadDirectories(), loadStats()]);
          } catch (e) { toast.error(`Prune failed: ${(e as Error).message}`); }
        });
      },
      relocate: async () => {
        const path = await ask('Select the folder\'s new location', 'Choose');
        if (!path || path === d.path) return;
        if (!window.confirm(relocateConfirmText(String(d.path), path))) return;
        await withBusy(key, 'relocate', async () => {
          try {
            const a = await updateDirectoryPath(id, path, libraryId);
            toast.success(`Directory relocated.\n${Number(a?.files_updated) || 0} file references updated.`);
            await loadDirectories();
          } catch (e) { toast.error(`Relocate failed: ${failureText(e)}`); }
        });
      },
      comfyui: () => setComfyui(d),
      remove: async () => {
        if (!window.confirm(removeConfirmText(d))) return;
        try { await removeDirectory(id, false, libraryId); await loadDirectories(); } catch (e) {
          console.error('Remove failed:', e);
          toast.error(`Remove failed: ${(e as Error).message}`);
        }
      },
    };
  };

  const shown = (directories ?? []).filter((d) => onTab(d, tab, libraries));
  const shownParents = parents.filter((p) => onTab(p, tab, libraries));
  // The batch actions work on what the user sees as selected: directories still listed,
  // whichever tab they were selected on.
  const chosen = (directories ?? []).filter((d) => selected.has(selectionKey(d)));
  const chosenKeys = chosen.map(selectionKey);

  const batch = async (call: () => Promise<void>) => {
    setBatchRunning(true);
    try { await call(); } finally { setBatchRunning(false); }
  };
  const rescanSelected = () => batch(async () => {
    setBusyMark(chosenKeys, 'scan');
    await Promise.all(chosenKeys.map(async (key) => {
      const { libraryId, directoryId } = parseSelectionKey(key);
      try { await scanDirectory(directoryId, libraryId); } catch (e) { console.error(`Scan failed for ${key}:`, e); }
    }));
    await loadDirectories();
    setBusyMark(chosenKeys, null);
    setSelected(new Set());
  });
  const repairSelected = () => batch(async () => {
    try {
      let sum: RepairTotals = { valid: 0, repaired: 0, removed: 0, orphan_thumbnails: 0 };
      for (const [libraryId, ids] of groupByLibrary(chosenKeys)) {
        sum = addRepairTotals(sum, (await bulkRepairDirectories(ids, libraryId))?.totals);
      }
      toast.success(batchRepairText(sum));
      await loadDirectories();
    } catch (e) {
      toast.error(`Batch repair failed: ${failureText(e)}`);
    }
  });
  const pruneSelected = () => {
    const dumpster = dumpsterPath();
    if (!window.confirm(pruneAllConfirmText(chosen, dumpster))) return;
    return batch(async () => {
      let pruned = 0;
      for (const key of chosenKeys) {
        const { libraryId, directoryId } = parseSelectionKey(key);
        try { pruned += Number((await pruneDirectory(directoryId, dumpster, libraryId))?.moved) || 0; } catch (e) {
          console.error(`Prune failed for ${key}:`, e);
        }
      }
      toast.success(`Pruned ${pruned} images total`);
      await Promise.all([loadDirectories(), loadStats()]);
      setSelected(new Set());
    });
  };
  const removeSelected = () => {
    if (!window.confirm(removeAllConfirmText(chosen))) return;
    return batch(async () => {
      let deleted = 0;
      let images = 0;
      try {
        for (const [libraryId, ids] of groupByLibrary(chosenKeys)) {
          console.info(`[Bulk Remove] Deleting ${ids.length} directories from library ${libraryId ?? 'primary'}...`);
          const a = await bulkDeleteDirectories(ids, false, libraryId);
          deleted += Number(a?.deleted) || 0;
          images += Number(a?.image_count) || 0;
        }
        console.info(`[Bulk Remove] Deleted ${deleted} directories, ${images} images`);
        await loadDirectories();
      } catch (e) {
        toast.error(`Remove failed: ${failureText(e)}`);
      } finally {
        setSelected(new Set());
      }
    });
  };

  const tabLibrary = tab ? libraryById(tab) : undefined;
  const selectAll = () => setSelected(new Set(shown.map(selectionKey)));

  return (
    <div className="main-container">
      <GallerySidebar />
      <main className="content with-sidebar">
        <div className="page directories-page">
          <div className="page-header">
            <button className="mobile-only" aria-label="Back to gallery" title="Back to gallery" onClick={() => navigate('/')}>←</button>
            <div>
              <h1>Watch Directories</h1>
              <p className="directories-note">Add folders to automatically import and tag images.</p>
            </div>
          </div>
          <LibraryTabs libraries={libraries} tab={tab} reload={reloadLibraries} onSelect={(l) => {
            setTab(l ? libraryIdOf(l) : null);
            if (l?.mounted) setTarget(libraryIdOf(l));
          }} />
          {tabLibrary && !tabLibrary.is_primary && <LibraryPanel library={tabLibrary} reload={reloadLibraries} />}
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
          {shownParents.length > 0 && <ParentDirectories parents={shownParents} showLibraryName={!tab} remove={removeParent} />}
          {tabLibrary && !tabLibrary.mounted ? (
            <UnmountedLibrary library={tabLibrary} reload={reloadLibraries} />
          ) : directories === null ? (
            <p>Loading...</p>
          ) : shown.length === 0 ? (
            <p className="empty-state">{tab ? 'No directories in this library yet.' : 'No directories added yet. Add a folder to get started!'}</p>
          ) : (
            <>
              <div className="page-header">
                <span>{shown.length} directories</span>
                <button onClick={selectAll}>Select All</button>
                <button disabled={chosen.length === 0} onClick={() => setSelected(new Set())}>Unselect All</button>
              </div>
              {chosen.length > 0 && (
                <div className="selection-bar">
                  <span>{chosen.length} selected</span>
                  <a href="#" onClick={(e) => { e.preventDefault(); selectAll(); }}>Select All</a>
                  <button disabled={batchRunning} onClick={rescanSelected}>Rescan All</button>
                  <button disabled={batchRunning} onClick={repairSelected}>Repair All</button>
                  <button disabled={batchRunning} onClick={pruneSelected}>Prune All</button>
                  <button disabled={batchRunning} onClick={removeSelected}>Remove All</button>
                  <button disabled={batchRunning} onClick={() => setSelected(new Set())}>Clear</button>
                </div>
              )}
              <div className="directory-list">
                {shown.map((d) => {
                  const key = selectionKey(d);
                  return (
                    <DirectoryEntry key={key} directory={d} selectionKey={key} selected={selected.has(key)} busy={busy[key]}
                      tagging={tagging.has(key)} showTag={isInstalled('auto-tagger')} showAge={isInstalled('age-detector')}
                      actions={actionsFor(d)} />
                  );
                })}
              </div>
            </>
          )}
        </div>
      </main>
      {dialog}
      {comfyui && (
        <ComfyUiConfigModal directoryId={Number(comfyui.id)} directoryName={displayName(comfyui)} libraryId={(comfyui.library_id as string) ?? null}
          onClose={() => setComfyui(null)} onSave={loadDirectories} />
      )}
    </div>
  );
}

