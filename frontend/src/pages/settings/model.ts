// The settings page's pure rules: tagging progress, the task list's rows and times, and the
// add-on cards' status, readiness and byte views.

// ---- re-reads ----

// Wraps a re-read so that at most one runs and at most one more waits: calls arriving while
// one runs fold into a single follow-up run.
export function coalesced(run: () => Promise<unknown>): () => Promise<void> {
  let running: Promise<void> | null = null;
  let pending = false;
  const loop = async () => {
    do {
      pending = false;
      try {
        await run();
      } catch {
        /* the caller's run logs its own failures */
      }
    } while (pending);
    running = null;
  };
  return () => {
    if (running) {
      pending = true;
      return running;
    }
    running = loop();
    return running;
  };
}

// ---- General and Video ----

export const MIN_PIN_LENGTH = 4;

export function taggingPercent(byStatus: { pending?: number; processing?: number; completed?: number } | undefined): number {
  const completed = byStatus?.completed ?? 0;
  const percent = Math.round((completed / (completed + (byStatus?.pending ?? 0) + (byStatus?.processing ?? 0))) * 100);
  return Number.isNaN(percent) ? 0 : percent;
}

export const workOutstanding = (byStatus: { pending?: number; processing?: number } | undefined) =>
  (byStatus?.pending ?? 0) > 0 || (byStatus?.processing ?? 0) > 0;

// The typed delay as an integer; 5 when it is not a number or is 0.
export function delayFromInput(text: string): number {
  const n = parseInt(text, 10);
  return Number.isNaN(n) || n === 0 ? 5 : n;
}

// ---- tasks ----

export interface Task {
  id: number;
  task_type?: string;
  status: string;
  payload?: { library_id?: string | null; directory_id?: number | null; directory_path?: string | null; image_id?: number | null; image_path?: string | null } | null;
  attempts?: number | null;
  error_message?: string | null;
  created_at?: string | null;
  started_at?: string | null;
  completed_at?: string | null;
  next_attempt_at?: string | null;
}

export const TASK_TYPE_LABELS: Record<string, string> = {
  scan_directory: 'Scan Directory',
  complete_directory_imports: 'Generate Thumbnails',
  tag: 'Auto-Tag',
  age_detect: 'Age Detection',
  extract_metadata: 'Extract Metadata',
  verify_files: 'Verify Files',
  upload: 'Upload',
  correct_orientation: 'Correct Orientation',
};
export const typeLabel = (type: string | undefined) => (type ? TASK_TYPE_LABELS[type] ?? type : '');

export const TASK_STATUSES: [string, string][] = [
  ['pending', 'Pending'], ['processing', 'Processing'], ['completed', 'Completed'], ['failed', 'Failed'], ['cancelled', 'Cancelled'],
];

export const progressKey = (libraryId: string | null | undefined, taskType: string | undefined, directoryId: number | null | undefined) =>
  `${libraryId || 'primary'}::${taskType ?? ''}::${directoryId ?? 'none'}`;
export const taskProgressKey = (t: Task) => progressKey(t.payload?.library_id, t.task_type, t.payload?.directory_id);

// The program writes UTC times without a zone mark.
export function parseUtc(text: string | null | undefined): number | null {
  if (!text) return null;
  const zoned = /[zZ]|[+-]\d\d:?\d\d$/.test(text) ? text : `${text.replace(' ', 'T')}Z`;
  const ms = Date.parse(zoned);
  return Number.isNaN(ms) ? null : ms;
}

export function formatDuration(startMs: number, endMs: number): string {
  const seconds = (endMs - startMs) / 1000;
  if (seconds < 1) return '<1s';
  if (seconds < 60) return `${Math.round(seconds)}s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${Math.round(seconds % 60)}s`;
  return `${Math.floor(seconds / 3600)}h ${Math.round((seconds % 3600) / 60)}m`;
}

export function formatAge(createdMs: number, nowMs: number): string {
  const minutes = Math.floor((nowMs - createdMs) / 60_000);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  return `${Math.floor(hours / 24)}d ago`;
}

// "2026-12-15 10:00:00 UTC"; an unreadable time as it stands.
export function formatTaskTime(text: string): string {
  const ms = parseUtc(text);
  if (ms === null) return text;
  return new Date(ms).toISOString().replace('T', ' ').replace('.000Z', ' UTC');
}

