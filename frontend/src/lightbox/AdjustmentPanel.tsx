import { useCallback, useEffect, useRef, useState } from 'react';
import {
  applyImageAdjustments, cacheBust, discardImagePreview, getImageLocator, getItemFileHash, previewImageAdjustments,
  type Adjustments, type ImageLocator, type Item,
} from '../api/client';
import { toast } from '../toast';
import { AdjustmentOwner, adjustmentButtons, adjustmentFilter, appliedFields, gammaExponent, isNeutral, NEUTRAL, RANGES, signed } from './adjustments';

interface Preview { locator: ImageLocator; answer: Record<string, any>; url: string }

const message = (e: unknown) => {
  const err = e as { response?: { data?: { detail?: string } }; message?: string };
  return err.response?.data?.detail ?? err.message ?? String(e);
};

// The adjustment state of the lightbox's current image. `onCommitted` gets the item's new
// fields once an apply has rewritten the file.
export function useAdjustments(item: Item | undefined, itemKey: string, onCommitted: (l: ImageLocator, fields: Partial<Item>) => void) {
  const owner = useRef(new AdjustmentOwner()).current;
  const [values, setValues] = useState<Adjustments>(NEUTRAL);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [rendering, setRendering] = useState(false);
  const [applying, setApplying] = useState(false);
  const [open, setOpen] = useState(false);
  const live = useRef(true);
  useEffect(() => () => { live.current = false; }, []);
  const previewRef = useRef(preview);
  previewRef.current = preview;

  const discard = useCallback((p: Preview | null) => {
    if (!p) return;
    discardImagePreview(p.locator, p.answer).catch((e) => console.error('Failed to discard preview:', e));
  }, []);

  // A new item starts neutral, with the panel closed.
  useEffect(() => {
    owner.invalidatePreview();
    discard(previewRef.current);
    setValues(NEUTRAL);
    setPreview(null);
    setRendering(false);
    setOpen(false);
  }, [itemKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const change = (key: keyof Adjustments, v: number) => {
    owner.invalidatePreview();
    discard(previewRef.current);
    setPreview(null);
    setRendering(false);
    setValues((old) => ({ ...old, [key]: v }));
  };
  const reset = () => {
    owner.invalidatePreview();
    discard(previewRef.current);
    setPreview(null);
    setValues(NEUTRAL);
  };

  const locate = (): ImageLocator | null => {
    try {
      return item ? getImageLocator(item) : null;
    } catch (e) {
      toast.error((e as Error).message);
      return null;
    }
  };

  const renderPreview = async () => {
    const l = locate();
    if (!l) return;
    const token = owner.beginPreview(l, values);
    setRendering(true);
    try {
      const answer = await previewImageAdjustments(l, token.adjustments);
      if (!owner.ownsPreview(token) || !live.current) return;
      setPreview({ locator: l, answer, url: cacheBust(String(answer.preview_url)) });
    } catch (e) {
      console.error('Failed to generate preview:', e);
      if (owner.ownsPreview(token)) toast.error(`Failed to generate preview: ${message(e)}`);
    } finally {
      if (owner.ownsPreview(token)) setRendering(false);
    }
  };
  const clearPreview = () => {
    const p = previewRef.current;
    if (!p) return;
    const token = owner.beginPreview(p.locator, values);
    discardImagePreview(p.locator, p.answer)
      .catch((e) => console.error('Failed to discard preview:', e))
      .finally(() => { if (owner.ownsPreview(token)) setPreview(null); });
  };

  const apply = async () => {
    if (!item || owner.isApplyInFlight() || isNeutral(values)) return;
    const l = locate();
    if (!l) return;
    const hash = getItemFileHash(item);
    if (!hash) { toast.error('Image metadata is missing its file hash'); return; }
    const record = owner.beginApply(l, values, hash);
    if (!record) return;
    const token = owner.beginPreview(l, values);
    setApplying(true);
    const old = previewRef.current;
    try {
      const answer = await applyImageAdjustments(l, record.adjustments, hash);
      const fields = appliedFields(item, answer ?? {}, (u) => cacheBust(u));
      if (owner.ownsPreview(token) && live.current) {
        owner.invalidatePreview();
        setPreview(null);
        setValues(NEUTRAL);
        setOpen(false);
      }
      onCommitted(l, fields as Partial<Item>);
      discard(old);
    } catch (e) {
      if (owner.ownsPreview(token)) {
        console.error('Failed to apply adjustments:', e);
        toast.error(`Failed to apply adjustments: ${message(e)}`);
      }
    } finally {
      owner.finishApply(record);
      if (live.current) setApplying(false);
    }
  };

  const filter = preview ? undefined : adjustmentFilter(values);
  return { values, change, reset, preview, rendering, applying, open, setOpen, filter, renderPreview, clearPreview, apply };
}

export type AdjustmentState = ReturnType<typeof useAdjustments>;

// The SVG filter the live preview's gamma refers to.
export function GammaFilter({ gamma }: { gamma: number }) {
  if (gamma === 0) return null;
  const e = gammaExponent(gamma);
  return (
    <svg width="0" height="0" style={{ position: 'absolute' }} aria-hidden="true">
      <filter id={`lb-gamma-${gamma}`}>
        <feComponentTransfer>
          <feFuncR type="gamma" amplitude="1" exponent={e} offset="0" />
          <feFuncG type="gamma" amplitude="1" exponent={e} offset="0" />
          <feFuncB type="gamma" amplitude="1" exponent={e} offset="0" />
        </feComponentTransfer>
      </filter>
    </svg>
  );
}

const LABELS: [keyof Adjustments, string][] = [['brightness', 'Brightness'], ['contrast', 'Contrast'], ['gamma', 'Gamma']];

export function AdjustmentPanel({ a }: { a: AdjustmentState }) {
  const disabled = adjustmentButtons({ applying: a.applying, generatingPreview: a.rendering, ...a.values });
  return (
    <div className="lightbox-adjustments" onClick={(e) => e.stopPropagation()}>
      {LABELS.map(([key, label]) => (
        <label key={key} className="adjustment-row">
          <span>{label}</span>
          <input
            type="range" min={RANGES[key][0]} max={RANGES[key][1]} step={1} value={a.values[key]} aria-label={label}
            disabled={disabled.inputs} onChange={(e) => a.change(key, Number(e.target.value))}
          />
          <span className="adjustment-value">{signed(a.values[key])}</span>
        </label>
      ))}
      <div className="adjustment-buttons">
        <button disabled={disabled.reset} onClick={a.reset}>Reset</button>
        {a.preview
          ? <button disabled={a.applying} onClick={a.clearPreview}>Clear Exact Preview</button>
          : <button disabled={disabled.preview} onClick={a.renderPreview}>{a.rendering ? 'Rendering...' : 'Render Exact Preview'}</button>}
        <button disabled={disabled.apply} onClick={a.apply}>{a.applying ? 'Saving...' : 'Apply'}</button>
      </div>
    </div>
  );
}
