// The open server's live state as a pure reducer over the supervisor's events.
import { durationMs, type LogLine, type Notice, type ProcessMetrics, type SupervisorEvent } from "./types";

export const MAX_LINES = 2000;
export const MAX_SAMPLES = 120;

export const EXIT_TEXT: Record<string, string> = {
  clean: "Stopped cleanly",
  self_stopped: "Shut itself down",
  crashed: "Crashed",
  killed: "Force stopped",
  startup_failed: "Failed to start",
  disappeared: "Stopped unexpectedly",
};

export interface Diagnosis {
  title: string;
  explanation: string;
  fix: string;
}
export interface BootState {
  label: string;
  percent: number;
  worldPercent: number | null;
}
export interface ReadyState {
  reported: number;
  measured: number;
}
export interface StopProgress {
  waited: number;
  timeout: number;
}

export interface LiveState {
  lines: LogLine[];
  dropped: number;
  metricsHistory: ProcessMetrics[];
  boot: BootState | null;
  ready: ReadyState | null;
  diagnosis: Diagnosis | null;
  progress: StopProgress | null;
  players: string[];
  lastExit: string | null;
}

export const EMPTY_LIVE: LiveState = {
  lines: [],
  dropped: 0,
  metricsHistory: [],
  boot: null,
  ready: null,
  diagnosis: null,
  progress: null,
  players: [],
  lastExit: null,
};

export type LineEvent = Extract<SupervisorEvent, { type: "line" }>;

export type LiveAction =
  | { type: "event"; event: SupervisorEvent }
  | { type: "lines"; events: LineEvent[] }
  | { type: "lagged"; count: number }
  | { type: "newServer" };

function capped<T>(list: T[], item: T, max: number): T[] {
  return list.length >= max ? [...list.slice(list.length - (max - 1)), item] : [...list, item];
}

export function exitText(outcome: string, code: number | null): string {
  const text = Object.prototype.hasOwnProperty.call(EXIT_TEXT, outcome) ? (EXIT_TEXT[outcome] as string) : "Stopped";
  return code === null || code === undefined ? text : `${text} (exit code ${code})`;
}

function logLine(event: LineEvent): LogLine {
  return { seq: event.seq, at_ms: event.at_ms, stream: event.stream, text: event.text, truncated: event.truncated };
}

// A frame's worth of lines with one copy of the kept tail, not one per line.
function appendLines(state: LiveState, events: LineEvent[]): LiveState {
  if (events.length === 0) return state;
  const added = events.slice(Math.max(0, events.length - MAX_LINES)).map(logLine);
  const kept = state.lines.slice(Math.max(0, state.lines.length - (MAX_LINES - added.length)));
  return { ...state, lines: kept.concat(added) };
}

function applyEvent(state: LiveState, event: SupervisorEvent): LiveState {
  switch (event.type) {
    case "line":
      return { ...state, lines: capped(state.lines, logLine(event), MAX_LINES) };
    case "state_changed":
      if (event.to !== "starting") return state;
      return {
        ...state,
        lines: [],
        dropped: 0,
        ready: null,
        diagnosis: null,
        lastExit: null,
        metricsHistory: [],
        boot: null,
        players: [],
      };
    case "players":
      return { ...state, players: [...event.online] };
    case "boot_progress":
      return { ...state, boot: { label: event.label, percent: event.percent, worldPercent: event.world_percent } };
    case "metrics": {
      const sample: ProcessMetrics = {
        at_ms: event.at_ms,
        cpu_percent: event.cpu_percent,
        memory_bytes: event.memory_bytes,
        max_heap_bytes: event.max_heap_bytes,
        uptime_secs: event.uptime_secs,
      };
      return { ...state, metricsHistory: capped(state.metricsHistory, sample, MAX_SAMPLES) };
    }
    case "ready":
      return { ...state, ready: { reported: event.reported_secs, measured: durationMs(event.measured) }, progress: null };
    case "diagnosed":
      return { ...state, diagnosis: { title: event.title, explanation: event.explanation, fix: event.suggested_fix } };
    case "launch_failed":
      return {
        ...state,
        diagnosis: {
          title: "VARN couldn't run Java",
          explanation: `Java is at ${event.java} but would not start.`,
          fix: "Let VARN install a fresh copy of Java from Settings → Minecraft.",
        },
      };
    case "stop_progress":
      return { ...state, progress: { waited: durationMs(event.waited), timeout: durationMs(event.timeout) } };
    case "escalating":
      return { ...state, progress: null };
    case "exited":
      return { ...state, progress: null, lastExit: exitText(String(event.outcome), event.code) };
    default:
      return state;
  }
}

export function liveReducer(state: LiveState, action: LiveAction): LiveState {
  switch (action.type) {
    case "event":
      return applyEvent(state, action.event);
    case "lines":
      return appendLines(state, action.events);
    case "lagged":
      return { ...state, dropped: state.dropped + (Number.isFinite(action.count) ? action.count : 0) };
    case "newServer":
      return { ...state, lines: [], metricsHistory: [], dropped: 0, ready: null, diagnosis: null, lastExit: null };
  }
}

// A back-end notice as an information notice: success reads ok; danger stays danger.
export function noticeTone(notice: Notice): "ok" | "danger" {
  return notice.tone === "danger" ? "danger" : "ok";
}
