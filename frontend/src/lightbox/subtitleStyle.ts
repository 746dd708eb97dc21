// The cue style of the whisper settings. Values come from the settings file: colours and the
// font name are kept to their own character sets so a value cannot end the rule.

const colour = (v: unknown, fallback: string) => (typeof v === 'string' && /^#[0-9a-fA-F]{3,8}$/.test(v) ? v : fallback);
const fontName = (v: unknown, fallback: string) => (typeof v === 'string' && /^[\w \-]+$/.test(v) ? v : fallback);
const number = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

export function subtitleShadow(style: string, c: string): string {
  if (style !== 'outline' && style !== 'outline_background') return 'none';
  return [`-1px -1px 0 ${c}`, `1px -1px 0 ${c}`, `-1px 1px 0 ${c}`, `1px 1px 0 ${c}`, `0 0 6px ${c}80`].join(', ');
}

export function subtitleCss(config: Record<string, unknown>): string {
  const font = fontName(config.subtitle_font, 'Trebuchet MS');
  const size = number(config.subtitle_font_size, 1.3);
  const style = String(config.subtitle_style ?? 'outline');
  const color = colour(config.subtitle_color, '#ffffff');
  const outline = colour(config.subtitle_outline_color, '#000000');
  const opacity = number(config.subtitle_bg_opacity, 0.75);
  const background = style === 'background' || style === 'outline_background' ? `rgba(0, 0, 0, ${opacity})` : 'transparent';
  return `video::cue { background: ${background}; color: ${color}; font-size: ${size}rem; line-height: 1.4; `
    + `font-family: '${font}', 'Arial', sans-serif; font-weight: 700; text-shadow: ${subtitleShadow(style, outline)}; }`;
}
