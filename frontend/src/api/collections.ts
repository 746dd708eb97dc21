// Collections and their items, named by address.
import type { ImageAddress } from './items';
import { del, get, patch, post } from './request';
import { queryString } from './query';

export const fetchCollections = () => get('/collections');
export const createCollection = (name: string, description: string | null = null) => post('/collections', { name, description });
export const addToCollection = (id: number, items: ImageAddress[]) => post(`/collections/${id}/items`, { items });
export const fetchCollection = (id: number | string, page = 1, perPage = 50) =>
  get(`/collections/${id}${queryString([['page', page], ['per_page', perPage]])}`);
export const updateCollection = (id: number | string, changes: Record<string, unknown>) => patch(`/collections/${id}`, changes);
export const deleteCollection = (id: number | string) => del(`/collections/${id}`);
export const removeFromCollection = (id: number | string, items: ImageAddress[]) =>
  del(`/collections/${id}/items`, { data: { items } });
