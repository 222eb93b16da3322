// The two questions asked before a backup replaces the server's files or leaves the disk. Both
// hold the keyboard while they are up; Escape and the focused first choice are the safe way out.
import { useId } from "react";
import { formatWhen } from "../../lib/format";
import type { BackupView, RestorePlan } from "../../lib/types";
import { Modal } from "../Modal";

export interface RestoreConfirmationProps {
  plan: RestorePlan;
  locked: boolean;
  restoring: boolean;
  onRestore: () => void;
  onCancel: () => void;
}

export function RestoreConfirmation({ plan, locked, restoring, onRestore, onCancel }: RestoreConfirmationProps) {
  const heading = useId();
  return (
    <Modal labelledBy={heading} onEscape={() => (locked ? undefined : onCancel())}>
      <h2 id={heading}>{`Restore “${plan.backup.label}”?`}</h2>
      <p>
        {`This replaces the world and configuration with the copy taken on ${formatWhen(plan.backup.createdMs)}. Anything built since then will be gone.`}
      </p>
      <p>
        <strong>VARN saves the server as it is now first</strong>, so this can be undone.
      </p>
      {plan.serverRunning ? <p>The server will be stopped before the restore starts.</p> : null}
      {plan.warnings.map((w, i) => (
        <p key={i} className="warn-text">
          {w}
        </p>
      ))}
      <div className="row">
        <button type="button" className="btn btn-danger" disabled={locked} onClick={onRestore}>
          {restoring ? "Restoring…" : "Restore it"}
        </button>
        <button type="button" className="btn" data-autofocus disabled={locked} onClick={onCancel}>
          Cancel
        </button>
      </div>
    </Modal>
  );
}

export interface DeleteConfirmationProps {
  backup: BackupView;
  locked: boolean;
  onDelete: () => void;
  onKeep: () => void;
}

export function DeleteConfirmation({ backup, locked, onDelete, onKeep }: DeleteConfirmationProps) {
  const heading = useId();
  return (
    <Modal labelledBy={heading} onEscape={() => (locked ? undefined : onKeep())}>
      <h2 id={heading}>{`Delete “${backup.label}”?`}</h2>
      <p>This permanently deletes the backup archive from disk. It cannot be undone, and it does not affect your server.</p>
      {backup.protected ? (
        <p className="warn-text">You created this backup yourself, so VARN would never have removed it on its own.</p>
      ) : null}
      <div className="row">
        <button type="button" className="btn btn-danger" disabled={locked} onClick={onDelete}>
          Delete from disk
        </button>
        <button type="button" className="btn" data-autofocus disabled={locked} onClick={onKeep}>
          Keep it
        </button>
      </div>
    </Modal>
  );
}
