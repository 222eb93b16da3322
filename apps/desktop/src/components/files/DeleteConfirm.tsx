// The question before a delete, with the paths it would remove. It holds the keyboard as every
// confirmation does; Escape and the focused Cancel are the safe way out.
import { useId } from "react";
import { Modal } from "../Modal";

export interface DeleteConfirmProps {
  paths: string[];
  locked: boolean;
  onCancel: () => void;
  onDelete: () => void;
}

export function DeleteConfirm({ paths, locked, onCancel, onDelete }: DeleteConfirmProps) {
  const heading = useId();
  return (
    <Modal labelledBy={heading} onEscape={onCancel}>
      <h2 id={heading}>{`Delete ${paths.length === 1 ? "this" : `these ${paths.length}`} for good?`}</h2>
      <p>Folders go with everything inside them.</p>
      <ul className="delete-paths">
        {paths.map((path) => (
          <li key={path}>{path}</li>
        ))}
      </ul>
      <div className="row">
        <button type="button" className="btn" data-variant="danger" disabled={locked} onClick={onDelete}>
          Delete
        </button>
        <button type="button" className="btn" data-autofocus onClick={onCancel}>
          Cancel
        </button>
      </div>
    </Modal>
  );
}
