import QRCode from 'qrcode';
import { useCallback, useEffect, useRef, useState } from 'react';
import { updateServerConfig } from '../../api/client';
import { invokeShell, isShell } from '../../bridge';
import {
  createDesktopPairingSession, deleteDesktopPairingSession, DeliveryTracker, exchangePairingGrant, getDesktopPairingSession,
  openPairingDelivery, pairingServiceBase, shortFingerprint, type DesktopPairingSession, type GrantPayload,
} from '../../pairing';
import { setActiveServerId, type ServerRecord } from '../../servers';

const NAME_KEY = 'varnica_device_name';
const POLL_MS = 1000;

export function defaultDesktopName(): string {
  const stored = localStorage.getItem(NAME_KEY);
  if (stored) return stored;
  const platform = (navigator as { userAgentData?: { platform?: string } }).userAgentData?.platform || navigator.platform || '';
  return `${platform || 'Varnica'} Desktop`;
}

// The seconds left until `expiresAt` (Unix seconds), never below 0.
export const secondsLeft = (expiresAt: number, now: number = Date.now()) => Math.max(0, Math.ceil(expiresAt - now / 1000));

type Result =
  | { kind: 'pending'; serverId: string; payload: GrantPayload }
  | { kind: 'failed'; serverId: string; error: string; payload?: GrantPayload }
  | { kind: 'done'; serverId: string; server: ServerRecord };

const message = (e: unknown) => (e as Error)?.message ?? String(e);

// The pairing service's address: the shell's is found by the pairing module itself; a browser
// page's is on its own origin, written out whole because the module's requests need one.
const serviceBase = () => (isShell() ? undefined : `${window.location.origin}/api/device-pairing`);

