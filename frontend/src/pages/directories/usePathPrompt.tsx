import { useCallback, useState } from 'react';
import { getDesktopAPI } from '../../bridge';

// The folder picker: the desktop shell's own dialog, or, in a plain browser where there is
// none, a form asking for the folder's path on the server.
export function usePathPrompt() {
  const [prompt, setPrompt] = useState<{ title: string; action: string; resolve: (p: string | null) => void } | null>(null);
  const [value, setValue] = useState('');
  const ask = useCallback(async (title: string, action = 'Add'): Promise<string | null> => {
    const desktop = getDesktopAPI();
    if (desktop) return desktop.addDirectory();
    return new Promise((resolve) => setPrompt({ title, action, resolve }));
  }, []);
  const finish = (path: string | null) => {
    prompt?.resolve(path && path.trim() ? path.trim() : null);
    setPrompt(null);
    setValue('');
  };
  const dialog = prompt && (
    <div className="modal-overlay" onClick={() => finish(null)}>
      <form className="modal-content" onClick={(e) => e.stopPropagation()} onSubmit={(e) => { e.preventDefault(); finish(value); }}>
        <h3>{prompt.title}</h3>
        <input autoFocus aria-label="Folder path" placeholder="/path/to/folder on the server" value={value} onChange={(e) => setValue(e.target.value)} />
        <div style={{ display: 'flex', gap: 8, justifyContent: 'flex-end' }}>
          <button type="button" onClick={() => finish(null)}>Cancel</button>
          <button type="submit" disabled={!value.trim()}>{prompt.action}</button>
        </div>
      </form>
    </div>
  );
  return { ask, dialog };
}
