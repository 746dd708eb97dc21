import { describe, expect, it } from 'vitest';
import { clampMenuPosition } from '../components/ContextMenu';
import { formatFileSize, formatFps, mediaInfoRows } from '../components/MediaInfoPanel';
import { promptPreview } from '../components/PromptSection';
import {
  ageBounds, filtersFromQuery, filtersFromSavedSearch, groupTagsByCategory, moreFilterCount, savedSearchFilters, sentRatings,
  tagSuggestions, toggleRating,
} from './filters';

describe('ratings', () => {
  it.each([
    [['pg', 'r', 'x'], true, 'pg'],
    [['r', 'xxx'], true, 'pg,pg13'],
    [['r', 'xxx'], false, 'r,xxx'],
    [[], false, 'pg,pg13,r,x,xxx'],
    [['xxx', 'pg'], false, 'pg,xxx'],
  ])('selected %j, locked %s, sends %s', (selected, locked, sent) => {
    expect(sentRatings(selected, locked)).toBe(sent);
  });

  it('removing the last rating selects every allowed one', () => {
    expect(toggleRating(['pg'], 'pg', true)).toEqual(['pg', 'pg13']);
    expect(toggleRating(['x'], 'x', false)).toEqual(['pg', 'pg13', 'r', 'x', 'xxx']);
    // A hidden rating still selected does not count while locked.
    expect(toggleRating(['pg13', 'x'], 'pg13', true)).toEqual(['pg', 'pg13']);
    expect(toggleRating(['x'], 'pg', false)).toEqual(['pg', 'x']);
  });
});

describe('more filters', () => {
  it('the sliders at their ends mean no bound', () => {
    expect(ageBounds(0, 80)).toEqual({ min_age: null, max_age: null });
    expect(ageBounds(18, 80)).toEqual({ min_age: 18, max_age: null });
    expect(ageBounds(0, 30)).toEqual({ min_age: null, max_age: 30 });
  });

  it('the badge counts the age range once', () => {
    const f = filtersFromQuery(new URLSearchParams('min_age=10&max_age=20&orientation=portrait&duration=0-60&tags=a'));
    expect(moreFilterCount(f)).toBe(3);
    expect(moreFilterCount(filtersFromQuery(new URLSearchParams('')))).toBe(0);
  });
});

describe('tags', () => {
  it('groups by category in a fixed order, untyped tags as general, at most 30 each', () => {
    const many = Array.from({ length: 35 }, (_, i) => ({ name: `g${i}`, category: 'general', post_count: 35 - i }));
    const groups = groupTagsByCategory([{ name: 'm', category: 'meta' }, { name: 'plain' }, ...many, { name: 'a', category: 'artist' }]);
    expect(groups.map((g) => g.category)).toEqual(['artist', 'general', 'meta']);
    const general = groups[1].tags.map((t) => t.name);
    expect(general).toHaveLength(30);
    expect(general[0]).toBe('plain');
    expect(general[29]).toBe('g28');
  });

  it('suggestions leave out the active tags and keep the first 8', () => {
    const answer = Array.from({ length: 10 }, (_, i) => ({ name: `t${i}`, category: 'general', post_count: 1 }));
    expect(tagSuggestions(answer, ['t0', 't3']).map((t) => t.name)).toEqual(['t1', 't2', 't4', 't5', 't6', 't7', 't8', 't9']);
    expect(tagSuggestions({ detail: 'x' }, [])).toEqual([]);
  });
});

describe('saved searches', () => {
  it('a saved search restores every filter it holds and clears the rest', () => {
    const now = filtersFromQuery(new URLSearchParams('tags=a&timeframe=week&filename=x&group=folders&folder=/p'));
    const f = filtersFromQuery(new URLSearchParams('tags=cat,dog&rating=pg,x&sort=oldest&favorites=true&directory=3&library=lib&min_age=5&resolution=1920x1080&duration=1800-null'));
    const saved = JSON.parse(JSON.stringify(savedSearchFilters(f)));
    expect(saved).not.toHaveProperty('group');
    const applied = filtersFromSavedSearch(saved, now, false);
    expect(applied).toEqual({ ...f, groupByFolders: true, folder: null });
    expect(filtersFromSavedSearch(saved, now, true).rating).toBe('pg');
  });

  it('missing filters are cleared with all ratings and "newest"', () => {
    const now = filtersFromQuery(new URLSearchParams('tags=a&sort=oldest&rating=pg&orientation=square'));
    const applied = filtersFromSavedSearch({ tags: 'b' }, now, false);
    expect(applied).toMatchObject({ tags: 'b', rating: 'pg,pg13,r,x,xxx', sort: 'newest', orientation: null, resolution: null, duration: null });
    expect(savedSearchFilters(now)).not.toHaveProperty('resolution');
  });
});

describe('prompt', () => {
  it.each([[149, false], [150, false], [151, true]])('%i characters truncated: %s', (n, truncated) => {
    const text = 'a'.repeat(n);
    const shown = promptPreview(text, false);
    expect(shown.truncated).toBe(truncated);
    expect(shown.shown).toBe(truncated ? `${'a'.repeat(150)}...` : text);
    expect(promptPreview(text, true).shown).toBe(text);
  });
});

describe('media information', () => {
  it('rows of a fully known item', () => {
    const rows = mediaInfoRows({
      id: 7, width: 100, height: 50, rating: 'pg13', created_at: '2024-05-06 12:00:00', file_size: 3 * 1_048_576 + 200_000,
      file_path: '/lib/a/photo.final.jpeg', directory_name: 'a', file_status: 'missing', num_faces: 2, min_age: 20, max_age: 31,
    }, { success: true, width: 1920, height: 1080, fps: 29.97 } as never);
    expect(Object.fromEntries(rows)).toMatchObject({
      ID: '#7', Resolution: '1920x1080', FPS: '29.97', Rating: 'pg13', 'File Size': '3.2 MB', Format: 'JPEG', Directory: 'a',
      Path: '/lib/a/photo.final.jpeg', Status: 'File Missing', Faces: '2', Age: '20-31',
    });
    expect(rows.map(([l]) => l)).toEqual(['ID', 'Resolution', 'FPS', 'Rating', 'Added', 'File Size', 'Format', 'Directory', 'Path', 'Status', 'Faces', 'Age']);
  });

  it('leaves out what is unknown', () => {
    const rows = Object.fromEntries(mediaInfoRows({ id: 1, file_status: 'available', min_age: 25, max_age: 25, num_faces: null }, null));
    expect(rows).toEqual({ ID: '#1', Age: '25' });
  });

  it('sizes and frame rates', () => {
    expect([1_048_575, 1_048_576, 1536].map(formatFileSize)).toEqual(['1024 KB', '1.0 MB', '2 KB']);
    expect([30, 23.976].map(formatFps)).toEqual(['30', '23.98']);
  });
});

describe('context menu', () => {
  const viewport = { width: 1000, height: 800 };
  it('a menu opened at the bottom-right corner moves inside with the 8 px margin', () => {
    expect(clampMenuPosition(1000, 800, 160, 100, viewport)).toEqual({ left: 832, top: 692 });
  });
  it('keeps to the safe-area insets on every side', () => {
    const insets = { left: 20, top: 30, right: 40, bottom: 50 };
    expect(clampMenuPosition(0, 0, 160, 100, viewport, insets)).toEqual({ left: 28, top: 38 });
    expect(clampMenuPosition(990, 790, 160, 100, viewport, insets)).toEqual({ left: 792, top: 642 });
    expect(clampMenuPosition(300, 200, 160, 100, viewport, insets)).toEqual({ left: 300, top: 200 });
  });
});
