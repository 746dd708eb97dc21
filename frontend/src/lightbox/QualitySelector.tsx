import { useMemo } from 'react';
import { offeredQualities } from './sources';

interface Props {
  open: boolean;
  onClose: () => void;
  current: string;
  onQualityChange: (id: string) => void;
  sourceResolution: { width: number; height: number } | null;
}

// The quality pop-up of the video player: the transcoding targets the source is tall enough
// for; the player decides what a choice does.
export function QualitySelector({ open, onClose, current, onQualityChange, sourceResolution }: Props) {
  const height = sourceResolution?.height;
  // Worked out (and logged) once per opening, not on every render.
  const options = useMemo(() => (open ? offeredQualities(height) : []), [open, height]);
  if (!open) return null;
  return (
    <>
      <div className="quality-selector-backdrop" onClick={onClose} />
      <div className="quality-selector-popup">
        <div className="quality-selector-header">Quality</div>
        {options.map((q) => (
          <button key={q.id} className={`quality-option${q.id === current ? ' active' : ''}`} data-quality={q.id}
            onClick={() => { onClose(); onQualityChange(q.id); }}>
            <span>{q.id === current ? '✓ ' : ''}{q.label}</span> <small>{q.description}</small>
          </button>
        ))}
      </div>
    </>
  );
}
