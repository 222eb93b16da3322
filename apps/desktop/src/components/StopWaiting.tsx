// A requested stop waiting for the server to exit, told the same way wherever it shows: the
// dashboard, a screen whose action includes the stop, the close question.
import type { StopProgress } from "../lib/live";

export const STOP_WAITING_TITLE = "Waiting for the server to shut down";

// Whole seconds, halves upwards.
const seconds = (ms: number) => Math.floor(ms / 1000 + 0.5);

export function stopWaitingText(progress: StopProgress): string {
  return `${seconds(progress.waited)}s of ${seconds(progress.timeout)}s. It will be force stopped if it does not comply.`;
}

export function StopWaitingNotice({ progress }: { progress: StopProgress }) {
  return (
    <div className="notice" data-tone="info">
      <div className="body">
        <strong>{STOP_WAITING_TITLE}</strong>
        <p>{stopWaitingText(progress)}</p>
      </div>
    </div>
  );
}
