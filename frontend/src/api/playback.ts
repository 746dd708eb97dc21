// Watch history, the transcoded stream, audio gain and generated subtitles.
import { baseAddress, getMediaUrl } from './connection';
import { del, enc, get, given, post, subscribe } from './request';
import { queryString } from './query';

export const getContinueWatching = () => get('/watch-history/continue-watching');
export const getPlaybackPosition = (imageId: number | string, directoryId: number | null = null, libraryId: string | null = null) =>
  get(`/watch-history/${imageId}${queryString([['directory_id', directoryId], ['library_id', libraryId]])}`, { suppressErrorToast: true });
export const clearWatchHistory = (imageId: number | string | null = null, directoryId: number | null = null, libraryId: string | null = null) =>
  imageId === null
    ? del('/watch-history')
    : del(`/watch-history/${imageId}${queryString([['directory_id', directoryId], ['library_id', libraryId]])}`);

export const savePlaybackPosition = (
  imageId: number | string, position: number, duration: number, directoryId: number | null = null, libraryId: string | null = null,
) =>
  post(`/watch-history/${imageId}${queryString([['directory_id', directoryId], ['library_id', libraryId]])}`, {
    position, duration, ...(given(directoryId) ? { directory_id: directoryId } : {}), ...(given(libraryId) ? { library_id: libraryId } : {}),
  });

export const playVideoTranscode = (filePath: string, startPosition = 0, qualityPreset: string | null = null, signal?: AbortSignal) =>
  // A file gone from disk (404) is shown by the lightbox as missing, not as a toast.
  post('/settings/transcode/play', { file_path: filePath, start_position: startPosition, quality_preset: qualityPreset }, { timeout: 60_000, signal, suppressErrorToast: true });
export const stopTranscodeStream = () => post('/settings/transcode/stop');
export const getAudioGain = (filePath: string) => post('/settings/audio-gain', { file_path: filePath });
export const installWhisper = () => post('/settings/whisper/install');
export const generateSubtitles = (filePath: string, language: string | null = null, task: string | null = null, startPosition = 0) =>
  post('/settings/whisper/generate', { file_path: filePath, language, task, start_position: startPosition });
export const stopSubtitles = () => post('/settings/whisper/stop');
// The stream has no history: `onOpen` says when events start to be heard, so what came
// before can be read from the run's VTT.
export const subscribeToSubtitleEvents = (streamId: string, onEvent: (e: any) => void, onOpen?: () => void) =>
  subscribe(`${baseAddress()}/settings/whisper/events/${enc(streamId)}`, 'Subtitle SSE', onEvent, undefined, onOpen);
export async function getSubtitleVtt(vttUrl: string): Promise<string> {
  const answer = await fetch(getMediaUrl(vttUrl), { cache: 'no-store' });
  if (!answer.ok) throw new Error(`Subtitle VTT answered ${answer.status}`);
  return answer.text();
}
