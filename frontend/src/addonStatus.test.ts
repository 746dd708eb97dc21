import { describe, expect, it, vi } from 'vitest';
import { AddonStatusCache } from './addonStatus';

describe('add-on status cache', () => {
  it('shares one fetch, keeps the list 10 s, refetches after clear, and keeps the old list on failure', async () => {
    let now = 0;
    const fetch = vi.fn(async () => ({ addons: [{ id: 'cast', installed: true, status: 'running' }] }));
    const cache = new AddonStatusCache(fetch, () => now);
    await Promise.all([cache.read(), cache.read()]);
    expect(fetch).toHaveBeenCalledTimes(1);
    now = 9_000;
    await cache.read();
    expect(fetch).toHaveBeenCalledTimes(1);
    now = 11_000;
    await cache.read();
    expect(fetch).toHaveBeenCalledTimes(2);
    const listener = vi.fn();
    cache.subscribe(listener);
    cache.clear();
    expect(listener).toHaveBeenCalledTimes(1);
    fetch.mockRejectedValueOnce(new Error('down'));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(await cache.read()).toEqual([]);
    now = 30_000;
    expect((await cache.read())[0].id).toBe('cast');
    fetch.mockRejectedValueOnce(new Error('down'));
    now = 50_000;
    expect((await cache.read())[0].id).toBe('cast');
  });
});
