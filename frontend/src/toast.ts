// Page-wide toasts: one store, any number of containers drawing it.

export type ToastType = 'success' | 'error' | 'warning' | 'info';
export interface Toast {
  id: number;
  message: string;
  type: ToastType;
  duration: number;
  leaving: boolean;
}

type Listener = (toasts: Toast[]) => void;

let nextId = 1;
let toasts: Toast[] = [];
const listeners = new Set<Listener>();

function publish() {
  for (const l of listeners) l(toasts);
}

export function subscribeToasts(listener: Listener): () => void {
  listeners.add(listener);
  listener(toasts);
  return () => listeners.delete(listener);
}

export function dismissToast(id: number) {
  const t = toasts.find((x) => x.id === id);
  if (!t || t.leaving) return;
  toasts = toasts.map((x) => (x.id === id ? { ...x, leaving: true } : x));
  publish();
  setTimeout(() => {
    toasts = toasts.filter((x) => x.id !== id);
    publish();
  }, 300);
}

function show(message: string, type: ToastType = 'info', duration = 4000): number {
  const id = nextId++;
  toasts = [...toasts, { id, message, type, duration, leaving: false }];
  publish();
  if (duration > 0) setTimeout(() => dismissToast(id), duration);
  return id;
}

export const toast = Object.assign(show, {
  success: (message: string, duration?: number) => show(message, 'success', duration ?? 4000),
  error: (message: string, duration?: number) => show(message, 'error', duration ?? 6000),
  warning: (message: string, duration?: number) => show(message, 'warning', duration ?? 4000),
  info: (message: string, duration?: number) => show(message, 'info', duration ?? 4000),
});
