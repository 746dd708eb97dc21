import { describe, expect, it } from 'vitest';
import { needsAttention, rowSelectable, selectAllKeys, statusTitle, wd14Completion, wd14Confirmation, wd14FailureText, wd14Rows } from './wd14';

const libraries = [
  { uuid: 'b', name: 'Beta', mounted: true },
  { uuid: 'a', name: 'Alpha', mounted: true },
  { uuid: 'off', name: 'Offline', mounted: false },
];

describe('WD14 directory rows', () => {
  it('lists mounted libraries only, by library name, then name with numbers as numbers, then id', () => {
    const rows = wd14Rows(libraries, [
      { library_id: 'b', id: 1, name: 'x', path: '/b/x' },
      { library_id: 'a', id: 7, name: 'shots 10', path: '/a/10', image_count: 4 },
      { library_id: 'a', id: 3, name: 'shots 9', path: '/a/9', path_exists: false },
      { library_id: 'a', id: 2, name: 'shots 9', path: '/a/9b' },
      { library_id: 'off', id: 1, name: 'gone', path: '/off' },
    ]);
    expect(rows.map((r) => r.key)).toEqual(['a:2', 'a:3', 'a:7', 'b:1']);
    expect(rows[1]).toMatchObject({ libraryName: 'Alpha', mediaCount: 0, accessible: false });
    expect(rows[2].mediaCount).toBe(4);
  });

  it('selects the first 100 accessible rows; the others cannot be ticked until one is cleared', () => {
    const directories = Array.from({ length: 151 }, (_, i) => ({ library_id: 'a', id: i + 1, name: `d${i + 1}`, path: `/d${i}`, path_exists: i !== 0 }));
    const rows = wd14Rows(libraries, directories);
    const selected = selectAllKeys(rows);
    expect(selected.size).toBe(100);
    expect(selected.has('a:1')).toBe(false);
    expect(selected.has('a:2') && selected.has('a:101')).toBe(true);
    const outside = rows.find((r) => r.key === 'a:102')!;
    expect(rowSelectable(outside, selected, false)).toBe(false);
    expect(rowSelectable(rows.find((r) => r.key === 'a:50')!, selected, false)).toBe(true);
    expect(rowSelectable(rows.find((r) => r.key === 'a:50')!, selected, true)).toBe(false);
    selected.delete('a:50');
    expect(rowSelectable(outside, selected, false)).toBe(true);
  });
});

describe('WD14 texts', () => {
  it.each([
    ['absorb', 1, false, 'Absorb WD14 sidecars from 1 selected directory?\n\nTags are imported first. Each sidecar is permanently deleted only after all matching media records are updated successfully.'],
    ['export', 3, true, 'Export and replace existing WD14 sidecars in 3 selected directories?\n\nExisting same-stem .txt files will be atomically overwritten.'],
    ['export', 3, false, null],
    ['import', 2, true, null],
  ] as const)('%s of %i directories (overwrite %s) asks %j', (op, n, overwrite, text) => {
    expect(wd14Confirmation(op, n, overwrite)).toBe(text);
  });

  it('reports the summary, counting absent counters as 0', () => {
    expect(wd14Completion('Import', { sidecars_succeeded: 2, sidecars_failed: 1 })).toBe('Import complete. 2 succeeded, 0 skipped, and 1 failed.');
    expect(wd14Completion('Export', undefined)).toBe('Export complete. 0 succeeded, 0 skipped, and 0 failed.');
  });

  it('takes a failure\'s message, error or detail text, else the error\'s own message', () => {
    const failed = (data: unknown, message = 'Network Error') => Object.assign(new Error(message), { response: { data } });
    expect(wd14FailureText(failed({ detail: 'Install WD14 Text Sidecars before running sidecar operations' })))
      .toBe('Install WD14 Text Sidecars before running sidecar operations');
    expect(wd14FailureText(failed({ error: 'e', detail: 'd' }))).toBe('e');
    expect(wd14FailureText(failed({ message: 5, detail: 'd' }))).toBe('d');
    expect(wd14FailureText(failed(null))).toBe('Network Error');
    expect(wd14FailureText(failed(null, ''))).toBe('The operation failed');
  });

  it('lists for attention the entries with an error or an unsettled status, with the status as words', () => {
    const listed = needsAttention([
      { status: 'exported', sidecar_path: '/a.txt' },
      { status: 'skipped_exists', sidecar_path: '/b.txt', error: 'kept' },
      { status: 'failed_read', sidecar_path: '/c.txt' },
      { sidecar_path: '/d.txt' },
    ]);
    expect(listed.map((r) => r.sidecar_path)).toEqual(['/b.txt', '/c.txt', '/d.txt']);
    expect(listed.map((r) => statusTitle(r.status))).toEqual(['Skipped Exists', 'Failed Read', 'Unknown']);
  });
});
