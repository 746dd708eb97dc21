import { useState } from 'react';
import { testServerConnection, type ServerRecord } from '../../servers';

// Trims, puts "http://" in front of an address without a scheme and drops one trailing "/".
export function normalizeAddress(value: string): string {
  const t = value.trim();
  if (!t) return '';
  return (/^https?:\/\//.test(t) ? t : `http://${t}`).replace(/\/$/, '');
}

// The name a saved server gets: the typed one, else the address's host, else a fixed one.
export function serverName(typed: string, url: string): string {
  if (typed.trim()) return typed.trim();
  try {
    return new URL(url).hostname || 'Varnica Server';
  } catch {
    return 'Varnica Server';
  }
}

interface Props {
  server: ServerRecord | null;
  // "settings": Save needs a successful test; "select": adding reads "Save & Connect" and needs
  // one, editing saves untested.
  mode: 'settings' | 'select';
  onSave: (record: Partial<ServerRecord>) => void;
  onClose: () => void;
}

export function ServerEditModal({ server, mode, onSave, onClose }: Props) {
  const [url, setUrl] = useState(server?.url ?? '');
  const [fallback, setFallback] = useState(server?.fallbackUrl ?? '');
  const [name, setName] = useState(server?.name ?? '');
  const [username, setUsername] = useState(server?.username ?? '');
  const [password, setPassword] = useState(server?.password ?? '');
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const needsTest = mode === 'settings' || !server;

  const test = async () => {
    const primary = normalizeAddress(url);
    const second = normalizeAddress(fallback);
    setUrl(primary);
    setFallback(second);
    setTesting(true);
    setResult(null);
    try {
      const a = await testServerConnection(primary, username || null, password || null);
      if (a.success) setResult({ ok: true, text: 'Connection successful!' });
      else if (a.networkFailure && second && (await testServerConnection(second, username || null, password || null)).success) {
        setResult({ ok: true, text: 'Connection successful (via fallback URL)!' });
      } else setResult({ ok: false, text: `Error: ${a.error}` });
    } finally {
      setTesting(false);
    }
  };
  const save = () => {
    const primary = normalizeAddress(url);
    onSave({
      name: serverName(name, primary),
      url: primary,
      fallbackUrl: normalizeAddress(fallback) || null,
      username: username || null,
      password: password || null,
      lastConnected: new Date().toISOString(),
    });
  };
  const field = (label: string, value: string, set: (v: string) => void, extra: { placeholder?: string; hint?: string; type?: string } = {}) => (
    <label className="server-field">
      <span>{label}</span>
      <input aria-label={label} type={extra.type ?? 'text'} value={value} placeholder={extra.placeholder}
        onChange={(e) => { set(e.target.value); setResult(null); }} />
      {extra.hint && <small>{extra.hint}</small>}
    </label>
  );
  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className="modal-content server-edit-modal" role="dialog" aria-label={server ? 'Edit Server' : 'Add Server'} onClick={(e) => e.stopPropagation()}>
        <h3>{server ? 'Edit Server' : 'Add Server'}</h3>
        {field('Server URL', url, setUrl, { placeholder: '192.168.1.100:8790', hint: 'IP address or hostname with port' })}
        {field('Fallback URL (optional)', fallback, setFallback, { placeholder: '100.x.x.x:8790 (Tailscale)', hint: 'Used when the primary URL is unreachable (e.g. away from LAN)' })}
        {field('Name (optional)', name, setName, { placeholder: 'My Server' })}
        {field('Username (optional)', username, setUsername)}
        {field('Password (optional)', password, setPassword, { type: 'password' })}
        {result && <p className={result.ok ? 'port-ok' : 'settings-error'}>{result.text}</p>}
        <div className="settings-row">
          <button disabled={testing || !url.trim()} onClick={test}>{testing ? 'Testing...' : 'Test Connection'}</button>
          <button onClick={onClose}>Cancel</button>
          <button disabled={!url.trim() || (needsTest && !result?.ok)} onClick={save}>
            {mode === 'select' && !server ? 'Save & Connect' : 'Save'}
          </button>
        </div>
      </div>
    </div>
  );
}
