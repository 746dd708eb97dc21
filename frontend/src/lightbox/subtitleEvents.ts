// Reading the whisper event stream. The program passes the sidecar's events on as they are
// ("cue", "progress", "completed", "error", "stopped", members at the top level); the
// "subtitle_" names with their members in `data` are read alike.

export type SubtitleEvent =
  | { kind: 'cue'; start: number; end: number; text: string }
  | { kind: 'progress'; progress: number }
  | { kind: 'completed' }
  | { kind: 'error'; error: string | null }
  | { kind: 'stopped' }
  | { kind: 'other' };

export function readSubtitleEvent(e: any): SubtitleEvent {
  const type = typeof e?.type === 'string' ? e.type.replace(/^subtitle_/, '') : '';
  const d = e?.data && typeof e.data === 'object' ? e.data : e;
  switch (type) {
    case 'cue': return { kind: 'cue', start: Number(d.start), end: Number(d.end), text: String(d.text ?? '') };
    case 'progress': return { kind: 'progress', progress: Number(d.progress) || 0 };
    case 'completed': return { kind: 'completed' };
    case 'error': return { kind: 'error', error: typeof d.error === 'string' && d.error ? d.error : null };
    case 'stopped': return { kind: 'stopped' };
    default: return { kind: 'other' };
  }
}

// After these the program ends the stream: following it further would only reconnect to it.
export const endsStream = (e: SubtitleEvent) => e.kind === 'completed' || e.kind === 'error' || e.kind === 'stopped';
