// SVP: its settings, the interpolated stream and the processing sessions.
import { del, enc, get, post } from './request';
import { queryString } from './query';

export const getSVPConfig = () => get('/settings/svp');
export const updateSVPConfig = (settings: Record<string, unknown>) => post('/settings/svp', settings);

// The SVP stream's transition id lets the program drop a start or stop that a newer one
// has superseded; "original" asks for no target resolution. The player shows their failures
// itself (a superseded start is routine while seeking), so they toast nothing.
export const playVideoSVP = (filePath: string, startPosition = 0, targetResolution: string | null = null, signal?: AbortSignal,
  clientTransitionId?: number) =>
  post('/settings/svp/play', {
    file_path: filePath, start_position: startPosition,
    target_resolution: targetResolution && targetResolution !== 'original' ? targetResolution : null,
    client_transition_id: clientTransitionId,
  }, { timeout: 60_000, signal, suppressErrorToast: true });
// Interpolation runs only as an SVP stream or session now: there is no other stream to stop.
export const stopInterpolatedStream = async () => ({ success: true });
export const stopSVPStream = (clientTransitionId?: number) =>
  post('/settings/svp/stop', { client_transition_id: clientTransitionId }, { suppressErrorToast: true });

// SVP processing sessions: the desktop window's session player drives these. Every body
// carries the session protocol's version; a stop names its generation in the query, as the
// sidecar reads it there.
const SVP_PROTOCOL_VERSION = 1;
const svpSessionPath = (sessionId: string) => `/settings/svp/sessions/${enc(sessionId)}`;
export interface SvpBufferLimits { maxBytes?: number; maxDuration?: number }
export const openSVPProcessingSession = (
  filePath: string, startPosition: number, generation: number, { maxBytes = 134_217_728, maxDuration = 30 }: SvpBufferLimits = {},
) =>
  post('/settings/svp/sessions', {
    protocol_version: SVP_PROTOCOL_VERSION, generation, file_path: filePath, start_position: startPosition,
    max_buffer_bytes: maxBytes, max_buffer_duration: maxDuration,
  }, { timeout: 60_000 });
export const getSVPProcessingEvents = (sessionId: string, after = -1, limit = 128) =>
  get(`${svpSessionPath(sessionId)}/events${queryString([['after', after], ['limit', limit]])}`);
export const fetchSVPProcessingSegment = (sessionId: string, generation: number, name: string, signal?: AbortSignal) =>
  get<ArrayBuffer>(`${svpSessionPath(sessionId)}/segments/${generation}/${enc(name)}`, { responseType: 'arraybuffer', signal });
export const acknowledgeSVPInitSegment = (sessionId: string, generation: number) =>
  del(`${svpSessionPath(sessionId)}/segments/init`, { data: { protocol_version: SVP_PROTOCOL_VERSION, generation } });
export const acknowledgeSVPMediaSegment = (sessionId: string, generation: number, sequence: number) =>
  del(`${svpSessionPath(sessionId)}/segments`, { data: { protocol_version: SVP_PROTOCOL_VERSION, generation, sequence } });
export const pauseSVPProcessingSession = (sessionId: string, generation: number) =>
  post(`${svpSessionPath(sessionId)}/pause`, { protocol_version: SVP_PROTOCOL_VERSION, generation });
export const resumeSVPProcessingSession = (sessionId: string, generation: number) =>
  post(`${svpSessionPath(sessionId)}/resume`, { protocol_version: SVP_PROTOCOL_VERSION, generation });
export const seekSVPProcessingSession = (sessionId: string, expectedGeneration: number, generation: number, position: number) =>
  post(`${svpSessionPath(sessionId)}/seek`, {
    protocol_version: SVP_PROTOCOL_VERSION, expected_generation: expectedGeneration, generation, position,
  });
export const stopSVPProcessingSession = (sessionId: string, expectedGeneration: number) =>
  del(`${svpSessionPath(sessionId)}${queryString([['expected_generation', expectedGeneration], ['protocol_version', SVP_PROTOCOL_VERSION]])}`);
