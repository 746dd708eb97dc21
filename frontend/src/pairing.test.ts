import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
// @ts-expect-error the browser tests' harness is plain JavaScript
import { startProgram } from '../e2e/harness.mjs';
import {
  authorizeDesktopOnServer,
  callbackCandidates,
  createDesktopPairingSession,
  DeliveryTracker,
  eligibleServers,
  exchangePairingGrant,
  getDesktopPairingSession,
  isDesktopAuthorizationAddress,
  isPrivateLanHost,
  isValidDesktopPairingRequest,
  openPairingDelivery,
  publicKeyFingerprint,
  sealForDesktop,
  shortFingerprint,
  type DesktopAuthorizationRequest,
  type GrantPayload,
} from './pairing';
import type { ServerRecord } from './servers';

const now = () => Math.floor(Date.now() / 1000);
const spki = async (key: CryptoKey) => btoa(String.fromCharCode(...new Uint8Array(await crypto.subtle.exportKey('spki', key))));

// A request as a desktop's server answers it, with keys made here.
async function madeRequest(changes: Partial<DesktopAuthorizationRequest> = {}) {
  const signing = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const encryption = await crypto.subtle.generateKey(
    { name: 'RSA-OAEP', hash: 'SHA-256', modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]) }, true, ['encrypt', 'decrypt']);
  const callback = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const signingPublicKeySpki = await spki(signing.publicKey);
  const encryptionPublicKeySpki = await spki(encryption.publicKey);
  const request: DesktopAuthorizationRequest = {
    type: 'varnica-desktop-pairing',
    version: 1,
    sessionId: 'session-1',
    sessionSecret: 'secret-1',
    displayName: 'Desk',
    publicKeyFingerprint: await publicKeyFingerprint(signingPublicKeySpki, encryptionPublicKeySpki),
    signingPublicKeySpki,
    encryptionPublicKeySpki,
    callbackPublicKeySpki: await spki(callback.publicKey),
    callbackUrls: ['http://192.168.1.5:8790'],
    requestedScope: 'local_network_write',
    expiresAt: now() + 120,
    ...changes,
  };
  return { request, keys: { signingPrivateKey: signing.privateKey, encryptionPrivateKey: encryption.privateKey } };
}

// The page inside the desktop shell: its credential store kept in memory.
function asDesktopShell(port?: number) {
  const store = new Map<string, string>();
  let credentials: unknown = {};
  vi.stubGlobal('localStorage', {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
    removeItem: (k: string) => void store.delete(k),
  });
  vi.stubGlobal('window', {
    __VARNICA_SHELL__: {
      invoke: async (command: string, args?: Record<string, unknown>) => {
        if (command === 'backend_get_port') return port;
        if (command === 'load_paired_server_credentials') return credentials;
        if (command === 'store_paired_server_credentials') return void (credentials = args?.credentials);
        throw new Error(`Command ${command} not found`);
      },
    },
  });
  return { credentials: () => credentials };
}

afterEach(() => vi.unstubAllGlobals());

