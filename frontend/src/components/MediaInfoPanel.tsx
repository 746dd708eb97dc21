import { useEffect, useState } from 'react';
import { DIMENSIONS_UNREADABLE, getFileDimensions, type Item } from '../api/client';
import { pictureUnavailable, type Unavailable } from '../lightbox/diagnostics';
import { isAvailable, statusLabel } from './fileStatus';
import { PromptSection, useCopiedMark } from './PromptSection';

interface Dimensions {
  width?: number | null;
  height?: number | null;
  fps?: number | null;
}

export function formatFileSize(bytes: number): string {
  return bytes >= 1_048_576 ? `${(bytes / 1_048_576).toFixed(1)} MB` : `${Math.round(bytes / 1024)} KB`;
}

export const formatFps = (fps: number) => (Number.isInteger(fps) ? String(fps) : fps.toFixed(2));

// The program stores times as UTC, either RFC 3339 or "YYYY-MM-DD HH:MM:SS" without a zone.
function parseStoredTime(text: string): Date | null {
  const plain = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d+)?$/.test(text) ? `${text.replace(' ', 'T')}Z` : text;
  const d = new Date(plain);
  return Number.isNaN(d.getTime()) ? null : d;
}

const has = (v: unknown) => v !== undefined && v !== null && v !== '';

// The label and value rows of the panel, in display order; rows without a value are left out.
export function mediaInfoRows(item: Item, dims: Dimensions | null): [string, string][] {
  const rows: [string, string][] = [['ID', `#${item.id}`]];
  const width = dims?.width ?? item.width;
  const height = dims?.height ?? item.height;
  if (has(width) && has(height)) rows.push(['Resolution', `${width}x${height}`]);
  if (typeof dims?.fps === 'number' && Number.isFinite(dims.fps)) rows.push(['FPS', formatFps(dims.fps)]);
  if (has(item.rating)) rows.push(['Rating', String(item.rating)]);
  const added = typeof item.created_at === 'string' ? parseStoredTime(item.created_at) : null;
  if (added) rows.push(['Added', added.toLocaleDateString()]);
  if (typeof item.file_size === 'number') rows.push(['File Size', formatFileSize(item.file_size)]);
  const path = typeof item.file_path === 'string' ? item.file_path : '';
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  if (dot > 0) rows.push(['Format', name.slice(dot + 1).toUpperCase()]);
  if (has(item.directory_name)) rows.push(['Directory', String(item.directory_name)]);
  if (path) rows.push(['Path', path]);
  const unavailable = statusLabel(item.file_status);
  if (unavailable) rows.push(['Status', unavailable]);
  if (has(item.num_faces)) rows.push(['Faces', String(item.num_faces)]);
  if (has(item.min_age)) {
    rows.push(['Age', has(item.max_age) && item.max_age !== item.min_age ? `${item.min_age}-${item.max_age}` : String(item.min_age)]);
  }
  return rows;
}

const GENERATION_PARAMS: [string, string][] = [
  ['Model: ', 'model_name'], ['Seed: ', 'seed'], ['Steps: ', 'steps'], ['CFG: ', 'cfg_scale'], ['Sampler: ', 'sampler'],
];

// `onUnavailable` hears that the picture's file is gone or its library unmounted, found when its
// dimensions could not be read.
export function MediaInfoPanel({ image, onTagClick, onUnavailable }: {
  image: Item; onTagClick?: (tag: string) => void; onUnavailable?: (image: Item, status: Unavailable) => void;
}) {
  const [dims, setDims] = useState<Dimensions | null>(null);
  const [copied, copy] = useCopiedMark<string>(1500);
  // A file known to be gone or offline has no dimensions to read.
  const available = isAvailable(image.file_status);
  const path = available && typeof image.file_path === 'string' ? image.file_path : '';

  useEffect(() => {
    setDims(null);
    if (!path) return;
    let current = true;
    getFileDimensions(path).then(
      (a) => { if (current && a?.success) setDims(a); },
      async (e) => {
        if (!DIMENSIONS_UNREADABLE.includes(e?.response?.status)) { console.error('Failed to fetch dimensions:', e); return; }
        // The file could not be read: the picture's own address tells whether it is gone.
        const status = await pictureUnavailable(image);
        if (status) { if (current) onUnavailable?.(image, status); } else console.warn('Failed to fetch dimensions:', e?.message);
      },
    );
    return () => { current = false; };
  }, [path]);

  const tags: { name: string; category?: string }[] = Array.isArray(image.tags) ? image.tags : [];
  const prompt = typeof image.prompt === 'string' ? image.prompt : '';
  const negative = typeof image.negative_prompt === 'string' ? image.negative_prompt : '';
  return (
    <div className="media-info-panel">
      <h3>Information</h3>
      <dl className="info-rows">
        {mediaInfoRows(image, dims).map(([label, value]) => (
          <div className="info-row" key={label}>
            <dt>{label}</dt>
            <dd title={value} onClick={() => copy(label, value)}>{copied === label ? '✓ Copied' : value}</dd>
          </div>
        ))}
      </dl>
      {tags.length > 0 && (
        <>
          <h3>Tags</h3>
          <div className="tag-list">
            {tags.map((t) => (
              <button type="button" key={t.name} className={`tag tag-${t.category || 'general'}`} onClick={() => onTagClick?.(t.name)}>{t.name}</button>
            ))}
          </div>
        </>
      )}
      {(prompt || negative) && (
        <>
          <h3>AI Generation</h3>
          {prompt && <PromptSection label="Positive" text={prompt} />}
          {negative && <PromptSection label="Negative" text={negative} negative />}
          <div className="generation-params">
            {GENERATION_PARAMS.filter(([, key]) => has(image[key])).map(([label, key]) => (
              <span className="param-tag" key={key}>{label}{String(image[key])}</span>
            ))}
          </div>
        </>
      )}
    </div>
  );
}
