// Grid geometry: columns by window width and tile size, column widths, page sizes and the
// placement of items into columns.

const COLUMN_BREAKPOINTS: [number, number][] = [
  [3840, 10], [3200, 9], [2400, 8], [1800, 7], [1400, 6], [1200, 5], [900, 4], [600, 3], [0, 2],
];
const TILE_OFFSET: Record<number, number> = { 1: 3, 2: 1, 3: 0, 4: -2, 5: -4 };
const MAX_COLUMN_WIDTH: Record<number, number> = { 1: 200, 2: 250, 3: 300, 4: 450, 5: 600 };

export const DEFAULT_TILE_SIZE = 3;

export function columnCount(windowWidth: number, tileSize: number): number {
  const base = COLUMN_BREAKPOINTS.find(([width]) => windowWidth >= width)?.[1] ?? 2;
  return Math.max(1, base + (TILE_OFFSET[tileSize] ?? 0));
}

export function maxColumnWidth(tileSize: number): number {
  return MAX_COLUMN_WIDTH[tileSize] ?? 300;
}

export function pageSize(windowWidth: number, windowHeight: number, tileSize: number): number {
  const rows = Math.ceil(windowHeight / (maxColumnWidth(tileSize) * 0.75 + 40));
  const size = columnCount(windowWidth, tileSize) * rows * 2;
  return Math.min(400, Math.max(50, size));
}

// An item's height per unit of column width; 0.75 when its size is unknown.
export function aspectRatio(item: { width?: unknown; height?: unknown } | Record<string, any>): number {
  const w = Number(item.width);
  const h = Number(item.height);
  return w > 0 && h > 0 ? h / w : 0.75;
}

export interface Placement<T> {
  columns: { item: T; top: number; height: number }[][];
  heights: number[];
}

// Places items in order, each into the column with the smallest accumulated height (the
// first on ties). Heights are in units of the column width; `gap` is added after each.
export function placeInColumns<T>(items: T[], columns: number, ratio: (item: T) => number, gap = 0): Placement<T> {
  const cols: { item: T; top: number; height: number }[][] = Array.from({ length: columns }, () => []);
  const heights = new Array(columns).fill(0);
  for (const item of items) {
    let target = 0;
    for (let c = 1; c < columns; c++) if (heights[c] < heights[target]) target = c;
    const height = ratio(item);
    cols[target].push({ item, top: heights[target], height });
    heights[target] += height + gap;
  }
  return { columns: cols, heights };
}

// Placeholder tiles per column while more items load: the tallest column's height minus
// the column's own, rounded up.
export function placeholderCounts(heights: number[]): number[] {
  const tallest = Math.max(0, ...heights);
  return heights.map((h) => Math.ceil(tallest - h));
}
