import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { cancelAddonInstall, getAddons, installAddon, probeAddon, startAddon, stopAddon, uninstallAddon, updateAddon } from '../../api/client';
import { addonStatus } from '../../addonStatus';
import {
  addonBadge, addonTransitional, coalesced, failureDetail, formatBytes, installPercent, normaliseStatus, readinessView, backendLabel,
  type AddonRecord,
} from './model';

const POLL_MS = 2000;
type Action = 'install' | 'uninstall' | 'start' | 'stop' | 'repair' | 'probe';
// What is in flight for an add-on: an action, or the cancel of its install.
type Mark = Action | 'cancelling';

const safeLink = (url: string | undefined) => (url && /^https?:\/\//i.test(url) ? url : null);

export function AddonsTab() {
  const [addons, setAddons] = useState<AddonRecord[] | null>(null);
  const [busy, setBusy] = useState<Record<string, Mark>>({});
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [accepted, setAccepted] = useState<Record<string, boolean>>({});
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => { live.current = false; };
  }, []);

  // A cancel is over once the list shows its add-on without an installation in progress.
  const load = useCallback((failure: string) =>
    getAddons().then((answer) => {
      if (!live.current) return;
      const list: AddonRecord[] = answer?.addons ?? [];
      setAddons(list);
      setBusy((b) => {
        const done = list.filter((a) => b[a.id] === 'cancelling' && !a.installation_progress).map((a) => a.id);
        if (done.length === 0) return b;
        const n = { ...b };
        for (const id of done) delete n[id];
        return n;
      });
    }, (e) => console.error(failure, e)), []);
  const reread = useMemo(() => coalesced(() => load('Failed to load addons:')), [load]);
  useEffect(() => { reread(); }, [reread]);

  const moving = (addons ?? []).some(addonTransitional) || Object.keys(busy).length > 0;
  useEffect(() => {
    if (!moving) return;
    const poll = coalesced(() => load('Addon poll error:'));
    const timer = setInterval(poll, POLL_MS);
    return () => clearInterval(timer);
  }, [moving, load]);

  const run = async (addon: AddonRecord, action: Action, body?: Record<string, unknown>) => {
    const id = addon.id;
    setBusy((b) => ({ ...b, [id]: action }));
    setErrors((e) => { const n = { ...e }; delete n[id]; return n; });
    try {
      if (action === 'install') await installAddon(id, body);
      else if (action === 'uninstall') await uninstallAddon(id);
      else if (action === 'start') await startAddon(id);
      else if (action === 'stop') await stopAddon(id);
      else if (action === 'probe') await probeAddon(id);
      else await updateAddon(id, body);
    } catch (e) {
      console.error(`Addon ${action} failed:`, e);
      if (live.current) setErrors((x) => ({ ...x, [id]: failureDetail(e, `${action} failed`) }));
    } finally {
      await reread();
      addonStatus.clear();
      window.dispatchEvent(new Event('varnica-addons-changed'));
      if (live.current) setBusy((b) => { const n = { ...b }; delete n[id]; return n; });
    }
  };
  const confirmThen = (question: string, then: () => void) => { if (window.confirm(question)) then(); };
  // The mark stays after the call: the install itself ends, and a poll shows its progress gone.
  const cancel = async (addon: AddonRecord) => {
    const id = addon.id;
    const previous = busy[id];
    setBusy((b) => ({ ...b, [id]: 'cancelling' }));
    try {
      await cancelAddonInstall(id);
    } catch (e) {
      if (!live.current) return;
      setErrors((x) => ({ ...x, [id]: failureDetail(e, 'Cancellation failed') }));
      setBusy((b) => {
        const n = { ...b };
        if (previous) n[id] = previous; else delete n[id];
        return n;
      });
    }
  };

  if (addons === null) return <section className="addons-section"><h3>Addons</h3><p>Loading...</p></section>;

  const actions = (a: AddonRecord) => {
    const { key } = normaliseStatus(a.status);
    const action = busy[a.id];
    const name = a.name ?? a.id;
    const button = (text: string, working: string, act: Action, onClick: () => void, extraDisabled = false) => (
      <button key={act} disabled={!!action || extraDisabled} onClick={onClick}>{action === act ? working : text}</button>
    );
    if (a.installation === 'managed_bundle') {
      const view = a.readiness ? readinessView(a.readiness) : null;
      const transitional = !!view?.transitional;
      const installing = action === 'install' || action === 'repair';
      if (a.installation_progress) {
        if (action && !installing && action !== 'cancelling') return null;
        return (
          <button key="cancel" disabled={action === 'cancelling'} onClick={() => cancel(a)}>
            {action === 'cancelling' ? 'Cancelling...' : 'Cancel installation'}
          </button>
        );
      }
      if (installing || action === 'cancelling') return null;
      if (a.installed) {
        return [
          <button key="probe" disabled={!!action || transitional} onClick={() => run(a, 'probe')}>
            {action === 'probe' || transitional ? 'Verifying...' : 'Verify runtime'}
          </button>,
          button('Repair', 'Updating...', 'repair', () => run(a, 'repair', { accepted_license: true }), transitional),
          button('Uninstall', 'Removing...', 'uninstall', () => confirmThen(`Uninstall ${name}?`, () => run(a, 'uninstall')), transitional),
        ];
      }
      return [
        <button key="install" disabled={!accepted[a.id] || !!action || transitional}
          onClick={() => run(a, 'install', { accepted_license: true })}>Install LADA</button>,
        view && view.status !== 'not_installed'
          ? button('Remove incomplete install', 'Removing...', 'uninstall',
            () => confirmThen(`Remove the incomplete ${name} installation?`, () => run(a, 'uninstall')), transitional)
          : null,
      ];
    }
    switch (key) {
      case 'not_installed':
        return button('Install', 'Installing...', 'install', () => run(a, 'install'));
      case 'installed':
      case 'stopped':
        if (!a.requires_start) return button('Uninstall', 'Removing...', 'uninstall', () => run(a, 'uninstall'));
        return [
          button('Start', 'Starting...', 'start', () => run(a, 'start')),
          button('Repair', 'Updating...', 'repair', () => run(a, 'repair')),
          button('Uninstall', 'Removing...', 'uninstall',
            () => confirmThen(`Uninstall ${name}? This will remove its virtual environment.`, () => run(a, 'uninstall'))),
        ];
      case 'running':
        return button('Stop', 'Stopping...', 'stop', () => run(a, 'stop'));
      case 'starting':
        return <button disabled><span className="spinner" /> Starting...</button>;
      case 'error':
        return [
          button('Retry', 'Starting...', 'start', () => run(a, 'start')),
          button('Uninstall', 'Removing...', 'uninstall', () => confirmThen(`Uninstall ${name}?`, () => run(a, 'uninstall'))),
        ];
      default:
        return null;
    }
  };

  return (
    <section className="addons-section">
      <h3>Addons</h3>
      <p className="settings-description">Manage optional features and processing add-ons.</p>
      {addons.map((a) => {
        const badge = addonBadge(a);
        const status = normaliseStatus(a.status);
        const view = a.readiness ? readinessView(a.readiness) : null;
        const progress = a.installation_progress;
        const percent = installPercent(progress);
        const source = safeLink(a.source_url);
        return (
          <div key={a.id} className="addon-card" data-addon-id={a.id}>
            <div className="addon-header"><strong>{a.name ?? a.id}</strong> <span className={badge.className}>{badge.text}</span></div>
            {a.description && <p className="addon-description">{a.description}</p>}
            {view ? (
              <>
                <p>{view.active ? `Active backend: ${backendLabel(view.active)}` : `Preferred backend: ${backendLabel(view.configured)}`}</p>
                {view.reason && <p className="addon-reason">{view.reason}</p>}
              </>
            ) : status.reason && <p className="addon-reason">{status.reason}</p>}
            {a.installation === 'managed_bundle' && !a.installed && !busy[a.id] && !progress && (
              <div className="settings-row">
                <label className="settings-check">
                  <input type="checkbox" checked={!!accepted[a.id]} onChange={(e) => setAccepted((x) => ({ ...x, [a.id]: e.target.checked }))} />
                  {`I accept the ${a.license || 'AGPL-3.0-only'} add-on license.`}
                </label>
                {source && <a href={source} target="_blank" rel="noopener noreferrer">View source</a>}
              </div>
            )}
            {progress && (
              <div className="addon-progress">
                <span>{(progress.stage ?? '').replace(/_/g, ' ')}</span>{' '}
                <span>{(progress.total_bytes ?? 0) > 0
                  ? `${formatBytes(progress.completed_bytes)} / ${formatBytes(progress.total_bytes)}` : 'Preparing'}</span>
                <div className="progress-bar" role="progressbar" aria-valuemin={0} aria-valuemax={100}
                  aria-valuenow={percent === null ? undefined : Math.round(percent)}>
                  <div className="progress-fill" style={{ width: `${percent === null ? 0 : Math.round(percent)}%` }} />
                </div>
                {progress.package && <span>{progress.package}</span>}
              </div>
            )}
            {errors[a.id] && <div className="lada-install-error" role="alert">{errors[a.id]}</div>}
            {a.port ? <p className="addon-port">{`Port ${a.port}`}</p> : null}
            <div className="addon-actions">{actions(a)}</div>
          </div>
        );
      })}
    </section>
  );
}
