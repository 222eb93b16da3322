// Asked when the window is closed while the server runs: stop it and close, or keep VARN open.
// Keeping VARN open is the safe choice: it has the focus first and Escape takes it.
import { api } from "../lib/api";
import { Modal } from "./Modal";

export interface CloseQuestionProps {
  onKeepOpen: () => void;
}

export function CloseQuestion({ onKeepOpen }: CloseQuestionProps) {
  return (
    <Modal labelledBy="close-question" onEscape={onKeepOpen}>
      <h2 id="close-question">Your server is still running</h2>
      <p>
        Closing VARN also stops the Minecraft server. If you close without stopping it first, Minecraft will not get a
        chance to save the world.
      </p>
      <div className="row">
        <button
          type="button"
          className="btn btn-primary"
          onClick={() => {
            api.closeAfterStopping(true).catch(() => undefined);
          }}
        >
          Stop the server and close
        </button>
        <button type="button" className="btn" data-autofocus onClick={onKeepOpen}>
          Keep VARN open
        </button>
      </div>
    </Modal>
  );
}
