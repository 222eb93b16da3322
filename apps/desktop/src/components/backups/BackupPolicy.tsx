// How often VARN backs up by itself and how many of those automatic backups it keeps.
import type { BackupInterval, BackupPolicyView } from "../../lib/types";
import { Card } from "../Card";
import { NumberInput } from "../NumberInput";

// The keep field's committed text as the number to send: an empty field reads as 0 (the back end
// makes it 1); a text that is not a finite number sends nothing.
export function keepToSend(text: string): number | null {
  if (text.trim() === "") return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

export interface BackupPolicyProps {
  policy: BackupPolicyView;
  // Bumped after every answer to a policy change, refusals included.
  revision: number;
  locked: boolean;
  onSave: (interval: BackupInterval, keepAutomatic: number) => void;
  // A keep text that is not sent: the field shows the stored value again.
  onUnreadable: () => void;
}

export function BackupPolicy({ policy, revision, locked, onSave, onUnreadable }: BackupPolicyProps) {
  return (
    <Card title="Automatic backups">
      <div className="row wrap">
        {policy.options.map((option) => (
          <button
            key={option.value}
            type="button"
            className="segment"
            aria-pressed={option.value === policy.interval}
            disabled={locked}
            onClick={() => onSave(option.value, policy.keepAutomatic)}
          >
            {option.label}
          </button>
        ))}
      </div>
      <div className="field-inline">
        <span>Keep the newest</span>
        <NumberInput
          aria-label="Automatic backups to keep"
          className="input"
          min={1}
          max={100}
          value={String(policy.keepAutomatic)}
          revision={revision}
          disabled={locked}
          onCommit={(text) => {
            const keep = keepToSend(text);
            if (keep === null) onUnreadable();
            else onSave(policy.interval, keep);
          }}
        />
        <span>automatic backups</span>
      </div>
      <p className="hint">Backups you take yourself are never deleted automatically, however many there are.</p>
    </Card>
  );
}
