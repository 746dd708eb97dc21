import { describe, expect, it } from 'vitest';
import { watchUrl } from './Share';

describe('the share link', () => {
  it.each([
    [{ local_ip: '192.168.1.20', port: 8790, serves_local_network: true }, 'http://192.168.1.20:8790/watch/a%2Fb'],
    // Listening on loopback only: the LAN address would not answer.
    [{ local_ip: '192.168.1.20', port: 8790, serves_local_network: false }, 'http://127.0.0.1:5000/watch/a%2Fb'],
    [{ local_ip: '192.168.1.20', port: 8790 }, 'http://127.0.0.1:5000/watch/a%2Fb'],
    [{ local_ip: null, port: 8790, serves_local_network: true }, 'http://127.0.0.1:5000/watch/a%2Fb'],
    [null, 'http://127.0.0.1:5000/watch/a%2Fb'],
  ])('with %j is %s', (net, link) => expect(watchUrl('a/b', net, 'http://127.0.0.1:5000')).toBe(link));
});
