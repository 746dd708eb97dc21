// The data tab drives the program's storage migration: the per-directory databases of the
// watched directories are copied into the main database, all of them ("full") or the chosen
// ones ("selective"). Nothing moves on disk and nothing needs a restart.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  cleanupMigration, deleteSourceData, getMigrationDirectories, getMigrationInfo, getMigrationStatus, startMigration,
  stopMigration, subscribeToMigrationEvents, validateMigration,
} from '../../api/client';
import { toast } from '../../toast';
import { failureDetail, formatSize } from './model';

const STATUS_POLL_MS = 1000;

interface MigrationDirectory { id: number; name: string; path: string; image_count: number; total_file_size: number; path_exists: boolean; db_exists: boolean }
interface Validation { valid: boolean; directory_count?: number; image_count?: number; estimated_size?: number; errors?: string[]; mode: string }
interface Progress { completed: number; total: number; directories_completed: number; directories_total: number; current: string | null }
interface Result { ok: boolean; migrated?: number; skipped?: number; failed?: number; error?: string }

export function DataTab() {
  const [info, setInfo] = useState<{ current_mode?: string } | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [directories, setDirectories] = useState<MigrationDirectory[] | null>(null);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [validation, setValidation] = useState<Validation | null>(null);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [result, setResult] = useState<Result | null>(null);
  const [error, setError] = useState<string | null>(null);
  const total = useRef(0);

  const loadInfo = useCallback(async () => {
    try {
      const a = await getMigrationInfo();
      setInfo(a);
      if (a?.status === 'running') setRunning(true);
    } catch (e) {
      setLoadError(`Failed to load migration info: ${failureDetail(e, 'Unknown error')}`);
    }
  }, []);
  const loadDirectories = useCallback(async () => {
    try {
      const a = await getMigrationDirectories('per_directory');
      const list: MigrationDirectory[] = (a?.directories ?? []).filter((d: MigrationDirectory) => d.db_exists);
      setDirectories(list);
      setSelected(new Set(list.map((d) => d.id)));
    } catch (e) {
      setError(`Failed to load directories: ${failureDetail(e, 'Unknown error')}`);
    }
  }, []);
  useEffect(() => { loadInfo(); loadDirectories(); }, [loadInfo, loadDirectories]);

  const finish = useCallback((r: Result) => {
    setRunning(false);
    setResult(r);
    setValidation(null);
    loadInfo();
    loadDirectories();
  }, [loadInfo, loadDirectories]);

  useEffect(() => {
    if (!running) return;
    const stop = subscribeToMigrationEvents((event) => {
      const d = event?.data ?? {};
      if (event?.type === 'migration_progress') {
        setProgress((p) => ({
          completed: Number(d.completed) || 0, total: Number(d.total) || 0, directories_completed: Number(d.directories_completed) || 0,
          directories_total: p?.directories_total ?? total.current, current: d.directory_name ?? null,
        }));
      } else if (event?.type === 'migration_completed') {
        finish({ ok: true, migrated: d.total_migrated, skipped: d.total_skipped, failed: d.total_failed });
      } else if (event?.type === 'migration_error') {
        finish({ ok: false, error: d.error });
      }
    });
    const timer = setInterval(async () => {
      try {
        const s = await getMigrationStatus();
        if (s?.status === 'running') {
          setProgress({ completed: s.completed ?? 0, total: s.total ?? 0, directories_completed: s.directories_completed ?? 0,
            directories_total: s.directories_total ?? 0, current: s.current_directory ?? null });
        } else if (s?.status === 'completed') {
          finish({ ok: true, migrated: s.completed, failed: (s.errors ?? []).length });
        } else if (s?.status === 'failed' || s?.status === 'cancelled') {
          finish({ ok: false, error: (s.errors ?? []).join('; ') || s.status });
        }
      } catch (e) {
        console.error('Failed to get migration status:', e);
      }
    }, STATUS_POLL_MS);
    return () => { stop(); clearInterval(timer); };
  }, [running, finish]);

  if (loadError && !info) return <p className="settings-error">{loadError}</p>;
  if (!info || directories === null) return <p>Loading...</p>;

  const list = directories;
  const chosen = list.filter((d) => selected.has(d.id));
  const mode = chosen.length === list.length ? 'full' : 'selective';
  const ids = mode === 'selective' ? chosen.map((d) => d.id) : null;
  const images = chosen.reduce((n, d) => n + (d.image_count || 0), 0);
  const bytes = chosen.reduce((n, d) => n + (d.total_file_size || 0), 0);
  const toggle = (id: number) => {
    setSelected((s) => { const n = new Set(s); if (n.has(id)) n.delete(id); else n.add(id); return n; });
    setValidation(null);
  };

  const check = async () => {
    setError(null);
    try {
      setValidation({ ...(await validateMigration(mode, ids)), mode });
    } catch (e) {
      setError(`Validation failed: ${failureDetail(e, 'Unknown error')}`);
    }
  };
  const start = async () => {
    const partial = chosen.length < list.length ? `\n\n${chosen.length} of ${list.length} directories selected (${images} images)` : '';
    if (!window.confirm(`Start migration?\n\nThis will copy data to the main database.${partial}`)) return;
    setError(null);
    setResult(null);
    setProgress(null);
    total.current = chosen.length;
    try {
      const a = await startMigration(mode, ids);
      if (a?.success === false) { setError(a?.error ?? 'Failed to start'); return; }
      setRunning(true);
    } catch (e) {
      setError(`Failed to start: ${failureDetail(e, 'Unknown error')}`);
    }
  };
  const stop = async () => {
    try { await stopMigration(); } catch (e) { setError(`Failed to stop: ${failureDetail(e, 'Unknown error')}`); }
  };
  const deleteSource = async () => {
    if (!window.confirm('Delete source data?\n\nThis will permanently delete the original data. Only do this after verifying the migration was successful.\n\nThis cannot be undone!')) return;
    try {
      const a = await deleteSourceData(validation?.mode ?? mode);
      if (a?.success) { toast.success(a.message); setResult(null); loadInfo(); loadDirectories(); } else setError(a?.errors ?? a?.message ?? 'Failed');
    } catch (e) {
      setError(`Failed to delete source: ${failureDetail(e, 'Unknown error')}`);
    }
  };
  const cleanup = async () => {
    if (!window.confirm('Clean up partial migration?\n\nThis will remove partially copied data from the destination.')) return;
    try {
      const a = await cleanupMigration(validation?.mode ?? mode);
      if (a?.success) { toast.success(a.message); setResult(null); setValidation(null); loadInfo(); } else setError(a?.error ?? 'Failed');
    } catch (e) {
      setError(`Failed to cleanup: ${failureDetail(e, 'Unknown error')}`);
    }
  };

  const perDirectory = info.current_mode === 'per_directory';
  const percent = progress && progress.directories_total > 0 ? Math.round((progress.directories_completed / progress.directories_total) * 100) : 0;
  return (
    <div className="storage-migration">
      <h3>Data Storage</h3>
      <p className="settings-description">Varnica can keep each watched directory's images in a database of its own, or all of them in the main database.</p>
      <div className="settings-row"><span>Current Mode:</span> <strong>{perDirectory ? 'Per-directory databases' : 'Main database'}</strong></div>
      {error && <p className="settings-error" role="alert">{error}</p>}
      {running ? (
        <section className="settings-section migration-progress">
          <h4>Migration in Progress</h4>
          <div className="progress-bar"><div className="progress-fill" style={{ width: `${percent}%` }} /></div>
          <p>{`${percent}%`}</p>
          {progress && <p>{`${progress.directories_completed} / ${progress.directories_total} directories, ${progress.completed} images`}</p>}
          {progress?.current && <p>{`Copying: ${progress.current}`}</p>}
          <button onClick={stop}>Stop Migration</button>
        </section>
      ) : result ? (
        <section className="settings-section migration-result">
          {result.ok ? (
            <>
              <h4>Migration Complete!</h4>
              <p>{`Migrated ${result.migrated ?? 0} images, ${result.skipped ?? 0} skipped, ${result.failed ?? 0} failed`}</p>
              <button onClick={deleteSource}>Delete Source Data</button>
            </>
          ) : (
            <>
              <h4>Migration Failed</h4>
              <p className="settings-error">{result.error}</p>
              <button onClick={cleanup}>Clean Up Partial Data</button>
            </>
          )}
        </section>
      ) : list.length === 0 ? (
        <p>No per-directory databases to migrate.</p>
      ) : (
        <section className="settings-section">
          <h4>Migrate to the Main Database</h4>
          <p>Select Watch Directories to Migrate</p>
          <div className="settings-row">
            <button onClick={() => { setSelected(new Set(list.map((d) => d.id))); setValidation(null); }}>Select All</button>
            <button onClick={() => { setSelected(new Set()); setValidation(null); }}>Deselect All</button>
          </div>
          {list.map((d) => (
            <label key={d.id} className={`settings-check migration-directory${d.path_exists ? '' : ' inaccessible'}`}>
              <input type="checkbox" checked={selected.has(d.id)} onChange={() => toggle(d.id)} />
              <strong>{d.name}</strong> <code>{d.path}</code> <span>{`${d.image_count} images, ${formatSize(d.total_file_size)}`}</span>
            </label>
          ))}
          <p>{`Selected: ${chosen.length} of ${list.length} directories (${images} images, ${formatSize(bytes)})`}</p>
          <button disabled={chosen.length === 0} onClick={check}>Check Migration</button>
          {validation && (validation.valid ? (
            <div className="migration-validation">
              <p>{`Ready to migrate ${formatSize(validation.estimated_size ?? 0)} (${validation.image_count ?? 0} images)` +
                (validation.mode === 'selective' ? ` from ${validation.directory_count} directories` : '')}</p>
              <button disabled={chosen.length === 0} onClick={start}>Start Migration</button>
            </div>
          ) : <p className="settings-error">{(validation.errors ?? []).join('; ')}</p>)}
        </section>
      )}
      <section className="settings-section">
        <h4>Notes</h4>
        <ul>
          <li>Migration copies each chosen directory's images, tags and metadata into the main database.</li>
          <li>Your original image files are NOT moved - they stay in your watch directories.</li>
          <li>You can select which watch directories to include.</li>
          <li>You can delete the source data after verifying the migration was successful.</li>
        </ul>
      </section>
    </div>
  );
}
