// Desktop pairing: a desktop without a credential shows a QR request, a phone already paired
// with other servers has each chosen server issue a one-time grant, seals it for the desktop,
// and the desktop exchanges it for its own device token. Both roles' client side live here;
// the keys stay in the page's memory.
import { invokeShell, isShell } from './bridge';
import { addOrUpdateServer, probeServer, type ServerRecord } from './servers';

export const PAIRING_REQUEST_TYPE = 'varnica-desktop-pairing';
export const REQUESTED_SCOPE = 'local_network_write';
// Must equal the label the program signs its callback proofs with.
export const CALLBACK_PROOF_LABEL = 'varnica-callback-pf-v1';
const SECRET_HEADER = 'X-Varnica-Pairing-Secret';
const REQUEST_TIMEOUT_MS = 10_000;
const MAX_REQUEST_AHEAD_S = 180;

export interface DesktopAuthorizationRequest {
  type: string;
  version: number;
  sessionId: string;
  sessionSecret: string;
  displayName: string;
  publicKeyFingerprint: string;
  signingPublicKeySpki: string;
  encryptionPublicKeySpki: string;
  callbackPublicKeySpki: string;
  callbackUrls: string[];
  requestedScope: string;
  expiresAt: number;
}

export interface DesktopKeys {
  signingPrivateKey: CryptoKey;
  encryptionPrivateKey: CryptoKey;
}

export interface DesktopPairingSession extends DesktopKeys {
  session: DesktopAuthorizationRequest;
}

export interface PairingDelivery {
  serverId: string;
  encryptedPayload: string;
}

export interface GrantPayload {
  serverId: string;
  serverName: string;
  url: string;
  fallbackUrl: string | null;
  grantId: string;
  grantSecret: string;
  challenge: string;
  expiresAt: number;
}

// ---- encodings ----

const encoder = new TextEncoder();

function toBase64(bytes: ArrayBuffer | Uint8Array): string {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let text = '';
  for (const b of view) text += String.fromCharCode(b);
  return btoa(text);
}

function fromBase64(text: string): Uint8Array<ArrayBuffer> {
  const raw = atob(text);
  const out = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
  return out;
}

const toBase64url = (bytes: ArrayBuffer | Uint8Array) =>
  toBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

function fromBase64url(text: string): Uint8Array<ArrayBuffer> {
  const std = text.replace(/-/g, '+').replace(/_/g, '/');
  return fromBase64(std + '='.repeat((4 - (std.length % 4)) % 4));
}

function joinedWithZeros(first: string, rest: string[]): Uint8Array<ArrayBuffer> {
  return encoder.encode([first, ...rest].join('\0'));
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

// ---- keys and fingerprints ----

const ECDSA = { name: 'ECDSA', namedCurve: 'P-256' } as const;
const ECDSA_SIGN = { name: 'ECDSA', hash: 'SHA-256' } as const;
const RSA_OAEP = { name: 'RSA-OAEP', hash: 'SHA-256' } as const;

export async function publicKeyFingerprint(signingSpki: string, encryptionSpki: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', joinedWithZeros(signingSpki, [encryptionSpki]));
  return toBase64url(digest);
}

// The form people compare: the first 24 characters in groups of 4.
export function shortFingerprint(fingerprint: string): string {
  return (fingerprint.slice(0, 24).match(/.{1,4}/g) ?? []).join(' ');
}

function callbackProofText(sessionId: string, fingerprint: string, challenge: string, expiresAt: number) {
  return joinedWithZeros(CALLBACK_PROOF_LABEL, [sessionId, fingerprint, challenge, String(expiresAt)]);
}

// ---- address rules ----

const bareHost = (host: string) => host.toLowerCase().replace(/^\[|\]$/g, '');
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '::1']);
const isLoopbackHost = (host: string) => LOOPBACK_HOSTS.has(bareHost(host));

