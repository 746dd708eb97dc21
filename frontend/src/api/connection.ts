// Where the client's requests go: the base address (the page's own origin when the program
// serves the page), the remote-server state and its proxy, time-outs and error toasts.
import axios, { type AxiosInstance } from 'axios';
import { invokeShell, isShell, shellObject } from '../bridge';
import { DEV_PORTS, LOCAL_PORT } from '../config';
import { authorizationValue, getActiveServer, isMobileApp, probeServer, withScheme } from '../servers';
import { toast } from '../toast';
import { classifyFailure, LibraryNotFoundTracker, type RequestError } from './errors';

declare module 'axios' {
  interface AxiosRequestConfig {
    // true: no toast for a 404; a list: none for those statuses (the caller shows them itself).
    suppressErrorToast?: boolean | number[];
  }
}

const loadedAt = Date.now();

interface ClientState {
  remoteServerUrl: string | null;
  authorization: string | null;
  token: string | null;
  certFingerprint: string | null;
  certChecked: boolean;
  lastServerId: string | null;
  tracker: LibraryNotFoundTracker;
  localPort: string;
}

const state: ClientState = {
  remoteServerUrl: null,
  authorization: null,
  token: null,
  certFingerprint: null,
  certChecked: false,
  lastServerId: null,
  tracker: new LibraryNotFoundTracker(),
  localPort: LOCAL_PORT,
};

const pagePort = () => (typeof location === 'undefined' ? '' : location.port);
const pageServedOverHttp = () => typeof location !== 'undefined' && /^https?:$/.test(location.protocol);
export const isDevPort = () => DEV_PORTS.includes(pagePort());

// The page's own origin whenever it was loaded over HTTP (served by the program, or by a
// development server that forwards /api); only a shell page loaded from its own asset
// scheme addresses the local server by its port.
export function localOrigin(): string {
  if (!isShell() || pageServedOverHttp()) return '';
  return `http://127.0.0.1:${state.localPort}`;
}

export function setLocalPort(port: number | string) {
  state.localPort = String(port);
  api.defaults.baseURL = baseAddress();
}

function remoteActive() {
  return isShell() && state.remoteServerUrl !== null;
}

export function baseAddress(): string {
  return `${localOrigin()}${remoteActive() ? '/remote/api' : '/api'}`;
}

export const api: AxiosInstance = axios.create({ baseURL: baseAddress(), timeout: 120_000 });

api.interceptors.request.use(async (config) => {
  if (!isMobileApp()) return config;
  if (state.authorization) config.headers.set('Authorization', state.authorization);
  const server = state.remoteServerUrl;
  if (server && server.startsWith('https://') && !state.certChecked) {
    if (!state.certFingerprint) {
      console.warn('[SSL Pinning] HTTPS server without stored fingerprint - skipping validation');
    } else {
      try {
        const answer = await axios.post(`${server}/api/network/verify-handshake`, { nonce: 'ssl-check' }, { validateStatus: () => true });
        if (answer.status !== 401 && (answer.status < 200 || answer.status >= 300)) {
          throw new Error(`Server returned unexpected status: ${answer.status}`);
        }
        state.certChecked = true;
        // The page cannot see the certificate: the probe shows only that the server answers.
        console.info('[API] Server reachable over HTTPS (the page does not check its certificate)');
      } catch (e) {
        const message = (e as Error)?.message || 'Connection failed';
        console.error('[API] Certificate validation failed:', message);
        throw new axios.Cancel(`Certificate validation failed: ${message}`);
      }
    }
  }
  return config;
});

export function handleRequestFailure(error: RequestError, now: number = Date.now()) {
  const outcome = classifyFailure(error, now, loadedAt, state.tracker);
  if (outcome && 'toast' in outcome) toast.error(outcome.toast);
  else if (outcome) console.warn(outcome.warn, error.message);
}

