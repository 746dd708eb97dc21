import { useEffect, useState } from 'react';
import { authorizeDesktopOnServer, eligibleServers, shortFingerprint, type DesktopAuthorizationRequest } from '../../pairing';
import type { ServerRecord } from '../../servers';

const APPROVAL_TIMEOUT_MS = 60_000;

interface DeviceApproval { request: (id: string) => void }
type ApprovalResolve = (id: string, approved: boolean, message?: string | null) => void;

declare global {
  interface Window {
    AndroidDeviceApproval?: DeviceApproval;
    __varnicaDeviceApprovalResolve?: ApprovalResolve;
  }
}

// The phone host's own confirmation of the device owner, when it offers one.
function confirmOnDevice(): Promise<void> {
  const host = window.AndroidDeviceApproval;
  if (!host?.request) return Promise.resolve();
  const id = crypto.randomUUID();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('Device confirmation timed out')), APPROVAL_TIMEOUT_MS);
    window.__varnicaDeviceApprovalResolve = (answered, approved, message) => {
      if (answered !== id) return;
      clearTimeout(timer);
      if (approved) resolve();
      else reject(new Error(message || 'Device confirmation was cancelled'));
    };
    host.request(id);
  });
}

const expired = (r: DesktopAuthorizationRequest) => r.expiresAt <= Date.now() / 1000;

export interface AuthorizationResult { serverId: string; serverName: string; error?: string }

interface Props {
  request: DesktopAuthorizationRequest;
  servers: ServerRecord[];
  onClose: () => void;
  onComplete?: (results: AuthorizationResult[]) => void;
}

// The phone's approval of a desktop's request: the user picks which authenticated servers
// may issue the desktop a grant.
export function PairingApprovalDialog({ request, servers, onClose, onComplete }: Props) {
  const eligible = eligibleServers(servers);
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [working, setWorking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [results, setResults] = useState<AuthorizationResult[] | null>(null);
  const [isExpired, setExpired] = useState(expired(request));
  useEffect(() => {
    const t = setInterval(() => setExpired(expired(request)), 1000);
    return () => clearInterval(t);
  }, [request]);

  const authorize = async () => {
    if (expired(request)) return setError('This authorization request has expired.');
    setWorking(true);
    setError(null);
    try {
      await confirmOnDevice();
      if (expired(request)) throw new Error('This authorization request expired during device confirmation.');
      const picked = eligible.filter((s) => chosen.has(s.id));
      const outcome = await Promise.all(picked.map((s) => authorizeDesktopOnServer(s, request).then<AuthorizationResult, AuthorizationResult>(
        (a) => ({ serverId: a.serverId, serverName: a.serverName }),
        (e) => ({ serverId: s.id, serverName: s.name, error: (e as Error)?.message ?? String(e) }),
      )));
      setResults(outcome);
      if (outcome.some((r) => !r.error)) onComplete?.(outcome);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setWorking(false);
    }
  };

  const n = chosen.size;
  return (
    <div className="modal-overlay">
      <div className="modal-content" role="dialog" aria-label="Authorize this desktop">
        <h3>Authorize this desktop</h3>
        <strong>{request.displayName}</strong>
        <p>Fingerprint <code>{shortFingerprint(request.publicKeyFingerprint)}</code></p>
        <p>Requested access: browse and curate over local network</p>
        <p>{`Desktop destination: ${request.callbackUrls.join(', ')}`}</p>
        <p>{isExpired ? 'This request has expired.' : `Expires at ${new Date(request.expiresAt * 1000).toLocaleTimeString()}`}</p>
        {results ? (
          <>
            {results.map((r) => <p key={r.serverId}>{`${r.serverName}: ${r.error ?? 'authorized'}`}</p>)}
            {!results.some((r) => !r.error) && <p className="settings-error">No selected server could complete authorization.</p>}
            <button onClick={onClose}>Done</button>
          </>
        ) : (
          <>
            <p className="settings-description">Choose exactly which authenticated servers this desktop may connect to. Your phone sessions are never copied.</p>
            {eligible.length === 0 && <p>No saved server has a compatible authenticated token. Reconnect this phone to a current Varnica server first.</p>}
            {eligible.length > 0 && eligible.length < servers.length && (
              <p className="settings-description">Some saved servers are not eligible: they have no authenticated token session, or their address is not a private local-network address. Reconnect to them over the local network first.</p>
            )}
            {eligible.map((s) => (
              <label key={s.id} className="settings-check">
                <input type="checkbox" checked={chosen.has(s.id)} disabled={working} onChange={(e) => setChosen((c) => {
                  const next = new Set(c);
                  if (e.target.checked) next.add(s.id); else next.delete(s.id);
                  return next;
                })} /> {s.name} <code>{s.url}</code>
              </label>
            ))}
            {error && <p className="settings-error">{error}</p>}
            <div className="settings-row">
              <button disabled={working} onClick={onClose}>Reject</button>
              <button disabled={working || n === 0 || isExpired} onClick={authorize}>
                {working ? 'Authorizing…' : `Authorize ${n}${n === 1 ? ' server' : ' servers'}`}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
