import { useEffect, useRef, useState } from 'react';
import { CopyIcon } from './Icons';

export const PROMPT_PREVIEW_CHARS = 150;

// The text shown for a prompt: longer ones are cut to their first 150 characters while collapsed.
export function promptPreview(text: string, expanded: boolean): { shown: string; truncated: boolean } {
  const truncated = text.length > PROMPT_PREVIEW_CHARS;
  return { shown: truncated && !expanded ? `${text.slice(0, PROMPT_PREVIEW_CHARS)}...` : text, truncated };
}

// Copies a text and names what was copied for `ms`, for the copied mark.
export function useCopiedMark<K>(ms: number): [K | null, (key: K, text: string) => Promise<void>] {
  const [copied, setCopied] = useState<K | null>(null);
  const timer = useRef<number | null>(null);
  useEffect(() => () => { if (timer.current !== null) clearTimeout(timer.current); }, []);
  const copy = async (key: K, text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(key);
      if (timer.current !== null) clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(null), ms);
    } catch (e) {
      console.error('Failed to copy:', e);
    }
  };
  return [copied, copy];
}

export function PromptSection({ label, text, negative = false }: { label: string; text: string; negative?: boolean }) {
  const [expanded, setExpanded] = useState(false);
  const [copied, copy] = useCopiedMark<true>(2000);
  const { shown, truncated } = promptPreview(text, expanded);
  return (
    <div className={`prompt-section${negative ? ' negative' : ''}`}>
      <div className="prompt-header">
        <span className="prompt-label">{label}</span>
        <button type="button" className="prompt-copy" title="Copy to clipboard" onClick={() => copy(true, text)}>{copied ? '✓' : <CopyIcon />}</button>
      </div>
      <p className="prompt-text">{shown}</p>
      {truncated && (
        <button type="button" className="prompt-toggle" onClick={() => setExpanded(!expanded)}>{expanded ? 'Show less' : 'Show more'}</button>
      )}
    </div>
  );
}