export function directoryLabel(payload: Task['payload']): string {
  const path = payload?.directory_path;
  if (path) return path.split('/').pop() || path;
  if (payload?.directory_id !== undefined && payload?.directory_id !== null) return `Directory #${payload.directory_id}`;
  return '-';
}

export const retryScheduled = (t: Task) => t.status === 'pending' && !!t.next_attempt_at;
export const statusLabel = (t: Task) => (retryScheduled(t) ? 'Retry scheduled' : t.status);
export const expandable = (t: Task) => !!t.error_message || retryScheduled(t) || t.status === 'failed';

export function taskTarget(t: Task): string {
  const p = t.payload ?? {};
  const parts: string[] = [];
  if (p.library_id) parts.push(`Library ${p.library_id}`);
  if (p.directory_id !== undefined && p.directory_id !== null) parts.push(`Directory ${p.directory_id}`);
  if (p.image_id !== undefined && p.image_id !== null) parts.push(`Image ${p.image_id}`);
  const path = p.image_path || p.directory_path;
  if (path) parts.push(path);
  return parts.length ? parts.join(' · ') : 'No target details';
}

export interface TaskGroup {
  kind: 'group';
  key: string;
  taskType?: string;
  libraryId: string;
  directoryId: number | null;
  directoryLabel: string;
  directoryPath: string | null;
  total: number;
  processing: number;
  pending: number;
  completed: number;
  earliestStart: number | null;
  ids: number[];
}
export type TaskRow = { kind: 'single'; task: Task } | TaskGroup;

// Routine tasks of one kind and directory fold into one group, placed where its first task
// stands; failed, cancelled, erroring or retry-scheduled tasks stay rows of their own.
export function buildTaskRows(tasks: Task[]): TaskRow[] {
  const rows: TaskRow[] = [];
  const groups = new Map<string, TaskGroup>();
  for (const task of tasks) {
    if (task.status === 'failed' || task.status === 'cancelled' || task.error_message || task.next_attempt_at) {
      rows.push({ kind: 'single', task });
      continue;
    }
    const key = taskProgressKey(task);
    let group = groups.get(key);
    if (!group) {
      group = {
        kind: 'group', key, taskType: task.task_type, libraryId: task.payload?.library_id || 'primary',
        directoryId: task.payload?.directory_id ?? null, directoryLabel: directoryLabel(task.payload),
        directoryPath: task.payload?.directory_path ?? null, total: 0, processing: 0, pending: 0, completed: 0, earliestStart: null, ids: [],
      };
      groups.set(key, group);
      rows.push(group);
    }
    group.total += 1;
    if (task.status === 'processing') group.processing += 1;
    else if (task.status === 'pending') group.pending += 1;
    else if (task.status === 'completed') group.completed += 1;
    const started = parseUtc(task.started_at);
    if (started !== null && (group.earliestStart === null || started < group.earliestStart)) group.earliestStart = started;
    group.ids.push(task.id);
  }
  return rows;
}

export function groupStatusText(g: TaskGroup): string {
  const parts: string[] = [];
  if (g.processing > 0) parts.push(`${g.processing} active`);
  if (g.pending > 0) parts.push(`${g.pending} queued`);
  const head = parts.length ? parts.join(', ') : `${g.completed} done`;
  return `${head} ${g.total} total`;
}

export const progressPercent = (p: { processed: number; total: number }) => Math.round((p.processed / p.total) * 100);

// ---- add-ons ----

export interface AddonRecord {
  id: string;
  name?: string;
  description?: string;
  installation?: string;
  installed?: boolean;
  status?: unknown;
  readiness?: Readiness | null;
  installation_progress?: InstallProgress | null;
  port?: number | null;
  requires_start?: boolean;
  license?: string;
  source_url?: string;
}
export interface Readiness { status?: string; reason?: string | null; configured_backend?: string | null; active_backend?: string | null }
export interface InstallProgress { stage?: string; completed_bytes?: number; total_bytes?: number; package?: string | null }

