import { useEffect, useState } from 'react';
import { absorbWd14Sidecars, exportWd14Sidecars, fetchDirectories, fetchLibraries, importWd14Sidecars, type Wd14Selection } from '../../../api/client';
import {
  needsAttention, resultsHeading, rowSelectable, selectAllKeys, statusTitle, summaryValue, WD14_LABELS, WD14_MAX_DIRECTORIES,
  WD14_SUMMARY_FIELDS, wd14Completion, wd14Confirmation, wd14FailureText, wd14Rows, type Wd14Operation, type Wd14Row,
} from './wd14';

const OPERATIONS: Record<Wd14Operation, (d: Wd14Selection, overwrite: boolean) => Promise<any>> = {
  import: (d) => importWd14Sidecars(d),
  absorb: (d) => absorbWd14Sidecars(d),
  export: (d, overwrite) => exportWd14Sidecars(d, overwrite),
};

export function Wd14SidecarPanel() {
  const [rows, setRows] = useState<Wd14Row[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [overwrite, setOverwrite] = useState(false);
  const [running, setRunning] = useState<Wd14Operation | null>(null);
  const [status, setStatus] = useState('');
  const [result, setResult] = useState<Record<string, any> | null>(null);

  useEffect(() => {
    let live = true;
    // The directory list bypasses the client's cache: a folder added a moment ago is listed.
    Promise.all([fetchLibraries(), fetchDirectories(true)]).then(([l, d]) => {
      if (live) setRows(wd14Rows(l?.libraries ?? [], d?.directories ?? []));
    }, (e) => {
      if (live) setLoadError(`Failed to load mounted directories: ${(e as Error)?.message}`);
    }).finally(() => live && setLoading(false));
    return () => { live = false; };
  }, []);

  const toggle = (key: string) => setSelected((s) => {
    const next = new Set(s);
    if (!next.delete(key)) next.add(key);
    return next;
  });

  const run = async (operation: Wd14Operation) => {
    if (running || selected.size === 0) return;
    if (selected.size > WD14_MAX_DIRECTORIES) {
      setStatus(`Select no more than ${WD14_MAX_DIRECTORIES} directories.`);
      return;
    }
    const question = wd14Confirmation(operation, selected.size, overwrite);
    if (question && !window.confirm(question)) return;
    const label = WD14_LABELS[operation];
    const chosen = rows.filter((r) => selected.has(r.key)).map((r) => ({ library_id: r.libraryId, directory_id: r.directoryId }));
    setRunning(operation);
    setStatus(`${label} started.`);
    try {
      const answer = await OPERATIONS[operation](chosen, overwrite);
      setResult(answer);
      setStatus(wd14Completion(label, answer?.summary));
    } catch (e) {
      setStatus(`${label} failed: ${wd14FailureText(e)}`);
    } finally {
      setRunning(null);
    }
  };

  const idle = !loading && !running && selected.size > 0;
  const attention = needsAttention(Array.isArray(result?.results) ? result.results : []);
  return (
    <section className="settings-section wd14-settings">
      <h3>WD14 Text Sidecars</h3>
      <p className="settings-description">Exchange comma-separated tags with same-stem .txt files beside indexed media. Operations are limited to mounted, registered Varnica directories.</p>
      <p className="wd14-status" role="status" aria-live="polite">{status}</p>
      <h4>Directories</h4>
      <p>{`${selected.size} of ${rows.length} selected (maximum ${WD14_MAX_DIRECTORIES})`}</p>
      <div className="settings-row">
        <button onClick={() => setSelected(selectAllKeys(rows))}>Select all</button>
        <button onClick={() => setSelected(new Set())}>Clear</button>
      </div>
      {loading ? <p>Loading mounted directories...</p>
        : loadError ? <p className="settings-error">{loadError}</p>
          : rows.length === 0 ? <p>No mounted watch directories are available.</p>
            : (
              <ul className="wd14-directories">
                {rows.map((r) => (
                  <li key={r.key}>
                    <label className="settings-check">
                      <input type="checkbox" aria-label={r.name} checked={selected.has(r.key)}
                        disabled={!rowSelectable(r, selected, !!running)} onChange={() => toggle(r.key)} />
                      <span>
                        <strong>{r.name}</strong> <span>{`${r.libraryName} · Directory ${r.directoryId}`}</span>
                        <br /><code>{r.path}</code>
                        <br /><span>{`${r.mediaCount} indexed media${r.accessible ? '' : ' · Path unavailable'}`}</span>
                      </span>
                    </label>
                  </li>
                ))}
              </ul>
            )}
      <label className="settings-check">
        <input type="checkbox" checked={overwrite} disabled={!!running} onChange={(e) => setOverwrite(e.target.checked)} />
        Overwrite existing sidecars during Export
      </label>
      <p className="settings-description">Off by default. Existing .txt files are otherwise skipped.</p>
      <div className="settings-row">
        {(Object.keys(WD14_LABELS) as Wd14Operation[]).map((op) => (
          <button key={op} className={op === 'absorb' ? 'danger' : ''} disabled={!idle} onClick={() => run(op)}>
            {running === op ? `${WD14_LABELS[op]} running...` : WD14_LABELS[op]}
          </button>
        ))}
      </div>
      <p className="settings-description">Import adds tags. Absorb adds tags and then removes only fully committed sidecars. Export writes the current Varnica tags.</p>
      {result && (
        <div className="wd14-results">
          <h4>{resultsHeading(result.operation)}</h4>
          <dl className="wd14-summary">
            {WD14_SUMMARY_FIELDS.map(([label, key]) => (
              <div key={key}><dt>{label}</dt><dd>{summaryValue(result.summary, key)}</dd></div>
            ))}
          </dl>
          {attention.length > 0 && (
            <>
              <h4>Sidecars requiring attention</h4>
              <ul className="wd14-attention">
                {attention.map((r, i) => (
                  <li key={i}>
                    <strong>{statusTitle(r.status)}</strong> <code>{String(r.sidecar_path ?? '')}</code>
                    <br />{typeof r.error === 'string' && r.error ? r.error : 'The sidecar could not be completed safely.'}
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </section>
  );
}
