import { useCallback, useEffect, useState } from 'react';
import { configureFamilyMode, getFamilyModeStatus, getQueuePaused, getQueueStatus } from '../../api/client';
import { getDesktopAPI, invokeShell, isShell } from '../../bridge';
import { DUMPSTER_PATH_KEY } from '../directories/model';
import { flipQueuePause } from './queuePause';
import { failureDetail, MIN_PIN_LENGTH, taggingPercent, workOutstanding } from './model';

import { CW_KEY } from '../Gallery';
import { PauseIcon, PlayIcon } from '../../components/Icons';
const QUEUE_POLL_MS = 2000;

interface FamilyStatus { enabled: boolean; auto_lock_on_start: boolean; has_pin: boolean }

function FamilyModeSection() {
  const [status, setStatus] = useState<FamilyStatus | null>(null);
  const [saving, setSaving] = useState(false);
  const [pin, setPin] = useState('');
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    getFamilyModeStatus().then(setStatus, (e) => console.error('Failed to load family mode status:', e));
  }, []);
  const send = async (change: Record<string, unknown>) => {
    setSaving(true);
    setError(null);
    try {
      // The program answers with the stored section, which never names the PIN; the
      // shown status is read again so `has_pin` follows the change.
      await configureFamilyMode(change);
      setStatus(await getFamilyModeStatus());
    } catch (e) {
      console.error('Failed to save family mode config:', e);
      setError(`Failed to save: ${failureDetail(e, 'Unknown error')}`);
    } finally {
      setSaving(false);
    }
  };
  const setNewPin = () => {
    if (pin.length < MIN_PIN_LENGTH) {
      console.warn('PIN must be at least 4 characters');
      return;
    }
    const sent = pin;
    setPin('');
    send({ pin: sent });
  };
  if (!status) return null;
  return (
    <section className="settings-section">
      <h3>Family Mode</h3>
      <p className="settings-description">Hide non-family-safe directories when locked. Auto-locks on app restart.</p>
      <label className="settings-check">
        <input type="checkbox" checked={status.enabled} disabled={saving} onChange={(e) => send({ enabled: e.target.checked })} />
        Enable family mode
      </label>
      {status.enabled && (
        <>
          <label className="settings-check">
            <input type="checkbox" checked={status.auto_lock_on_start} disabled={saving}
              onChange={(e) => send({ auto_lock_on_start: e.target.checked })} />
            Auto-lock on app start
          </label>
          <div className="settings-row">
            <label htmlFor="family-pin">{status.has_pin ? 'Change PIN' : 'Set PIN'}</label>
            <input id="family-pin" type="password" value={pin} onChange={(e) => setPin(e.target.value)}
              placeholder={status.has_pin ? 'New PIN (min 4 chars)' : 'Set PIN (min 4 chars)'} />
            <button disabled={saving || pin.length < MIN_PIN_LENGTH} onClick={setNewPin}>{status.has_pin ? 'Update' : 'Set'}</button>
          </div>
        </>
      )}
      {error && <p className="settings-error" role="alert">{error}</p>}
    </section>
  );
}

function TaggingProgress() {
  const [byStatus, setByStatus] = useState<Record<string, number> | null>(null);
  const [paused, setPaused] = useState(false);
  const load = useCallback(async () => {
    await Promise.all([
      getQueueStatus().then((a) => setByStatus(a?.by_status ?? {}), (e) => console.error('Failed to load queue status:', e)),
      getQueuePaused().then((a) => setPaused(!!a?.paused), (e) => console.error('Failed to load pause status:', e)),
    ]);
  }, []);
  useEffect(() => { load(); }, [load]);
  const outstanding = workOutstanding(byStatus ?? undefined);
  useEffect(() => {
    if (!outstanding) return;
    const timer = setInterval(load, QUEUE_POLL_MS);
    return () => clearInterval(timer);
  }, [outstanding, load]);
  if (!byStatus || !outstanding) return null;
  const toggle = () => flipQueuePause(paused, setPaused);
  const percent = taggingPercent(byStatus);
  return (
    <section className="settings-section tagging-progress">
      <h3>Tagging Progress</h3>
      <div className="progress-bar"><div className="progress-fill" style={{ width: `${percent}%` }} /></div>
      <div className="settings-row">
        {paused ? <span>Paused</span> : (byStatus.processing ?? 0) > 0 ? <span>Processing...</span> : null}
        <span>{(byStatus.pending ?? 0).toLocaleString()} remaining</span>
        <button onClick={toggle} title={paused ? 'Resume processing' : 'Pause processing'}>{paused ? <><PlayIcon /> Resume</> : <><PauseIcon /> Pause</>}</button>
      </div>
    </section>
  );
}

function ApplicationSection() {
  const [autostart, setAutostart] = useState<boolean | null>(null);
  useEffect(() => {
    invokeShell<boolean>('plugin:autostart|is_enabled').then((on) => setAutostart(!!on), () => setAutostart(false));
  }, []);
  const toggle = async () => {
    try {
      await invokeShell(autostart ? 'plugin:autostart|disable' : 'plugin:autostart|enable');
      setAutostart(!autostart);
    } catch (e) {
      console.error('Failed to change autostart:', e);
    }
  };
  const quit = () => {
    if (window.confirm('Quit Varnica completely?\n\nThis will stop the background server and close the application.')) {
      getDesktopAPI()?.quitApp();
    }
  };
  return (
    <section className="settings-section">
      <h3>Application</h3>
      {autostart !== null && (
        <label className="settings-check"><input type="checkbox" checked={autostart} onChange={toggle} /> Start on system login</label>
      )}
      <button onClick={quit}>Quit Application</button>
    </section>
  );
}

export function GeneralTab() {
  const [continueWatching, setContinueWatching] = useState(() => localStorage.getItem(CW_KEY) !== 'false');
  const [dumpster, setDumpster] = useState(() => localStorage.getItem(DUMPSTER_PATH_KEY) ?? '');
  return (
    <div className="settings-general">
      <section className="settings-section">
        <h3>Interface</h3>
        <label className="settings-check">
          <input type="checkbox" checked={continueWatching} onChange={(e) => {
            setContinueWatching(e.target.checked);
            localStorage.setItem(CW_KEY, String(e.target.checked));
            window.dispatchEvent(new Event('varnica-settings-changed'));
          }} />
          Show "Continue Watching" panel
        </label>
      </section>
      <FamilyModeSection />
      <section className="settings-section">
        <h3>Dumpster Location</h3>
        <p className="settings-description">Where pruned or discarded media is moved. Leave empty to use each watched directory’s dumpster subfolder.</p>
        <input type="text" aria-label="Dumpster Location" placeholder="/path/to/dumpster" value={dumpster} onChange={(e) => {
          setDumpster(e.target.value);
          if (e.target.value) localStorage.setItem(DUMPSTER_PATH_KEY, e.target.value);
          else localStorage.removeItem(DUMPSTER_PATH_KEY);
        }} />
      </section>
      <TaggingProgress />
      {isShell() && <ApplicationSection />}
    </div>
  );
}
