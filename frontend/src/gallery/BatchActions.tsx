// The gallery's selection and the batch actions on it (retag, age detection, move, delete)
// with their dialogs. The page decides when cards are selectable; this module keeps what is
// picked and acts on it.
import { useMemo, useState } from 'react';
import {
  batchAgeDetect, batchDeleteImages, batchMoveImages, batchRetag, fetchDirectories, fetchLibraries, imageAddress, itemKey, type ImageAddress, type Item,
} from '../api/client';
import { moveTargetGroups, type MoveTargetGroup } from './moveTargets';
import { toast } from '../toast';

const errorMessage = (e: unknown) => (e as { response?: { data?: { detail?: string } } })?.response?.data?.detail ?? (e as Error)?.message ?? 'Unknown error';

type MoveTarget = { library_id: string; directory_id: number };
const moveTargetOf = (d: Item): MoveTarget => ({ library_id: String(d.library_id ?? 'primary'), directory_id: Number(d.id) });
const sameTarget = (a: MoveTarget | null, b: MoveTarget) => !!a && a.library_id === b.library_id && a.directory_id === b.directory_id;

export interface Selection {
  picked: Map<string, ImageAddress>;
  keys: Set<string>;
  toggle: (item: Item) => void;
  clear: () => void;
}

// Picked cards by item key: two libraries' (or directories') cards may carry the same image id.
export function useSelection(): Selection {
  const [picked, setPicked] = useState<Map<string, ImageAddress>>(new Map());
  const keys = useMemo(() => new Set(picked.keys()), [picked]);
  const toggle = (item: Item) => setPicked((s) => {
    const key = itemKey(item);
    const n = new Map(s);
    if (n.has(key)) n.delete(key); else n.set(key, imageAddress(item));
    return n;
  });
  const clear = () => setPicked(new Map());
  return { picked, keys, toggle, clear };
}

// The action bar while anything is picked, and the delete and move dialogs. `reload` reads
// the gallery's first page again after pictures left it.
export function BatchActions({ selection, isInstalled, reload }: {
  selection: Selection;
  isInstalled: (id: string) => boolean;
  reload: () => Promise<unknown>;
}) {
  const [busy, setBusy] = useState(false);
  const [deleteDialog, setDeleteDialog] = useState<{ open: boolean; files: boolean }>({ open: false, files: false });
  const [moveDialog, setMoveDialog] = useState<{ open: boolean; groups: MoveTargetGroup[]; chosen: MoveTarget | null }>({ open: false, groups: [], chosen: null });
  const items = [...selection.picked.values()];
  const count = selection.picked.size;
  const run = async (call: () => Promise<void>) => {
    setBusy(true);
    try { await call(); } finally { setBusy(false); }
  };

  return (
    <>
      {count > 0 && (
        <div className="batch-action-bar">
          <span>{count} selected</span>
          {isInstalled('auto-tagger') && (
            <button disabled={busy} onClick={() => run(async () => {
              try {
                const a = await batchRetag(items);
                toast.success(`Queued ${a.queued} images for retagging`);
                selection.clear();
              } catch (e) { toast.error(`Batch retag failed: ${errorMessage(e)}`); }
            })}>Retag</button>
          )}
          {isInstalled('age-detector') && (
            <button disabled={busy} onClick={() => run(async () => {
              try {
                const a = await batchAgeDetect(items);
                toast.success(`Queued ${a.queued} images for age detection`);
              } catch (e) { toast.error(`Batch age detection failed: ${errorMessage(e)}`); }
            })}>Age Detect</button>
          )}
          <button disabled={busy} onClick={async () => {
            try {
              const [a, l] = await Promise.all([fetchDirectories(), fetchLibraries()]);
              if (!Array.isArray(a?.directories)) throw new Error('Directory service returned an invalid response');
              setMoveDialog({ open: true, groups: moveTargetGroups(l?.libraries ?? [], a.directories), chosen: null });
            } catch (e) { toast.error(`Failed to load move destinations: ${errorMessage(e)}`); }
          }}>Move</button>
          <button disabled={busy} onClick={() => setDeleteDialog({ open: true, files: false })}>Delete</button>
          <button disabled={busy} onClick={() => selection.clear()}>Clear</button>
        </div>
      )}
      {deleteDialog.open && (
        <div className="modal-overlay" onClick={() => setDeleteDialog({ open: false, files: false })}>
          <div className="modal-content" onClick={(e) => e.stopPropagation()}>
            <h3>Delete {count} images?</h3>
            <p>This action cannot be undone.</p>
            <label><input type="checkbox" checked={deleteDialog.files} onChange={(e) => setDeleteDialog({ open: true, files: e.target.checked })} /> Also delete original files from disk</label>
            <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
              <button onClick={() => setDeleteDialog({ open: false, files: false })}>Cancel</button>
              <button disabled={busy} onClick={() => run(async () => {
                try {
                  await batchDeleteImages(items, deleteDialog.files);
                  await reload();
                  selection.clear();
                  setDeleteDialog({ open: false, files: false });
                } catch (e) { console.error('Batch delete failed:', e); }
              })}>{busy ? 'Deleting...' : 'Delete'}</button>
            </div>
          </div>
        </div>
      )}
      {moveDialog.open && (
        <div className="modal-overlay" onClick={() => setMoveDialog((m) => ({ ...m, open: false }))}>
          <div className="modal-content" onClick={(e) => e.stopPropagation()}>
            <h3>Move {count} images</h3>
            <p>Select destination directory:</p>
            {moveDialog.groups.map((g) => (
              <fieldset key={g.libraryId} className="move-target-library">
                <legend>{g.libraryName}</legend>
                {g.directories.map((d) => (
                  <label key={`${d.library_id}:${d.id}`}>
                    <input type="radio" name="move-target" checked={sameTarget(moveDialog.chosen, moveTargetOf(d))}
                      onChange={() => setMoveDialog((m) => ({ ...m, chosen: moveTargetOf(d) }))} />
                    {' '}{d.name || String(d.path).split(/[\\/]/).filter(Boolean).pop()} <small>{d.path}</small>
                  </label>
                ))}
              </fieldset>
            ))}
            <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
              <button onClick={() => setMoveDialog((m) => ({ ...m, open: false }))}>Cancel</button>
              <button disabled={busy || moveDialog.chosen === null} onClick={() => run(async () => {
                try {
                  const a = await batchMoveImages(items, moveDialog.chosen!);
                  toast.success(`Moved ${a.moved} images`);
                  await reload();
                  selection.clear();
                  setMoveDialog({ open: false, groups: [], chosen: null });
                } catch (e) { console.error('Batch move failed:', e); }
              })}>{busy ? 'Moving...' : 'Move'}</button>
            </div>
          </div>
        </div>
      )}
    </>
  );
}
