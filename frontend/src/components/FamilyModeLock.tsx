import { useEffect, useRef, useState } from 'react';
import { getFamilyModeStatus, lockFamilyMode, subscribeToLibraryEvents, unlockFamilyMode } from '../api/client';
import { UnlockIcon } from './Icons';

// The family-mode lock of the sidebar; shows nothing unless family mode is enabled. Every
// change of the lock reaches both callbacks; `onChange` also learns the state read at mount,
// with `initial` set, so the sidebar hides the locked ratings without starting a search.
export function FamilyModeLock({ onChange, onFamilyModeChange }: {
  onChange: (locked: boolean, initial?: boolean) => void;
  onFamilyModeChange?: (locked: boolean) => void;
}) {
  const [enabled, setEnabled] = useState(false);
  const [locked, setLocked] = useState(false);
  const [form, setForm] = useState(false);
  const [pin, setPin] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const callbacks = useRef({ onChange, onFamilyModeChange });
  callbacks.current = { onChange, onFamilyModeChange };
  const known = useRef<boolean | null>(null);
  // The program also announces a change this page made itself, before or after the page's
  // own request returns: the callbacks run once per change.
  const changed = useRef((next: boolean, initial = false) => {
    if (!initial && next === known.current) return;
    known.current = next;
    callbacks.current.onChange(next, initial);
    if (!initial) callbacks.current.onFamilyModeChange?.(next);
  });

  useEffect(() => {
    getFamilyModeStatus().then((s) => {
      setEnabled(!!s?.enabled);
      setLocked(!!s?.is_locked);
      if (known.current === null) known.current = !!s?.is_locked;
      if (s?.enabled && s?.is_locked) changed.current(true, true);
    }, () => setEnabled(false));
    return subscribeToLibraryEvents((event) => {
      if (event?.type !== 'family_mode') return;
      const next = !!(event.data?.is_locked ?? event.is_locked);
      setLocked(next);
      changed.current(next);
    });
  }, []);

  if (!enabled) return null;
  if (!locked) {
    return (
      <button type="button" className="family-mode-lock" title="Click to enable family mode" onClick={async () => {
        try { await lockFamilyMode(); setLocked(true); changed.current(true); } catch (e) { console.error('Failed to lock:', e); }
      }}><UnlockIcon /> Family Mode</button>
    );
  }
  if (!form) {
    return <button type="button" className="family-mode-lock active" title="Family mode is active — click to unlock" onClick={() => { setForm(true); setError(''); }}>Family Mode</button>;
  }
  const unlock = async () => {
    setBusy(true);
    try {
      await unlockFamilyMode(pin);
      setLocked(false);
      setForm(false);
      setPin('');
      changed.current(false);
    } catch {
      setError('Wrong PIN');
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="family-mode-form" onSubmit={(e) => { e.preventDefault(); if (pin && !busy) unlock(); }}
      onKeyDown={(e) => { if (e.key === 'Escape') { setForm(false); setPin(''); } }}>
      <input type="password" placeholder="PIN" maxLength={20} autoFocus value={pin} onChange={(e) => setPin(e.target.value)} />
      <button type="submit" disabled={!pin || busy}>{busy ? '...' : 'Unlock'}</button>
      <button type="button" onClick={() => { setForm(false); setPin(''); }}>✕</button>
      {error && <span className="family-mode-error">{error}</span>}
    </form>
  );
}
