import { describe, expect, it, vi } from 'vitest';
import { normalizeAddress, serverName } from './ServerEditModal';
import { failedStatus } from './ServerSelectScreen';
import { joinFromQrText, type JoinRoute } from './serverQr';

describe('server addresses and names', () => {
  it.each([
    [' 192.168.1.5:8790 ', 'http://192.168.1.5:8790'],
    ['https://host.example:8790/', 'https://host.example:8790'],
    ['http://host//', 'http://host/'],
    ['', ''],
  ])('normalizes %j to %j', (typed, address) => expect(normalizeAddress(typed)).toBe(address));

  it('names a server by the typed name, else its host, else a fixed name', () => {
    expect(serverName(' Den ', 'http://10.0.0.2:8790')).toBe('Den');
    expect(serverName('', 'http://10.0.0.2:8790')).toBe('10.0.0.2');
    expect(serverName('', 'not an address')).toBe('Varnica Server');
  });

  it.each([
    ['Authentication required', 'auth_failed'],
    ['Request failed with status code 401', 'auth_failed'],
    ['connect ECONNREFUSED', 'offline'],
    [undefined, 'offline'],
  ])('a failure %j reads as %s', (error, status) => expect(failedStatus(error)).toBe(status));
});

type Handshake = JoinRoute['handshake'];

function route(answers: Record<string, boolean>, handshake: Handshake = vi.fn(async () => ({ success: true, token: 't', serverId: 'srv-1' }))) {
  return {
    test: async (url: string) => (answers[url] ? { success: true } : { success: false, error: 'refused' }),
    handshake,
    unreachable: (tried: string[]) => `Tried: ${tried.join('; ')}`,
  } satisfies JoinRoute;
}

describe('joining from a server QR', () => {
  const qr = (o: Record<string, unknown>) => JSON.stringify({ type: 'varnica', nonce: 'n-1', name: 'Den', ...o });

  it('passes over a dead local address and hands the nonce to the public one', async () => {
    const r = route({ 'http://pub:1': true });
    const outcome = await joinFromQrText(qr({ local: 'http://lan:1', public: 'http://pub:1' }), r);
    expect(outcome).toMatchObject({ kind: 'server', record: { id: 'srv-1', url: 'http://pub:1', name: 'Den', token: 't' } });
    expect(r.handshake).toHaveBeenCalledWith('http://pub:1', 'n-1');
  });

  it.each([
    ['not json', route({}), 'Invalid QR code format'],
    [JSON.stringify({ type: 'other', local: 'http://a:1' }), route({ 'http://a:1': true }), 'Not a Varnica QR code'],
    [qr({ local: 'http://a:1', public: 'http://b:1' }), route({}), 'Tried: http://a:1: refused; http://b:1: refused'],
    [qr({ local: 'http://a:1', nonce: undefined }), route({ 'http://a:1': true }),
      'This server QR cannot issue a revocable device credential. Create a new QR on the server.'],
    [qr({ local: 'http://a:1' }), route({ 'http://a:1': true }, vi.fn<Handshake>(async () => ({ success: false, error: 'Invalid or expired nonce' }))),
      'Pairing authorization failed: Invalid or expired nonce'],
    [JSON.stringify({ type: 'varnica-desktop-pairing', version: 1 }), route({}), 'This desktop authorization QR is invalid or expired'],
  ])('%s fails with its text', async (text, r, message) => {
    await expect(joinFromQrText(text, r)).rejects.toThrow(message);
  });
});
