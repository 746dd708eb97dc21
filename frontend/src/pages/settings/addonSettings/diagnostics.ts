// The texts of the Auto Tagger's runtime diagnostic.

const NA = 'Not available';
const PROVIDERS: Record<string, string> = { CUDAExecutionProvider: 'CUDA', CPUExecutionProvider: 'CPU' };
const KINDS: Record<string, string> = {
  not_run: 'Not verified — run a prediction', cuda: 'CUDA', cpu: 'CPU', mixed: 'Mixed (CUDA and CPU)',
};
const TIMINGS: [string, string][] = [['preprocess', 'Preprocess'], ['inference', 'Inference'], ['postprocess', 'Postprocess'], ['total', 'Total']];

const isMap = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export const providerLabel = (name: unknown) => (typeof name === 'string' && name ? PROVIDERS[name] ?? name : 'None');

export function providerList(list: unknown): string {
  if (!Array.isArray(list)) return NA;
  return list.length ? list.map(providerLabel).join(', ') : 'None';
}

export const executionKind = (kind: unknown) => (typeof kind === 'string' && KINDS[kind]) || 'Unknown';

export const milliseconds = (v: number) => `${Math.round(v * 100) / 100} ms`;

export function providerMilliseconds(map: unknown): string {
  if (!isMap(map) || !Object.keys(map).length) return NA;
  return Object.entries(map).map(([p, v]) => `${providerLabel(p)}: ${milliseconds(Number(v))}`).join(', ');
}

export function timings(record: unknown): string {
  if (!isMap(record)) return NA;
  const shown = TIMINGS.filter(([k]) => typeof record[k] === 'number' && Number.isFinite(record[k]))
    .map(([k, label]) => `${label}: ${milliseconds(record[k] as number)}`);
  return shown.length ? shown.join(', ') : NA;
}

export function counts(map: unknown): string {
  if (!isMap(map) || !Object.keys(map).length) return NA;
  return Object.entries(map).map(([k, n]) => `${k} ${n}`).join(', ');
}

export function attempt(record: unknown): string {
  if (record === undefined || record === null) return NA;
  if (!isMap(record)) return 'Unknown';
  if (record.attempted === false) return 'Not attempted';
  if (record.succeeded === true) return 'Succeeded';
  if (record.succeeded === false) return typeof record.error === 'string' && record.error ? `Failed: ${record.error}` : 'Failed';
  return 'Unknown';
}

// A map of library name to attempt record, one entry each.
export function attempts(map: unknown): string {
  if (!isMap(map) || !Object.keys(map).length) return NA;
  return Object.entries(map).map(([k, r]) => `${k}: ${attempt(r)}`).join(', ');
}

export const report = (r: unknown) => (r === undefined || r === null ? 'No diagnostic report available' : JSON.stringify(r, null, 2));

export const diagnosticTimeoutMs = (seconds = 300) => (seconds + 10) * 1000;
