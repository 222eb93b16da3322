// What the operation under way has reached: the restore step or the backup phase, the files
// counted, and a bar that fills by bytes.
import { formatCount } from "../../lib/format";
import type { BackupProgress } from "../../lib/types";
import { ProgressBar } from "../ProgressBar";

export const PHASE_LABEL: Record<BackupProgress["phase"], string> = {
  examining: "Checking the server folder",
  savingWorld: "Asking Minecraft to save the world",
  archiving: "Copying files",
  verifying: "Checking the backup is complete",
};

export const count = formatCount;

export function BackupProgressArea({ progress, restoreStep }: { progress: BackupProgress | null; restoreStep: string | null }) {
  const left = restoreStep ?? (progress ? PHASE_LABEL[progress.phase] : "Getting ready…");
  const right = progress && progress.total > 0 ? `${count(progress.done)} / ${count(progress.total)} files` : "";
  const fraction = progress && progress.bytesTotal > 0 ? progress.bytesDone / progress.bytesTotal : null;
  return (
    <div className="backup-progress">
      <div className="progress-head" aria-live="polite">
        <span>{left}</span>
        <span>{right}</span>
      </div>
      <ProgressBar fraction={fraction} label={left} />
    </div>
  );
}