// The program answers every GET it has no route for with the page itself; an HTML answer to
// an API request therefore means the route is not offered, and fails like a 404.
export function htmlAnswerAsMissingRoute(response: { headers?: unknown; status: number; config?: unknown; data?: unknown }) {
  const headers = response.headers as { get?: (k: string) => unknown; [k: string]: unknown } | undefined;
  const type = String((typeof headers?.get === 'function' ? headers.get('content-type') : headers?.['content-type']) ?? '');
  if (!type.toLowerCase().startsWith('text/html')) return response;
  const error = new axios.AxiosError('Request failed with status code 404', 'ERR_BAD_REQUEST', response.config as never, undefined,
    { ...response, status: 404, statusText: 'Not Found', data: { detail: 'Not Found' } } as never);
  return Promise.reject(error);
}

api.interceptors.response.use(htmlAnswerAsMissingRoute as never);
api.interceptors.response.use(undefined, (error) => {
  if (!axios.isCancel(error)) handleRequestFailure(error as RequestError);
  return Promise.reject(error);
});

export async function updateServerConfig(preferredUrl?: string) {
  if (!isShell()) return;
  const active = await getActiveServer();
  const id = active?.id ?? '__local__';
  if (id !== state.lastServerId) {
    state.lastServerId = id;
    state.tracker = new LibraryNotFoundTracker();
  }
  if (!active || active.isLocal || active.id === '__local__') {
    Object.assign(state, { remoteServerUrl: null, authorization: null, token: null, certFingerprint: null, certChecked: false });
    try {
      await invokeShell('set_remote_proxy', { url: null, fallbackUrl: null, token: null });
    } catch (e) {
      console.error('[API] Failed to clear remote proxy:', e);
    }
    api.defaults.baseURL = baseAddress();
    return;
  }
  state.certFingerprint = active.certFingerprint ?? null;
  state.certChecked = false;
  state.authorization = authorizationValue(active);
  state.token = active.token ?? null;
  let primary = active.url as string;
  let fallback: string | null = active.fallbackUrl ?? null;
  if (fallback) {
    let preferred = preferredUrl || active._lastReachableUrl || null;
    if (!preferred) {
      try {
        const probe = await probeServer(active);
        if (probe.success) preferred = probe.url ?? null;
      } catch {
        /* the saved order stays */
      }
    }
    if (preferred) {
      fallback = preferred === active.url ? active.fallbackUrl ?? null : active.url;
      primary = preferred;
    }
  }
  primary = withScheme(primary);
  fallback = fallback ? withScheme(fallback) : null;
  state.remoteServerUrl = primary;
  try {
    await invokeShell('set_remote_proxy', { url: primary, fallbackUrl: fallback, token: active.token ?? null });
  } catch (e) {
    console.error('[API] Failed to set remote proxy:', e);
  }
  api.defaults.baseURL = baseAddress();
  if (primary.startsWith('https://') && state.certFingerprint) console.info('[API] Server uses HTTPS with certificate pinning');
}

export const isUsingLocalServer = () => state.remoteServerUrl === null;

export async function healthCheck(): Promise<any> {
  if (isMobileApp() && remoteActive()) {
    return (await axios.get(`${localOrigin()}/remote/api/directories`, { timeout: 20_000 })).data;
  }
  if (isShell()) {
    const ready = await invokeShell<boolean>('backend_health_check');
    if (!ready) throw new Error('Backend not ready');
    return { status: 'healthy' };
  }
  return (await axios.get('/health', { timeout: 2000 })).data;
}

// The address to load a media path from; media carry no credential (a remote server's
// media go through the local proxy like its API).
export function getMediaUrl(path: string | null | undefined): string {
  if (!path) return '';
  if (path.startsWith('http')) return path;
  const withSlash = path.startsWith('/') ? path : `/${path}`;
  if (remoteActive()) return `${localOrigin()}/remote${withSlash}`;
  return `${localOrigin()}${path}`;
}

// The address of a file through the shell's asset protocol, where the shell offers one;
// null elsewhere (the page then loads the file through the media route).
export function getAssetUrl(filePath: string): string | null {
  const shell = shellObject() as { convertFileSrc?: (path: string) => string } | undefined;
  return shell?.convertFileSrc ? shell.convertFileSrc(filePath) : null;
}

// Test hook: the client state, so tests can put the client into a setting.
export const __clientState = state;
