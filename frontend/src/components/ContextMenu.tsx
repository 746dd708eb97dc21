import { useEffect, useLayoutEffect, useRef, useState } from 'react';

export interface MenuItem {
  label?: string;
  icon?: string;
  disabled?: boolean;
  separator?: boolean;
  action?: () => void;
}

function inset(name: string): number {
  const v = parseFloat(getComputedStyle(document.documentElement).getPropertyValue(name));
  return Number.isFinite(v) ? v : 0;
}

// Keeps a menu of the given size inside the viewport, 8 px from the safe-area insets.
export function clampMenuPosition(
  x: number, y: number, width: number, height: number,
  viewport: { width: number; height: number },
  insets = { left: 0, top: 0, right: 0, bottom: 0 },
) {
  const left = Math.max(insets.left + 8, Math.min(x, viewport.width - insets.right - width - 8));
  const top = Math.max(insets.top + 8, Math.min(y, viewport.height - insets.bottom - height - 8));
  return { left, top };
}

export function ContextMenu({ items, position, onClose }: { items: MenuItem[]; position: { x: number; y: number }; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ left: position.x, top: position.y });
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setPos(clampMenuPosition(position.x, position.y, el.offsetWidth, el.offsetHeight,
      { width: window.innerWidth, height: window.innerHeight },
      { left: inset('--safe-left'), top: inset('--safe-top'), right: inset('--safe-right'), bottom: inset('--safe-bottom') }));
  }, [position.x, position.y]);
  useEffect(() => {
    const down = (e: MouseEvent) => { if (!ref.current?.contains(e.target as Node)) onClose(); };
    const key = (e: KeyboardEvent) => { if (e.key === 'Escape') onClose(); };
    const scroll = () => onClose();
    document.addEventListener('mousedown', down);
    document.addEventListener('keydown', key);
    window.addEventListener('scroll', scroll, true);
    return () => {
      document.removeEventListener('mousedown', down);
      document.removeEventListener('keydown', key);
      window.removeEventListener('scroll', scroll, true);
    };
  }, [onClose]);
  // The menu lies inside the element it was opened on (a card, the lightbox), whose own
  // handlers would take its clicks as clicks on the card: a choice acts alone.
  const keep = (e: React.SyntheticEvent) => e.stopPropagation();
  return (
    <div className="context-menu" ref={ref} style={{ left: pos.left, top: pos.top }}
      onClick={keep} onDoubleClick={keep} onMouseDown={keep} onMouseUp={keep}
      onContextMenu={(e) => { e.preventDefault(); e.stopPropagation(); }}>
      {items.map((item, i) =>
        item.separator ? <hr key={i} /> : (
          <button key={i} disabled={item.disabled} onClick={() => { if (item.disabled) return; item.action?.(); onClose(); }}>
            {item.icon ? `${item.icon} ` : ''}{item.label}
          </button>
        ))}
    </div>
  );
}
