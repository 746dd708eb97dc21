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
export const StopIcon = () => <Icon size={12}><rect x="4" y="4" width="8" height="8" fill="currentColor" /></Icon>;
// Two overlapping sheets: copy.
export const CopyIcon = () => <Icon><rect x="5.5" y="5.5" width="8" height="8" rx="1" /><path d="M3 10.5V3.5a1 1 0 0 1 1-1h6.5" /></Icon>;
// A crosshair: back to the centre.
export const RecenterIcon = () => <Icon><circle cx="8" cy="8" r="4.5" /><path d="M8 1v3M8 12v3M1 8h3M12 8h3" /></Icon>;
// A screen with the casting waves in its corner.
export const CastIcon = () => <Icon size={16}><path d="M2 5.5V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v8a1 1 0 0 1-1 1H9M2 8.5A4.5 4.5 0 0 1 6.5 13M2 11a2 2 0 0 1 2 2" /></Icon>;
export const TvIcon = () => <Icon><rect x="2" y="4.5" width="12" height="8" rx="1" /><path d="M5.5 2l2.5 2.5L10.5 2M6 14.5h4" /></Icon>;
export const MonitorIcon = () => <Icon><rect x="2" y="2.5" width="12" height="8.5" rx="1" /><path d="M8 11v3M5 14h6" /></Icon>;
// An open padlock.
export const UnlockIcon = () => <Icon><rect x="3" y="7" width="10" height="7" rx="1" /><path d="M5.5 7V5a2.5 2.5 0 0 1 4.8-1" /></Icon>;
