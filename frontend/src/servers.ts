// Saved servers and the active server, kept in local storage; in the shell the tokens and
// passwords live apart from the list in the shell's protected credential store.
import axios from 'axios';
import { invokeShell, isShell } from './bridge';
import { LOCAL_PORT } from './config';

export interface ServerRecord {
  id: string;
  name: string;
  url: string | null;
  fallbackUrl?: string | null;
  username?: string | null;
  password?: string | null;
  token?: string | null;
  certFingerprint?: string | null;
  lastConnected?: string | null;
  isLocal?: boolean;
  _lastReachableUrl?: string;
  [key: string]: unknown;
}

export const LOCAL_SERVER: ServerRecord = { id: '__local__', name: 'This Device', url: null, isLocal: true };

const SERVERS_KEY = 'varnica_servers';
const ACTIVE_KEY = 'varnica_active_server';

const MOBILE_RE = /Android|iPhone|iPad|iPod/i;
const ua = () => (typeof navigator === 'undefined' ? '' : navigator.userAgent || '');

export const isShellApp = () => isShell();
export const isMobileApp = () => isShell() && MOBILE_RE.test(ua());
export const isLinuxDesktopApp = () => isShell() && !isMobileApp() && ua().includes('Linux');

interface AndroidStore {
  load: () => string;
  store: (json: string) => boolean;
}
type Credentials = Record<string, { token?: string | null; password?: string | null }>;

function androidStore(): AndroidStore | undefined {
  return (globalThis as unknown as { AndroidCredentialStore?: AndroidStore }).AndroidCredentialStore;
}

let credentialLoad: Promise<Credentials | null> | null = null;
function loadCredentials(): Promise<Credentials | null> {
  if (!isShell()) return Promise.resolve(null);
  if (!credentialLoad) {
    credentialLoad = (async () => {
      try {
        const android = androidStore();
        if (android) return JSON.parse(android.load() || '{}') as Credentials;
        return ((await invokeShell('load_paired_server_credentials')) as Credentials) ?? {};
      } catch (e) {
        console.warn('[Servers] Protected credential store is unavailable:', e);
        return null;
      }
    })();
  }
  return credentialLoad;
}

function withoutSecrets(list: ServerRecord[]): ServerRecord[] {
  return list.map(({ token: _t, password: _p, _lastReachableUrl: _l, ...rest }) => rest as ServerRecord);
}

function readList(): ServerRecord[] {
  const raw = localStorage.getItem(SERVERS_KEY);
  if (!raw) return [];
  const parsed = JSON.parse(raw);
  return Array.isArray(parsed) ? parsed : [];
}

export async function getServers(): Promise<ServerRecord[]> {
  try {
    const list = readList();
    const store = await loadCredentials();
    if (!store) return list;
    const legacy = list.some((r) => r.token || r.password);
    const merged = list.map((r) => ({
      ...r,
      token: store[r.id]?.token ?? r.token ?? null,
      password: store[r.id]?.password ?? r.password ?? null,
    }));
    if (legacy) await saveServers(merged);
    return merged;
  } catch (e) {
    console.error('Failed to get servers:', e);
    return [];
  }
}

export async function saveServers(list: ServerRecord[]): Promise<void> {
  if (isShell()) {
    const creds: Credentials = {};
    for (const r of list) {
      if (r.token || r.password) creds[r.id] = { token: r.token ?? null, password: r.password ?? null };
    }
    const android = androidStore();
    if (android) {
      if (android.store(JSON.stringify(creds)) === false) {
        throw new Error('Android protected credential store rejected the update');
      }
    } else {
      await invokeShell('store_paired_server_credentials', { credentials: creds });
    }
    credentialLoad = Promise.resolve(creds);
  }
  localStorage.setItem(SERVERS_KEY, JSON.stringify(withoutSecrets(list)));
}

// Every change runs after the previous one; a failed change does not block the next.
let queue: Promise<unknown> = Promise.resolve();
function serialised<T>(change: () => Promise<T>): Promise<T> {
  const run = queue.then(change, change);
  queue = run.catch(() => undefined);
  return run;
}

function normalise(record: Partial<ServerRecord>): ServerRecord {
  return {
    id: record.id || crypto.randomUUID(),
    name: record.name || 'Varnica Server',
    url: record.url ?? null,
    fallbackUrl: record.fallbackUrl ?? null,
    username: record.username ?? null,
    password: record.password ?? null,
    token: record.token ?? null,
    certFingerprint: record.certFingerprint ?? null,
    lastConnected: record.lastConnected ?? null,
  };
}

export function addServer(record: Partial<ServerRecord>): Promise<ServerRecord> {
  return serialised(async () => {
    const list = await getServers();
    const made = normalise(record);
    list.push(made);
    await saveServers(list);
    if (list.length === 1) setActiveServerId(made.id);
    return made;
  });
}

const trimSlash = (url: string | null | undefined) => (url ?? '').replace(/\/+$/, '');

export function addOrUpdateServer(record: Partial<ServerRecord>): Promise<ServerRecord> {
  return serialised(async () => {
    if (!record.id || record.id === LOCAL_SERVER.id) {
      throw new Error('Paired server returned an invalid stable identity');
    }
    const list = await getServers();
    if (list.some((r) => r.id !== record.id && trimSlash(r.url) === trimSlash(record.url))) {
      throw new Error('This address now identifies a different Varnica server');
    }
    const index = list.findIndex((r) => r.id === record.id);
    let stored: ServerRecord;
    if (index >= 0) {
      stored = { ...list[index], ...record, id: list[index].id } as ServerRecord;
      list[index] = stored;
    } else {
      stored = normalise(record);
      list.push(stored);
      if (list.length === 1) setActiveServerId(stored.id);
    }
    await saveServers(list);
    return stored;
  });
}

