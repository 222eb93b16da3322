// Backups of the open server: take one, list them, verify, restore or delete one, and the
// automatic-backup policy. Wording of reasons, consistency and warnings comes from the back end.
import { useCallback, useEffect, useRef, useState } from "react";
import "../styles/screens/backups.css";
import { api, onBackupProgress, onRestoreStep } from "../lib/api";
import { formatBytes } from "../lib/format";
import { asVarnError, type BackupInterval, type BackupPolicyView, type BackupProgress, type BackupView, type RestorePlan } from "../lib/types";
import { useOperation } from "../hooks/useOperation";
import { useSubscriptions } from "../hooks/subscriptions";
import { BackupList } from "./backups/BackupList";
import { BackupPolicy } from "./backups/BackupPolicy";
import { BackupProgressArea, count } from "./backups/BackupProgress";
import { DeleteConfirmation, RestoreConfirmation } from "./backups/BackupConfirmations";
import { Card } from "./Card";
import { InfoNotice } from "./ErrorNotice";
import type { ServerScreenProps } from "./ServerScreenProps";
import { ScreenHero } from "./ScreenHero";

export { PHASE_LABEL } from "./backups/BackupProgress";
export { keepToSend } from "./backups/BackupPolicy";

type Working = "create" | "verify" | "restore" | "delete" | "policy";

export function Backups({ serverRunning, busy, onBack, onError }: ServerScreenProps) {
  const [backups, setBackups] = useState<BackupView[] | null>(null);
  const [policy, setPolicy] = useState<BackupPolicyView | null>(null);
  const [label, setLabel] = useState("");
  const [progress, setProgress] = useState<BackupProgress | null>(null);
  const [restoreStep, setRestoreStep] = useState<string | null>(null);
  const [plan, setPlan] = useState<RestorePlan | null>(null);
  const [deleting, setDeleting] = useState<BackupView | null>(null);
  const [verified, setVerified] = useState<ReadonlySet<string>>(new Set());
  const [notice, setNotice] = useState<string | null>(null);
  // Bumped after every policy answer, so the keep field shows what was stored, refusals included.
  const [policyRevision, setPolicyRevision] = useState(0);
  const { working, run: operate } = useOperation<Working>(onError);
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
          if (shown.current) report.current(asVarnError(e));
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

  useSubscriptions(() => [onBackupProgress((p) => setProgress(p)), onRestoreStep((step) => setRestoreStep(step))]);

  // An operation clears what the last one left, reloads after success, and ends with any
  // confirmation closed.
  const run = async (name: Working, action: () => Promise<void>) => {
    setNotice(null);
    setProgress(null);
    setRestoreStep(null);
    await operate(name, async () => {
      await action();
      await load();
    });
    setProgress(null);
    setRestoreStep(null);
    setPlan(null);
    setDeleting(null);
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
      onError(asVarnError(e));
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
      try {
        setPolicy(await api.setBackupPolicy(interval, keep));
      } finally {
        setPolicyRevision((n) => n + 1);
      }
    });

  return (
    <div className="screen backups" data-busy={working !== null ? "" : undefined}>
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
        {working !== null ? <BackupProgressArea progress={progress} restoreStep={restoreStep} /> : null}
      </Card>

      {policy ? (
        <BackupPolicy
          policy={policy}
          revision={policyRevision}
          locked={locked}
          onSave={(interval, keep) => void savePolicy(interval, keep)}
          onUnreadable={() => setPolicyRevision((n) => n + 1)}
        />
      ) : null}

      <BackupList
        backups={backups}
        verified={verified}
        locked={locked}
        onVerify={(b) => void verify(b)}
        onRestore={(b) => void askRestore(b)}
        onDelete={setDeleting}
      />

      {plan ? (
        <RestoreConfirmation
          plan={plan}
          locked={locked}
          restoring={working === "restore"}
          onRestore={() => void restore(plan)}
          onCancel={() => setPlan(null)}
        />
      ) : null}

      {deleting ? (
        <DeleteConfirmation backup={deleting} locked={locked} onDelete={() => void remove(deleting)} onKeep={() => setDeleting(null)} />
      ) : null}
    </div>
  );
}
