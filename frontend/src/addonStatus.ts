// One page-wide list of the add-on catalogue, kept for 10 s and shared by every view.
import { useEffect, useState } from 'react';
import { getAddons } from './api/client';

export interface AddonEntry {
  id: string;
  installed: boolean;
  status: string;
  [key: string]: unknown;
}

export const ADDON_CACHE_MS = 10_000;

export class AddonStatusCache {
  private list: AddonEntry[] | null = null;
  private fetchedAt = 0;
  private inFlight: Promise<AddonEntry[]> | null = null;
  private subscribers = new Set<() => void>();

  constructor(
    private readonly fetch: () => Promise<{ addons?: AddonEntry[] }>,
    private readonly now: () => number = Date.now,
  ) {}

  read(): Promise<AddonEntry[]> {
    if (this.list && this.now() - this.fetchedAt < ADDON_CACHE_MS) return Promise.resolve(this.list);
    if (this.inFlight) return this.inFlight;
    this.inFlight = this.fetch()
      .then((answer) => {
        this.list = Array.isArray(answer?.addons) ? answer.addons : [];
        this.fetchedAt = this.now();
        return this.list;
      })
      .catch((e) => {
        console.error('Failed to load addon status:', e);
        return this.list ?? [];
      })
      .finally(() => {
        this.inFlight = null;
      });
    return this.inFlight;
  }

  clear() {
    this.list = null;
    this.fetchedAt = 0;
    for (const s of this.subscribers) s();
  }

  subscribe(listener: () => void): () => void {
    this.subscribers.add(listener);
    return () => this.subscribers.delete(listener);
  }
}

export const addonStatus = new AddonStatusCache(getAddons);

if (typeof window !== 'undefined') {
  window.addEventListener('varnica-addons-changed', () => addonStatus.clear());
}

export function useAddons(): { loading: boolean; addons: AddonEntry[]; isInstalled: (id: string) => boolean; isRunning: (id: string) => boolean } {
  const [addons, setAddons] = useState<AddonEntry[] | null>(null);
  useEffect(() => {
    let live = true;
    const load = () => addonStatus.read().then((list) => live && setAddons(list));
    load();
    const stop = addonStatus.subscribe(load);
    return () => {
      live = false;
      stop();
    };
  }, []);
  const list = addons ?? [];
  return {
    loading: addons === null,
    addons: list,
    isInstalled: (id) => list.some((a) => a.id === id && a.installed === true),
    isRunning: (id) => list.some((a) => a.id === id && a.status === 'running'),
  };
}

export function useAddon(id: string) {
  const { loading, addons } = useAddons();
  const addon = addons.find((a) => a.id === id) ?? null;
  return { loading, addon, installed: addon?.installed === true, running: addon?.status === 'running' };
}
