import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  cancelTask, clearCompletedTasks, getQueuePaused, getQueueStatus, getQueueTasks, resetQueue, retryFailedTasks,
  subscribeToLibraryEvents,
} from '../../api/client';
import {
  buildTaskRows, coalesced, directoryLabel, expandable, formatAge, formatDuration, formatTaskTime, groupStatusText, parseUtc, progressKey,
  progressPercent, statusLabel, TASK_STATUSES, TASK_TYPE_LABELS, taskProgressKey, taskTarget, typeLabel, workOutstanding,
  type Task, type TaskGroup,
} from './model';
import { flipQueuePause } from './queuePause';
import { PauseIcon, PlayIcon } from '../../components/Icons';

const POLL_MS = 5000;
const TASK_LIMIT = 200;

type Progress = Record<string, { processed: number; total: number }>;

function taskTime(t: Task, now: number): string {
  if (t.status === 'processing' || t.status === 'completed' || t.status === 'failed') {
    const start = parseUtc(t.started_at);
    return start === null ? '-' : formatDuration(start, parseUtc(t.completed_at) ?? now);
  }
  const created = parseUtc(t.created_at);
  return created === null ? '-' : formatAge(created, now);
}

function LiveProgress({ p }: { p: { processed: number; total: number } }) {
  return (
    <span className="task-progress">
      <span className="spinner" /> {p.processed}/{p.total}
      <span className="progress-bar"><span className="progress-fill" style={{ width: `${progressPercent(p)}%` }} /></span>
    </span>
  );
}

function TaskDetails({ task }: { task: Task }) {
  const times: [string, string | null | undefined][] = [
    ['Created', task.created_at], ['Started', task.started_at], ['Completed', task.completed_at], ['Next retry', task.next_attempt_at],
  ];
  return (
    <div className="task-details" id={`task-details-${task.id}`}>
      <div><strong>Target</strong> {taskTarget(task)}</div>
      <div><strong>Attempts</strong> {`${task.attempts ?? 0} of 3`}</div>
      {times.filter(([, v]) => v).map(([label, v]) => <div key={label}><strong>{label}</strong> {formatTaskTime(v!)}</div>)}
      {task.error_message && <div><strong>Latest error</strong><pre>{task.error_message}</pre></div>}
    </div>
  );
}

