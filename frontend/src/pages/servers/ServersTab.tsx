import { useCallback, useEffect, useState } from 'react';
import { updateServerConfig } from '../../api/client';
import { isShell } from '../../bridge';
import {
  addOrUpdateServer, addServer, getActiveServerId, getServers, isMobileApp, LOCAL_SERVER, removeServer, setActiveServerId,
  testServerConnection, updateServer, type ServerRecord,
} from '../../servers';
import { PairingApprovalDialog } from './PairingApprovalDialog';
import { ServerEditModal } from './ServerEditModal';
import './servers.css';
import { PAGE_ROUTE, scanServerQr } from './serverQr';
import type { DesktopAuthorizationRequest } from '../../pairing';

function ServerCard({ server, active, onChoose, onEdit, onDelete }: {
  server: ServerRecord; active: boolean; onChoose: () => void; onEdit: () => void; onDelete: () => void;
}) {
  const [state, setState] = useState<'testing' | 'ok' | 'failed'>('testing');
  const { url, username, password, token } = server;
  useEffect(() => {
    let live = true;
    setState('testing');
    testServerConnection(url ?? '', username, password, token).then((a) => live && setState(a.success ? 'ok' : 'failed'));
    return () => { live = false; };
  }, [url, username, password, token]);
  const title = state === 'testing' ? 'Testing...' : state === 'ok' ? 'Connected' : 'Connection failed';
  return (
    <div className={`server-card${active ? ' active' : ''}`} data-server-id={server.id} onClick={onChoose}>
      <span className={`status-dot ${state}`} title={title} aria-label={title} />
      <div className="server-info">
        <strong>{server.name}</strong>
        <div className="server-url">{server.url}</div>
        {server.lastConnected && <small>{`Last connected: ${new Date(server.lastConnected).toLocaleDateString()}`}</small>}
      </div>
      {active && <span className="badge">Active</span>}
      <button onClick={(e) => { e.stopPropagation(); onEdit(); }}>Edit</button>
      <button onClick={(e) => { e.stopPropagation(); onDelete(); }}>Delete</button>
    </div>
  );
}

// The saved servers of a shell page.
export function ServersTab({ onChange }: { onChange?: () => void }) {
  const [servers, setServers] = useState<ServerRecord[] | null>(null);
  const [activeId, setActiveId] = useState(getActiveServerId());
  const [editing, setEditing] = useState<ServerRecord | null | 'new'>(null);
  const [approval, setApproval] = useState<{ request: DesktopAuthorizationRequest; servers: ServerRecord[] } | null>(null);
  const [scanning, setScanning] = useState(false);
  const [scanError, setScanError] = useState<string | null>(null);
  const shell = isShell();
  const mobile = isMobileApp();

  const load = useCallback(async () => {
    setServers(await getServers());
    setActiveId(getActiveServerId());
  }, []);
  useEffect(() => { if (shell) load(); }, [shell, load]);

  if (!shell) return <p>Running as web app - connects to the server that hosts it.</p>;
  if (!servers) return <p>Loading servers...</p>;

  const changed = async () => {
    await load();
    await updateServerConfig();
    onChange?.();
  };
  const choose = async (id: string) => {
    setActiveServerId(id);
    await updateServerConfig();
    onChange?.();
    if (!mobile) window.location.reload();
    else setActiveId(id);
  };
  const remove = async (id: string) => {
    if (!window.confirm('Remove this server?')) return;
    await removeServer(id);
    await changed();
  };
  const save = async (record: Partial<ServerRecord>) => {
    if (editing && editing !== 'new') await updateServer(editing.id, record);
    else await addServer(record);
    setEditing(null);
    await changed();
  };
  const scan = async () => {
    setScanning(true);
    setScanError(null);
    try {
      const outcome = await scanServerQr('qr-scanner-settings', PAGE_ROUTE);
      if (outcome.kind === 'desktop-pairing') setApproval({ request: outcome.request, servers: await getServers() });
      else {
        await addOrUpdateServer(outcome.record);
        await changed();
      }
    } catch (e) {
      setScanError((e as Error).message);
    } finally {
      setScanning(false);
    }
  };

  return (
    <section className="settings-section server-settings">
      <div className="settings-row">
        <h3>Servers</h3>
        {mobile && <button disabled={scanning} onClick={scan}>{scanning ? 'Scanning...' : 'Scan QR'}</button>}
        <button onClick={() => setEditing('new')}>+ Add</button>
      </div>
      {scanError && <p className="settings-error">{scanError} <button onClick={() => setScanError(null)}>Dismiss</button></p>}
      {mobile && servers.length === 0 ? (
        <div><p>No servers configured.</p><p>Add a server to connect to your Varnica library.</p></div>
      ) : (
        <div className="server-list">
          {!mobile && (
            <div className={`server-card${activeId === LOCAL_SERVER.id || !activeId ? ' active' : ''}`} data-server-id={LOCAL_SERVER.id}>
              <span className="status-dot ok" title="Available" />
              <div className="server-info"><strong>This Device</strong><div>Embedded local backend</div></div>
              {activeId === LOCAL_SERVER.id || !activeId ? <span className="badge">Active</span>
                : <button onClick={() => choose(LOCAL_SERVER.id)}>Use server</button>}
            </div>
          )}
          {servers.map((s) => (
            <ServerCard key={s.id} server={s} active={s.id === activeId} onChoose={() => choose(s.id)}
              onEdit={() => setEditing(s)} onDelete={() => remove(s.id)} />
          ))}
        </div>
      )}
      {approval && <PairingApprovalDialog request={approval.request} servers={approval.servers} onClose={() => setApproval(null)} />}
      {editing && <ServerEditModal server={editing === 'new' ? null : editing} mode="settings" onSave={save} onClose={() => setEditing(null)} />}
    </section>
  );
}
