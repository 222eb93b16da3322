// The entries of a folder or of a search as rows. Only the rows in view and an overscan are in
// the page, so a folder of 50,000 entries costs what a screenful does. To assistive technology
// the list is a grid that counts every entry and numbers each row; the arrow keys, Page Up,
// Page Down, Home and End move between rows, drawing the row moved to and focusing it.
import { useLayoutEffect, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";
import { useLandingFocus } from "../../hooks/useLandingFocus";
import { formatBytes, formatWhen } from "../../lib/format";
import type { EntryKind, FileEntry } from "../../lib/types";
import { uniformRange } from "../../lib/windowing";

export const ICONS: Record<EntryKind, string> = {
  directory: "\u25b8",
  text: "\u2261",
  image: "\u25a3",
  archive: "\u29c9",
  jar: "\u25c6",
  binary: "\u00b7",
};

// A row's height until one is measured: 13 px text, 9 px of padding above and below it, the
// row's own 2 px and its border.
const ROW_PX = 38;
// The list's height until it is laid out: its largest height in the style sheet.
const VIEW_PX = 520;

type Column = "tick" | "name";

export interface FileListProps {
  entries: FileEntry[];
  // Search results show each entry's path, since one name can occur in several folders.
  byPath: boolean;
  selected: string[];
  locked: boolean;
  // The list is of a folder the user just opened: the keyboard goes to its first entry.
  land?: boolean;
  onToggle: (path: string, on: boolean) => void;
  onOpen: (entry: FileEntry) => void;
}

export function FileList({ entries, byPath, selected, locked, land = false, onToggle, onOpen }: FileListProps) {
  const list = useRef<HTMLDivElement>(null);
  useLandingFocus(() => list.current?.querySelector<HTMLElement>('[aria-rowindex="1"] [data-column="name"]'), land);
  const [rowPx, setRowPx] = useState(ROW_PX);
  const [view, setView] = useState({ top: 0, height: 0 });
  // The row the keyboard is on, and the cell to focus once a key has moved it.
  const [active, setActive] = useState(0);
  const focusing = useRef<Column | null>(null);
  const [moves, setMoves] = useState(0);

  const count = entries.length;
  const height = view.height > 0 ? view.height : VIEW_PX;
  const range = uniformRange(count, rowPx, view.top, height);
  const current = Math.min(active, count - 1);
  // Tab enters the list at the keyboard's row while it is drawn, else at the first drawn row.
  const stop = current >= range.first && current < range.end ? current : range.first;

  const readView = () => {
    const el = list.current;
    if (!el) return;
    const next = { top: el.scrollTop, height: el.clientHeight };
    setView((v) => (v.top === next.top && v.height === next.height ? v : next));
  };

  useLayoutEffect(() => {
    readView();
    const el = list.current;
    if (!el || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(readView);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useLayoutEffect(() => {
    const el = list.current;
    if (!el) return;
    const column = focusing.current;
    if (column) {
      const cell = el.querySelector<HTMLElement>(`[aria-rowindex="${current + 1}"] [data-column="${column}"]`);
      if (cell) {
        focusing.current = null;
        cell.focus({ preventScroll: true });
        // The list has scrolled its own box to the row; the content area around it, which the
        // list can be taller than, follows so that the row is in the window too.
        cell.closest(".file-row")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
      }
    }
    // Every row has the height of the first: nothing in a row wraps. The height is taken to the
    // fraction of a pixel it has (its line is 19.5 px high): rounded, the rows drawn would drift
    // from where the list puts them by half a pixel a row.
    const measured = el.querySelector<HTMLElement>(".file-row")?.getBoundingClientRect().height ?? 0;
    // Measuring a laid-out row is what this effect is for; the render it causes happens before paint.
    if (measured > 0 && Math.abs(measured - rowPx) > 0.01) setRowPx(measured);
  }, [moves, current, range.first, range.end, rowPx]);

  const moveTo = (index: number, column: Column) => {
    const to = Math.max(0, Math.min(count - 1, index));
    let top = view.top;
    // Whole pixels, rounded towards the row: the browser keeps a scroll position in whole
    // pixels, and a fraction rounded away from the row would cut its edge off.
    if (to * rowPx < top) top = Math.floor(to * rowPx);
    else if ((to + 1) * rowPx > top + height) top = Math.ceil((to + 1) * rowPx - height);
    if (list.current) list.current.scrollTop = top;
    setView((v) => (v.top === top ? v : { ...v, top }));
    setActive(to);
    setMoves((n) => n + 1);
    focusing.current = column;
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const column: Column = (e.target as HTMLElement).dataset.column === "tick" ? "tick" : "name";
    if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
      e.preventDefault();
      moveTo(current, e.key === "ArrowLeft" ? "tick" : "name");
      return;
    }
    const page = Math.max(1, Math.floor(height / rowPx) - 1);
    const moves: Record<string, number> = {
      ArrowDown: current + 1,
      ArrowUp: current - 1,
      PageDown: current + page,
      PageUp: current - page,
      Home: 0,
      End: count - 1,
    };
    const to = moves[e.key];
    if (to === undefined) return;
    e.preventDefault();
    moveTo(to, column);
  };

  // A click or Tab onto a row makes it the keyboard's row.
  const onFocus = (e: FocusEvent<HTMLDivElement>) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>("[aria-rowindex]");
    if (row) setActive(Number(row.getAttribute("aria-rowindex")) - 1);
  };

  return (
    <div
      ref={list}
      className="file-list"
      role="grid"
      aria-label={byPath ? "Search results" : "Folder contents"}
      aria-rowcount={count}
      aria-multiselectable="true"
      onScroll={readView}
      onKeyDown={onKeyDown}
      onFocus={onFocus}
    >
      <div className="file-rows" role="rowgroup" style={{ paddingTop: range.before, paddingBottom: range.after }}>
        {entries.slice(range.first, range.end).map((entry, i) => {
          const index = range.first + i;
          const ticked = selected.includes(entry.path);
          const tab = index === stop ? 0 : -1;
          return (
            <div
              key={entry.path}
              className="file-row list-row"
              role="row"
              aria-rowindex={index + 1}
              aria-selected={ticked}
              data-selected={ticked ? "true" : "false"}
            >
              <div className="file-cell" role="gridcell">
                <input
                  type="checkbox"
                  data-column="tick"
                  tabIndex={tab}
                  aria-label={`Select ${entry.path}`}
                  checked={ticked}
                  disabled={locked}
                  onChange={(e) => onToggle(entry.path, e.target.checked)}
                />
              </div>
              <div className="file-cell" role="gridcell">
                <button
                  type="button"
                  className="file-name"
                  data-column="name"
                  tabIndex={tab}
                  disabled={locked}
                  onClick={() => onOpen(entry)}
                >
                  <span className="file-icon" data-kind={entry.kind} aria-hidden="true">
                    {ICONS[entry.kind]}
                  </span>
                  {byPath ? entry.path : entry.name}
                </button>
              </div>
              <span className="file-size" role="gridcell">
                {entry.isDir ? "" : formatBytes(entry.size)}
              </span>
              <span className="file-when" role="gridcell">
                {formatWhen(entry.modifiedMs)}
              </span>
            </div>
          );
        })}
      </div>
    </div>
  );
}
