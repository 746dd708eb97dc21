import { useEffect, useState } from 'react';
import { api } from '../../api/client';
import { queryString } from '../../api/query';
import { toast } from '../../toast';

interface ComfyNode { node_id: string; node_type?: string | null; field?: string | null; sample_text?: string | null }
interface Props { directoryId: number; directoryName: string; libraryId: string | null; onClose: () => void; onSave: () => void }

const plural = (n: number, word: string) => `${n} ${word}${n > 1 ? 's' : ''}`;

// Which nodes of the directory's ComfyUI prompt graphs hold the positive and the negative
// prompt. Node texts come from image files and are shown as text only.
export function ComfyUiConfigModal({ directoryId, directoryName, libraryId, onClose, onSave }: Props) {
  const [nodes, setNodes] = useState<ComfyNode[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [positive, setPositive] = useState<string[]>([]);
  const [negative, setNegative] = useState<string[]>([]);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const query = queryString([['library_id', libraryId]]);

  useEffect(() => {
    let live = true;
    setNodes(null);
    setFailed(false);
    api.get(`/directories/${directoryId}/comfyui-nodes${query}`).then(({ data }) => {
      if (!live) return;
      setNodes(data?.nodes ?? []);
      setPositive((data?.current_config?.comfyui_prompt_node_ids ?? []).map(String));
      setNegative((data?.current_config?.comfyui_negative_node_ids ?? []).map(String));
    }, () => live && setFailed(true));
    return () => { live = false; };
  }, [directoryId, query]);

  const mark = (id: string, list: 'positive' | 'negative') => {
    const [mine, setMine, setOther] = list === 'positive' ? [positive, setPositive, setNegative] : [negative, setNegative, setPositive];
    if (mine.includes(id)) setMine(mine.filter((x) => x !== id));
    else {
      setMine([...mine, id]);
      setOther((o) => o.filter((x) => x !== id));
    }
  };
  const save = async () => {
    setSaving(true);
    setError(null);
    try {
      await api.patch(`/directories/${directoryId}/comfyui-config${query}`, {
        comfyui_prompt_node_ids: positive, comfyui_negative_node_ids: negative, metadata_format: 'comfyui',
      });
    } catch {
      setError('Failed to save configuration');
      setSaving(false);
      return;
    }
    if (window.confirm('Configuration saved! Do you want to re-extract metadata for all existing images in this directory?')) {
      try {
        const { data } = await api.post(`/directories/${directoryId}/reextract-metadata${query}`);
        toast.success(`Queued metadata extraction for ${data?.queued ?? 0} images.`);
      } catch {
        /* the mapping is saved; a failed re-extraction changes nothing */
      }
    }
    setSaving(false);
    onSave();
    onClose();
  };

  const groups = new Map<string, ComfyNode[]>();
  for (const n of nodes ?? []) {
    const type = n.node_type || 'Unknown';
    groups.set(type, [...(groups.get(type) ?? []), n]);
  }
  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className="modal-content comfyui-modal" role="dialog" aria-label="Configure ComfyUI Metadata" onClick={(e) => e.stopPropagation()}>
        <button className="modal-close" aria-label="Close" onClick={onClose}>✕</button>
        <h2>Configure ComfyUI Metadata</h2>
        <p>Directory: {directoryName}</p>
        <p>Select which nodes contain your prompts. Click on a node to mark it as<strong> positive prompt</strong> or<strong> negative prompt</strong>.</p>
        {failed ? <p className="settings-error">Failed to load nodes</p> : nodes === null ? <p>Scanning for ComfyUI nodes...</p> : nodes.length === 0 ? (
          <p>No ComfyUI metadata found in images in this directory. Make sure the directory contains PNG/WebP images generated with ComfyUI.</p>
        ) : [...groups].map(([type, list]) => (
          <div key={type} className="comfyui-group">
            <h4>{type}</h4>
            {list.map((n) => (
              <div key={n.node_id} className="comfyui-node" data-node-id={n.node_id}>
                <span>Node #{n.node_id}</span> {n.field && <code>{n.field}</code>}
                {n.sample_text && <p className="comfyui-sample">{n.sample_text}</p>}
                <button className={positive.includes(n.node_id) ? 'active' : ''} onClick={() => mark(n.node_id, 'positive')}>+ Positive</button>
                <button className={negative.includes(n.node_id) ? 'active' : ''} onClick={() => mark(n.node_id, 'negative')}>- Negative</button>
              </div>
            ))}
          </div>
        ))}
        {(positive.length > 0 || negative.length > 0) && (
          <p>Selected: {[positive.length > 0 && plural(positive.length, 'positive node'), negative.length > 0 && plural(negative.length, 'negative node')]
            .filter(Boolean).join(', ')}</p>
        )}
        {error && <p className="settings-error" role="alert">{error}</p>}
        <div className="modal-actions">
          <button onClick={onClose}>Cancel</button>
          <button disabled={saving || (positive.length === 0 && negative.length === 0)} onClick={save}>{saving ? 'Saving...' : 'Save Configuration'}</button>
        </div>
      </div>
    </div>
  );
}
