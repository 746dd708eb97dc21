import { memo, useCallback, useEffect, useRef, useState, type CSSProperties } from 'react';
import { fetchPreviewFrames, getMediaUrl, itemKey, tryImageAddress, type Item } from '../api/client';
import { HoverPreview, itemIsVideo, preloadImage, previewKey, previewLocator } from '../gallery/hoverPreview';
import { toast } from '../toast';
import { ContextMenu } from './ContextMenu';
import { copyImage, pasteImage } from './clipboard';
import { isRealLoadFailure } from './imageErrors';
import { statusLabel } from './fileStatus';

interface Props {
  image: Item;
  fullImage?: boolean;
  onClick?: (image: Item) => void;
  selectable?: boolean;
  selected?: boolean;
  onSelect?: (image: Item) => void;
  onUpdate?: () => void;
  style?: CSSProperties;
}

// The card's hover preview of a video: the frame to show over the thumbnail, and the
// pointer handlers that drive it.
function useHoverPreview(image: Item, thumbnailReady: boolean) {
  const [frame, setFrame] = useState<string | null>(null);
  const preview = useRef<HoverPreview | null>(null);
  if (!preview.current) {
    preview.current = new HoverPreview({
      fetchFrames: fetchPreviewFrames, preload: preloadImage, mediaUrl: getMediaUrl, onFrame: setFrame,
    });
  }
  const locator = previewLocator(image);
  const key = previewKey(locator);
  useEffect(() => { preview.current!.setLocator(locator); }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => preview.current!.dispose(), []);
  return {
    frame,
    onMouseEnter: () => preview.current!.enter(thumbnailReady),
    onMouseLeave: () => preview.current!.leave(),
  };
}

function MediaItemImpl({ image, fullImage, onClick, selectable, selected, onSelect, onUpdate, style }: Props) {
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const video = itemIsVideo(image);
  const thumbnail = getMediaUrl(image.thumbnail_url);
  const source = fullImage && !video && image.url ? getMediaUrl(image.url) : thumbnail;
  const unavailable = statusLabel(image.file_status);
  const available = unavailable === null;
  const hover = useHoverPreview(image, loaded && !failed);

  const onError = useCallback((e: React.SyntheticEvent<HTMLImageElement>) => {
    if (!isRealLoadFailure(e.currentTarget)) return;
    console.warn('[MediaItem] Thumbnail load failed', {
      imageId: image.id, directoryId: image.directory_id, libraryId: image.library_id, src: e.currentTarget.src,
    });
    setFailed(true);
  }, [image.id, image.directory_id, image.library_id]);

  if (!image || !source) {
    return <div className="media-item media-error" style={style}>Image unavailable</div>;
  }
  const click = () => {
    if (selectable) onSelect?.(image);
    else onClick?.(image);
  };
  if (failed && !available) {
    return (
      <div className="media-item media-error" style={style} data-image-key={itemKey(image)} onClick={click}>
        Failed to load<div className="file-status-overlay">{unavailable}</div>
      </div>
    );
  }
  const classes = ['media-item', loaded ? 'loaded' : 'loading'];
  if (!available) classes.push('unavailable');
  if (selectable) classes.push('selectable');
  if (selected) classes.push('selected');
  return (
    <div
      className={classes.join(' ')}
      style={style}
      data-image-id={image.id}
      data-image-key={itemKey(image)}
      onClick={click}
      onContextMenu={(e) => { e.preventDefault(); setMenu({ x: e.clientX, y: e.clientY }); }}
      onMouseEnter={hover.onMouseEnter}
      onMouseLeave={hover.onMouseLeave}
    >
      {!loaded && !failed && <div className="media-placeholder" />}
      {failed ? (
        <div className="thumbnail-generating">▧</div>
      ) : (
        <img
          src={source}
          alt={String(image.original_filename ?? image.filename ?? '')}
          loading="lazy"
          decoding="async"
          draggable={false}
          onLoad={() => { setLoaded(true); setFailed(false); }}
          onError={onError}
        />
      )}
      {hover.frame && <img className="preview-frame" src={hover.frame} alt="" draggable={false} />}
      {video && <span className="video-marker">▶</span>}
      {image.rating && <span className={`rating-badge rating-${image.rating}`}>{String(image.rating).toUpperCase()}</span>}
      {image.is_favorite && <span className="favorite-star" title="Favorite">★</span>}
      {unavailable && <div className="file-status-overlay">{unavailable}</div>}
      {selectable && <input className="select-check" type="checkbox" readOnly checked={!!selected} />}
      {menu && (
        <ContextMenu
          position={menu}
          onClose={() => setMenu(null)}
          items={[
            { label: 'Copy Image', action: async () => {
              if (await copyImage(String(image.url ?? ''))) toast.success('Copied to clipboard!');
              else toast.error('Cannot copy this file');
            } },
            { label: 'Paste Image', disabled: tryImageAddress(image)?.directory_id == null, action: async () => {
              const r = await pasteImage(image);
              if (r.ok) { toast.success(r.message); onUpdate?.(); } else toast.error(r.message);
            } },
          ]}
        />
      )}
    </div>
  );
}

export const MediaItem = memo(MediaItemImpl);

export function FolderCard({ folder, onClick, style }: { folder: Item; onClick: (path: string) => void; style?: CSSProperties }) {
  const path = (folder.path as string) || '__unfiled__';
  return (
    <div className="folder-item" data-folder-path={path} style={style} onClick={() => onClick(path)}>
      {folder.thumbnail_url && <img src={getMediaUrl(folder.thumbnail_url)} alt="" loading="lazy" />}
      <div className="folder-info">
        <div>▤ {folder.name || 'Unfiled'}</div>
        <div style={{ fontSize: 12, color: 'var(--text-secondary)' }}>{folder.count}</div>
      </div>
    </div>
  );
}
