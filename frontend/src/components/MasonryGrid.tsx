import { useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type Ref } from 'react';
import { itemKey, type Item } from '../api/client';
import { aspectRatio, columnCount, maxColumnWidth, placeholderCounts, placeInColumns } from '../gallery/layout';
import { nextLoadDelay } from '../gallery/paging';
import { FolderCard, MediaItem } from './MediaItem';

interface Props {
  images: Item[];
  onImageClick: (image: Item, index: number) => void;
  onFolderClick?: (path: string) => void;
  onLoadMore?: () => Promise<unknown>;
  loading: boolean;
  hasMore: boolean;
  onUpdate?: () => void;
  selectable?: boolean;
  // Item keys (addresses) of the selected cards.
  selectedKeys?: Set<string>;
  onSelect?: (item: Item) => void;
  tileSize: number;
  header?: ReactNode;
  containerRef?: React.RefObject<HTMLDivElement | null>;
  handle?: Ref<GridHandle>;
}

// Positions by entry key, worked out from the layout, so that cards not drawn (far from the
// visible part) can still be found and scrolled to.
export interface GridHandle {
  // The entry's top in the scrolled content, or null when it is not in the grid.
  entryTop: (key: string) => number | null;
  // Scrolls the entry into the middle of the view; false when it is not in the grid.
  scrollToEntry: (key: string, behavior?: ScrollBehavior) => boolean;
}

// The key of a grid entry: the item key of a media item, "folder-" and the path of a folder.
export const entryKey = (item: Item) => (item._isFolder ? String(item.id) : itemKey(item));

const GAP = 8;
const OVERSCAN = 1000;

function useWindowWidth() {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const on = () => setWidth(window.innerWidth);
    window.addEventListener('resize', on);
    return () => window.removeEventListener('resize', on);
  }, []);
  return width;
}