describe('address rules', () => {
  it.each([
    ['10.1.2.3', true], ['127.0.0.1', true], ['192.168.0.9', true], ['172.16.0.1', true], ['172.31.255.255', true],
    ['100.64.0.1', true], ['100.127.0.1', true], ['localhost', true], ['[::1]', true],
    ['172.32.0.1', false], ['100.128.0.1', false], ['8.8.8.8', false], ['256.1.1.1', false], ['10.1.2', false],
    ['nas.local', false], ['[fe80::1]', false],
  ])('isPrivateLanHost(%s) is %s', (host, expected) => {
    expect(isPrivateLanHost(host)).toBe(expected);
  });

  it.each([
    ['http://192.168.1.2:8790', true],
    ['http://nas.example.com', false],
    ['https://nas.example.com', true],
    ['https://nas.example.com/', true],
    ['https://nas.example.com/app', false],
    ['https://u:p@nas.example.com', false],
    ['https://nas.example.com?x=1', false],
    ['ftp://192.168.1.2', false],
  ])('isDesktopAuthorizationAddress(%s) is %s', (address, expected) => {
    expect(isDesktopAuthorizationAddress(address)).toBe(expected);
  });

  it('offers only servers with a token at an eligible address', () => {
    const servers: ServerRecord[] = [
      { id: 'a', name: 'A', url: 'http://192.168.1.2:8790', token: 't' },
      { id: 'b', name: 'B', url: 'http://nas.example.com', token: 't' },
      { id: 'c', name: 'C', url: 'https://nas.example.com', token: 't' },
      { id: 'd', name: 'D', url: 'http://192.168.1.3:8790', username: 'u', password: 'p' },
    ];
    expect(eligibleServers(servers).map((s) => s.id)).toEqual(['a', 'c']);
  });

  it('tries loopback callbacks only when nothing else is advertised', () => {
    expect(callbackCandidates(['http://127.0.0.1:8790/', 'http://192.168.1.5:8790'])).toEqual(['http://192.168.1.5:8790']);
    expect(callbackCandidates(['http://127.0.0.1:8790/'])).toEqual(['http://127.0.0.1:8790']);
  });

  it('shows the fingerprint as six groups of four', () => {
    expect(shortFingerprint('abcdefghijklmnopqrstuvwxyz0123')).toBe('abcd efgh ijkl mnop qrst uvwx');
  });
});

describe('isValidDesktopPairingRequest', () => {
  it('accepts a request 180 s ahead and refuses one 181 s ahead', async () => {
    const { request } = await madeRequest({ expiresAt: now() + 180 });
    expect(await isValidDesktopPairingRequest(request)).toBe(true);
    expect(await isValidDesktopPairingRequest({ ...request, expiresAt: now() + 181 })).toBe(false);
  });

  it.each<[string, Partial<DesktopAuthorizationRequest>]>([
    ['expired', { expiresAt: now() - 1 }],
    ['another type', { type: 'other' }],
    ['another scope', { requestedScope: 'admin' }],
    ['a name over 80 characters', { displayName: 'x'.repeat(81) }],
    ['no callback', { callbackUrls: [] }],
    ['five callbacks', { callbackUrls: Array(5).fill('http://10.0.0.1:8790') }],
    ['a public callback even over HTTPS', { callbackUrls: ['https://desk.example.com'] }],
    ['a callback with a path', { callbackUrls: ['http://10.0.0.1:8790/api'] }],
    ['a fingerprint of other keys', { publicKeyFingerprint: 'AAAA' }],
    ['a key that does not import', { callbackPublicKeySpki: 'bm90IGEga2V5' }],
  ])('refuses %s', async (_name, changes) => {
    const { request } = await madeRequest();
    expect(await isValidDesktopPairingRequest({ ...request, ...changes })).toBe(false);
  });
});

