// Image adjustments of the lightbox: the live CSS preview, the buttons' rule, and the owners
// that keep an older preview or apply from overwriting a newer state.
import type { Adjustments, ImageLocator } from '../api/client';

export const NEUTRAL: Adjustments = { brightness: 0, contrast: 0, gamma: 0 };
export const RANGES = { brightness: [-200, 200], contrast: [-100, 100], gamma: [-100, 100] } as const;

export const isNeutral = (a: Adjustments) => a.brightness === 0 && a.contrast === 0 && a.gamma === 0;

// The CSS filter of the live preview; none when neutral.
export function adjustmentFilter(a: Adjustments): string | undefined {
  const parts: string[] = [];
  if (a.brightness !== 0 || a.contrast !== 0) {
    parts.push(`brightness(${Math.max(0, 1 + a.brightness / 100)}) contrast(${(a.contrast + 100) / 100})`);
  }
  if (a.gamma !== 0) parts.push(`url(#lb-gamma-${a.gamma})`);
  return parts.length ? parts.join(' ') : undefined;
}

// The exponent of the SVG gamma transfer.
export const gammaExponent = (gamma: number) => 3 ** (-gamma / 100);

export function adjustmentButtons(s: { applying: boolean; generatingPreview: boolean } & Adjustments) {
  const neutral = isNeutral(s);
  return {
    inputs: s.applying,
    reset: s.applying,
    preview: s.applying || s.generatingPreview || neutral,
    apply: s.applying || neutral,
  };
}

export const signed = (n: number) => (n > 0 ? `+${n}` : String(n));

export interface PreviewToken { generation: number; locator: ImageLocator; adjustments: Adjustments }
export interface ApplyRecord { locator: ImageLocator; adjustments: Adjustments; expectedFileHash: string }

// Every change of values, item or preview takes a new generation; a result is kept only
// while its generation is current. At most one apply runs.
export class AdjustmentOwner {
  private generation = 0;
  private apply: ApplyRecord | null = null;
  beginPreview(locator: ImageLocator, adjustments: Adjustments): PreviewToken {
    return { generation: ++this.generation, locator, adjustments: { ...adjustments } };
  }
  invalidatePreview() { this.generation++; }
  ownsPreview(t: PreviewToken) { return t.generation === this.generation; }
  beginApply(locator: ImageLocator, adjustments: Adjustments, expectedFileHash: string): ApplyRecord | null {
    if (this.apply) return null;
    this.apply = { locator, adjustments: { ...adjustments }, expectedFileHash };
    return this.apply;
  }
  finishApply(r: ApplyRecord) { if (this.apply === r) this.apply = null; }
  isApplyInFlight() { return this.apply !== null; }
}

// The fields an applied adjustment gives the item. A picture whose content another folder
// shared becomes a picture of its own: the answer's id and addresses name it from then on.
export function appliedFields(item: Record<string, any>, answer: Record<string, any>, bust: (url: string) => string) {
  const out: Record<string, unknown> = {
    url: answer.url ?? (item.url ? bust(String(item.url)) : item.url),
    thumbnail_url: answer.thumbnail_url ?? (item.thumbnail_url ? bust(String(item.thumbnail_url)) : item.thumbnail_url),
  };
  if (answer.image_id !== undefined) out.id = answer.image_id;
  for (const k of ['file_hash', 'filename', 'file_size', 'width', 'height', 'file_modified_at']) {
    if (answer[k] !== undefined) out[k] = answer[k];
  }
  return out;
}