export function normaliseStatus(status: unknown): { key: string; reason: string | null } {
  if (typeof status === 'string') return { key: status, reason: null };
  if (status && typeof status === 'object' && typeof (status as { error?: unknown }).error === 'string') {
    return { key: 'error', reason: (status as { error: string }).error };
  }
  return { key: 'error', reason: 'The add-on returned an unknown status' };
}

const READINESS_LABELS: Record<string, string> = {
  unsupported_platform: 'Unsupported platform', not_installed: 'Not installed', accelerator_unavailable: 'Accelerator unavailable',
  incompatible_driver: 'Incompatible driver', downloading: 'Downloading', installing: 'Installing', probing: 'Verifying accelerator',
  repair_required: 'Repair required', update_available: 'Update available', ready: 'Ready', runtime_failure: 'Runtime failure',
};

export const backendLabel = (backend: string | null | undefined) =>
  backend === 'cuda' ? 'CUDA' : backend === 'xpu' ? 'Intel XPU' : 'Automatic';

export function readinessView(r: Readiness) {
  const status = r.status ?? '';
  const active = status === 'ready' ? r.active_backend ?? null : null;
  const transitional = status === 'downloading' || status === 'installing' || status === 'probing';
  const badge = active ? 'running' : transitional ? 'starting' : status === 'not_installed' ? 'not-installed' : 'error';
  return {
    status, label: READINESS_LABELS[status] ?? 'Unknown status', reason: r.reason ?? null,
    configured: r.configured_backend || 'auto', active, transitional, badge,
  };
}

export function installPercent(p: InstallProgress | null | undefined): number | null {
  const total = p?.total_bytes;
  if (!p || typeof total !== 'number' || !Number.isFinite(total) || total <= 0) return null;
  const done = typeof p.completed_bytes === 'number' && Number.isFinite(p.completed_bytes) ? p.completed_bytes : 0;
  return Math.min(100, Math.max(0, (done / total) * 100));
}

const BYTE_UNITS = ['B', 'KB', 'MB', 'GB'];
export function formatBytes(value: unknown): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return 'Preparing packages';
  const unit = Math.max(0, Math.min(BYTE_UNITS.length - 1, Math.floor(Math.log(value) / Math.log(1024))));
  const scaled = value / 1024 ** unit;
  return `${unit >= 2 ? scaled.toFixed(1) : Math.round(scaled)} ${BYTE_UNITS[unit]}`;
}

// Storage sizes: one decimal with a trailing ".0" dropped; GB is the largest unit.
export function formatSize(bytes: number): string {
  if (!bytes || bytes <= 0 || !Number.isFinite(bytes)) return '0 B';
  let unit = 0;
  let value = bytes;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1).replace(/\.0$/, '')} ${BYTE_UNITS[unit]}`;
}

const STATUS_BADGES: Record<string, [string, string]> = {
  not_installed: ['not-installed', 'Not Installed'], installed: ['installed', 'Installed'], starting: ['starting', 'Starting...'],
  repairing: ['not-installed', 'Changing...'], running: ['running', 'Running'], stopped: ['installed', 'Stopped'], error: ['error', 'Error'],
};

// The card's badge: the readiness view where the add-on has one and is not failing or
// stopping (a non-bundle add-on also not repairing), else the status.
export function addonBadge(addon: AddonRecord): { className: string; text: string } {
  const { key } = normaliseStatus(addon.status);
  const bundle = addon.installation === 'managed_bundle';
  if (addon.readiness && key !== 'error' && key !== 'stopping' && (bundle || key !== 'repairing')) {
    const view = readinessView(addon.readiness);
    return { className: `addon-status ${view.badge}`, text: view.label };
  }
  const [cls, text] = STATUS_BADGES[key] ?? ['not-installed', key];
  return { className: `addon-status ${cls}`, text };
}

export function addonTransitional(addon: AddonRecord): boolean {
  const { key } = normaliseStatus(addon.status);
  return key === 'starting' || key === 'stopping' || key === 'repairing' || (!!addon.readiness && readinessView(addon.readiness).transitional);
}

// The server's `detail`, else the error's message, else the fallback.
export function failureDetail(e: unknown, fallback: string): string {
  const err = e as { response?: { data?: { detail?: unknown } }; message?: string };
  const detail = err?.response?.data?.detail;
  if (typeof detail === 'string' && detail) return detail;
  return err?.message || fallback;
}