export function isPrivateLanHost(host: string): boolean {
  const h = bareHost(host);
  if (h === 'localhost' || h === '::1') return true;
  const parts = h.split('.');
  if (parts.length !== 4 || !parts.every((p) => /^\d+$/.test(p) && Number(p) <= 255)) return false;
  const [a, b] = parts.map(Number);
  return a === 10 || a === 127 || (a === 192 && b === 168) || (a === 172 && b >= 16 && b <= 31) || (a === 100 && b >= 64 && b <= 127);
}

function parsedAddress(address: string): URL | null {
  try {
    return new URL(address);
  } catch {
    return null;
  }
}

// An http(s) origin alone: no user info, query, fragment or path.
function isBareOrigin(url: URL | null): url is URL {
  return (
    !!url &&
    (url.protocol === 'http:' || url.protocol === 'https:') &&
    !url.username &&
    !url.password &&
    !url.search &&
    !url.hash &&
    (url.pathname === '' || url.pathname === '/')
  );
}

export function isDesktopAuthorizationAddress(address: string): boolean {
  const url = parsedAddress(address);
  if (!isBareOrigin(url)) return false;
  return url.protocol === 'https:' || isPrivateLanHost(url.hostname);
}

export function desktopAuthorizationOrigin(address: string): string {
  if (!isDesktopAuthorizationAddress(address)) {
    throw new Error('Desktop authorization requires HTTPS or an authenticated private-LAN server');
  }
  return new URL(address).origin;
}

export function isValidCallbackAddress(address: string): boolean {
  const url = parsedAddress(address);
  return isBareOrigin(url) && isPrivateLanHost(url.hostname);
}

// ---- requests ----

interface RequestOptions {
  method?: string;
  body?: unknown;
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

interface NativeAnswer {
  status: number;
  body: string;
}

// Outside addresses in the shell go through its native networking, which the page's
// cross-origin rules do not bind; loopback ones and everything in a browser use fetch.
async function send(address: string, method: string, headers: Record<string, string>, body: string | undefined, signal?: AbortSignal): Promise<NativeAnswer> {
  const host = new URL(address).hostname;
  if (isShell() && !isLoopbackHost(host)) {
    return invokeShell<NativeAnswer>('plugin:http|fetch', { url: address, method, headers, body: body ?? null, timeoutMs: REQUEST_TIMEOUT_MS });
  }
  const answer = await fetch(address, { method, headers, body, signal: signal ?? AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
  return { status: answer.status, body: await answer.text() };
}

export async function pairingRequest<T>(address: string, options: RequestOptions = {}): Promise<T> {
  const body = options.body === undefined ? undefined : JSON.stringify(options.body);
  const headers: Record<string, string> = { ...(options.headers ?? {}) };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const answer = await send(address, options.method ?? 'GET', headers, body, options.signal);
  let data: unknown = null;
  try {
    data = answer.body ? JSON.parse(answer.body) : null;
  } catch {
    data = null;
  }
  if (answer.status < 200 || answer.status >= 300) {
    const d = (data ?? {}) as { detail?: unknown; error?: unknown };
    const text = typeof d.detail === 'string' ? d.detail : typeof d.error === 'string' ? d.error : `Server returned ${answer.status}`;
    throw new Error(text);
  }
  return data as T;
}

// The desktop's own pairing service.
export async function pairingServiceBase(): Promise<string> {
  if (!isShell()) return '/api/device-pairing';
  const port = await invokeShell<unknown>('backend_get_port');
  if (typeof port !== 'number' || !Number.isInteger(port) || port < 1024 || port > 65535) {
    throw new Error('The local pairing service reported an invalid port');
  }
  return `http://127.0.0.1:${port}/api/device-pairing`;
}

// ---- desktop side ----

export async function createDesktopPairingSession(displayName: string, base?: string): Promise<DesktopPairingSession> {
  const [signing, encryption] = await Promise.all([
    crypto.subtle.generateKey(ECDSA, true, ['sign', 'verify']),
    crypto.subtle.generateKey({ ...RSA_OAEP, modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]) }, true, ['encrypt', 'decrypt']),
  ]);
  const signingPublicKeySpki = toBase64(await crypto.subtle.exportKey('spki', signing.publicKey));
  const encryptionPublicKeySpki = toBase64(await crypto.subtle.exportKey('spki', encryption.publicKey));
  const fingerprint = await publicKeyFingerprint(signingPublicKeySpki, encryptionPublicKeySpki);
  const session = await pairingRequest<DesktopAuthorizationRequest>(`${base ?? (await pairingServiceBase())}/desktop-sessions`, {
    method: 'POST',
    body: { displayName, signingPublicKeySpki, encryptionPublicKeySpki, publicKeyFingerprint: fingerprint },
  });
  return { session, signingPrivateKey: signing.privateKey, encryptionPrivateKey: encryption.privateKey };
}

export async function getDesktopPairingSession(sessionId: string, sessionSecret: string, base?: string): Promise<{ deliveries: PairingDelivery[]; [key: string]: unknown }> {
  return pairingRequest(`${base ?? (await pairingServiceBase())}/desktop-sessions/${encodeURIComponent(sessionId)}`, {
    headers: { [SECRET_HEADER]: sessionSecret },
  });
}

export async function deleteDesktopPairingSession(sessionId: string, sessionSecret: string, base?: string): Promise<void> {
  try {
    await pairingRequest(`${base ?? (await pairingServiceBase())}/desktop-sessions/${encodeURIComponent(sessionId)}`, {
      method: 'DELETE',
      headers: { [SECRET_HEADER]: sessionSecret },
    });
  } catch {
    // The session ends within two minutes on its own.
  }
}

// Remembers the deliveries already listed, so one the server repeats is opened once.
export class DeliveryTracker {
  private seen = new Set<string>();

