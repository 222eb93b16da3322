// The question before a delete, with the paths it would remove.
export interface DeleteConfirmProps {
  paths: string[];
  locked: boolean;
  onCancel: () => void;
  onDelete: () => void;
}

export function DeleteConfirm({ paths, locked, onCancel, onDelete }: DeleteConfirmProps) {
  return (
    <div className="file-confirm" role="alertdialog" aria-label="Delete for good?">
      <strong>
        Delete {paths.length === 1 ? "this" : `these ${paths.length}`} for good? Folders go with everything inside
        them.
      </strong>
      <ul>
        {paths.map((path) => (
          <li key={path}>{path}</li>
        ))}
      </ul>
      <div className="create-actions">
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn" data-variant="danger" disabled={locked} onClick={onDelete}>
          Delete
        </button>
      </div>
    </div>
  );
}
