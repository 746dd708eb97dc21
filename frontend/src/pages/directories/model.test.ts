import { describe, expect, test } from 'vitest';
import {
  addRepairTotals, batchRepairText, failureText, groupByLibrary, onTab, parseSelectionKey, pruneAllConfirmText,
  pruneConfirmText, pruneResultText, removeAllConfirmText, selectionKey,
} from './model';

describe('selection keys', () => {
  test.each([
    [{ id: 4, library_id: 'abc' }, 'abc:4', { libraryId: 'abc', directoryId: 4 }],
    [{ id: 7 }, 'primary:7', { libraryId: null, directoryId: 7 }],
    [{ id: 9, library_id: 'x:y' }, 'x:y:9', { libraryId: 'x:y', directoryId: 9 }],
  ])('%o reads back through its key', (directory, key, parsed) => {
    expect(selectionKey(directory)).toBe(key);
    expect(parseSelectionKey(key)).toEqual(parsed);
  });

  test('a selection spanning two libraries is grouped into one call per library', () => {
    const groups = groupByLibrary(['primary:1', 'lib-b:5', 'primary:3', 'lib-b:2']);
    expect([...groups]).toEqual([[null, [1, 3]], ['lib-b', [5, 2]]]);
  });
});

describe('confirmations', () => {
  test('pruning 120 images of which 20 are favourites asks about 100 and keeps 20; a dumpster adds its line', () => {
    const d = { id: 1, name: 'Shots', path: '/p/shots', image_count: 120, favorited_count: 20 };
    expect(pruneConfirmText(d, null)).toBe(
      'Prune "Shots"?\n\nThis will move 100 non-favorited images to the dumpster folder.\nFavorited images (20) will be kept.');
    expect(pruneConfirmText(d, '/trash')).toMatch(/will be kept\.\nDumpster: \/trash$/);
    expect(pruneAllConfirmText([d, { ...d, image_count: 5, favorited_count: 5 }], null))
      .toMatch(/^Prune 2 directories\?\n\nThis will move 100 non-favorited images .*\nFavorited images \(25\) will be kept\.$/);
  });

  test('removing seven directories names five, says two more, and counts all their images', () => {
    const seven = Array.from({ length: 7 }, (_, i) => ({ id: i, name: i === 2 ? '' : `d${i}`, path: `/p/${i}`, image_count: 1000 }));
    const lines = removeAllConfirmText(seven).split('\n');
    expect(lines[0]).toBe(`Remove 7 directories (${(7000).toLocaleString()} images) from watch list?`);
    expect(lines.slice(2, 8)).toEqual(['- d0', '- d1', '- /p/2', '- d3', '- d4', '... and 2 more']);
    expect(lines.slice(-1)).toEqual(['This may take a while for large libraries.']);
    expect(removeAllConfirmText(seven.slice(0, 5))).not.toContain('more');
  });
});

describe('results', () => {
  test('batch repair sums the totals of every library and names orphan thumbnails only when some were cleaned', () => {
    const zero = { valid: 0, repaired: 0, removed: 0, orphan_thumbnails: 0 };
    const one = addRepairTotals(zero, { valid: 3, repaired: 1, removed: 0, orphan_thumbnails: 0 });
    expect(batchRepairText(one)).toBe('Batch repair complete:\n3 files OK\n1 paths fixed\n0 missing removed');
    const both = addRepairTotals(one, { valid: 2, removed: 4, orphan_thumbnails: 6 });
    expect(batchRepairText(both)).toBe('Batch repair complete:\n5 files OK\n1 paths fixed\n4 missing removed\n6 orphan thumbnails cleaned');
  });

  test('a prune that could not move every file says how many stayed', () => {
    expect(pruneResultText({ moved: 3, failed: 0, dumpster_path: '/p/dumpster' })).toBe('Pruned 3 images to:\n/p/dumpster');
    expect(pruneResultText({ moved: 3, failed: 2, dumpster_path: '/p/dumpster' })).toBe('Pruned 3 images to:\n/p/dumpster\n2 could not be moved');
  });

  test.each([
    [{ response: { data: { detail: 'New path does not exist: /x' } }, message: 'Request failed' }, 'New path does not exist: /x'],
    [{ response: { data: { message: 'Library gone' } }, message: 'Request failed' }, 'Library gone'],
    [new Error('Select a mounted destination library'), 'Select a mounted destination library'],
    [{}, 'Unknown error'],
  ])('a failure reads as the server\'s reason first (%#)', (error, text) => {
    expect(failureText(error)).toBe(text);
  });
});

test('a library tab shows the entries of that library; the primary tab matches the primary uuid', () => {
  const libraries = [{ uuid: 'P', is_primary: true, mounted: true }, { uuid: 'B', is_primary: false, mounted: true }];
  const entries = [{ id: 1, library_id: 'P' }, { id: 2, library_id: 'B' }];
  expect(entries.filter((e) => onTab(e, 'primary', libraries)).map((e) => e.id)).toEqual([1]);
  expect(entries.filter((e) => onTab(e, 'B', libraries)).map((e) => e.id)).toEqual([2]);
  expect(entries.filter((e) => onTab(e, null, libraries)).map((e) => e.id)).toEqual([1, 2]);
  expect(entries.filter((e) => onTab(e, 'gone', libraries))).toEqual([]);
});