  fresh(deliveries: PairingDelivery[]): PairingDelivery[] {
    return deliveries.filter((d) => {
      const key = `${d.serverId}\0${d.encryptedPayload}`;
      if (this.seen.has(key)) return false;
      this.seen.add(key);
      return true;
    });
  }
}

export async function openPairingDelivery(delivery: PairingDelivery, keys: DesktopKeys): Promise<GrantPayload> {
  const envelope = JSON.parse(delivery.encryptedPayload) as { version?: unknown; wrappedKey: string; iv: string; ciphertext: string };
  if (envelope.version !== 1) throw new Error('Unsupported encrypted pairing payload');
  const rawKey = await crypto.subtle.decrypt(RSA_OAEP, keys.encryptionPrivateKey, fromBase64(envelope.wrappedKey));
  const aes = await crypto.subtle.importKey('raw', rawKey, 'AES-GCM', false, ['decrypt']);
  const plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: fromBase64(envelope.iv) }, aes, fromBase64(envelope.ciphertext));
  const payload = JSON.parse(new TextDecoder().decode(plain)) as GrantPayload;
  if (payload.serverId !== delivery.serverId || !(payload.expiresAt > nowSeconds())) {
    throw new Error('Pairing delivery identity or expiry check failed');
  }
  return {
    ...payload,
    url: desktopAuthorizationOrigin(payload.url),
    fallbackUrl: payload.fallbackUrl ? desktopAuthorizationOrigin(payload.fallbackUrl) : null,
  };
}

export async function exchangePairingGrant(payload: GrantPayload, keys: DesktopKeys): Promise<ServerRecord> {
  if (!(payload.expiresAt > nowSeconds())) throw new Error('Pairing grant has expired');
  if (!isShell()) throw new Error('Paired credentials require protected native storage');
  const signature = await crypto.subtle.sign(ECDSA_SIGN, keys.signingPrivateKey, encoder.encode(payload.challenge));
  const answer = await pairingRequest<{ serverId?: unknown; serverName?: string; token: string; deviceId: string }>(`${payload.url}/api/device-pairing/exchange`, {
    method: 'POST',
    body: { grantId: payload.grantId, grantSecret: payload.grantSecret, signature: toBase64url(signature) },
  });
  if (answer.serverId !== payload.serverId) throw new Error('Pairing server identity changed during credential exchange');
  return addOrUpdateServer({
    id: payload.serverId,
    name: answer.serverName || payload.serverName,
    url: payload.url,
    fallbackUrl: payload.fallbackUrl,
    token: answer.token,
    deviceId: answer.deviceId,
    username: null,
    password: null,
    lastConnected: new Date().toISOString(),
  });
}

