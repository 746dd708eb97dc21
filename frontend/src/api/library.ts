// The library's statistics, its task queue and event stream, and the mounting of libraries.
import { baseAddress } from './connection';
import { del, get, post, subscribe } from './request';
import { queryString } from './query';

export const getLibraryStats = () => get('/library/stats');
export const getQueueStatus = () => get('/library/queue');
export const getQueuePaused = () => get('/library/queue/paused');
// Folder ids repeat between libraries, so the folder's library goes with its id (none: primary).
export const tagUntagged = (directoryId: number | null = null, libraryId?: string | null) =>
  post(`/library/tag-untagged${queryString([['directory_id', directoryId], ['library_id', libraryId]])}`);
export const clearDirectoryTagQueue = (directoryId: number, libraryId?: string | null) =>
  del(`/library/queue/pending/directory/${directoryId}${queryString([['library_id', libraryId]])}`);
export const getQueueTasks = (status: string | null = null, taskType: string | null = null, limit = 50, offset = 0) =>
  get(`/library/queue/tasks${queryString([['status', status], ['task_type', taskType], ['limit', limit], ['offset', offset]])}`);
export const cancelTask = (taskId: number) => post(`/library/queue/tasks/${taskId}/cancel`);
export const pauseQueue = () => post('/library/queue/pause');
export const resumeQueue = () => post('/library/queue/resume');
export const retryFailedTasks = () => post('/library/queue/retry-failed');
export const clearCompletedTasks = (olderThanHours = 24) =>
  del(`/library/queue/completed${queryString([['older_than_hours', olderThanHours]])}`);
export const resetQueue = () => post('/library/queue/reset');
export const detectAgesRetrospective = () => post('/library/detect-ages');

// `onOpen` runs each time the stream opens, also after the browser reconnected it.
export const subscribeToLibraryEvents = (onEvent: (e: any) => void, onError?: (e: Event) => void, onOpen?: () => void) =>
  subscribe(`${baseAddress()}/library/events`, 'SSE', onEvent, onError, onOpen);

export const fetchLibraries = () => get('/libraries');
export const addLibrary = (path: string, name: string, autoMount = true, createNew = false) =>
  post('/libraries', { path, name, auto_mount: autoMount, create_new: createNew });
export const removeLibrary = (uuid: string) => del(`/libraries/${uuid}`);
export const mountLibrary = (uuid: string) => post(`/libraries/${uuid}/mount`);
export const unmountLibrary = (uuid: string) => post(`/libraries/${uuid}/unmount`);