export function updateServer(id: string, changes: Partial<ServerRecord>): Promise<ServerRecord | null> {
  return serialised(async () => {
    const list = await getServers();
    const index = list.findIndex((r) => r.id === id);
    if (index < 0) return null;
    list[index] = { ...list[index], ...changes, id };
    await saveServers(list);
    return list[index];
  });
}

export function removeServer(id: string): Promise<void> {
  return serialised(async () => {
    const list = (await getServers()).filter((r) => r.id !== id);
    await saveServers(list);
    if (getActiveServerId() === id) setActiveServerId(list.length ? list[0].id : null);
  });
}

export function getActiveServerId(): string | null {
  try {
    return localStorage.getItem(ACTIVE_KEY);
  } catch {
    return null;
  }
}

export function setActiveServerId(id: string | null) {
  if (id === null) localStorage.removeItem(ACTIVE_KEY);
  else localStorage.setItem(ACTIVE_KEY, id);
}

export async function getActiveServer(): Promise<ServerRecord | null> {
  const id = getActiveServerId();
  if (!id) return null;
  if (id === LOCAL_SERVER.id) return LOCAL_SERVER;
  return (await getServers()).find((r) => r.id === id) ?? null;
}

export function authorizationValue(r: { token?: string | null; username?: string | null; password?: string | null }): string | null {
  if (r.token) return `Bearer ${r.token}`;
  if (r.username && r.password) return `Basic ${btoa(`${r.username}:${r.password}`)}`;
  return null;
}

export const withScheme = (url: string) => (/^https?:\/\//i.test(url) ? url : `http://${url}`);

export interface ConnectionResult {
  success: boolean;
  error?: string;
  networkFailure?: boolean;
}

export async function testServerConnection(
  url: string,
  username?: string | null,
  password?: string | null,
  token?: string | null,
): Promise<ConnectionResult> {
  const auth = authorizationValue({ token, username, password });
  try {
    const answer = await axios.get(`${withScheme(url)}/api`, {
      timeout: 5000,
      headers: auth ? { Authorization: auth } : {},
      validateStatus: () => true,
    });
    if (answer.status === 401) return { success: false, error: 'Authentication required', networkFailure: false };
    if (answer.status >= 200 && answer.status < 300) return { success: true };
    return { success: false, error: `Server returned ${answer.status}`, networkFailure: false };
  } catch (e) {
    const err = e as { code?: string; message?: string };
    if (err.code === 'ECONNABORTED' || err.code === 'ETIMEDOUT') {
      return { success: false, error: 'Connection timeout', networkFailure: true };
    }
    return { success: false, error: err.message || 'Connection failed', networkFailure: true };
  }
}

export async function probeServer(
  record: ServerRecord | null | undefined,
): Promise<{ success: boolean; url?: string; usedFallback?: boolean; error?: string; networkFailure?: boolean }> {
  if (!record || !record.url) return { success: false, error: 'No URL configured' };
  const primary = await testServerConnection(record.url, record.username, record.password, record.token);
  if (primary.success) return { success: true, url: record.url, usedFallback: false };
  if (record.fallbackUrl && primary.networkFailure) {
    const fallback = await testServerConnection(record.fallbackUrl, record.username, record.password, record.token);
    if (fallback.success) return { success: true, url: record.fallbackUrl, usedFallback: true };
    return fallback;
  }
  return primary;
}

export async function pingAllServers(list: ServerRecord[]): Promise<Record<string, string>> {
  const results = await Promise.all(list.map((r) => probeServer(r)));
  const statuses: Record<string, string> = {};
  list.forEach((r, i) => {
    if (results[i].success && results[i].url) r._lastReachableUrl = results[i].url;
    statuses[r.id] = results[i].success ? 'online' : 'offline';
  });
  return statuses;
}

export async function getApiBaseUrl(): Promise<string> {
  if (!isShell()) {
    const port = typeof location === 'undefined' ? '' : location.port;
    return port === '5173' || port === '5174' ? `http://127.0.0.1:${LOCAL_PORT}/api` : '/api';
  }
  const active = await getActiveServer();
  if (!active || active.isLocal) return '/api';
  return `${active.url}/api`;
}

export async function getAuthHeaders(): Promise<Record<string, string>> {
  if (!isShell()) return {};
  const active = await getActiveServer();
  if (!active || active.isLocal) return {};
  const auth = authorizationValue(active);
  return auth ? { Authorization: auth } : {};
}

export function serverFromQrHandshake(
  qr: { name?: string; cert_fingerprint?: string | null },
  url: string,
  answer: { success?: boolean; token?: string; serverId?: unknown; serverName?: string; error?: string },
): ServerRecord {
  if (!answer?.success || !answer.token) throw new Error(answer?.error || 'The server did not issue a device credential');
  if (typeof answer.serverId !== 'string' || !answer.serverId.trim()) {
    throw new Error('The server did not provide its stable identity with the device credential');
  }
  return {
    id: answer.serverId,
    name: answer.serverName || qr.name || 'Varnica Server',
    url,
    token: answer.token,
    username: null,
    password: null,
    certFingerprint: qr.cert_fingerprint ?? null,
    lastConnected: new Date().toISOString(),
  };
}
