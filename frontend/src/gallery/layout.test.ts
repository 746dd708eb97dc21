import { describe, expect, it } from 'vitest';
import { aspectRatio, columnCount, maxColumnWidth, pageSize, placeholderCounts, placeInColumns } from './layout';
import {
  emptyPageError, joinPages, keepLocatorIfPresent, mergeFreshFirstPage, nextLoadDelay, refreshBookkeeping, refreshKind, sameScope, ViewGenerationOwner,
} from './paging';

describe('grid geometry', () => {
  it.each([
    [1000, 1, 7], [1000, 5, 1], [1000, 3, 4], [899, 3, 3], [900, 3, 4], [3840, 3, 10], [3839, 3, 9], [0, 3, 2], [300, 4, 1], [1920, 2, 8], [1000, 9, 4],
  ])('width %i at tile size %i has %i columns', (width, tile, columns) => {
    expect(columnCount(width, tile)).toBe(columns);
  });

  it('column widths by tile size, 300 for an unknown size', () => {
    expect([1, 2, 3, 4, 5, 0, 7].map(maxColumnWidth)).toEqual([200, 250, 300, 450, 600, 300, 300]);
  });

  it.each([
    [1920, 1080, 3, 70], [800, 600, 1, 50], [3840, 2160, 1, 312], [3840, 2160 * 3, 1, 400], [600, 400, 5, 50],
  ])('a %ix%i window at tile size %i asks for %i items per page', (w, h, tile, size) => {
    expect(pageSize(w, h, tile)).toBe(size);
  });

  it('places each item into the lowest column, first on ties; unknown sizes count 0.75', () => {
    expect(aspectRatio({})).toBe(0.75);
    expect(aspectRatio({ width: 0, height: 10 })).toBe(0.75);
    expect(aspectRatio({ width: 100, height: 200 })).toBe(2);
    const items = [{ width: 10, height: 20 }, { width: 10, height: 10 }, {}, { width: 10, height: 5 }, { width: 10, height: 10 }];
    const p = placeInColumns(items, 2, aspectRatio);
    expect(p.columns.map((c) => c.map((x) => items.indexOf(x.item)))).toEqual([[0, 4], [1, 2, 3]]);
    expect(p.heights).toEqual([3, 2.25]);
    expect(p.columns[1][2].top).toBe(1.75);
    expect(placeholderCounts(p.heights)).toEqual([0, 1]);
  });
});

describe('paging rules', () => {
  it('retries a failed load with a doubling delay from 250 ms up to 30 s, and resets on success', () => {
    const delays: number[] = [];
    let d = 50;
    for (const ok of [false, false, false, true, false]) delays.push((d = nextLoadDelay(d, ok)));
    expect(delays).toEqual([500, 1000, 2000, 250, 500]);
    expect(nextLoadDelay(20_000, false)).toBe(30_000);
  });

  it('an empty appended page with images left is a failure', () => {
    expect(emptyPageError(3, 0, 200, 100)?.message).toBe('Empty page 3 while 100 images remain');
    expect(emptyPageError(3, 0, 100, 100)).toBeNull();
    expect(emptyPageError(3, 5, 200, 100)).toBeNull();
  });

  it('library events: additions merge, finished scans replace, others do nothing', () => {
    expect(refreshKind({ type: 'image_added' })).toBe('merge');
    expect(refreshKind({ type: 'task_completed', data: { task_type: 'scan_directory' } })).toBe('replace');
    expect(refreshKind({ type: 'task_completed', data: { task_type: 'tag' } })).toBeNull();
    expect(refreshKind({ type: 'directory_added' })).toBeNull();
    expect(refreshKind({ type: 'library_unmounted' })).toBe('replace');
    expect(refreshKind({ type: 'library_mounted' })).toBe('replace');
  });

  it('merging and joining pages keep each item key once, the fresh one first', () => {
    const it = (id: number) => ({ id, directory_id: 1, library_id: 'primary' });
    expect(mergeFreshFirstPage([it(3), it(1)], [it(1), it(2)]).map((x) => x.id)).toEqual([3, 1, 2]);
    expect(joinPages([[it(1), it(2)], [it(2), it(3)]]).map((x) => x.id)).toEqual([1, 2, 3]);
  });

  it('late answers of an old view or an older load are dropped', () => {
    const owner = new ViewGenerationOwner();
    owner.activate('a');
    const first = owner.begin('a');
    const second = owner.begin('a');
    expect(owner.owns(first)).toBe(false);
    expect(owner.owns(second)).toBe(true);
    owner.activate('b');
    expect(owner.owns(second)).toBe(false);
    expect(owner.owns(owner.begin('a'))).toBe(false);
  });

  it('refresh bookkeeping', () => {
    expect(refreshBookkeeping(1, 3, 3, true)).toEqual({ completed: 3, pending: false });
    expect(refreshBookkeeping(1, 3, 4, true)).toEqual({ completed: 3, pending: true });
    expect(refreshBookkeeping(1, 3, 3, false)).toEqual({ completed: 1, pending: true });
  });

  it('scope compares directory and library as texts, empty counting as none', () => {
    expect(sameScope({ directoryId: 3, libraryId: null }, { directoryId: '3', libraryId: '' })).toBe(true);
    expect(sameScope({ directoryId: null, libraryId: undefined }, { directoryId: '', libraryId: null })).toBe(true);
    expect(sameScope({ directoryId: 3, libraryId: 'a' }, { directoryId: 3, libraryId: 'b' })).toBe(false);
    expect(sameScope({ directoryId: 3 }, { directoryId: null })).toBe(false);
  });

  it('the lightbox keeps its item only while the refreshed list holds it', () => {
    const l = { libraryId: 'lib', directoryId: 1, imageId: 5 };
    expect(keepLocatorIfPresent([{ id: 5, directory_id: 1, library_id: 'lib' }], l)).toEqual(l);
    expect(keepLocatorIfPresent([{ id: 5, directory_id: 2, library_id: 'lib' }], l)).toBeNull();
    expect(keepLocatorIfPresent([], null)).toBeNull();
  });
});
