import { beforeEach, describe, expect, it } from 'vitest';
import { countCurated, goalProgress, normaliseGoal, readGoal, takeBackCurated } from './curationGoal';

const store = new Map<string, string>();
beforeEach(() => {
  store.clear();
  globalThis.localStorage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) } as Storage;
});

describe('curation goal', () => {
  it.each([
    [{ enabled: true, cadence: 'monthly', target: '0' }, { enabled: true, cadence: 'daily', target: 50 }],
    [{ enabled: 'yes', cadence: 'weekly', target: 7.9 }, { enabled: false, cadence: 'weekly', target: 7 }],
    [{ target: -3 }, { enabled: false, cadence: 'daily', target: 1 }],
    [null, { enabled: false, cadence: 'daily', target: 50 }],
  ])('reads %j as %j', (raw, goal) => expect(normaliseGoal(raw)).toEqual(goal));

  it('an unreadable stored goal gives the default', () => {
    store.set('varnica_curation_goal', '{not json');
    expect(readGoal()).toEqual({ enabled: false, cadence: 'daily', target: 50 });
  });

  it('weekly progress sums Monday to the day; a Sunday counts as the seventh day', () => {
    store.set('varnica_curation_progress', JSON.stringify({
      '2026-12-06': 100, // the Sunday before
      '2026-12-07': 1, '2026-12-09': 2, '2026-12-13': 4, // Monday, Wednesday, Sunday
      '2026-12-14': 8, // the next Monday
    }));
    const weekly = { enabled: true, cadence: 'weekly' as const, target: 10 };
    expect(goalProgress(weekly, new Date(2026, 11, 13, 12))).toBe(7);
    expect(goalProgress(weekly, new Date(2026, 11, 14, 12))).toBe(8);
    expect(goalProgress({ ...weekly, cadence: 'daily' }, new Date(2026, 11, 9, 12))).toBe(2);
  });

  it('taking back an item never goes below 0', () => {
    const key = countCurated(new Date(2026, 11, 16));
    takeBackCurated(key);
    takeBackCurated(key);
    expect(JSON.parse(store.get('varnica_curation_progress')!)[key]).toBe(0);
  });
});
