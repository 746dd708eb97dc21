import { describe, expect, it } from 'vitest';
import {
  addonBadge, buildTaskRows, coalesced, delayFromInput, formatAge, formatBytes, formatDuration, formatSize, formatTaskTime, groupStatusText,
  installPercent, normaliseStatus, progressPercent, readinessView, statusLabel, taggingPercent, taskTarget, type Task, type TaskGroup,
} from './model';

describe('general and video', () => {
  it('fills the tagging bar from the queue counts', () => {
    expect(taggingPercent({ completed: 30, pending: 60, processing: 10 })).toBe(30);
    expect(taggingPercent({ completed: 0, pending: 0, processing: 0 })).toBe(0);
    expect(taggingPercent(undefined)).toBe(0);
  });
  it.each([['12', 12], ['', 5], ['0', 5], ['abc', 5], ['7.9', 7]])('reads the delay %j as %d', (text, n) => {
    expect(delayFromInput(text)).toBe(n);
  });
});

describe('task list', () => {
  it.each([
    [0.4, '<1s'], [59.6, '60s'], [61, '1m 1s'], [3725, '1h 2m'],
  ])('writes %d s as %s', (s, text) => expect(formatDuration(0, s * 1000)).toBe(text));

  it.each([
    [30_000, 'just now'], [5 * 60_000, '5m ago'], [3 * 3600_000 + 59 * 60_000, '3h ago'], [50 * 3600_000, '2d ago'],
  ])('writes an age of %d ms as %s', (ms, text) => expect(formatAge(0, ms)).toBe(text));

  it('reads the program\'s zone-less times as UTC', () => {
    expect(formatTaskTime('2026-12-15 10:00:00')).toBe('2026-12-15 10:00:00 UTC');
    expect(formatTaskTime('not a time')).toBe('not a time');
  });

  const tag = (id: number, status: string, extra: Partial<Task> = {}): Task =>
    ({ id, task_type: 'tag', status, payload: { directory_id: 4, directory_path: '/media/holiday' }, ...extra });

  it('folds routine tasks of one directory into a group and keeps failures and retries apart', () => {
    const rows = buildTaskRows([
      tag(1, 'pending'), tag(2, 'failed', { error_message: 'Auto Tagger is not running' }), tag(3, 'pending'),
      { id: 5, task_type: 'scan_directory', status: 'processing', payload: { directory_id: 2 }, started_at: '2026-12-15 10:00:00' },
      tag(4, 'pending'), tag(6, 'pending', { next_attempt_at: '2026-12-15 11:00:00' }),
    ]);
    expect(rows.map((r) => (r.kind === 'group' ? `group ${r.ids}` : `single ${r.task.id}`)))
      .toEqual(['group 1,3,4', 'single 2', 'group 5', 'single 6']);
    const group = rows[0] as TaskGroup;
    expect([group.directoryLabel, group.key, groupStatusText(group)]).toEqual(['holiday', 'primary::tag::4', '3 queued 3 total']);
    expect((rows[2] as TaskGroup).directoryLabel).toBe('Directory #2');
    const retry = rows[3];
    expect(retry.kind === 'single' && statusLabel(retry.task)).toBe('Retry scheduled');
  });

  it('writes a group of running and waiting tasks, and a finished one', () => {
    const [g] = buildTaskRows([tag(1, 'processing'), tag(2, 'pending'), tag(3, 'completed')]) as TaskGroup[];
    expect(groupStatusText(g)).toBe('1 active, 1 queued 3 total');
    const [done] = buildTaskRows([tag(1, 'completed')]) as TaskGroup[];
    expect(groupStatusText(done)).toBe('1 done 1 total');
  });

  it('names a task\'s target from what its payload holds', () => {
    expect(taskTarget({ id: 1, status: 'failed', payload: { library_id: 'abc', directory_id: 3, image_id: 9, image_path: '/a/b.png' } }))
      .toBe('Library abc · Directory 3 · Image 9 · /a/b.png');
    expect(taskTarget({ id: 1, status: 'failed', payload: null })).toBe('No target details');
  });

  it('computes the live progress bar', () => expect(progressPercent({ processed: 5, total: 20 })).toBe(25));

  it('coalesces re-reads into one in flight and one pending', async () => {
    let runs = 0;
    let release: () => void = () => {};
    const reread = coalesced(() => { runs++; return new Promise<void>((r) => { release = r; }); });
    const first = reread();
    reread();
    reread();
    expect(runs).toBe(1);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(runs).toBe(2);
    release();
    await first;
    expect(runs).toBe(2);
  });
});

describe('add-on cards', () => {
  it.each([
    ['running', { key: 'running', reason: null }],
    [{ error: 'pip failed' }, { key: 'error', reason: 'pip failed' }],
    [{ something: 1 }, { key: 'error', reason: 'The add-on returned an unknown status' }],
    [42, { key: 'error', reason: 'The add-on returned an unknown status' }],
  ])('normalises the status %j', (status, view) => expect(normaliseStatus(status)).toEqual(view));

  it('shows readiness with its back end, and the status badge where readiness does not apply', () => {
    const ready = readinessView({ status: 'ready', active_backend: 'xpu' });
    expect([ready.label, ready.badge, ready.active]).toEqual(['Ready', 'running', 'xpu']);
    expect(readinessView({ status: 'downloading' })).toMatchObject({ badge: 'starting', transitional: true, configured: 'auto', active: null });
    expect(readinessView({ status: 'weird' }).label).toBe('Unknown status');
    const lada = { id: 'lada', installation: 'managed_bundle', readiness: { status: 'ready', active_backend: 'cuda' } };
    expect(addonBadge({ ...lada, status: 'installed' })).toEqual({ className: 'addon-status running', text: 'Ready' });
    expect(addonBadge({ ...lada, status: { error: 'x' } })).toEqual({ className: 'addon-status error', text: 'Error' });
    expect(addonBadge({ id: 'svp', status: 'repairing' })).toEqual({ className: 'addon-status not-installed', text: 'Changing...' });
    expect(addonBadge({ id: 'svp', status: 'stopped' })).toEqual({ className: 'addon-status installed', text: 'Stopped' });
  });

  it('writes download amounts and the percent', () => {
    expect([formatBytes(1_572_864), formatBytes(3_221_225_472), formatBytes(512), formatBytes(2048), formatBytes(0), formatBytes(NaN)])
      .toEqual(['1.5 MB', '3.0 GB', '512 B', '2 KB', 'Preparing packages', 'Preparing packages']);
    expect(Math.round(installPercent({ completed_bytes: 1_572_864, total_bytes: 3_221_225_472 })!)).toBe(0);
    expect(installPercent({ completed_bytes: 10, total_bytes: 0 })).toBeNull();
    expect(installPercent({ completed_bytes: 50, total_bytes: 20 })).toBe(100);
    expect(installPercent(null)).toBeNull();
  });
});

it('writes storage sizes with one decimal, dropping ".0"', () => {
  expect([formatSize(0), formatSize(1536), formatSize(1_048_576), formatSize(500), formatSize(2 * 1024 ** 4)])
    .toEqual(['0 B', '1.5 KB', '1 MB', '500 B', '2048 GB']);
});
