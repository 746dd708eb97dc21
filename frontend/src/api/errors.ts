// The error rules of the API client: when a failed request shows a toast, the toast's text,
// and the tracker that keeps one "library not found" toast per 10 minutes.

export interface RequestError {
  message?: string;
  code?: string;
  config?: { method?: string; url?: string; suppressErrorToast?: boolean | number[] };
  response?: { status?: number; data?: unknown };
}

export const STARTUP_WINDOW_MS = 10_000;
export const LIBRARY_TOAST_INTERVAL_MS = 600_000;
const LIBRARY_NOT_FOUND = /^Library '[^']+' not found or not mounted$/;

export class LibraryNotFoundTracker {
  private shown = new Map<string, number>();
  // True when this failure repeats a library-not-found toast shown less than 10 minutes ago;
  // otherwise records the time and answers false.
  isRepeated(error: RequestError, now: number): boolean {
    const method = (error.config?.method ?? '').toUpperCase();
    const detail = (error.response?.data as { detail?: unknown } | undefined)?.detail;
    if (method !== 'GET' || error.response?.status !== 404 || typeof detail !== 'string') return false;
    if (!LIBRARY_NOT_FOUND.test(detail)) return false;
    const last = this.shown.get(detail);
    if (last !== undefined && now - last < LIBRARY_TOAST_INTERVAL_MS) return true;
    this.shown.set(detail, now);
    return false;
  }
}

export function isTransient(error: RequestError): boolean {
  const status = error.response?.status;
  return !error.response || status === 503 || error.code === 'ECONNABORTED' || error.code === 'ETIMEDOUT';
}

export function errorToastText(error: RequestError): string {
  const method = (error.config?.method || 'UNKNOWN').toUpperCase();
  const url = error.config?.url || 'unknown';
  const status = error.response?.status;
  let text = `API Error: ${method} ${url}\n\nStatus: ${status ?? 'Network Error'}`;
  const data = error.response?.data as unknown;
  if (data !== undefined && data !== null && data !== '') {
    if (typeof data === 'string') {
      text += `\n\nResponse: ${data.slice(0, 500)}`;
    } else if (typeof data === 'object' && data !== null && 'detail' in data) {
      text += `\n\nDetail: ${JSON.stringify((data as { detail: unknown }).detail, null, 2)}`;
    } else if (typeof data === 'object' && data !== null && 'message' in data) {
      text += `\n\nMessage: ${(data as { message: unknown }).message}`;
    } else {
      text += `\n\nResponse: ${JSON.stringify(data, null, 2).slice(0, 500)}`;
    }
  }
  if (!error.response && error.message) text += `\n\nError: ${error.message}`;
  return text;
}

export type ErrorOutcome = { toast: string } | { warn: string } | null;

// Decides what a failed request shows: a toast, a start-up or transient warning, or nothing.
export function classifyFailure(
  error: RequestError,
  now: number,
  loadedAt: number,
  tracker: LibraryNotFoundTracker,
): ErrorOutcome {
  const startup = now - loadedAt < STARTUP_WINDOW_MS;
  const transient = isTransient(error);
  const quiet = error.config?.suppressErrorToast;
  const status = error.response?.status;
  const suppressed = status !== undefined && (Array.isArray(quiet) ? quiet.includes(status) : !!quiet && status === 404);
  if (suppressed) return null;
  if (!startup && !transient) {
    if (tracker.isRepeated(error, now)) return null;
    return { toast: errorToastText(error) };
  }
  const method = (error.config?.method || 'UNKNOWN').toUpperCase();
  const path = (error.config?.url || 'unknown').split('?')[0];
  return { warn: `[API] ${startup ? 'Startup' : 'Transient'} error: ${method} ${path} (${status ?? 'network'})` };
}
