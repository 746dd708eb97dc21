import { useEffect, useState } from 'react';
import { clearWatchHistory, fetchImage, getContinueWatching, getMediaUrl, type Item } from '../api/client';

// Watch-history locator of an entry; all three parts are required.
export function watchLocator(entry: Item) {
  const imageId = entry.id ?? entry.image_id;
  if (imageId == null || entry.library_id == null || entry.directory_id == null) {
    throw new Error('Watch history requires a full image locator');
  }
  return { imageId: Number(imageId), libraryId: String(entry.library_id), directoryId: Number(entry.directory_id) };
}
const watchKey = (l: ReturnType<typeof watchLocator>) => `${encodeURIComponent(l.libraryId)}:${l.directoryId}:${l.imageId}`;

export function formatWatchTime(seconds: number | null | undefined): string {
  if (!seconds || !Number.isFinite(seconds)) return '0:00';
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

async function hydrate(entry: Item): Promise<Item | null> {
  let l;
  try {
    l = watchLocator(entry);
  } catch (e) {
    console.error((e as Error).message);
    return null;
  }
  try {
    const image = await fetchImage(l.imageId, { directoryId: l.directoryId, libraryId: l.libraryId, optional: true });
    if (Number(image.id) !== l.imageId || Number(image.directory_id) !== l.directoryId || String(image.library_id ?? l.libraryId) !== l.libraryId) {
      throw new Error('Hydrated image does not match watch history locator');
    }
    return { ...image, library_id: image.library_id ?? l.libraryId, playback_position: entry.playback_position, duration: entry.duration, progress: entry.progress, completed: entry.completed, last_watched: entry.last_watched };
  } catch (e) {
    if ((e as { response?: { status?: number } }).response?.status !== 404) console.error('Failed to hydrate Continue Watching item:', e);
    return null;
  }
}

export function ContinueWatching({ onImageClick }: { onImageClick: (item: Item) => void }) {
  const [items, setItems] = useState<Item[] | null>(null);
  useEffect(() => {
    let live = true;
    getContinueWatching()
      .then(async (answer) => {
        const hydrated = await Promise.all(((answer?.items as Item[]) ?? []).map(hydrate));
        if (live) setItems(hydrated.filter((x): x is Item => x !== null));
      })
      .catch(() => live && setItems([]));
    return () => { live = false; };
  }, []);
  if (!items || items.length === 0) return null;
  const dismiss = async (item: Item) => {
    const l = watchLocator(item);
    try {
      await clearWatchHistory(l.imageId, l.directoryId, l.libraryId);
      setItems((list) => (list ?? []).filter((x) => watchKey(watchLocator(x)) !== watchKey(l)));
    } catch (e) {
      console.error('Failed to dismiss:', e);
    }
  };
  const clearAll = async () => {
    try {
      await clearWatchHistory();
      setItems([]);
    } catch (e) {
      console.error('Failed to clear all:', e);
    }
  };
  return (
    <section className="continue-watching">
      <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', marginBottom: 6 }}>
        <strong>Continue Watching ({items.length})</strong>
        <button onClick={clearAll}>Clear All</button>
      </div>
      <div className="cw-row">
        {items.map((item) => (
          <div className="cw-card" key={watchKey(watchLocator(item))} onClick={() => onImageClick(item)}>
            <img src={getMediaUrl(item.thumbnail_url)} alt="" loading="lazy" />
            <div className="cw-progress" style={{ width: `${(Number(item.progress) || 0) * 100}%` }} />
            <div style={{ padding: '4px 6px', fontSize: 12 }}>
              <div>{formatWatchTime(item.playback_position)} / {formatWatchTime(item.duration)}</div>
              <div style={{ overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap' }}>{item.original_filename || item.filename}</div>
            </div>
            <button className="cw-dismiss" title="Dismiss" onClick={(e) => { e.stopPropagation(); dismiss(item); }}>✕</button>
          </div>
        ))}
      </div>
    </section>
  );
}
