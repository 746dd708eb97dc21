import { useState } from 'react';
import { addLibrary, mountLibrary, removeLibrary, unmountLibrary, type Item } from '../../api/client';
import { toast } from '../../toast';
import { defaultLibraryName, failureText, libraryIdOf } from './model';

// Runs one library call; a failure shows the server's reason, a success re-reads the page.
async function libraryCall(call: () => Promise<unknown>, reload: () => Promise<unknown>): Promise<boolean> {
  try {
    await call();
  } catch (e) {
    toast.error(failureText(e));
    return false;
  }
  await reload();
  return true;
}

interface TabsProps {
  libraries: Item[];
  tab: string | null;
  onSelect: (library: Item | null) => void;
  reload: () => Promise<unknown>;
}

// The library tabs with the form that mounts or creates a further library.
export function LibraryTabs({ libraries, tab, onSelect, reload }: TabsProps) {
  const [open, setOpen] = useState(false);
  const [path, setPath] = useState('');
  const [name, setName] = useState('');
  const [createNew, setCreateNew] = useState(false);

  const submit = async () => {
    const trimmed = path.trim();
    if (!trimmed) return;
    const done = await libraryCall(() => addLibrary(trimmed, name.trim() || defaultLibraryName(trimmed), true, createNew), reload);
    if (!done) return;
    setPath('');
    setName('');
    setCreateNew(false);
    setOpen(false);
  };

  return (
    <>
      <div className="library-tabs">
        <button className={tab === null ? 'active' : ''} onClick={() => onSelect(null)}>All Libraries</button>
        {libraries.map((l) => (
          <button key={String(l.uuid)} className={tab === libraryIdOf(l) ? 'active' : ''} style={{ opacity: l.mounted ? 1 : 0.5 }}
            onClick={() => onSelect(l)}>
            {l.name}{l.mounted ? '' : ' (offline)'}
          </button>
        ))}
        <button onClick={() => setOpen((o) => !o)}>{open ? 'Cancel' : '+'}</button>
      </div>
      {open && (
        <form className="library-form" onSubmit={(e) => { e.preventDefault(); submit(); }}>
          <input placeholder="Path to folder containing library.db" aria-label="Library path" value={path} onChange={(e) => setPath(e.target.value)} />
          <input placeholder="Library name (optional)" aria-label="Library name" value={name} onChange={(e) => setName(e.target.value)} />
          <label>
            <input type="checkbox" checked={createNew} onChange={(e) => setCreateNew(e.target.checked)} />
            Create new empty library at this path
          </label>
          <button type="submit">{createNew ? 'Create Library' : 'Mount Library'}</button>
        </form>
      )}
    </>
  );
}

// What stands under the tabs for a further library: its path and its mount, unmount and
// remove actions.
export function LibraryPanel({ library, reload }: { library: Item; reload: () => Promise<unknown> }) {
  const uuid = String(library.uuid);
  return (
    <div className="library-panel">
      <span className="directory-path">{library.path}</span>
      {library.mounted ? (
        <button onClick={() => libraryCall(() => unmountLibrary(uuid), reload)}>Unmount</button>
      ) : (
        <button disabled={!library.accessible} onClick={() => libraryCall(() => mountLibrary(uuid), reload)}>Mount</button>
      )}
      <button onClick={() => {
        if (window.confirm('Remove this library? (Files will not be deleted)')) libraryCall(() => removeLibrary(uuid), reload);
      }}>Remove</button>
      {!library.accessible && <span className="path-missing">Path not accessible</span>}
    </div>
  );
}

// Stands in for the directory list of a library that is not mounted.
export function UnmountedLibrary({ library, reload }: { library: Item; reload: () => Promise<unknown> }) {
  return (
    <div className="empty-state">
      <p>This library is not mounted. Mount it to manage directories.</p>
      {library.accessible ? (
        <button onClick={() => libraryCall(() => mountLibrary(String(library.uuid)), reload)}>Mount Library</button>
      ) : (
        <button disabled>Path Not Accessible</button>
      )}
    </div>
  );
}
