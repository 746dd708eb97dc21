// The tag list and its autocomplete.
import { get } from './request';
import { queryString } from './query';

export const fetchTags = (o: { q?: string; category?: string; page?: number; per_page?: number; sort?: string; library_id?: string | null } = {}) =>
  get(`/tags${queryString([
    ['q', o.q], ['category', o.category], ['page', o.page ?? 1], ['per_page', o.per_page ?? 50],
    ['sort', o.sort ?? 'count'], ['library_id', o.library_id],
  ])}`);

export const searchTags = (q: string, limit = 10, libraryId?: string | null) =>
  get(`/tags/autocomplete${queryString([['q', q], ['limit', limit], ['library_id', libraryId]])}`);
