// The curation goal and the daily counts of curated items, kept in the page's local storage.

export interface CurationGoal {
  enabled: boolean;
  cadence: 'daily' | 'weekly';
  target: number;
}

const GOAL_KEY = 'varnica_curation_goal';
const PROGRESS_KEY = 'varnica_curation_progress';
export const GOAL_CHANGED_EVENT = 'varnica-curation-goal-changed';
const DEFAULT_GOAL: CurationGoal = { enabled: false, cadence: 'daily', target: 50 };

export function normaliseGoal(raw: unknown): CurationGoal {
  const r = (raw ?? {}) as Record<string, unknown>;
  const n = Math.floor(Number(r.target));
  return {
    enabled: r.enabled === true,
    cadence: r.cadence === 'weekly' ? 'weekly' : 'daily',
    target: Math.max(1, Number.isNaN(n) || n === 0 ? 50 : n),
  };
}

export function readGoal(): CurationGoal {
  try {
    const raw = localStorage.getItem(GOAL_KEY);
    return raw ? normaliseGoal(JSON.parse(raw)) : { ...DEFAULT_GOAL };
  } catch {
    return { ...DEFAULT_GOAL };
  }
}

export function saveGoal(goal: unknown): CurationGoal {
  const stored = normaliseGoal(goal);
  localStorage.setItem(GOAL_KEY, JSON.stringify(stored));
  window.dispatchEvent(new Event(GOAL_CHANGED_EVENT));
  return stored;
}

const pad = (n: number) => String(n).padStart(2, '0');
export const dateKey = (d: Date) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

function readProgress(): Record<string, number> {
  try {
    const parsed = JSON.parse(localStorage.getItem(PROGRESS_KEY) ?? '{}');
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

const writeProgress = (p: Record<string, number>) => localStorage.setItem(PROGRESS_KEY, JSON.stringify(p));

export function countCurated(now: Date = new Date()): string {
  const key = dateKey(now);
  const p = readProgress();
  p[key] = (Number(p[key]) || 0) + 1;
  writeProgress(p);
  return key;
}

export function takeBackCurated(key: string) {
  const p = readProgress();
  p[key] = Math.max(0, (Number(p[key]) || 0) - 1);
  writeProgress(p);
}

// Daily: today's count; weekly: the counts of the current week, Monday to Sunday.
export function goalProgress(goal: CurationGoal, now: Date = new Date()): number {
  const p = readProgress();
  if (goal.cadence === 'daily') return Number(p[dateKey(now)]) || 0;
  const weekday = now.getDay() === 0 ? 7 : now.getDay();
  let sum = 0;
  for (let back = 0; back < weekday; back++) {
    const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - back);
    sum += Number(p[dateKey(d)]) || 0;
  }
  return sum;
}
