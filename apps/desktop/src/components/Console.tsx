// The open server's console: coloured rows that follow the tail, and a one-line command field.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type FormEvent } from "react";
import "../styles/screens/console.css";
import type { LogLine } from "../lib/types";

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

const counted = (n: number, word: string) => `${n.toLocaleString()} ${n === 1 ? word : `${word}s`}`;

const Row = memo(function Row({ line }: { line: LogLine }) {
  const level = levelOf(line.text);
  return (
    <div className="console-line" data-stream={line.stream} data-level={level ?? undefined}>
      {line.truncated ? `${line.text} …[truncated]` : line.text}
    </div>
  );
});

const nextFrame: (run: () => void) => () => void =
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
  canSend: boolean;
  onSend: (command: string) => void;
}

export function Console({ lines, dropped, canSend, onSend }: ConsoleProps) {
  const shown = useOncePerFrame(lines);
  // Between frames the console re-renders for every arriving line; the rows stay the same
  // elements so that React passes over them.
  const rows = useMemo(() => shown.map((line) => <Row key={line.seq} line={line} />), [shown]);
  const [draft, setDraft] = useState("");
  const body = useRef<HTMLDivElement>(null);
  const stickToBottom = useRef(true);

  useLayoutEffect(() => {
    const el = body.current;
    if (el && stickToBottom.current) el.scrollTop = el.scrollHeight;
  }, [shown]);

  const onScroll = () => {
    const el = body.current;
    if (!el) return;
    stickToBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight < FOLLOW_DISTANCE;
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const command = draft.trim();
    if (!canSend || command === "") return;
    onSend(command);
    setDraft("");
  };

  return (
    <div className="card">
      <div className="card-head">
        <h3 className="card-title">Console</h3>
        <div className="spacer" />
        {dropped > 0 ? (
          <span className="pill" data-tone="stopping">
            {`${counted(dropped, "line")} dropped`}
          </span>
        ) : null}
        <span className="pill">{counted(shown.length, "line")}</span>
      </div>
      <div className="console-body" ref={body} onScroll={onScroll}>
        {shown.length === 0 ? (
          <div className="console-empty">Nothing yet. Start the server to see its output here.</div>
        ) : (
          rows
        )}
      </div>
      <form className="console-input" onSubmit={submit}>
        <input
          type="text"
          className="input"
          value={draft}
          spellCheck={false}
          disabled={!canSend}
          placeholder={canSend ? "Type a command…" : "The server must be running"}
          aria-label="Console command"
          onChange={(e) => setDraft(e.target.value)}
        />
        <button type="submit" className="btn" disabled={!canSend || draft.trim() === ""}>
          Send
        </button>
      </form>
    </div>
  );
}