export function TasksTab() {
  const [tasks, setTasks] = useState<Task[]>([]);
  const [total, setTotal] = useState(0);
  const [byStatus, setByStatus] = useState<Record<string, number>>({});
  const [paused, setPaused] = useState(false);
  const [loading, setLoading] = useState(true);
  const [statusFilter, setStatusFilter] = useState('');
  const [typeFilter, setTypeFilter] = useState('');
  const [progress, setProgress] = useState<Progress>({});
  const [expanded, setExpanded] = useState<Set<number>>(new Set());
  const [cancelling, setCancelling] = useState<Set<number>>(new Set());
  const [now, setNow] = useState(Date.now());
  const live = useRef(true);
  const filters = useRef({ status: '', type: '' });
  filters.current = { status: statusFilter, type: typeFilter };

  const loadTasks = useCallback(() =>
    getQueueTasks(filters.current.status || null, filters.current.type || null, TASK_LIMIT, 0).then((a) => {
      if (!live.current) return;
      setTasks(a?.tasks ?? []);
      setTotal(a?.total ?? 0);
      setNow(Date.now());
    }, (e) => console.error('Failed to load tasks:', e)), []);
  const loadStats = useCallback(() =>
    getQueueStatus().then((a) => live.current && setByStatus(a?.by_status ?? {}), (e) => console.error('Failed to load queue stats:', e)), []);
  const reread = useMemo(() => coalesced(() => Promise.all([loadTasks(), loadStats()])), [loadTasks, loadStats]);

  useEffect(() => {
    live.current = true;
    return () => { live.current = false; };
  }, []);

  useEffect(() => {
    setLoading(true);
    Promise.all([
      loadTasks(), loadStats(),
      getQueuePaused().then((a) => live.current && setPaused(!!a?.paused), (e) => console.error('Failed to load pause status:', e)),
    ]).finally(() => live.current && setLoading(false));
  }, [statusFilter, typeFilter, loadTasks, loadStats]);

  useEffect(() => subscribeToLibraryEvents((event) => {
    const data = event?.data ?? {};
    const key = () => progressKey(data.library_id, data.task_type, data.directory_id);
    if (event?.type === 'task_progress') {
      setProgress((p) => ({ ...p, [key()]: { processed: Number(data.processed) || 0, total: Number(data.total) || 0 } }));
    } else if (event?.type === 'task_started' || event?.type === 'task_updated' || event?.type === 'task_completed') {
      if (event.type === 'task_completed' || (event.type === 'task_updated' && data.status !== 'pending')) {
        setProgress((p) => { const n = { ...p }; delete n[key()]; return n; });
      }
      reread();
    }
  }), [reread]);

  const outstanding = workOutstanding(byStatus);
  useEffect(() => {
    if (!outstanding) return;
    const timer = setInterval(reread, POLL_MS);
    return () => clearInterval(timer);
  }, [outstanding, reread]);

  const act = async (run: () => Promise<unknown>, failure: string) => {
    try {
      await run();
    } catch (e) {
      console.error(failure, e);
    }
    await reread();
  };
  const togglePause = () => flipQueuePause(paused, setPaused);
  const cancel = async (ids: number[], failure: string) => {
    setCancelling((s) => new Set([...s, ...ids]));
    await act(() => Promise.all(ids.map((id) => cancelTask(id))), failure);
    setCancelling((s) => new Set([...s].filter((id) => !ids.includes(id))));
  };

  const rows = useMemo(() => buildTaskRows(tasks), [tasks]);
  const counts: [string, number, boolean][] = [
    ['pending', byStatus.pending ?? 0, true], ['processing', byStatus.processing ?? 0, true], ['completed', byStatus.completed ?? 0, true],
    ['failed', byStatus.failed ?? 0, false], ['cancelled', byStatus.cancelled ?? 0, false],
  ];

  const single = (t: Task) => {
    const live = t.status === 'processing' ? progress[taskProgressKey(t)] : undefined;
    const open = expanded.has(t.id);
    const label = `${open ? 'Hide details' : 'Details'} for ${t.task_type || 'task'} ${t.id}`;
    return [
      <div key={t.id} className={`task-row ${t.status}`} data-task-id={t.id}>
        <span title={t.task_type}>{typeLabel(t.task_type)}</span>
        <span title={t.payload?.directory_path ?? undefined}>{directoryLabel(t.payload)}</span>
        <span>{live && live.total > 0 ? <LiveProgress p={live} /> : (
          <span className={`status-badge status-${t.status}`}>{t.status === 'processing' && <span className="spinner" />}{statusLabel(t)}</span>
        )}</span>
        <span>{taskTime(t, now)}</span>
        <span>
          {expandable(t) && (
            <button aria-label={label} aria-expanded={open} onClick={() => setExpanded((s) => {
              const n = new Set(s);
              if (open) n.delete(t.id); else n.add(t.id);
              return n;
            })}>{open ? 'Hide details' : 'Details'}</button>
          )}
          {(t.status === 'pending' || t.status === 'processing') && (
            <button title="Cancel task" disabled={cancelling.has(t.id)} onClick={() => cancel([t.id], 'Failed to cancel task:')}>✕</button>
          )}
        </span>
      </div>,
      open ? <TaskDetails key={`${t.id}-details`} task={t} /> : null,
    ];
  };
  const group = (g: TaskGroup) => {
    const live = progress[g.key];
    const running = g.processing > 0;
    return (
      <div key={g.key} className={`task-row${running ? ' processing' : g.pending > 0 ? '' : ' completed'}`} data-group={g.key}>
        <span title={g.taskType}>{typeLabel(g.taskType)}</span>
        <span title={g.directoryPath ?? undefined}>{g.directoryLabel}</span>
        <span>{live && live.total > 0 ? <LiveProgress p={live} /> : (
          <span className={`status-badge ${running ? 'status-processing' : 'status-pending'}`}>{running && <span className="spinner" />}{groupStatusText(g)}</span>
        )}</span>
        <span>{g.earliestStart === null ? '-' : formatDuration(g.earliestStart, now)}</span>
        <span>
          {(g.pending > 0 || g.processing > 0) && (
            <button title={`Cancel all ${g.total} tasks`} disabled={g.ids.every((id) => cancelling.has(id))}
              onClick={() => cancel(g.ids, 'Failed to cancel tasks:')}>✕</button>
          )}
        </span>
      </div>
    );
  };

  return (
    <div className="task-manager">
      <h3>Task Queue</h3>
      <div className="task-stats">
        {counts.filter(([, n, always]) => always || n > 0).map(([status, n]) => (
          <span key={status} className={`task-stat status-${status}`}><span className="dot" />{`${n} ${status}`}</span>
        ))}
      </div>
      <div className="task-actions">
        <button className={paused ? 'paused' : ''} onClick={togglePause}>{paused ? <><PlayIcon /> Resume</> : <><PauseIcon /> Pause</>}</button>
        <button onClick={() => act(() => clearCompletedTasks(0), 'Failed to clear completed:')}>Clear Completed</button>
        {(byStatus.failed ?? 0) > 0 && <button onClick={() => act(retryFailedTasks, 'Failed to retry:')}>Retry Failed</button>}
        <button onClick={() => {
          if (window.confirm("Delete ALL tasks? The tag guardian will re-queue what's needed.")) act(resetQueue, 'Failed to reset queue:');
        }}>Reset Queue</button>
      </div>
      <div className="task-filters">
        <select aria-label="Status filter" value={statusFilter} onChange={(e) => setStatusFilter(e.target.value)}>
          <option value="">All Statuses</option>
          {TASK_STATUSES.map(([v, l]) => <option key={v} value={v}>{l}</option>)}
        </select>
        <select aria-label="Type filter" value={typeFilter} onChange={(e) => setTypeFilter(e.target.value)}>
          <option value="">All Types</option>
          {Object.entries(TASK_TYPE_LABELS).map(([v, l]) => <option key={v} value={v}>{l}</option>)}
        </select>
      </div>
      {loading ? <p>Loading tasks...</p> : rows.length === 0 ? <p>No tasks found</p> : (
        <div className="task-list">
          <div className="task-row task-header"><span>Type</span><span>Directory</span><span>Status</span><span>Time</span><span>Actions</span></div>
          {rows.map((r) => (r.kind === 'group' ? group(r) : single(r.task)))}
        </div>
      )}
      {!loading && total > tasks.length && <p>{`Showing ${rows.length} groups from ${total} tasks`}</p>}
    </div>
  );
}

