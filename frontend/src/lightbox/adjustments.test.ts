import { describe, expect, it } from 'vitest';
import { AdjustmentOwner, adjustmentButtons, adjustmentFilter, appliedFields, gammaExponent } from './adjustments';

const l = { libraryId: 'primary', directoryId: 1, imageId: 2 };

describe('adjustment filter', () => {
  it.each([
    [{ brightness: 100, contrast: -50, gamma: 0 }, 'brightness(2) contrast(0.5)'],
    [{ brightness: -200, contrast: 0, gamma: 0 }, 'brightness(0) contrast(1)'],
    [{ brightness: 0, contrast: 0, gamma: 40 }, 'url(#lb-gamma-40)'],
    [{ brightness: 60, contrast: 0, gamma: -20 }, 'brightness(1.6) contrast(1) url(#lb-gamma--20)'],
    [{ brightness: 0, contrast: 0, gamma: 0 }, undefined],
  ])('%j gives %s', (a, f) => expect(adjustmentFilter(a)).toBe(f));
  it('turns gamma into an exponent of 3', () => expect(gammaExponent(100)).toBeCloseTo(1 / 3));
});

it('disables buttons by the rule', () => {
  expect(adjustmentButtons({ applying: false, generatingPreview: false, brightness: 0, contrast: 0, gamma: 0 }))
    .toEqual({ inputs: false, reset: false, preview: true, apply: true });
  expect(adjustmentButtons({ applying: false, generatingPreview: true, brightness: 5, contrast: 0, gamma: 0 }))
    .toEqual({ inputs: false, reset: false, preview: true, apply: false });
  expect(adjustmentButtons({ applying: true, generatingPreview: false, brightness: 5, contrast: 0, gamma: 0 }))
    .toEqual({ inputs: true, reset: true, preview: true, apply: true });
});

describe('owner', () => {
  it('keeps only the newest preview and one apply', () => {
    const o = new AdjustmentOwner();
    const first = o.beginPreview(l, { brightness: 1, contrast: 0, gamma: 0 });
    const second = o.beginPreview(l, { brightness: 2, contrast: 0, gamma: 0 });
    expect([o.ownsPreview(first), o.ownsPreview(second)]).toEqual([false, true]);
    o.invalidatePreview();
    expect(o.ownsPreview(second)).toBe(false);
    const apply = o.beginApply(l, { brightness: 1, contrast: 0, gamma: 0 }, 'h');
    expect(apply).not.toBeNull();
    expect(o.beginApply(l, { brightness: 1, contrast: 0, gamma: 0 }, 'h')).toBeNull();
    o.finishApply(apply!);
    expect(o.isApplyInFlight()).toBe(false);
  });
});

it('takes the answer fields, else cache-busts the old addresses', () => {
  const bust = (u: string) => `${u}&t=9`;
  expect(appliedFields({ url: '/f?a=1', thumbnail_url: '/t?a=1' }, { file_hash: 'n', width: 5 }, bust))
    .toEqual({ url: '/f?a=1&t=9', thumbnail_url: '/t?a=1&t=9', file_hash: 'n', width: 5 });
  // A copy split off from shared content is named by its new id and addresses.
  expect(appliedFields({ id: 3, url: '/f/3?a=1' }, { image_id: 8, url: '/f/8?a=2' }, bust))
    .toEqual({ id: 8, url: '/f/8?a=2', thumbnail_url: undefined });
});
