import type { ServerState } from "../lib/types";

export const FALLBACK: Record<ServerState, string> = {
  never_started: "Not started yet",
  stopped: "Stopped",
  starting: "Starting",
  running: "Online",
  stopping: "Stopping",
  crashed: "Crashed",
  unknown: "Checking",
};

export function StatusPill({ state, label }: { state: ServerState | string; label?: string }) {
  const fallback = Object.prototype.hasOwnProperty.call(FALLBACK, state) ? FALLBACK[state as ServerState] : "Unknown";
  return (
    <span className="pill" data-tone={state}>
      <span className="dot" aria-hidden="true" />
      {label ?? fallback}
    </span>
  );
}
