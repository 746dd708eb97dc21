// Program settings: saved searches, family mode, video playback and file utilities.
import { invalidateDirectoriesCache } from './directories';
import { del, get, post } from './request';
import { queryString } from './query';

export const getSavedSearches = () => get('/settings/saved-searches');
export const createSavedSearch = (name: string, filters: Record<string, unknown>) => post('/settings/saved-searches', { name, filters });
// The program names saved searches by a text id.
export const deleteSavedSearch = (id: string) => del(`/settings/saved-searches/${encodeURIComponent(id)}`);

export const getFamilyModeStatus = () => get('/settings/family-mode');
export const unlockFamilyMode = async (pin: string) => {
  const answer = await post('/settings/family-mode/unlock', { pin });
  invalidateDirectoriesCache();
  return answer;
};
export const lockFamilyMode = async () => {
  const answer = await post('/settings/family-mode/lock');
  invalidateDirectoriesCache();
  return answer;
};
export const configureFamilyMode = (settings: Record<string, unknown>) => post('/settings/family-mode', settings);
export const getVideoPlaybackConfig = () => get('/settings/video-playback');
export const updateVideoPlaybackConfig = (settings: Record<string, unknown>) => post('/settings/video-playback', settings);
// The statuses of a file the route cannot read: gone from disk (404, or 400 when its path no
// longer resolves) or outside every open library (403). The viewer checks the picture and shows
// what it finds, not a toast.
export const DIMENSIONS_UNREADABLE = [400, 403, 404];
export const getFileDimensions = (filePath: string) =>
  get(`/settings/util/dimensions${queryString([['file_path', filePath]])}`, { suppressErrorToast: DIMENSIONS_UNREADABLE });
export const getFileInfo = (path: string) => get(`/images/media/file-info${queryString([['path', path]])}`);
