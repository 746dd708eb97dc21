// The interface's small icons, drawn inline: no system font is asked for a symbol glyph it
// may not have. Each takes the current text colour and is hidden from assistive technology
// (the buttons carry titles or labels).
import type { ReactNode } from 'react';

function Icon({ children, size = 14 }: { children: ReactNode; size?: number }) {
  return (
    <svg className="icon" width={size} height={size} viewBox="0 0 16 16" fill="none" stroke="currentColor"
      strokeWidth={1.5} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" focusable="false">
      {children}
    </svg>
  );
}

export const SwitchIcon = () => <Icon><path d="M2 5h11l-3-3M14 11H3l3 3" /></Icon>;
export const OpenFileIcon = () => <Icon><path d="M8 2 3 8h10zM3 12h10" /></Icon>;
export const PowerIcon = () => <Icon><path d="M8 2v6M4.5 4.5a5 5 0 1 0 7 0" /></Icon>;
export const MinimizeIcon = () => <Icon><path d="M3 8h10" /></Icon>;
export const MaximizeIcon = () => <Icon><rect x="3" y="3" width="10" height="10" rx="1" /></Icon>;
// Two overlapping frames: the window is maximized and a press restores it.
export const RestoreIcon = () => <Icon><rect x="3" y="6" width="7" height="7" rx="1" /><path d="M6 6V3h7v7h-3" /></Icon>;
export const CloseIcon = () => <Icon><path d="M4 4l8 8M12 4l-8 8" /></Icon>;
export const MenuIcon = () => <Icon size={18}><path d="M2 4h12M2 8h12M2 12h12" /></Icon>;
export const BackIcon = () => <Icon size={18}><path d="M13 8H3M7 4 3 8l4 4" /></Icon>;
export const PauseIcon = () => <Icon size={12}><path d="M5 3v10M11 3v10" /></Icon>;
export const PlayIcon = () => <Icon size={12}><path d="M4 3v10l9-5z" fill="currentColor" /></Icon>;
export const ExternalIcon = () => <Icon size={12}><path d="M9 3h4v4M13 3 7 9M11 9v4H3V5h4" /></Icon>;
