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

type Cue = { start: number; end: number; text: string };

// One cue heard twice (from the events and from the VTT) is added once; VTT times are in milliseconds.
export const cueKey = (c: Cue) => `${Math.round(c.start * 1000)}|${Math.round(c.end * 1000)}|${c.text}`;

const TIME = /^(\d{2,}):(\d{2}):(\d{2}\.\d{3})$/;
const seconds = (t: string) => {
  const m = TIME.exec(t.trim());
  return m ? Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3]) : null;
};

// The cues of a growing VTT file; a block still being written (no empty line after it yet) is left out.
export function readVttCues(vtt: string): Cue[] {
  const blocks = vtt.replace(/\r\n/g, '\n').split('\n\n');
  blocks.pop();
  const cues: Cue[] = [];
  for (const block of blocks) {
    const [timing, ...lines] = block.split('\n');
    const [from, to] = timing.split(' --> ');
    const start = seconds(from ?? '');
    const end = seconds(to ?? '');
    if (start !== null && end !== null) cues.push({ start, end, text: lines.join('\n') });
  }
  return cues;
}
