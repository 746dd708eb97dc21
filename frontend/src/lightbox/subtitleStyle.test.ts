import { expect, it } from 'vitest';
import { subtitleCss } from './subtitleStyle';

it('writes the defaults', () => {
  expect(subtitleCss({})).toBe("video::cue { background: transparent; color: #ffffff; font-size: 1.3rem; line-height: 1.4; "
    + "font-family: 'Trebuchet MS', 'Arial', sans-serif; font-weight: 700; text-shadow: -1px -1px 0 #000000, 1px -1px 0 #000000, "
    + '-1px 1px 0 #000000, 1px 1px 0 #000000, 0 0 6px #00000080; }');
});

it('gives a background without outline, and drops values that would end the rule', () => {
  const css = subtitleCss({ subtitle_style: 'background', subtitle_bg_opacity: 0.5, subtitle_color: 'red;}body{x', subtitle_font: "A'}" });
  expect(css).toContain('background: rgba(0, 0, 0, 0.5)');
  expect(css).toContain('text-shadow: none');
  expect(css).toContain('color: #ffffff');
  expect(css).toContain("font-family: 'Trebuchet MS'");
});
