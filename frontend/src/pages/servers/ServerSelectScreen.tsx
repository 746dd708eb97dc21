import { useEffect, useState } from 'react';
import { updateServerConfig } from '../../api/client';
import { isShell } from '../../bridge';
import {
  addOrUpdateServer, addServer, getServers, LOCAL_SERVER, pingAllServers, probeServer, removeServer, setActiveServerId, updateServer,
  type ServerRecord,
} from '../../servers';
import { PairingApprovalDialog } from './PairingApprovalDialog';
import { ServerEditModal } from './ServerEditModal';
import './servers.css';
import { PAGE_ROUTE, scanServerQr, SHELL_ROUTE } from './serverQr';
import type { DesktopAuthorizationRequest } from '../../pairing';

const STATUS_TEXT: Record<string, string> = { online: 'Online', offline: 'Offline', auth_failed: 'Auth Failed' };

// A failed connection's status: an authentication failure asks for a new pairing.
export function failedStatus(error: string | undefined): 'auth_failed' | 'offline' {
  return /401|Authentication/.test(error ?? '') ? 'auth_failed' : 'offline';
}

interface Props {
  servers?: ServerRecord[];
  statuses?: Record<string, string>;
  error?: string | null;
  onConnect: () => void;
  onAdd?: () => void;
}

export function ServerSelectScreen(p: Props) {
  const [servers, setServers] = useState<ServerRecord[]>(p.servers ?? []);
  const [statuses, setStatuses] = useState<Record<string, string>>(p.statuses ?? {});
  const [errors, setErrors] = useState<string[]>(p.error ? [p.error] : []);
  const [connecting, setConnecting] = useState<string | null>(null);
  const [scanning, setScanning] = useState(false);
  const [editing, setEditing] = useState<ServerRecord | null | 'new'>(null);
  const [approval, setApproval] = useState<{ request: DesktopAuthorizationRequest; servers: ServerRecord[] } | null>(null);

  const refresh = async () => {
    const list = await getServers();
    setServers(list);
    setStatuses({});
    setStatuses(await pingAllServers(list));
  };
  useEffect(() => { if (!p.servers) refresh(); }, []); // eslint-disable-line react-hooks/exhaustive-deps

  const connected = async (id: string, url?: string) => {
    setActiveServerId(id);
    await updateServerConfig(url);
    p.onConnect();
  };
  const connect = async (s: ServerRecord) => {
    setConnecting(s.id);
    try {
      const probe = await probeServer(s);
      if (probe.success) return await connected(s.id, probe.url);
      const status = failedStatus(probe.error);
      setStatuses((st) => ({ ...st, [s.id]: status }));
      setErrors((e) => [...e, status === 'auth_failed'
        ? `Authentication failed for ${s.name}. Please re-scan QR code to re-pair.`
        : `Could not connect to ${s.name}: ${probe.error}`]);
    } finally {
      setConnecting(null);
    }
  };
  const scan = async () => {
    setScanning(true);
    try {
      const outcome = await scanServerQr('qr-scanner-select', isShell() ? SHELL_ROUTE : PAGE_ROUTE);
      if (outcome.kind === 'desktop-pairing') setApproval({ request: outcome.request, servers: await getServers() });
      else await connected((await addOrUpdateServer(outcome.record)).id);
    } catch (e) {
      setErrors((list) => [...list, (e as Error).message]);
    } finally {
      setScanning(false);
    }
  };
  const remove = async (s: ServerRecord) => {
    if (!window.confirm(`Remove "${s.name}"?`)) return;
    await removeServer(s.id);
    setServers(await getServers());
  };
  const save = async (record: Partial<ServerRecord>) => {
    if (editing && editing !== 'new') {
      await updateServer(editing.id, record);
      setEditing(null);
      return refresh();
    }
    const made = await addServer(record);
    setEditing(null);
    p.onAdd?.();
    await connected(made.id);
  };

  return (
    <div className="app loading-screen server-select">
      <div className="loading-content">
        <h1>Varnica</h1>
        <p>Select a server to connect</p>
        {errors.map((e, i) => (
          <p key={i} className="settings-error">{e} <button onClick={() => setErrors((l) => l.filter((_, j) => j !== i))}>Dismiss</button></p>
        ))}
        <div className="server-list">
          <div className="server-card" data-server-id={LOCAL_SERVER.id}>
            <span className="status-dot ok" title="Online">Online</span>
            <div className="server-info"><strong>This Device</strong> <span className="badge">Local</span><div>Embedded server</div></div>
            <button disabled={connecting !== null} onClick={async () => { setConnecting(LOCAL_SERVER.id); await connected(LOCAL_SERVER.id); }}>
              {connecting === LOCAL_SERVER.id ? 'Connecting...' : 'Connect'}
            </button>
          </div>
          {servers.map((s) => {
            const status = statuses[s.id];
            return (
              <div key={s.id} className="server-card" data-server-id={s.id}>
                <span className={`status-dot ${status ?? 'checking'}`}>{status ? STATUS_TEXT[status] ?? status : 'Checking...'}</span>
                <div className="server-info">
                  <strong>{s.name}</strong>
                  <div className="server-url">{s.url}</div>
                  {status === 'auth_failed' && <small>Authentication failed — re-scan QR to re-pair</small>}
                </div>
                {status === 'auth_failed'
                  ? <button disabled={scanning} onClick={scan}>Re-pair</button>
                  : <button disabled={connecting !== null} onClick={() => connect(s)}>{connecting === s.id ? 'Connecting...' : 'Connect'}</button>}
                <button title="Edit server" aria-label="Edit server" onClick={() => setEditing(s)}>✎</button>
                <button title="Remove server" aria-label="Remove server" onClick={() => remove(s)}>✕</button>
              </div>
            );
          })}
        </div>
        <div className="settings-row">
          <button title="Refresh server status" aria-label="Refresh server status" onClick={refresh}>⟳</button>
          <button disabled={scanning} onClick={scan}>{scanning ? 'Scanning...' : 'Scan QR'}</button>
          <button onClick={() => setEditing('new')}>+ Add Server</button>
        </div>
      </div>
      {approval && <PairingApprovalDialog request={approval.request} servers={approval.servers} onClose={() => setApproval(null)} />}
      {editing && <ServerEditModal server={editing === 'new' ? null : editing} mode="select" onSave={save} onClose={() => setEditing(null)} />}
    </div>
  );
}
