// Storage migration between the main database and the directories' own databases.
import { baseAddress } from './connection';
import { get, post, subscribe } from './request';
import { queryString } from './query';

const migrationBody = (mode: string, directoryIds: number[] | null) =>
  directoryIds && directoryIds.length > 0 ? { mode, directory_ids: directoryIds } : { mode };
export const getMigrationInfo = () => get('/settings/migration');
export const getMigrationDirectories = (mode: string) => get(`/settings/migration/directories${queryString([['mode', mode]])}`);
export const validateMigration = (mode: string, directoryIds: number[] | null = null) =>
  post('/settings/migration/validate', migrationBody(mode, directoryIds));
export const startMigration = (mode: string, directoryIds: number[] | null = null) =>
  post('/settings/migration/start', migrationBody(mode, directoryIds));
export const getMigrationStatus = () => get('/settings/migration/status');
export const stopMigration = () => post('/settings/migration/stop');
export const cleanupMigration = (mode: string) => post('/settings/migration/cleanup', { mode });
export const deleteSourceData = (mode: string) => post('/settings/migration/delete-source', { mode });
export const validateImport = (mode: string, directoryIds: number[]) =>
  post('/settings/migration/import/validate', { mode, directory_ids: directoryIds });
export const startImport = (mode: string, directoryIds: number[]) =>
  post('/settings/migration/import/start', { mode, directory_ids: directoryIds });
export const subscribeToMigrationEvents = (onEvent: (e: any) => void) =>
  subscribe(`${baseAddress()}/settings/migration/events`, 'Migration SSE', onEvent);
