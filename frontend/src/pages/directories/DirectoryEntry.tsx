import type { Item } from '../../api/client';
import { displayName } from './model';
import { PlayIcon, StopIcon } from '../../components/Icons';

export type BusyKind = 'scan' | 'prune' | 'repair' | 'relocate';

type Switch = [field: string, label: string, title: string];
const AGE_SWITCH: Switch = ['auto_age_detect', 'Age Detect', 'Auto-detect ages on new images'];
const SWITCHES: Switch[] = [
  ['public_access', 'Public', 'Allow public network access to this directory'],
  ['show_images', 'Images', 'Show images from this directory in gallery'],
  ['show_videos', 'Videos', 'Show videos from this directory in gallery'],
  ['family_safe', 'Family Safe', 'Mark as family-safe (shown when family mode is locked)'],
  ['lan_visible', 'LAN', 'Allow LAN network access to this directory'],
];

export interface DirectoryActions {
  toggleSelected: () => void;
  setSwitch: (field: string, value: boolean) => void;
  setTagging: (start: boolean) => void;
  rescan: () => void;
  repair: () => void;
  prune: () => void;
  relocate: () => void;
  comfyui: () => void;
  remove: () => void;
}

interface Props {
  directory: Item;
  selectionKey: string;
  selected: boolean;
  busy: BusyKind | undefined;
  tagging: boolean;
  showTag: boolean;
  showAge: boolean;
  actions: DirectoryActions;
}

export function DirectoryEntry({ directory: d, selectionKey, selected, busy, tagging, showTag, showAge, actions }: Props) {
  const switches = showAge ? [AGE_SWITCH, ...SWITCHES] : SWITCHES;
  return (
    <div className={`directory-item${d.enabled === false ? ' disabled' : ''}`} data-directory-key={selectionKey}>
      <div className="directory-head">
        <input type="checkbox" aria-label={`Select ${displayName(d)}`} checked={selected} onChange={actions.toggleSelected} />
        <strong className="directory-name">{displayName(d)}</strong>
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
        {showTag && (tagging ? (
          <button title="Stop tagging and clear queue" onClick={() => actions.setTagging(false)}><StopIcon /> Tag</button>
        ) : (
          <button title="Start tagging untagged images" onClick={() => actions.setTagging(true)}><PlayIcon /> Tag</button>
        ))}
        {switches.map(([field, label, title]) => (
          <button key={field} title={title} className={d[field] ? 'active' : ''} onClick={() => actions.setSwitch(field, !d[field])}>
            {d[field] ? '☑' : '☐'} {label}
          </button>
        ))}
      </div>
      <div className="directory-actions">
        <button disabled={!!busy} onClick={actions.rescan}>{busy === 'scan' ? 'Scanning...' : 'Rescan'}</button>
        <button title="Fix moved files and remove missing entries" disabled={!!busy} onClick={actions.repair}>
          {busy === 'repair' ? 'Repairing...' : 'Repair'}
        </button>
        <button title="Move non-favorited images to dumpster" disabled={!!busy || !Number(d.image_count)} onClick={actions.prune}>
          {busy === 'prune' ? 'Pruning...' : 'Prune'}
        </button>
        <button title="Change directory location (if folder was moved)" disabled={!!busy} onClick={actions.relocate}>
          {busy === 'relocate' ? 'Relocating...' : 'Edit Path'}
        </button>
        <button title="Configure ComfyUI metadata extraction" onClick={actions.comfyui}>ComfyUI</button>
        <button onClick={actions.remove}>Remove</button>
      </div>
    </div>
  );
}

interface ParentProps {
  parents: Item[];
  showLibraryName: boolean;
  remove: (parent: Item, removeChildren: boolean) => void;
}

export function ParentDirectories({ parents, showLibraryName, remove }: ParentProps) {
  return (
    <section className="parent-directories">
      <h2>Parent Directories</h2>
      <p className="directories-note">These folders are watched for new subdirectories, which are automatically added.</p>
      {parents.map((p) => (
        <div className="directory-item" key={`${p.library_id}:${p.path}`}>
          <strong>{String(p.path).split(/[\\/]/).filter(Boolean).pop() || p.path}</strong>
          <span className="directory-path">
            {p.path} · {p.child_count} {Number(p.child_count) === 1 ? 'subdirectory' : 'subdirectories'}
            {showLibraryName && p.library_name ? ` · ${p.library_name}` : ''}
          </span>
          <div className="directory-actions">
            <button title="Stop watching for new subdirectories (keep existing)" onClick={() => remove(p, false)}>Stop Watching</button>
            <button title="Remove parent and all child directories" onClick={() => remove(p, true)}>Remove All</button>
          </div>
        </div>
      ))}
    </section>
  );
}
