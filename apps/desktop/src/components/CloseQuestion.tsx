// Asked when the window is closed while the server runs: stop it and close, or keep VARN open.
// Keeping VARN open is the safe choice: it has the focus first and Escape takes it. Once the stop
// is asked for it cannot be taken back, so the question becomes a report of the stop with no
// choice left to offer.
import type { StopProgress } from "../lib/live";
import { Modal } from "./Modal";
import { ProgressBar } from "./ProgressBar";
import { STOP_WAITING_TITLE, stopWaitingText } from "./StopWaiting";

export interface CloseQuestionProps {
  // The stop-and-close request has been sent.
  stopping: boolean;
  progress: StopProgress | null;
  onStopAndClose: () => void;
  onKeepOpen: () => void;
}

export function CloseQuestion({ stopping, progress, onStopAndClose, onKeepOpen }: CloseQuestionProps) {
  if (stopping) {
    const waiting = progress
      ? `${STOP_WAITING_TITLE}: ${stopWaitingText(progress)}`
      : "Asking the server to stop…";
    return (
      <Modal key="stopping" labelledBy="close-stopping" onEscape={() => undefined}>
        <h2 id="close-stopping">Stopping the server</h2>
        <p>VARN will close when the server has stopped.</p>
        <p className="close-progress" aria-live="polite">
          {waiting}
        </p>
        <ProgressBar
          fraction={progress && progress.timeout > 0 ? progress.waited / progress.timeout : null}
          label={STOP_WAITING_TITLE}
        />
      </Modal>
    );
  }
  return (
    <Modal key="asking" labelledBy="close-question" onEscape={onKeepOpen}>
      <h2 id="close-question">Your server is still running</h2>
      <p>
        Closing VARN also stops the Minecraft server. If you close without stopping it first, Minecraft will not get a
        chance to save the world.
      </p>
      <div className="row">
        <button type="button" className="btn btn-primary" onClick={onStopAndClose}>
          Stop the server and close
        </button>
        <button type="button" className="btn" data-autofocus onClick={onKeepOpen}>
          Keep VARN open
        </button>
      </div>
    </Modal>
  );
}
