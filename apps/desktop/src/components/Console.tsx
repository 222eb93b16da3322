// The open server's console: coloured rows that follow the tail, and a one-line command field.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type FormEvent } from "react";
import "../styles/screens/console.css";
import { formatCount } from "../lib/format";
import type { LogLine } from "../lib/types";
import { nextFrame, visibleRange, type Viewport } from "../lib/windowing";

export type LineLevel = "ready" | "error" | "warn";

const READY = /Done \([0-9.]+s\)!/;
const ERROR_WORD = /(?<![A-Za-z0-9_])(?:ERROR|FATAL)(?![A-Za-z0-9_])/;
const WARN_WORD = /(?<![A-Za-z0-9_])WARN(?![A-Za-z0-9_])/;

export function levelOf(text: string): LineLevel | null {
  if (READY.test(text)) return "ready";
  if (ERROR_WORD.test(text) || text.includes("Exception")) return "error";
  if (WARN_WORD.test(text)) return "warn";
  return null;
}

// Within this distance of the bottom the view keeps following new lines.
export const FOLLOW_DISTANCE = 40;

const counted = (n: number, word: string) => `${formatCount(n)} ${n === 1 ? word : `${word}s`}`;

const Row = memo(function Row({ line }: { line: LogLine }) {
  const level = levelOf(line.text);
  return (
    <div className="console-line" data-seq={line.seq} data-stream={line.stream} data-level={level ?? undefined}>
      {line.truncated ? `${line.text} …[truncated]` : line.text}
    </div>
  );
});

// Lines can arrive hundreds per frame; the rows follow the newest list once per frame.
function useOncePerFrame<T>(value: T): T {
  const [shown, setShown] = useState(value);
  const latest = useRef(value);
  const pending = useRef<(() => void) | null>(null);
  useEffect(() => {
    latest.current = value;
    if (pending.current) return;
    pending.current = nextFrame(() => {
      pending.current = null;
      setShown(latest.current);
    });
  }, [value]);
  useEffect(
    () => () => {
      pending.current?.();
      pending.current = null;
    },
    [],
  );
  return shown;
}

export interface ConsoleProps {
  lines: LogLine[];
  dropped: number;
  // The server takes commands now.
  canSend: boolean;
  // Another action of the root is in flight: the field stays usable, the button waits.
  waiting?: boolean;
  // A command is in flight: as waiting, and the button says so.
  sending?: boolean;
  onSend: (command: string) => void;
}

// Rows are 12 px text at a line height of 1.65; a monospace character is about 0.6 em wide.
const LINE_PX = 19.8;
const CHAR_PX = 7.2;
// A row's height before it has been measured: its text wrapped at the body's width.
function estimate(line: LogLine, width: number): number {
  const perLine = width > 0 ? Math.max(1, Math.floor(width / CHAR_PX)) : 120;
  const length = line.text.length + (line.truncated ? 15 : 0);
  return Math.max(1, Math.ceil(length / perLine)) * LINE_PX;
}

export function Console({ lines, dropped, canSend, waiting = false, sending = false, onSend }: ConsoleProps) {
  const shown = useOncePerFrame(lines);
  const [draft, setDraft] = useState("");
  const body = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  // Whether the view follows the newest line.
  const [following, setFollowing] = useState(true);
  const [view, setView] = useState<Viewport>({ top: 0, height: 0, width: 0 });
  // Measured row heights by seq, for the width they were measured at. The map is changed in
  // place and `measures` counts the changes: copying it for each frame of a flood made garbage.
  const [measured] = useState(() => new Map<number, number>());
  const [measures, setMeasures] = useState(0);

  const readView = () => {
    const el = body.current;
    if (!el) return;
    const next = { top: el.scrollTop, height: el.clientHeight, width: el.clientWidth };
    setView((v) => (v.top === next.top && v.height === next.height && v.width === next.width ? v : next));
  };

  useLayoutEffect(() => {
    readView();
    const el = body.current;
    if (!el || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(() => {
      measured.clear();
      setMeasures((m) => m + 1);
      readView();
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [measured]);

  // Only the rows in view are rendered: 2,000 kept lines would otherwise all be laid out on
  // every burst. Rows keep their elements by seq, so React passes over the ones that stay.
  const heights = useMemo(
    () => shown.map((line) => measured.get(line.seq) ?? estimate(line, view.width)),
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `measures` counts the changes to the map
    [shown, measured, measures, view.width],
  );
  const range = visibleRange(heights, view, following);
  const windowed = shown.slice(range.first, range.end);

  useLayoutEffect(() => {
    const el = body.current;
    if (!el) return;
    // Measure what is rendered; a changed height renders the window again.
    let changed = false;
    el.querySelectorAll<HTMLElement>(".console-line").forEach((row) => {
      const seq = Number(row.dataset.seq);
      const height = row.offsetHeight;
      if (height > 0 && Math.abs((measured.get(seq) ?? -1) - height) > 0.5) {
        measured.set(seq, height);
        changed = true;
      }
    });
    if (following) el.scrollTop = el.scrollHeight;
    if (!changed) return;
    // Lines that left the kept tail take their measurements with them, once there are as many
    // of those as lines kept.
    if (measured.size > 2 * shown.length) {
      const live = new Set(shown.map((l) => l.seq));
      for (const seq of measured.keys()) if (!live.has(seq)) measured.delete(seq);
    }
    // Measuring laid-out rows is what this effect is for; the render it causes happens before paint.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setMeasures((m) => m + 1);
  }, [shown, measured, measures, following, range.first, range.end]);

  const onScroll = () => {
    const el = body.current;
    if (!el) return;
    setFollowing(el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_DISTANCE);
    readView();
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const command = draft.trim();
    if (!canSend || waiting || sending || command === "") return;
    onSend(command);
    setDraft("");
    // Pressing Send moves focus to the button; the next command is typed in the field.
    field.current?.focus();
  };

  return (
    <div className="card">
      <div className="card-head">
        <h2 className="card-title">Console</h2>
        <div className="spacer" />
        {dropped > 0 ? (
          <span className="pill" data-tone="stopping">
            {`${counted(dropped, "line")} dropped`}
          </span>
        ) : null}
        <span className="pill">{counted(shown.length, "line")}</span>
      </div>
      {/* Focusable, so that the keyboard can scroll back through the output. */}
      <div
        className="console-body"
        ref={body}
        onScroll={onScroll}
        role="log"
        aria-live="polite"
        aria-label="Console output"
        tabIndex={0}
      >
        {shown.length === 0 ? (
          <div className="console-empty">Nothing yet. Start the server to see its output here.</div>
        ) : (
          <div className="console-rows" style={{ paddingTop: range.before, paddingBottom: range.after }}>
            {windowed.map((line) => (
              <Row key={line.seq} line={line} />
            ))}
          </div>
        )}
      </div>
      <form className="console-input" onSubmit={submit}>
        <input
          ref={field}
          type="text"
          className="input"
          value={draft}
          spellCheck={false}
          disabled={!canSend}
          placeholder={canSend ? "Type a command…" : "The server must be running"}
          aria-label="Console command"
          onChange={(e) => setDraft(e.target.value)}
        />
        <button type="submit" className="btn" disabled={!canSend || waiting || sending || draft.trim() === ""}>
          {sending ? "Sending…" : "Send"}
        </button>
      </form>
    </div>
  );
}
