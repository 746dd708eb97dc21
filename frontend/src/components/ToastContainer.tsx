import { useEffect, useState } from 'react';
import { dismissToast, subscribeToasts, type Toast } from '../toast';

const ICONS = { success: '✓', error: '✗', warning: '⚠', info: 'ℹ' } as const;

export function ToastContainer() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  useEffect(() => subscribeToasts(setToasts), []);
  return (
    <div className="toast-container">
      {toasts.map((t) => (
        <div
          key={t.id}
          className={`toast toast-${t.type} ${t.leaving ? 'toast-exit' : 'toast-enter'}`}
          onClick={() => dismissToast(t.id)}
          role="status"
        >
          <span className="toast-icon">{ICONS[t.type]}</span>
          <span className="toast-message">{t.message}</span>
        </div>
      ))}
    </div>
  );
}