// The masonry grid scrolls on its own and draws only the cards near the visible part.
export function MasonryGrid(props: Props) {
  const { images, loading, hasMore, tileSize, onLoadMore } = props;
  const windowWidth = useWindowWidth();
  const columns = columnCount(windowWidth, tileSize);
  const maxWidth = maxColumnWidth(tileSize);
  const ownRef = useRef<HTMLDivElement>(null);
  const scrollRef = props.containerRef ?? ownRef;
  const gridRef = useRef<HTMLDivElement>(null);
  const triggerRef = useRef<HTMLDivElement>(null);
  const [gridWidth, setGridWidth] = useState(0);
  const [viewport, setViewport] = useState({ top: 0, height: 1000, offset: 0 });

  useLayoutEffect(() => {
    const el = scrollRef.current;
    const grid = gridRef.current;
    if (!el || !grid) return;
    const measure = () => {
      setGridWidth(grid.clientWidth);
      setViewport({ top: el.scrollTop, height: el.clientHeight, offset: grid.offsetTop });
    };
    measure();
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => { frame = 0; measure(); });
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    observer.observe(grid);
    return () => {
      el.removeEventListener('scroll', onScroll);
      observer.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [scrollRef]);

  const columnWidth = Math.max(1, Math.min(maxWidth, (gridWidth - GAP * (columns - 1)) / columns));
  const placement = useMemo(
    () => placeInColumns<Item>(images, columns, aspectRatio, GAP / columnWidth),
    [images, columns, columnWidth],
  );
  const placeholders = loading && hasMore ? placeholderCounts(placement.heights) : placement.heights.map(() => 0);
  const columnHeights = placement.heights.map((h, c) => (h + placeholders[c] * (1 + GAP / columnWidth)) * columnWidth);
  const tallest = Math.max(0, ...columnHeights);

  const geometry = useRef({ placement, columnWidth });
  geometry.current = { placement, columnWidth };
  useImperativeHandle(props.handle, () => {
    const find = (key: string) => {
      const { placement: p, columnWidth: w } = geometry.current;
      for (const column of p.columns) {
        for (const entry of column) {
          if (entryKey(entry.item) === key) return { top: entry.top * w, height: entry.height * w };
        }
      }
      return null;
    };
    return {
      entryTop: (key) => {
        const at = find(key);
        return at && gridRef.current ? gridRef.current.offsetTop + at.top : null;
      },
      scrollToEntry: (key, behavior = 'smooth') => {
        const at = find(key);
        const el = scrollRef.current;
        if (!at || !el || !gridRef.current) return false;
        const top = gridRef.current.offsetTop + at.top + at.height / 2 - el.clientHeight / 2;
        el.scrollTo({ top: Math.max(0, top), behavior });
        return true;
      },
    };
  }, [scrollRef]);

  // Endless scrolling: a trigger under the grid, watched with a 1500 px margin.
  const delayRef = useRef(50);
  const timerRef = useRef<number | null>(null);
  const stateRef = useRef({ hasMore, loading, onLoadMore });
  stateRef.current = { hasMore, loading, onLoadMore };
  useEffect(() => {
    const trigger = triggerRef.current;
    if (!trigger) return;
    const observer = new IntersectionObserver((entries) => {
      if (!entries.some((e) => e.isIntersecting)) return;
      const s = stateRef.current;
      if (!s.hasMore || s.loading || !s.onLoadMore || timerRef.current !== null) return;
      timerRef.current = window.setTimeout(async () => {
        const result = await stateRef.current.onLoadMore?.().catch(() => false);
        timerRef.current = null;
        delayRef.current = nextLoadDelay(delayRef.current, result !== false);
      }, delayRef.current);
    }, { root: scrollRef.current, rootMargin: '1500px' });
    observer.observe(trigger);
    return () => observer.disconnect();
  }, [loading, images.length, scrollRef]);
  useEffect(() => () => { if (timerRef.current !== null) clearTimeout(timerRef.current); }, []);

  const from = viewport.top - viewport.offset - OVERSCAN;
  const to = viewport.top - viewport.offset + viewport.height + OVERSCAN;
  const indexOf = useMemo(() => new Map(images.map((it, i) => [it, i])), [images]);

  return (
    // The page keeps its own scroll anchor across refreshes; the browser's would fight it.
    <div className="masonry-container" ref={scrollRef} style={{ overflowAnchor: 'none' }}>
      {props.header}
      {images.length === 0 && !loading ? (
        <div className="empty-state">No images found</div>
      ) : (
        <div className="masonry-grid" ref={gridRef} style={{ ['--max-column-width' as string]: `${maxWidth}px`, height: tallest }}>
          {placement.columns.map((column, c) => (
            <div className="masonry-column" key={c} style={{ height: columnHeights[c] }}>
              {column.map(({ item, top, height }) => {
                const y = top * columnWidth;
                const h = height * columnWidth;
                if (y + h < from || y > to) return null;
                const style = { top: y, height: h };
                if (item._isFolder) {
                  return <FolderCard key={`folder-${item.path}`} folder={item} style={style} onClick={(p) => props.onFolderClick?.(p)} />;
                }
                return (
                  <MediaItem
                    key={`${itemKey(item)}:${item.is_favorite ? 1 : 0}`}
                    image={item}
                    fullImage={tileSize === 5}
                    style={style}
                    onClick={(it) => props.onImageClick(it, indexOf.get(item) ?? -1)}
                    selectable={props.selectable}
                    selected={props.selectedKeys?.has(itemKey(item))}
                    onSelect={props.onSelect}
                    onUpdate={props.onUpdate}
                  />
                );
              })}
              {Array.from({ length: placeholders[c] }, (_, i) => {
                const y = (placement.heights[c] + i * (1 + GAP / columnWidth)) * columnWidth;
                return <div key={`ph-${i}`} className="placeholder-tile" style={{ top: y, height: columnWidth }} />;
              })}
            </div>
          ))}
        </div>
      )}
      <div ref={triggerRef} style={{ height: 1 }} />
    </div>
  );
}