// ---- phone side ----

const TEXT_LIMITS: [keyof DesktopAuthorizationRequest, number][] = [
  ['sessionId', 128],
  ['sessionSecret', 128],
  ['displayName', 80],
  ['publicKeyFingerprint', 128],
  ['signingPublicKeySpki', 2048],
  ['encryptionPublicKeySpki', 4096],
  ['callbackPublicKeySpki', 2048],
];

async function importsAs(spki: string, algorithm: AlgorithmIdentifier | EcKeyImportParams | RsaHashedImportParams, usage: KeyUsage): Promise<CryptoKey> {
  return crypto.subtle.importKey('spki', fromBase64(spki), algorithm, false, [usage]);
}

export async function isValidDesktopPairingRequest(scanned: unknown): Promise<boolean> {
  try {
    const r = scanned as DesktopAuthorizationRequest;
    if (!r || typeof r !== 'object') return false;
    if (r.type !== PAIRING_REQUEST_TYPE || r.version !== 1 || r.requestedScope !== REQUESTED_SCOPE) return false;
    for (const [key, limit] of TEXT_LIMITS) {
      const v = r[key];
      if (typeof v !== 'string' || !v || v.length > limit) return false;
    }
    if (!Array.isArray(r.callbackUrls) || r.callbackUrls.length < 1 || r.callbackUrls.length > 4) return false;
    if (!r.callbackUrls.every((u) => typeof u === 'string' && isValidCallbackAddress(u))) return false;
    const now = nowSeconds();
    if (!Number.isInteger(r.expiresAt) || r.expiresAt <= now || r.expiresAt > now + MAX_REQUEST_AHEAD_S) return false;
    await importsAs(r.signingPublicKeySpki, ECDSA, 'verify');
    await importsAs(r.encryptionPublicKeySpki, RSA_OAEP, 'encrypt');
    await importsAs(r.callbackPublicKeySpki, ECDSA, 'verify');
    return (await publicKeyFingerprint(r.signingPublicKeySpki, r.encryptionPublicKeySpki)) === r.publicKeyFingerprint;
  } catch {
    return false;
  }
}

// The saved servers a phone may authorize the desktop on.
export function eligibleServers(servers: ServerRecord[]): ServerRecord[] {
  return servers.filter((s) => !!s.token && !!s.url && isDesktopAuthorizationAddress(s.url));
}

// Loopback callbacks are tried only when nothing else is advertised.
export function callbackCandidates(urls: string[]): string[] {
  const trimmed = urls.map((u) => u.replace(/\/+$/, ''));
  const outside = trimmed.filter((u) => !isLoopbackHost(new URL(u).hostname));
  return outside.length ? outside : trimmed;
}

async function verifyCallback(callback: string, request: DesktopAuthorizationRequest, callbackKey: CryptoKey): Promise<void> {
  const challenge = crypto.randomUUID();
  const answer = await pairingRequest<{ sessionId?: unknown; publicKeyFingerprint?: unknown; callbackChallenge?: unknown; expiresAt?: unknown; callbackSignature?: unknown }>(
    `${callback}/api/device-pairing/desktop-sessions/${encodeURIComponent(request.sessionId)}/verify`,
    { method: 'POST', body: { sessionSecret: request.sessionSecret, publicKeyFingerprint: request.publicKeyFingerprint, callbackChallenge: challenge } },
  );
  if (
    answer.sessionId !== request.sessionId ||
    answer.publicKeyFingerprint !== request.publicKeyFingerprint ||
    answer.callbackChallenge !== challenge ||
    typeof answer.expiresAt !== 'number' ||
    answer.expiresAt <= nowSeconds()
  ) {
    throw new Error('Desktop callback identity did not match the QR request');
  }
  const proof = callbackProofText(request.sessionId, request.publicKeyFingerprint, challenge, answer.expiresAt);
  let valid = false;
  try {
    valid = typeof answer.callbackSignature === 'string' && (await crypto.subtle.verify(ECDSA_SIGN, callbackKey, fromBase64url(answer.callbackSignature), proof));
  } catch {
    valid = false;
  }
  if (!valid) throw new Error('Desktop callback proof signature was invalid');
}

