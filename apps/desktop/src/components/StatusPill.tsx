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

// With announce, the pill is a polite live region: assistive technology reads out each change
// of state. One pill on the page announces; the others would repeat it.
export function StatusPill({ state, label, announce = false }: { state: ServerState | string; label?: string; announce?: boolean }) {
  const fallback = Object.prototype.hasOwnProperty.call(FALLBACK, state) ? FALLBACK[state as ServerState] : "Unknown";
  return (
    <span className="pill" data-tone={state} role={announce ? "status" : undefined}>
      <span className="dot" aria-hidden="true" />
      {label ?? fallback}
    </span>
  );
}