export function DesktopAuthorization({ active = true }: { active?: boolean }) {
  const [name, setName] = useState(defaultDesktopName);
  const [state, setState] = useState<'idle' | 'creating' | 'waiting' | 'expired'>('idle');
  const [session, setSession] = useState<DesktopPairingSession | null>(null);
  const [left, setLeft] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [results, setResults] = useState<Result[]>([]);
  const [exchanging, setExchanging] = useState<Set<string>>(new Set());
  const canvas = useRef<HTMLCanvasElement>(null);
  const current = useRef<DesktopPairingSession | null>(null);
  const tracker = useRef(new DeliveryTracker());

  const end = useCallback((s: DesktopPairingSession | null) => {
    if (s) deleteDesktopPairingSession(s.session.sessionId, s.session.sessionSecret, serviceBase());
  }, []);

  const create = async () => {
    end(current.current);
    current.current = null;
    setSession(null);
    setError(null);
    setResults([]);
    tracker.current = new DeliveryTracker();
    setState('creating');
    try {
      const trimmed = name.trim();
      const made = await createDesktopPairingSession(trimmed, serviceBase());
      localStorage.setItem(NAME_KEY, trimmed);
      current.current = made;
      setSession(made);
      setLeft(secondsLeft(made.session.expiresAt));
      setState('waiting');
    } catch (e) {
      setState('idle');
      setError(message(e));
    }
  };

  // Polls the session once a second until it expires; deliveries seen before are not reopened.
  useEffect(() => {
    if (!session) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const round = async () => {
      const remaining = secondsLeft(session.session.expiresAt);
      setLeft(remaining);
      if (remaining <= 0) {
        setState('expired');
        return;
      }
      try {
        const status = await getDesktopPairingSession(session.session.sessionId, session.session.sessionSecret, serviceBase());
        for (const delivery of tracker.current.fresh(status.deliveries ?? [])) {
          const opened: Result = await openPairingDelivery(delivery, session).then(
            (payload) => ({ kind: 'pending', serverId: delivery.serverId, payload }) as const,
            (e) => ({ kind: 'failed', serverId: delivery.serverId, error: message(e) }) as const,
          );
          if (live) setResults((r) => [...r, opened]);
        }
      } catch (e) {
        if (live && secondsLeft(session.session.expiresAt) > 1) setError(message(e));
      }
      if (live) timer = setTimeout(round, POLL_MS);
    };
    round();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, [session]);

  // Leaving the page (or the tab turning inactive) ends the session.
  useEffect(() => {
    if (active) return;
    end(current.current);
    current.current = null;
    setSession(null);
    setState('idle');
  }, [active, end]);
  useEffect(() => () => end(current.current), [end]);

  useEffect(() => {
    if (!session || !canvas.current) return;
    QRCode.toCanvas(canvas.current, JSON.stringify(session.session), {
      width: 480, errorCorrectionLevel: 'L', margin: 4, color: { dark: '#000000', light: '#ffffff' },
    }).catch((e: Error) => console.error('QR draw error:', e?.message));
  }, [session]);

  const connect = async (serverId: string, payload: GrantPayload) => {
    const keys = current.current;
    if (!keys || exchanging.has(serverId)) return;
    setExchanging((s) => new Set(s).add(serverId));
    const outcome: Result = await exchangePairingGrant(payload, keys).then(
      (server) => ({ kind: 'done', serverId, server }) as const,
      (e) => ({ kind: 'failed', serverId, error: message(e), payload }) as const,
    );
    setResults((list) => list.map((r) => (r.serverId === serverId ? outcome : r)));
    setExchanging((s) => { const n = new Set(s); n.delete(serverId); return n; });
  };
  const use = async (id: string) => {
    setActiveServerId(id);
    await updateServerConfig();
    window.location.reload();
  };

  const done = results.filter((r): r is Extract<Result, { kind: 'done' }> => r.kind === 'done');
  const pending = results.filter((r): r is Extract<Result, { kind: 'pending' }> => r.kind === 'pending');
  const failed = results.filter((r): r is Extract<Result, { kind: 'failed' }> => r.kind === 'failed');
  const showing = state === 'waiting' || state === 'expired';

  return (
    <section className="settings-section desktop-authorization">
      <h3>Connect servers from phone</h3>
      <p className="settings-description">Authorize this desktop from a phone that is already connected to your Varnica servers.</p>
      <label className="settings-row">Desktop name
        <input aria-label="Desktop name" maxLength={80} value={name} disabled={state === 'creating' || state === 'waiting'}
          onChange={(e) => setName(e.target.value)} />
      </label>
      {!showing && done.length === 0 && (
        <div>
          <button disabled={!name.trim() || state === 'creating'} onClick={create}>
            {state === 'creating' ? 'Creating secure request…' : 'Show authorization QR'}
          </button>
          {error && <p className="settings-error">{error}</p>}
        </div>
      )}
      {showing && session && (
        <div className="settings-row">
          <canvas ref={canvas} className={`desktop-authorization-qr${state === 'expired' ? ' expired' : ''}`} title="Varnica desktop authorization"
            style={state === 'expired' ? { opacity: 0.35 } : undefined} />
          <div>
            <strong>{session.session.displayName}</strong>
            <p>{`Fingerprint: ${shortFingerprint(session.session.publicKeyFingerprint)}`}</p>
            <p className="pairing-countdown">{state === 'expired' ? 'Request expired' : `Expires in ${left}s`}</p>
            <p>Scope: browse and curate over local network</p>
            {state === 'waiting'
              ? <p>On your phone, tap Scan QR and choose exactly which servers to authorize.</p>
              : <button onClick={create}>Create a new QR</button>}
          </div>
        </div>
      )}
      {pending.length > 0 && (
        <div className="pairing-pending">
          <h4>Confirm servers on this desktop</h4>
          <p>The phone approved these destinations. Check each address before exchanging its one-time grant.</p>
          {pending.map((r) => (
            <div key={r.serverId} className="settings-row" data-server-id={r.serverId}>
              <strong>{r.payload.serverName}</strong> <code>{r.payload.url}</code>
              <button disabled={exchanging.has(r.serverId)} onClick={() => connect(r.serverId, r.payload)}>
                {exchanging.has(r.serverId) ? 'Connecting…' : 'Connect server'}
              </button>
            </div>
          ))}
        </div>
      )}
      {done.length > 0 && (
        <div className="pairing-done">
          <p>{`${done.length}${done.length === 1 ? ' server' : ' servers'} connected to “${name.trim()}”`}</p>
          {done.map((r) => (
            <div key={r.serverId} className="settings-row"><strong>{r.server.name}</strong> <button onClick={() => use(r.server.id)}>Use server</button></div>
          ))}
          {state === 'waiting' && <button onClick={create}>Authorize more servers</button>}
        </div>
      )}
      {failed.map((r) => (
        <p key={r.serverId} className="settings-error">{`${r.serverId}: ${r.error}`}
          {r.payload && <button onClick={() => connect(r.serverId, r.payload!)}>Retry</button>}</p>
      ))}
      {error && (showing || results.length > 0) && <p className="settings-error">{error}</p>}
      <p className="settings-description">The QR expires after two minutes and contains no reusable server credential.</p>
      <p className="settings-description">Each server issues this desktop a separate, independently revocable session.</p>
      <p className="settings-description">Approval is bound to the fingerprint shown above; a copied QR cannot redeem the grant on another device.</p>
    </section>
  );
}

interface Device { deviceId: string; displayName: string; publicKeyFingerprint: string; createdAt: string; revokedAt?: string | null }

// Requests to the local pairing service: through the shell's page-side fetch in the shell.
async function devicesRequest<T>(path: string, method = 'GET'): Promise<T> {
  const address = `${await pairingServiceBase()}${path}`;
  const headers = { 'Content-Type': 'application/json' };
  const answer = isShell()
    ? await invokeShell<{ status: number; body: string }>('plugin:http|fetch', { url: address, method, headers, body: null })
    : await fetch(address, { method, headers }).then(async (a) => ({ status: a.status, body: await a.text() }));
  let data: { detail?: unknown; error?: unknown } | null = null;
  try { data = answer.body ? JSON.parse(answer.body) : null; } catch { data = null; }
  if (answer.status < 200 || answer.status >= 300) {
    throw new Error(typeof data?.detail === 'string' ? data.detail : typeof data?.error === 'string' ? data.error : `Request failed (${answer.status})`);
  }
  return data as T;
}

const utc = (text: string) => new Date(/Z|[+-]\d\d:?\d\d$/.test(text) ? text : `${text}Z`).toLocaleString();

export function AuthorizedDesktops() {
  const [devices, setDevices] = useState<Device[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [revoking, setRevoking] = useState<string | null>(null);
  const load = useCallback(() => devicesRequest<{ devices?: Device[] }>('/devices').then(
    (a) => { setDevices(a?.devices ?? []); setError(null); }, (e) => setError(message(e))), []);
  useEffect(() => { load(); }, [load]);
  if (devices.length === 0 && !error) return null;
  const revoke = async (d: Device) => {
    if (!window.confirm(`Revoke “${d.displayName}”? It will immediately lose access to this server.`)) return;
    setRevoking(d.deviceId);
    try {
      await devicesRequest(`/devices/${encodeURIComponent(d.deviceId)}`, 'DELETE');
    } catch (e) {
      setError(message(e));
    } finally {
      setRevoking(null);
    }
    await load();
  };
  return (
    <section className="settings-section authorized-desktops">
      <h4>Authorized desktops</h4>
      {devices.map((d) => (
        <div key={d.deviceId} className="settings-row" style={d.revokedAt ? { opacity: 0.5 } : undefined} data-device-id={d.deviceId}>
          <strong>{d.displayName}</strong> <code>{d.publicKeyFingerprint.slice(0, 24)}</code>
          <span>{d.revokedAt ? `Revoked ${utc(d.revokedAt)}` : `Authorized ${utc(d.createdAt)}`}</span>
          {!d.revokedAt && <button disabled={revoking === d.deviceId} onClick={() => revoke(d)}>{revoking === d.deviceId ? 'Revoking…' : 'Revoke'}</button>}
        </div>
      ))}
      {error && <p className="settings-error">{error}</p>}
    </section>
  );
}