// The first callback address that proves it holds the session; its failures are collected.
export async function verifiedCallbackBase(request: DesktopAuthorizationRequest): Promise<string> {
  const callbackKey = await importsAs(request.callbackPublicKeySpki, ECDSA, 'verify');
  const tried: string[] = [];
  for (const callback of callbackCandidates(request.callbackUrls)) {
    try {
      await verifyCallback(callback, request, callbackKey);
      return callback;
    } catch (e) {
      const text = (e as Error)?.message ?? String(e);
      console.warn('[DesktopPairing] Callback verification failed:', callback, text);
      tried.push(`${callback}: ${text}`);
    }
  }
  throw new Error(`Desktop callback could not prove this pairing session. Tried: ${tried.length ? tried.join('; ') : 'no reachable desktop callback was advertised'}`);
}

export async function sealForDesktop(payload: GrantPayload, encryptionSpki: string): Promise<string> {
  const rsa = await importsAs(encryptionSpki, RSA_OAEP, 'encrypt');
  const aes = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt']);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ciphertext = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, aes, encoder.encode(JSON.stringify(payload)));
  const wrappedKey = await crypto.subtle.encrypt(RSA_OAEP, rsa, await crypto.subtle.exportKey('raw', aes));
  return JSON.stringify({ version: 1, wrappedKey: toBase64(wrappedKey), iv: toBase64(iv), ciphertext: toBase64(ciphertext) });
}

function checkNotExpired(request: DesktopAuthorizationRequest) {
  if (request.expiresAt <= nowSeconds()) throw new Error('Authorization request expired');
}

export async function authorizeDesktopOnServer(server: ServerRecord, request: DesktopAuthorizationRequest): Promise<{ serverId: string; serverName: string }> {
  checkNotExpired(request);
  if (!server.token) throw new Error('This server does not have a token-based authenticated session');
  if (!isShell()) throw new Error('Desktop authorization requires Varnica protected native networking');
  const probe = await probeServer(server);
  if (!probe.success || !probe.url) throw new Error(`The selected server is not reachable: ${probe.error || 'connection failed'}`);
  const base = desktopAuthorizationOrigin(probe.url);
  const fallbackUrl =
    [server.url, server.fallbackUrl]
      .filter((u): u is string => !!u && isDesktopAuthorizationAddress(u))
      .map((u) => new URL(u).origin)
      .find((origin) => origin !== base) ?? null;

  const callback = await verifiedCallbackBase(request);
  const grant = await pairingRequest<{ serverId: string; serverName: string; grantId: string; grantSecret: string; challenge: string; expiresAt: number }>(
    `${base}/api/device-pairing/grants`,
    {
      method: 'POST',
      headers: { Authorization: `Bearer ${server.token}` },
      body: {
        desktopSessionId: request.sessionId,
        displayName: request.displayName,
        signingPublicKeySpki: request.signingPublicKeySpki,
        encryptionPublicKeySpki: request.encryptionPublicKeySpki,
        publicKeyFingerprint: request.publicKeyFingerprint,
        requestedScope: request.requestedScope,
      },
    },
  );
  const payload: GrantPayload = {
    serverId: grant.serverId,
    serverName: grant.serverName,
    url: base,
    fallbackUrl,
    grantId: grant.grantId,
    grantSecret: grant.grantSecret,
    challenge: grant.challenge,
    expiresAt: grant.expiresAt,
  };
  const encryptedPayload = await sealForDesktop(payload, request.encryptionPublicKeySpki);
  await pairingRequest(`${callback}/api/device-pairing/desktop-sessions/${encodeURIComponent(request.sessionId)}/deliver`, {
    method: 'POST',
    body: { sessionSecret: request.sessionSecret, serverId: grant.serverId, encryptedPayload },
  });
  return { serverId: grant.serverId, serverName: grant.serverName };
}
