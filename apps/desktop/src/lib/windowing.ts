// Work once per animation frame, and which rows of a long list to draw: the console and the file
// list both hold thousands of rows of which a screenful shows.

// Runs `run` at the next animation frame; the answer cancels it.
export const nextFrame: (run: () => void) => () => void =
  typeof requestAnimationFrame === "function"
    ? (run) => {
        const id = requestAnimationFrame(run);
        return () => cancelAnimationFrame(id);
      }
    : (run) => {
        const id = setTimeout(run, 16);
        return () => clearTimeout(id);
      };

// Console lines arrive by the hundred: the root queues them and applies them together once per
// animation frame, and applies what is queued before any other event so that order holds.
// With `keep`, only the newest `keep` items wait: a page whose frames are held back (hidden)
// cannot pile up what the next frame would cut away anyway.
export function frameBatcher<T>(apply: (items: T[]) => void, keep = Infinity) {
  let queue: T[] = [];
  let cancel: (() => void) | null = null;
  const flush = () => {
    cancel?.();
    cancel = null;
    if (queue.length === 0) return;
    const items = queue;
    queue = [];
    apply(items);
  };
  return {
    push(item: T) {
      queue.push(item);
      if (queue.length >= 2 * keep) queue = queue.slice(queue.length - keep);
      if (!cancel)
        cancel = nextFrame(() => {
          cancel = null;
          flush();
        });
    },
    flush,
    dispose() {
      cancel?.();
      cancel = null;
      queue = [];
    },
  };
}

// Rows kept rendered beyond each edge of the view, so a quick scroll does not show blank space.
export const OVERSCAN_PX = 600;

export interface Viewport {
  top: number;
  height: number;
  width: number;
}

// The rows to render, [first, end), and the space the rows left out take above and below.
export interface RowRange {
  first: number;
  end: number;
  before: number;
  after: number;
}

// Which rows to render: those within the overscan of the view, or the last ones while the view
// follows the tail. Without a laid-out body (no height yet) every row is rendered.
export function visibleRange(heights: number[], view: Viewport, following: boolean): RowRange {
  const n = heights.length;
  if (view.height <= 0) return { first: 0, end: n, before: 0, after: 0 };
  // Running sums instead of an offsets array: this runs on every render of a flood.
  let total = 0;
  for (let i = 0; i < n; i++) total += heights[i]!;
  const top = following ? Math.max(0, total - view.height) : view.top;
  let first = 0;
  let before = 0;
  while (first < n && before + heights[first]! < top - OVERSCAN_PX) before += heights[first++]!;
  let end = first;
  let through = before;
  while (end < n && through < top + view.height + OVERSCAN_PX) through += heights[end++]!;
  return { first, end, before, after: total - through };
}

// The same for `count` rows of one height, in constant time: a folder can hold 200,000 entries.
export function uniformRange(count: number, rowHeight: number, top: number, height: number): RowRange {
  const first = Math.min(count, Math.max(0, Math.floor((top - OVERSCAN_PX) / rowHeight)));
  const end = Math.min(count, Math.max(first, Math.ceil((top + height + OVERSCAN_PX) / rowHeight)));
  return { first, end, before: first * rowHeight, after: (count - end) * rowHeight };
}