describe('deliveries', () => {
  const payload = (changes: Partial<GrantPayload> = {}): GrantPayload => ({
    serverId: 'server-b', serverName: 'B', url: 'http://192.168.1.2:8790/', fallbackUrl: null,
    grantId: 'g', grantSecret: 's', challenge: 'c', expiresAt: now() + 60, ...changes,
  });

  it('opens what the phone sealed, reduced to origins', async () => {
    const { request, keys } = await madeRequest();
    const sealed = await sealForDesktop(payload(), request.encryptionPublicKeySpki);
    expect(sealed).not.toContain('server-b');
    const opened = await openPairingDelivery({ serverId: 'server-b', encryptedPayload: sealed }, keys);
    expect(opened).toMatchObject({ serverId: 'server-b', url: 'http://192.168.1.2:8790', grantSecret: 's' });
  });

  it.each([
    ['a grant for another server', payload({ serverId: 'server-c' }), 'Pairing delivery identity or expiry check failed'],
    ['an expired grant', payload({ expiresAt: now() - 1 }), 'Pairing delivery identity or expiry check failed'],
    ['a public plain-HTTP address', payload({ url: 'http://nas.example.com' }), 'Desktop authorization requires HTTPS or an authenticated private-LAN server'],
  ])('refuses %s before any exchange', async (_name, p, text) => {
    const { request, keys } = await madeRequest();
    const sealed = await sealForDesktop(p, request.encryptionPublicKeySpki);
    await expect(openPairingDelivery({ serverId: 'server-b', encryptedPayload: sealed }, keys)).rejects.toThrow(text);
  });

  it('refuses another envelope version', async () => {
    const { keys } = await madeRequest();
    await expect(openPairingDelivery({ serverId: 'b', encryptedPayload: '{"version":2}' }, keys)).rejects.toThrow('Unsupported encrypted pairing payload');
  });

  it('lists a delivery the server repeats once', () => {
    const tracker = new DeliveryTracker();
    const first = { serverId: 'b', encryptedPayload: 'x' };
    expect(tracker.fresh([first])).toEqual([first]);
    const second = { serverId: 'c', encryptedPayload: 'x' };
    expect(tracker.fresh([first, second])).toEqual([second]);
  });

  it('exchanges only inside the shell, and never an expired grant', async () => {
    const { keys } = await madeRequest();
    await expect(exchangePairingGrant(payload(), keys)).rejects.toThrow('Paired credentials require protected native storage');
    asDesktopShell();
    await expect(exchangePairingGrant(payload({ expiresAt: now() - 1 }), keys)).rejects.toThrow('Pairing grant has expired');
  });
});

// The whole protocol between two real programs on loopback: A is the desktop, B the server
// that the phone (this test) is signed in to.
describe('against two real programs', () => {
  let desktop: Awaited<ReturnType<typeof startProgram>>;
  let server: Awaited<ReturnType<typeof startProgram>>;
  beforeAll(async () => {
    [desktop, server] = await Promise.all([startProgram(), startProgram()]);
  }, 120_000);
  afterAll(async () => {
    await Promise.all([desktop?.stop(), server?.stop()]);
  });

  it('gives the desktop its own token for the server the phone chose', async () => {
    await server.api('POST', '/api/users', { username: 'phone', password: 'Correct-horse-1', can_write: true });
    const login = await server.api('POST', '/api/users/login', { username: 'phone', password: 'Correct-horse-1' });
    const port = Number(new URL(desktop.base).port);
    const shell = asDesktopShell(port);

    const { session, ...keys } = await createDesktopPairingSession('Test desktop');
    expect(await isValidDesktopPairingRequest(session)).toBe(true);

    const saved: ServerRecord = { id: 'b', name: 'B', url: server.base, token: login.token };
    const authorized = await authorizeDesktopOnServer(saved, session);

    const status = await getDesktopPairingSession(session.sessionId, session.sessionSecret);
    expect(status.deliveries).toHaveLength(1);
    expect(status.deliveries[0].serverId).toBe(authorized.serverId);
    const payload = await openPairingDelivery(status.deliveries[0], keys);
    expect(payload.url).toBe(server.base);

    const record = await exchangePairingGrant(payload, keys);
    expect(record).toMatchObject({ id: authorized.serverId, url: server.base });
    expect(typeof record.token).toBe('string');
    // The new token is the desktop's own and opens the server.
    const answer = await fetch(`${server.base}/api/device-pairing/devices`, { headers: { Authorization: `Bearer ${record.token}` } });
    expect(answer.status).toBe(200);
    expect(JSON.stringify(await answer.json())).toContain('Test desktop');
    // The token is kept in the shell's protected store, not in local storage.
    expect(JSON.stringify(shell.credentials())).toContain(record.token as string);
    expect(localStorage.getItem('varnica_servers')).not.toContain(record.token as string);

    // The grant is single-use.
    await expect(exchangePairingGrant(payload, keys)).rejects.toThrow('Pairing grant has already been used');
  }, 60_000);

  it('refuses a session secret that is not the session\'s', async () => {
    asDesktopShell(Number(new URL(desktop.base).port));
    const { session } = await createDesktopPairingSession('Other desktop');
    await expect(getDesktopPairingSession(session.sessionId, 'wrong')).rejects.toThrow();
  });
});
