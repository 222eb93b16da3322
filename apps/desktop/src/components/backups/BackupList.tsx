// The saved backups, newest first, each with what it is and its three actions.
import { formatBytes, formatWhen } from "../../lib/format";
import type { BackupView } from "../../lib/types";
import { Card } from "../Card";
import { count } from "./BackupProgress";

export interface BackupListProps {
  backups: BackupView[] | null;
  verified: ReadonlySet<string>;
  locked: boolean;
  onVerify: (backup: BackupView) => void;
  onRestore: (backup: BackupView) => void;
  onDelete: (backup: BackupView) => void;
}

export function BackupList({ backups, verified, locked, onVerify, onRestore, onDelete }: BackupListProps) {
  return (
    <Card title="Saved backups" marks={backups ? <span className="pill">{backups.length}</span> : null}>
      <div className="file-list">
        {backups === null ? (
          <>
            <div className="skeleton-row" />
            <div className="skeleton-row" />
          </>
        ) : backups.length === 0 ? (
          <div className="backup-empty">
            <strong>No backups yet.</strong>
            <p>
              Take one before you change anything you would miss — installing a plugin, changing the world, or letting
              friends on for the first time.
            </p>
          </div>
        ) : (
          backups.map((b) => (
            <div key={b.id} className="backup-row list-row" data-backup={b.id}>
              <div className="backup-main">
                <div className="backup-label-text">
                  <span>{b.label}</span>
                  {b.protected ? (
                    <span className="badge" title="Retention never deletes this">
                      Kept
                    </span>
                  ) : null}
                  {verified.has(b.id) ? <span className="badge">Verified</span> : null}
                </div>
                <div className="backup-meta">
                  {[formatWhen(b.createdMs), formatBytes(b.sizeBytes), `${count(b.fileCount)} files`, b.reasonLabel].join(" · ")}
                </div>
                <div className="backup-meta subtle">
                  {b.consistencyLabel}
                  {b.minecraftVersion ? ` · Minecraft ${b.minecraftVersion}` : ""}
                </div>
                {b.leftOut ? <div className="backup-meta warn-text">{b.leftOut.text}</div> : null}
              </div>
              <div className="backup-actions">
                <button type="button" className="btn btn-quiet" disabled={locked} onClick={() => onVerify(b)}>
                  Verify
                </button>
                <button type="button" className="btn" disabled={locked} onClick={() => onRestore(b)}>
                  Restore
                </button>
                <button type="button" className="btn btn-danger" disabled={locked} onClick={() => onDelete(b)}>
                  Delete
                </button>
              </div>
            </div>
          ))
        )}
      </div>
    </Card>
  );
}
