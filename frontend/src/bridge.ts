// The page side of the desktop shell: the shell test, the desktop API object and its
// fallbacks. In a plain browser there is no shell object, every method gives its fallback
// and getDesktopAPI() answers null.

type Unlisten = () => void;

// What the desktop shell puts on the page's window: commands invoked by name with a JSON
// object of camelCase keys, window events delivered with a payload, and the window, dialog
// and opener functions.
export interface ShellObject {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  listen?: (event: string, handler: (payload: unknown) => void) => Promise<Unlisten> | Unlisten;
  dialog?: { open: (options: Record<string, unknown>) => Promise<string | string[] | null> };
  openUrl?: (address: string) => Promise<void>;
  // False when the shell's window has no alpha channel (no compositor runs).
  transparentWindow?: boolean;
  window?: {
    startDragging?: () => Promise<void>;
    startResizeDragging?: (direction: string) => Promise<void>;
    onResized?: (handler: () => void) => Promise<Unlisten> | Unlisten;
    minimize?: () => Promise<void>;
    maximize?: () => Promise<void>;
    unmaximize?: () => Promise<void>;
    isMaximized?: () => Promise<boolean>;
    close?: () => Promise<void>;
  };
}

declare global {
  interface Window {
    __VARNICA_SHELL__?: ShellObject;
  }
}

export function shellObject(): ShellObject | undefined {
  return typeof window === 'undefined' ? undefined : window.__VARNICA_SHELL__;
}

export function isShell(): boolean {
  return shellObject() !== undefined;
}
export const isDesktopApp = isShell;

// Invokes one shell command; fails when there is no shell.
export async function invokeShell<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  const shell = shellObject();
  if (!shell?.invoke) throw new Error('Shell not available');
  return (await shell.invoke(command, args)) as T;
}

// Listens to a shell window event; fails when there is no shell.
export async function listenShell(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  const shell = shellObject();
  if (!shell?.listen) throw new Error('Shell not available');
  return await shell.listen(event, handler);
}

let bindings: Promise<ShellObject | null> | null = null;
function loadBindings(): Promise<ShellObject | null> {
  if (!bindings) {
    bindings = Promise.resolve()
      .then(() => shellObject() ?? null)
      .catch((error) => {
        console.error('[ShellAPI] Failed to load shell modules:', error);
        return null;
      });
  }
  return bindings;
}

function failed(method: string, error: unknown) {
  console.error(`[ShellAPI] ${method} failed:`, error);
}

const noop = () => {};

