// Shared watching: the host's session and the guests' page.
import { del, enc, get, post, subscribe } from './request';

// What the host's player reports; the server keeps `is_playing` and `current_time` and hands
// `speed` on to the guests.
export interface ShareState { playing: boolean; position: number; speed?: number }

// The share names its picture by address: ids repeat between libraries.
export const createShareSession = (imageId: number | string, directoryId: number | null = null, libraryId: string | null = null) =>
  post('/share/create', { image_id: imageId, directory_id: directoryId, ...(libraryId ? { library_id: libraryId } : {}) });
export const stopShareSession = (token: string) => del(`/share/${enc(token)}`);
export const syncShareState = (token: string, s: ShareState) =>
  post(`/share/${enc(token)}/sync`, { is_playing: s.playing, current_time: s.position, ...(s.speed !== undefined ? { speed: s.speed } : {}) });
export const getShareInfo = (token: string) => get(`/share/${enc(token)}/info`);
export const getShareNetworkInfo = () => get('/share/network-info');
const pageOrigin = () => (typeof location === 'undefined' ? '' : location.origin);
export const subscribeToShareEvents = (token: string, onEvent: (e: any) => void, onError?: (e: Event) => void) =>
  subscribe(`${pageOrigin()}/api/share/${enc(token)}/events`, 'Share SSE', onEvent, onError);
export const getShareHlsUrl = (token: string) => `${pageOrigin()}/api/share/${enc(token)}/hls/playlist.m3u8`;
