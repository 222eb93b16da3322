// Backups of the open server: take one, list them, verify, restore or delete one, and the
// automatic-backup policy. Wording of reasons, consistency and warnings comes from the back end.
import { useCallback, useEffect, useRef, useState } from "react";
import "../styles/screens/backups.css";
import { api, onBackupProgress, onRestoreStep } from "../lib/api";
import { formatBytes, formatWhen } from "../lib/format";
import type { BackupInterval, BackupPolicyView, BackupProgress, BackupView, RestorePlan, VarnError } from "../lib/types";
import { Card } from "./Card";
import { InfoNotice } from "./ErrorNotice";
import { NumberInput } from "./NumberInput";
import type { ServerScreenProps } from "./screens";
import { ScreenHero } from "./ScreenHero";

export const PHASE_LABEL: Record<BackupProgress["phase"], string> = {
  examining: "Checking the server folder",
  savingWorld: "Asking Minecraft to save the world",
  archiving: "Copying files",
  verifying: "Checking the backup is complete",
};

type Working = "create" | "verify" | "restore" | "delete" | "policy";

const count = (n: number) => n.toLocaleString();

// The keep field's committed text as the number to send; none for an empty or unreadable
// text (a cleared field must never prune backups).
export function keepToSend(text: string): number | null {
  if (text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

function toError(e: unknown): VarnError {
  if (typeof e === "object" && e !== null && "title" in e) return e as VarnError;
  return {
    kind: "internal",
    component: "app",
    operation: "backups",
    serverId: null,
    title: "Something went wrong inside VARN",
    explanation: "",
    actions: [],
    technical: String(e),
    context: {},
  };
}

function ProgressArea({ progress, restoreStep }: { progress: BackupProgress | null; restoreStep: string | null }) {
  const left = restoreStep ?? (progress ? PHASE_LABEL[progress.phase] : "Getting ready…");
  const right = progress && progress.total > 0 ? `${count(progress.done)} / ${count(progress.total)} files` : "";
  const fraction = progress && progress.bytesTotal > 0 ? progress.bytesDone / progress.bytesTotal : null;
  return (
    <div className="backup-progress" aria-live="polite">
      <div className="progress-head">
        <span>{left}</span>
        <span>{right}</span>
      </div>
      <div className="progress">
        {fraction === null ? (
          <div className="progress-fill indeterminate" />
        ) : (
          <div className="progress-fill" style={{ width: `${Math.round(fraction * 100)}%` }} />
        )}
      </div>
    </div>
  );
}

export function Backups({ serverRunning, busy, onBack, onError }: ServerScreenProps) {
  const [backups, setBackups] = useState<BackupView[] | null>(null);
  const [policy, setPolicy] = useState<BackupPolicyView | null>(null);
  const [label, setLabel] = useState("");
  const [working, setWorking] = useState<Working | null>(null);
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const [restoreStep, setRestoreStep] = useState<string | null>(null);
  const [plan, setPlan] = useState<RestorePlan | null>(null);
  const [deleting, setDeleting] = useState<BackupView | null>(null);
  const [verified, setVerified] = useState<ReadonlySet<string>>(new Set());
  const [notice, setNotice] = useState<string | null>(null);
  // Bumped to put the keep field back to the saved value after a text that is not sent.
  const [keepShown, setKeepShown] = useState(0);
  const locked = busy || working !== null;
  const report = useRef(onError);
  const shown = useRef(false);
  useEffect(() => {
    report.current = onError;
  }, [onError]);

  // The list and the policy together: both replace what is shown only once both are there.
  const load = useCallback(
    () =>
      Promise.all([api.listBackups(), api.backupPolicy()]).then(
        ([list, view]) => {
          if (!shown.current) return;
          setBackups(list);
          setPolicy(view);
        },
        (e: unknown) => {
          if (shown.current) report.current(toError(e));
        },
      ),
    [],
  );

  useEffect(() => {
    shown.current = true;
    void load();
    return () => {
      shown.current = false;
    };
  }, [load]);

  useEffect(() => {
    let gone = false;
    const ends: Array<() => void> = [];
    const keep = (p: Promise<() => void>) =>
      void p.then((end) => {
        if (gone) end();
        else ends.push(end);
      });
    keep(onBackupProgress((p) => setProgress(p)));
    keep(onRestoreStep((step) => setRestoreStep(step)));
    return () => {
      gone = true;
      for (const end of ends) end();
    };
  }, []);

  const run = async (name: Working, action: () => Promise<void>) => {
    setWorking(name);
    setNotice(null);
    setProgress(null);
    setRestoreStep(null);
    try {
      await action();
      await load();
    } catch (e) {
      onError(toError(e));
    } finally {
      setWorking(null);
      setProgress(null);
      setRestoreStep(null);
      setPlan(null);
      setDeleting(null);
    }
  };

  const create = () =>
    run("create", async () => {
      const made = await api.createBackup(label.trim());
      setLabel("");
      const left = made.leftOut ? ` ${made.leftOut.text}` : "";
      setNotice(`Backed up ${count(made.fileCount)} files into ${formatBytes(made.sizeBytes)}.${left}`);
    });

  const verify = (b: BackupView) =>
    run("verify", async () => {
      await api.verifyBackup(b.id);
      setVerified((old) => new Set([...old, b.id]));
      setNotice("This backup is intact and readable.");
    });

  const askRestore = async (b: BackupView) => {
    try {
      setPlan(await api.planRestore(b.id));
    } catch (e) {
      onError(toError(e));
    }
  };

  const restore = (p: RestorePlan) =>
    run("restore", async () => {
      const result = await api.restoreBackup(p.backup.id);
      setNotice(
        `Restored ${count(result.filesRestored)} files. The previous state was saved as “${result.safetySnapshot.label}” if you need it back.`,
      );
    });

  const remove = (b: BackupView) =>
    run("delete", async () => {
      await api.deleteBackup(b.id, true);
    });

  const savePolicy = (interval: BackupInterval, keep: number) =>
    run("policy", async () => {
      setPolicy(await api.setBackupPolicy(interval, keep));
    });

  return (
    <div className="screen backups">
      <ScreenHero
        title="Backups"
        subtitle="A compressed copy of the world, configuration, plugins and the server itself. Libraries and caches are left out — they can be downloaded again, worlds cannot."
        locked={locked}
        onBack={onBack}
      />

      {notice !== null ? (
        <InfoNotice tone="ok" title="Done" onDismiss={() => setNotice(null)}>
          <p>{notice}</p>
        </InfoNotice>
      ) : null}

      <Card title="Take a backup">
        {serverRunning ? (
          <InfoNotice tone="info" title="The server is running">
            <p>
              That is fine. VARN will ask Minecraft to save the world and pause writing before it copies anything, then
              let it carry on. A backup taken with the server stopped is still the safest kind.
            </p>
          </InfoNotice>
        ) : null}
        <div className="row">
          <input
            className="input backup-label"
            aria-label="Backup label"
            placeholder="What is this backup for? (optional)"
            spellCheck={false}
            value={label}
            disabled={locked}
            onChange={(e) => setLabel(e.target.value)}
          />
          <button type="button" className="btn btn-primary" disabled={locked} onClick={() => void create()}>
            {working === "create" ? "Backing up…" : "Back up now"}
          </button>
        </div>
        {working !== null ? <ProgressArea progress={progress} restoreStep={restoreStep} /> : null}
      </Card>

      {policy ? (
        <Card title="Automatic backups">
          <div className="row wrap">
            {policy.options.map((option) => (
              <button
                key={option.value}
                type="button"
                className="segment"
                aria-pressed={option.value === policy.interval}
                disabled={locked}
                onClick={() => void savePolicy(option.value, policy.keepAutomatic)}
              >
                {option.label}
              </button>
            ))}
          </div>
          <div className="field-inline">
            <span>Keep the newest</span>
            <NumberInput
              key={keepShown}
              aria-label="Automatic backups to keep"
              className="input"
              min={1}
              max={100}
              value={String(policy.keepAutomatic)}
              disabled={locked}
              onCommit={(text) => {
                const keep = keepToSend(text);
                if (keep !== null) void savePolicy(policy.interval, keep);
                else setKeepShown((n) => n + 1);
              }}
            />
            <span>automatic backups</span>
          </div>
          <p className="hint">Backups you take yourself are never deleted automatically, however many there are.</p>
        </Card>
      ) : null}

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
                    {[formatWhen(b.createdMs), formatBytes(b.sizeBytes), `${count(b.fileCount)} files`, b.reasonLabel].join(
                      " · ",
                    )}
                  </div>
                  <div className="backup-meta subtle">
                    {b.consistencyLabel}
                    {b.minecraftVersion ? ` · Minecraft ${b.minecraftVersion}` : ""}
                  </div>
                  {b.leftOut ? <div className="backup-meta warn-text">{b.leftOut.text}</div> : null}
                </div>
                <div className="backup-actions">
                  <button type="button" className="btn btn-quiet" disabled={locked} onClick={() => void verify(b)}>
                    Verify
                  </button>
                  <button type="button" className="btn" disabled={locked} onClick={() => void askRestore(b)}>
                    Restore
                  </button>
                  <button type="button" className="btn btn-danger" disabled={locked} onClick={() => setDeleting(b)}>
                    Delete
                  </button>
                </div>
              </div>
            ))
          )}
        </div>
      </Card>

      {plan ? (
        <div className="modal-backdrop">
          <div className="modal" role="dialog" aria-modal="true" aria-label="Restore backup">
            <h3>{`Restore “${plan.backup.label}”?`}</h3>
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
              <button type="button" className="btn btn-danger" disabled={locked} onClick={() => void restore(plan)}>
                {working === "restore" ? "Restoring…" : "Restore it"}
              </button>
              <button type="button" className="btn" disabled={locked} onClick={() => setPlan(null)}>
                Cancel
              </button>
            </div>
          </div>
        </div>
      ) : null}

      {deleting ? (
        <div className="modal-backdrop">
          <div className="modal" role="dialog" aria-modal="true" aria-label="Delete backup">
            <h3>{`Delete “${deleting.label}”?`}</h3>
            <p>This permanently deletes the backup archive from disk. It cannot be undone, and it does not affect your server.</p>
            {deleting.protected ? (
              <p className="warn-text">You created this backup yourself, so VARN would never have removed it on its own.</p>
            ) : null}
            <div className="row">
              <button type="button" className="btn btn-danger" disabled={locked} onClick={() => void remove(deleting)}>
                Delete from disk
              </button>
              <button type="button" className="btn" disabled={locked} onClick={() => setDeleting(null)}>
                Keep it
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </div>
  );
}