export const shellAPI = {
  platform: isShell() ? 'shell' : null,
  isShell: isShell(),

  async getApiUrl(): Promise<string | null> {
    const s = await loadBindings();
    if (!s?.invoke) return null;
    try {
      const status = (await s.invoke('backend_status')) as { port: number };
      return `http://127.0.0.1:${status.port}`;
    } catch (e) {
      failed('getApiUrl', e);
      return 'http://127.0.0.1:8790';
    }
  },
  async addDirectory(): Promise<string | null> {
    const s = await loadBindings();
    if (!s?.dialog) return null;
    try {
      const chosen = await s.dialog.open({ directory: true, multiple: false, title: 'Select folder to watch' });
      return typeof chosen === 'string' ? chosen : null;
    } catch (e) {
      failed('addDirectory', e);
      return null;
    }
  },
  async getBackendStatus(): Promise<{ running: boolean; port: number }> {
    const s = await loadBindings();
    if (!s?.invoke) return { running: false, port: 8790 };
    try {
      const a = (await s.invoke('backend_status')) as { running: boolean; port: number };
      return { running: a.running, port: a.port };
    } catch (e) {
      failed('getBackendStatus', e);
      return { running: false, port: 8790 };
    }
  },
  async restartBackend(): Promise<{ success: boolean; error?: string }> {
    const s = await loadBindings();
    if (!s?.invoke) return { success: false };
    try {
      await s.invoke('backend_restart');
      return { success: true };
    } catch (e) {
      failed('restartBackend', e);
      return { success: false, error: (e as Error)?.message ?? String(e) };
    }
  },
  async openExternal(address: string): Promise<void> {
    const s = await loadBindings();
    if (!s?.openUrl) return;
    try {
      await s.openUrl(address);
    } catch (e) {
      failed('openExternal', e);
      window.open(address, '_blank');
    }
  },
  async showInFolder(path: string): Promise<void> {
    const s = await loadBindings();
    if (!s?.invoke) return;
    try {
      await s.invoke('show_in_folder', { path });
    } catch (e) {
      failed('showInFolder', e);
    }
  },
  async checkForUpdate() { return null; },
  async downloadUpdate() { return null; },
  async installUpdate() { return null; },
  async getVersion(): Promise<string | null> {
    const s = await loadBindings();
    if (!s?.invoke) return null;
    try {
      return (await s.invoke('get_app_version')) as string;
    } catch (e) {
      failed('getVersion', e);
      return null;
    }
  },
  async isPortable(): Promise<boolean> {
    const s = await loadBindings();
    if (!s?.invoke) return false;
    try {
      const a = (await s.invoke('backend_status')) as { mode?: string };
      return a.mode === 'portable';
    } catch (e) {
      failed('isPortable', e);
      return false;
    }
  },
  onUpdaterStatus(_callback: (status: unknown) => void): () => void {
    return noop;
  },
  async startDragging(): Promise<void> {
    const s = await loadBindings();
    try { await s?.window?.startDragging?.(); } catch (e) { failed('startDragging', e); }
  },
  async startResizeDragging(direction: string): Promise<void> {
    const s = await loadBindings();
    try { await s?.window?.startResizeDragging?.(direction); } catch (e) { failed('startResizeDragging', e); }
  },
  async onWindowResized(callback: () => void): Promise<() => void> {
    const s = await loadBindings();
    if (!s?.window?.onResized) return noop;
    try {
      return await s.window.onResized(callback);
    } catch (e) {
      failed('onWindowResized', e);
      return noop;
    }
  },
  async minimizeWindow(): Promise<void> {
    const s = await loadBindings();
    try { await s?.window?.minimize?.(); } catch (e) { failed('minimizeWindow', e); }
  },
  async maximizeWindow(): Promise<boolean> {
    const s = await loadBindings();
    const w = s?.window;
    if (!w?.isMaximized) return false;
    try {
      if (await w.isMaximized()) {
        await w.unmaximize?.();
      } else {
        await w.maximize?.();
      }
      return await w.isMaximized();
    } catch (e) {
      failed('maximizeWindow', e);
      return false;
    }
  },
  async closeWindow(): Promise<void> {
    const s = await loadBindings();
    try { await s?.window?.close?.(); } catch (e) { failed('closeWindow', e); }
  },
  async isMaximized(): Promise<boolean> {
    const s = await loadBindings();
    if (!s?.window?.isMaximized) return false;
    try { return await s.window.isMaximized(); } catch (e) { failed('isMaximized', e); return false; }
  },
  async quitApp(): Promise<void> {
    const s = await loadBindings();
    try { await s?.invoke?.('quit_app'); } catch (e) { failed('quitApp', e); }
  },
  async copyImageToClipboard(imageUrl: string): Promise<{ success: boolean; error?: string }> {
    const s = await loadBindings();
    if (!s?.invoke) return { success: false, error: 'Shell not available' };
    try {
      return (await s.invoke('copy_image_to_clipboard', { imageUrl })) as { success: boolean; error?: string };
    } catch (e) {
      failed('copyImageToClipboard', e);
      return { success: false, error: (e as Error)?.message ?? String(e) };
    }
  },
  async showImageContextMenu(options: unknown): Promise<void> {
    const s = await loadBindings();
    try { await s?.invoke?.('show_image_context_menu', { options }); } catch (e) { failed('showImageContextMenu', e); }
  },
  async updateSvpManagerPlayback(update: unknown): Promise<void> {
    const s = await loadBindings();
    if (!s?.invoke) return;
    await s.invoke('update_svp_manager_playback', { update });
  },
  async subscribeToSvpManager(handlers: {
    onFilterChanged?: (payload: unknown) => void;
    onPaused?: (payload: unknown) => void;
  }): Promise<() => void> {
    const s = await loadBindings();
    if (!s?.listen) return noop;
    const stops: Unlisten[] = [];
    try {
      if (handlers.onFilterChanged) stops.push(await s.listen('svp-manager-filter-changed', handlers.onFilterChanged));
      if (handlers.onPaused) stops.push(await s.listen('svp-manager-set-paused', handlers.onPaused));
    } catch (e) {
      failed('subscribeToSvpManager', e);
    }
    return () => stops.forEach((stop) => stop());
  },
};

export type DesktopAPI = typeof shellAPI;

export function getDesktopAPI(): DesktopAPI | null {
  return isShell() ? shellAPI : null;
}

export interface GalleryItem {
  id: number | string;
  [key: string]: unknown;
}

// Turns a direct media file record from the shell into an item the lightbox can show.
export function directMediaFileToItem(record: unknown): GalleryItem {
  const r = record as Record<string, unknown> | null;
  if (!r || r.direct_file !== true || r.id == null || !r.file_path || !r.filename || !r.url || !r.direct_file_token) {
    throw new Error('Invalid direct media file request');
  }
  return {
    ...r,
    id: r.id as number | string,
    original_filename: r.original_filename || r.filename,
    directory_id: null,
    library_id: null,
    is_local_direct_file: true,
    tags: [],
  };
}
