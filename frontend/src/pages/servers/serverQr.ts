// Joining a server from the text of its QR code: the candidate addresses are tested in order,
// the first that answers gets the one-time nonce, and the server's answer becomes a saved-server
// record. The QR text and the nonce are never logged.
import { verifyHandshake } from '../../api/client';
import { invokeShell } from '../../bridge';
import { scanQrCode } from './qrScanner';
import { isValidDesktopPairingRequest, PAIRING_REQUEST_TYPE, type DesktopAuthorizationRequest } from '../../pairing';
import { serverFromQrHandshake, testServerConnection, type ConnectionResult, type ServerRecord } from '../../servers';

export interface ServerQr {
  type?: unknown;
  local?: unknown;
  public?: unknown;
  nonce?: unknown;
  name?: string;
  cert_fingerprint?: string | null;
}

export type QrOutcome =
  | { kind: 'server'; record: ServerRecord }
  | { kind: 'desktop-pairing'; request: DesktopAuthorizationRequest };

// Where the connection test and the handshake are sent from: the page, or the shell's own
// HTTP client (which the page's cross-origin rules do not bind).
export interface JoinRoute {
  test: (url: string) => Promise<ConnectionResult>;
  handshake: (url: string, nonce: string) => Promise<{ success?: boolean; token?: string; serverId?: unknown; serverName?: string; error?: string }>;
  // The failure shown when no address answers, from the failures of every address tried.
  unreachable: (tried: string[]) => string;
}

export const PAGE_ROUTE: JoinRoute = {
  test: (url) => testServerConnection(url),
  handshake: (url, nonce) => verifyHandshake(url, nonce),
  unreachable: () => 'Could not connect to server. Make sure you are on the same network.',
};

export const SHELL_ROUTE: JoinRoute = {
  test: (url) => invokeShell<ConnectionResult>('test_remote_server', { url }),
  handshake: (url, nonce) => invokeShell('verify_remote_handshake', { url, nonce }),
  unreachable: (tried) => `Could not connect. Tried: ${tried.join('; ')}`,
};

// The addresses of a server QR, `local` first, each present one once.
export function qrCandidates(qr: ServerQr): string[] {
  return [qr.local, qr.public].filter((u): u is string => typeof u === 'string' && u.trim() !== '');
}

const message = (e: unknown) => (e as { response?: { data?: { error?: string; detail?: string } }; message?: string })?.response?.data?.detail
  ?? (e as { response?: { data?: { error?: string } } })?.response?.data?.error
  ?? (e as Error)?.message
  ?? String(e);

export async function joinFromQrText(text: string, route: JoinRoute): Promise<QrOutcome> {
  let qr: ServerQr;
  try {
    qr = JSON.parse(text);
  } catch {
    throw new Error('Invalid QR code format');
  }
  if (!qr || typeof qr !== 'object') throw new Error('Invalid QR code format');
  if (qr.type === PAIRING_REQUEST_TYPE) {
    if (!(await isValidDesktopPairingRequest(qr))) throw new Error('This desktop authorization QR is invalid or expired');
    return { kind: 'desktop-pairing', request: qr as unknown as DesktopAuthorizationRequest };
  }
  if (qr.type !== 'varnica') throw new Error('Not a Varnica QR code');
  const tried: string[] = [];
  let url: string | null = null;
  for (const candidate of qrCandidates(qr)) {
    const result = await route.test(candidate).catch((e): ConnectionResult => ({ success: false, error: message(e) }));
    if (result.success) {
      url = candidate;
      break;
    }
    tried.push(`${candidate}: ${result.error ?? 'Connection failed'}`);
  }
  if (!url) throw new Error(route.unreachable(tried));
  if (typeof qr.nonce !== 'string' || !qr.nonce) {
    throw new Error('This server QR cannot issue a revocable device credential. Create a new QR on the server.');
  }
  try {
    return { kind: 'server', record: serverFromQrHandshake(qr, url, await route.handshake(url, qr.nonce)) };
  } catch (e) {
    throw new Error(`Pairing authorization failed: ${message(e)}`);
  }
}

// The text a failed scan shows; only the failure's own message is logged, never the content.
export function scanFailureText(e: unknown): string {
  const text = (e as Error)?.message;
  console.error('Scan error:', text ?? 'unknown error');
  return text || 'Failed to start QR scanner. Check camera permissions.';
}

// Scans a QR code and joins what it names.
export async function scanServerQr(idPrefix: string, route: JoinRoute): Promise<QrOutcome> {
  let text: string;
  try {
    text = await scanQrCode({ idPrefix });
  } catch (e) {
    throw new Error(scanFailureText(e));
  }
  return joinFromQrText(text, route);
}
