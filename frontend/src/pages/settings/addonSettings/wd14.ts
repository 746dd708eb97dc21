// The WD14 sidecar panel's rules that hold without React: the directory rows, the selection
// limit, the confirmation, status and result texts.

export const WD14_MAX_DIRECTORIES = 100;

export type Wd14Operation = 'import' | 'absorb' | 'export';

export const WD14_LABELS: Record<Wd14Operation, string> = { import: 'Import', absorb: 'Absorb', export: 'Export' };

export interface Wd14Row {
  key: string;
  libraryId: string;
  directoryId: number;
  libraryName: string;
  name: string;
  path: string;
  mediaCount: number;
  accessible: boolean;
}

type Entry = Record<string, any>;

const byName = new Intl.Collator(undefined, { numeric: true });

// Rows for the directories of mounted libraries, by library name, directory name, then id.
export function wd14Rows(libraries: Entry[], directories: Entry[]): Wd14Row[] {
  const mounted = new Map(libraries.filter((l) => l.mounted).map((l) => [String(l.uuid), String(l.name ?? '')]));
  return directories
    .filter((d) => mounted.has(String(d.library_id)))
    .map((d) => ({
      key: `${d.library_id}:${d.id}`,
      libraryId: String(d.library_id),
      directoryId: Number(d.id),
      libraryName: mounted.get(String(d.library_id)) ?? '',
      name: String(d.name || d.path || ''),
      path: String(d.path ?? ''),
      mediaCount: Number(d.image_count) || 0,
      accessible: d.path_exists !== false,
    }))
    .sort((a, b) => byName.compare(a.libraryName, b.libraryName) || byName.compare(a.name, b.name) || a.directoryId - b.directoryId);
}

// "Select all": the first accessible rows, up to the limit.
export const selectAllKeys = (rows: Wd14Row[]) =>
  new Set(rows.filter((r) => r.accessible).slice(0, WD14_MAX_DIRECTORIES).map((r) => r.key));

export const rowSelectable = (row: Wd14Row, selected: Set<string>, running: boolean) =>
  row.accessible && !running && (selected.has(row.key) || selected.size < WD14_MAX_DIRECTORIES);

const directories = (n: number) => `${n} selected director${n === 1 ? 'y' : 'ies'}`;

// The question asked before an operation that removes or replaces files; null when none is.
export function wd14Confirmation(operation: Wd14Operation, count: number, overwrite: boolean): string | null {
  if (operation === 'absorb') {
    return `Absorb WD14 sidecars from ${directories(count)}?\n\nTags are imported first. Each sidecar is permanently deleted only after all matching media records are updated successfully.`;
  }
  if (operation === 'export' && overwrite) {
    return `Export and replace existing WD14 sidecars in ${directories(count)}?\n\nExisting same-stem .txt files will be atomically overwritten.`;
  }
  return null;
}

const counter = (summary: Entry | undefined, key: string) => Number(summary?.[key]) || 0;

export const wd14Completion = (label: string, summary: Entry | undefined) =>
  `${label} complete. ${counter(summary, 'sidecars_succeeded')} succeeded, ${counter(summary, 'sidecars_skipped')} skipped, and ${counter(summary, 'sidecars_failed')} failed.`;

// The answer's own text of a failed request, else the error's message.
export function wd14FailureText(e: unknown): string {
  const err = e as { response?: { data?: Entry }; message?: string };
  const data = err?.response?.data;
  for (const key of ['message', 'error', 'detail']) {
    if (typeof data?.[key] === 'string') return data[key];
  }
  return err?.message || 'The operation failed';
}

export const WD14_SUMMARY_FIELDS: [string, string][] = [
  ['Directories', 'directories'],
  ['Media candidates', 'media_candidates'],
  ['Sidecars found', 'sidecars_found'],
  ['Succeeded', 'sidecars_succeeded'],
  ['Skipped', 'sidecars_skipped'],
  ['Failed', 'sidecars_failed'],
  ['Tags parsed', 'tags_parsed'],
  ['Tags added', 'tags_added'],
  ['Files written', 'sidecars_written'],
  ['Files removed', 'sidecars_removed'],
];

export const summaryValue = counter;

const SETTLED = new Set(['imported', 'absorbed', 'exported', 'skipped_missing', 'skipped_exists']);

// Result entries with an error or an unsettled status.
export const needsAttention = (results: Entry[]) =>
  results.filter((r) => r?.error || !SETTLED.has(r?.status));

export const statusTitle = (status: unknown) =>
  typeof status === 'string' && status
    ? status.split('_').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(' ')
    : 'Unknown';

export const resultsHeading = (operation: unknown) =>
  `${WD14_LABELS[operation as Wd14Operation] ?? 'Operation'} results`;
