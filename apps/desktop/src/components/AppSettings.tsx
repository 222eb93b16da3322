// How VARN itself behaves and how to get help: notices and update checks, the defaults for new
// servers and the Java VARN installed, the diagnostic report, logs and updates, and who VARN is.
// There is no Save button: every change goes to the back end at once and the screen shows its
// answer.
import "../styles/screens/app-settings.css";
import { useCallback, useEffect, useRef, useState } from "react";
import { useOperation } from "../hooks/useOperation";
import { useSubscriptions } from "../hooks/subscriptions";
import { api, onJavaProgress, pickParentFolder, pickSaveLocation } from "../lib/api";
import { formatBytes } from "../lib/format";
import {
  asVarnError,
  type AboutView,
  type AppSettingsPatch,
  type AppSettingsView,
  type DiagnosticsPreview,
  type InstalledRuntime,
  type JavaProgress,
  type JavaStage,
  type NotificationSettings,
  type UpdateStatus,
  type VarnError,
} from "../lib/types";
import { ErrorNotice, InfoNotice } from "./ErrorNotice";
import { NumberInput, numberOf } from "./NumberInput";
import { VarnMark } from "./VarnMark";

export interface AppSettingsProps {
  onBack: () => void;
  onError: (error: VarnError | null) => void;
}

export type Section = "general" | "minecraft" | "support" | "about";

const SECTIONS: Array<{ id: Section; label: string }> = [
  { id: "general", label: "General" },
  { id: "minecraft", label: "Minecraft" },
  { id: "support", label: "Support" },
  { id: "about", label: "About" },
];

// The tab an arrow, Home or End key moves to from tab `at`, going round at the ends.
function tabStep(key: string, at: number): number | null {
  const n = SECTIONS.length;
  switch (key) {
    case "ArrowRight":
      return (at + 1) % n;
    case "ArrowLeft":
      return (at + n - 1) % n;
    case "Home":
      return 0;
    case "End":
      return n - 1;
    default:
      return null;
  }
}

export const FLASH_MS = 1800;
// The page's one copy of the back end's lowest heap (settings::kMinimumHeapMb in
// varn/settings/records.hpp); the back end refuses anything below it whatever the field allows.
const HEAP_MIN_MB = 512;
const HEAP_STEP_MB = 512;
const HEAP_MAX_UNKNOWN_MB = 65536;
export const JAVA_MAJORS = [21, 17];
const MB = 1024 * 1024;

const NOTIFICATION_LABELS: Array<{ key: keyof NotificationSettings; label: string }> = [
  { key: "serverCrashed", label: "Your server stops unexpectedly" },
  { key: "backupFinished", label: "A backup finishes" },
  { key: "backupFailed", label: "A backup fails" },
  { key: "updateAvailable", label: "A VARN update is available" },
];

const STAGE_LABELS: Record<JavaStage, string> = {
  locating: "Finding the right Java",
  downloading: "Downloading Java",
  verifying: "Checking the download",
  installing: "Setting up Java",
  checking: "Making sure it works",
};

export function stageLabel(stage: JavaStage): string {
  return STAGE_LABELS[stage] ?? stage;
}

const NO_UPDATE_SERVER =
  "This build has no update server set up, so VARN cannot check for updates. You will be sent new versions directly.";

function SwitchRow({
  checked,
  label,
  onChange,
}: {
  checked: boolean;
  label: string;
  onChange: (checked: boolean) => void;
}) {
  return (
    <label className="switch-row">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

type Save = (patch: AppSettingsPatch) => void;

function GeneralSection({ settings, save }: { settings: AppSettingsView; save: Save }) {
  return (
    <section className="settings-section">
      <h2>Notifications</h2>
      <p className="hint">VARN only tells you about things you would want interrupting for.</p>
      {NOTIFICATION_LABELS.map(({ key, label }) => (
        <SwitchRow
          key={key}
          checked={settings.notifications[key]}
          label={label}
          onChange={(on) => save({ notifications: { ...settings.notifications, [key]: on } })}
        />
      ))}
      <h2>Updates</h2>
      <SwitchRow
        checked={settings.checkForUpdates}
        label="Check for VARN updates when it starts"
        onChange={(on) => save({ checkForUpdates: on })}
      />
      <p className="hint">
        You are on the <strong>{settings.channel}</strong> channel. Updates never touch your servers, worlds or backups.
      </p>
    </section>
  );
}

function MinecraftSection({
  settings,
  heapRevision,
  save,
  fail,
}: {
  settings: AppSettingsView;
  heapRevision: number;
  save: Save;
  fail: (e: unknown) => void;
}) {
  const [runtimes, setRuntimes] = useState<InstalledRuntime[]>([]);
  const [installing, setInstalling] = useState<JavaProgress | null>(null);
  const { run } = useOperation<"install">(fail);

  const loadRuntimes = useCallback(async () => {
    setRuntimes(await api.managedRuntimes());
  }, []);

  useEffect(() => {
    let gone = false;
    api.managedRuntimes().then(
      (list) => {
        if (!gone) setRuntimes(list);
      },
      () => undefined,
    );
    return () => {
      gone = true;
    };
  }, []);

  useSubscriptions(() => [onJavaProgress((p) => setInstalling(p))]);

  // The install's progress is the screen's mark that it runs.
  const install = async (major: number) => {
    setInstalling({ stage: "locating", bytesDone: 0, bytesTotal: null });
    await run("install", async () => {
      await api.installJava(major);
      await loadRuntimes();
    });
    setInstalling(null);
  };

  const changeFolder = async () => {
    let folder: string | null;
    try {
      folder = await pickParentFolder("Where should new servers go?");
    } catch (e) {
      fail(e);
      return;
    }
    if (folder) save({ serversDir: folder });
  };

  const memory = settings.machineMemoryMb;
  const known = installing?.bytesTotal !== null && installing?.bytesTotal !== undefined && installing.bytesTotal > 0;

  return (
    <section className="settings-section">
      <h2>Default memory for new servers</h2>
      <div className="row">
        <NumberInput
          id="default-heap"
          className="input"
          aria-label="Default memory for new servers"
          min={HEAP_MIN_MB}
          max={memory > 0 ? memory : HEAP_MAX_UNKNOWN_MB}
          step={HEAP_STEP_MB}
          value={String(settings.defaultHeapMb)}
          revision={heapRevision}
          onCommit={(text) => save({ defaultHeapMb: numberOf(text) })}
        />
        <span className="unit">MB</span>
      </div>
      <p className="hint">
        {memory > 0
          ? `This computer has ${formatBytes(memory * MB)}. VARN suggests ${formatBytes(
              settings.recommendedHeapMb * MB,
            )}, which leaves room for Windows and for playing Minecraft on the same machine.`
          : `VARN could not tell how much memory this computer has. It suggests ${formatBytes(
              settings.recommendedHeapMb * MB,
            )} for a server.`}
      </p>

      <h2>Where new servers go</h2>
      <div className="row">
        <input
          type="text"
          className="input"
          readOnly
          spellCheck={false}
          value={settings.serversDir}
          aria-label="Where new servers go"
        />
        <button type="button" className="btn" onClick={() => void changeFolder()}>
          Change…
        </button>
        {settings.serversDirIsDefault ? null : (
          <button type="button" className="btn btn-quiet" onClick={() => save({ serversDir: "" })}>
            Use default
          </button>
        )}
      </div>
      <p className="hint">
        Servers are kept well away from VARN’s own program files, so updating or uninstalling VARN can never remove a
        world.
      </p>

      <h2>Java</h2>
      {runtimes.length === 0 ? (
        <p className="hint">
          VARN has not installed any Java itself. It uses whatever is already on this computer, and offers to download
          the right version when a server needs one that is missing.
        </p>
      ) : (
        <ul className="plain-list">
          {runtimes.map((r) => (
            <li key={r.home}>
              <strong>{`Java ${r.version}`}</strong>
              <span className="muted">{` — ${r.vendor}, installed by VARN`}</span>
              <div className="path">{r.home}</div>
            </li>
          ))}
        </ul>
      )}
      {installing ? (
        <div className="progress-row">
          <span>{stageLabel(installing.stage)}</span>
          {known ? (
            <progress value={installing.bytesDone} max={installing.bytesTotal ?? undefined} />
          ) : (
            <progress />
          )}
        </div>
      ) : (
        <div className="row">
          {JAVA_MAJORS.map((major) => (
            <button key={major} type="button" className="btn" onClick={() => void install(major)}>
              {`Install Java ${major}`}
            </button>
          ))}
        </div>
      )}
      <p className="hint">Downloaded from Eclipse Adoptium and checked against their published checksum. VARN does not bundle Java.</p>
    </section>
  );
}

function SupportSection({
  about,
  fail,
  clearRootError,
}: {
  about: AboutView;
  fail: (e: unknown) => void;
  clearRootError: () => void;
}) {
  const [preview, setPreview] = useState<DiagnosticsPreview | null>(null);
  const [update, setUpdate] = useState<UpdateStatus | null>(null);
  const { isRunning, run } = useOperation<"check" | "update">(fail);
  const checking = isRunning("check");
  const updating = isRunning("update");
  const [copied, setCopied] = useState(false);
  const [exported, setExported] = useState<string | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
    },
    [],
  );

  const attempt = (action: () => Promise<unknown>) => {
    action().catch(fail);
  };

  const buildPreview = async () => {
    clearRootError();
    setPreview(await api.previewDiagnostics());
  };

  const saveReport = async () => {
    const name = await api.diagnosticsFilename();
    const destination = await pickSaveLocation(name);
    if (!destination) return;
    setExported(await api.exportDiagnostics(destination));
  };

  const copySystemInformation = async () => {
    const text = await api.systemInformation();
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      throw asVarnError(e);
    }
    setCopied(true);
    if (copiedTimer.current) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), FLASH_MS);
  };

  const check = () =>
    run("check", async () => {
      setUpdate(await api.checkForUpdates());
    });

  // One update at a time: the button waits for the answer, which on success never comes
  // because the application restarts.
  const installUpdate = () => run("update", () => api.installUpdate());

  return (
    <section className="settings-section">
      <h2>Something not working?</h2>
      <p className="hint">
        A diagnostic report tells whoever is helping you what VARN was actually doing. You can see exactly what is in it
        before you send it.
      </p>
      <div className="row wrap">
        <button type="button" className="btn btn-primary" onClick={() => attempt(buildPreview)}>
          Export a diagnostic report
        </button>
        <button type="button" className="btn" onClick={() => attempt(api.openLogFolder)}>
          Open VARN logs
        </button>
        <button type="button" className="btn" onClick={() => attempt(copySystemInformation)}>
          {copied ? "Copied" : "Copy system information"}
        </button>
        <button
          type="button"
          className="btn"
          onClick={() => attempt(() => api.openExternal(about.discordUrl))}
        >
          Join the VARN Discord
        </button>
      </div>
      {exported !== null ? (
        <InfoNotice tone="ok" title="Report saved" onDismiss={() => setExported(null)}>
          <p>
            Saved to <code>{exported}</code>. Attach it to a message on Discord.
          </p>
        </InfoNotice>
      ) : null}
      {preview ? (
        <div className="diag-preview">
          <div className="diag-head">
            <h3>What VARN would send</h3>
            <span className="muted">{`${formatBytes(preview.totalBytes)} in total`}</span>
          </div>
          <table className="diag-table">
            <thead>
              <tr>
                <th>File</th>
                <th>What it is</th>
                <th>Size</th>
              </tr>
            </thead>
            <tbody>
              {preview.entries.map((entry) => (
                <tr key={entry.name}>
                  <td>
                    <code>{entry.name}</code>
                    {entry.redacted ? (
                      <span className="pill pill-ok" title="Secrets removed">
                        redacted
                      </span>
                    ) : null}
                  </td>
                  <td>{entry.description}</td>
                  <td>{formatBytes(entry.bytes)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <details>
            <summary>Read the notes included with the report</summary>
            <pre className="diag-readme">{preview.readme}</pre>
          </details>
          <div className="row">
            <button type="button" className="btn btn-primary" onClick={() => attempt(saveReport)}>
              Save the report…
            </button>
            <button type="button" className="btn btn-quiet" onClick={() => setPreview(null)}>
              Cancel
            </button>
          </div>
        </div>
      ) : null}

      <h2>Updates</h2>
      {update && !update.configured ? (
        <p className="hint">{NO_UPDATE_SERVER}</p>
      ) : (
        <>
          <div className="row">
            <button type="button" className="btn" disabled={checking} onClick={() => void check()}>
              {checking ? "Checking…" : "Check for updates"}
            </button>
            <span className="muted">{`You have VARN ${about.version}`}</span>
          </div>
          {update?.error ? <p className="hint">{update.error}</p> : null}
          {update?.available ? (
            <div className="update-card">
              <strong>{`VARN ${update.version ?? ""} is available`}</strong>
              {update.notes ? <pre className="release-notes">{update.notes}</pre> : null}
              <button type="button" className="btn btn-primary" disabled={updating} onClick={() => void installUpdate()}>
                Update VARN
              </button>
            </div>
          ) : null}
          {update && !update.available && !update.error ? <p className="hint">VARN is up to date.</p> : null}
        </>
      )}
    </section>
  );
}

function AboutSection({ about }: { about: AboutView }) {
  return (
    <section className="settings-section about">
      <div className="about-brand">
        <VarnMark size={64} decorative />
        <div>
          <h2 className="brand-wordmark small">VARN</h2>
          <div className="muted">{about.expandedName}</div>
          <p className="about-tagline">{about.tagline}</p>
        </div>
      </div>
      <dl className="found-list">
        <div>
          <dt>Version</dt>
          <dd>
            {about.version} <span className="muted">{`(${about.buildProfile} build, ${about.channel} channel)`}</span>
          </dd>
        </div>
        <div>
          <dt>Operating system</dt>
          <dd>{about.os}</dd>
        </div>
        <div>
          <dt>This computer</dt>
          <dd>{`${about.arch} · ${about.cpuCount} cores · ${formatBytes(about.memoryMb * MB)} RAM`}</dd>
        </div>
        {about.settingsPath !== null ? (
          <div>
            <dt>Settings file</dt>
            <dd className="path">{about.settingsPath}</dd>
          </div>
        ) : null}
        {about.logDir !== null ? (
          <div>
            <dt>Logs</dt>
            <dd className="path">{about.logDir}</dd>
          </div>
        ) : null}
      </dl>
    </section>
  );
}

export function AppSettings({ onBack, onError }: AppSettingsProps) {
  const [section, setSection] = useState<Section>("general");
  const [settings, setSettings] = useState<AppSettingsView | null>(null);
  const [about, setAbout] = useState<AboutView | null>(null);
  const [error, setError] = useState<VarnError | null>(null);
  const [saved, setSaved] = useState(false);
  // Bumped after every memory save, so the field shows the stored value again after a refusal.
  const [heapRevision, setHeapRevision] = useState(0);
  const timers = useRef<Set<ReturnType<typeof setTimeout>>>(new Set());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  useEffect(() => {
    let gone = false;
    const keep = <T,>(call: Promise<T>, set: (value: T) => void) =>
      call.then(
        (value) => {
          if (!gone) set(value);
        },
        (e) => {
          if (!gone) setError(asVarnError(e));
        },
      );
    void keep(api.appSettings(), setSettings);
    void keep(api.about(), setAbout);
    return () => {
      gone = true;
    };
  }, []);

  const fail = useCallback((e: unknown) => setError(asVarnError(e)), []);

  const save = useCallback((patch: AppSettingsPatch) => {
    setError(null);
    void (async () => {
      try {
        setSettings(await api.setAppSettings(patch));
        setSaved(true);
        const timer = setTimeout(() => {
          timers.current.delete(timer);
          setSaved(false);
        }, FLASH_MS);
        timers.current.add(timer);
      } catch (e) {
        setError(asVarnError(e));
      } finally {
        if ("defaultHeapMb" in patch) setHeapRevision((n) => n + 1);
      }
    })();
  }, []);

  const body = (() => {
    if (!settings || !about) return <div className="skeleton-block" />;
    switch (section) {
      case "general":
        return <GeneralSection settings={settings} save={save} />;
      case "minecraft":
        return <MinecraftSection settings={settings} heapRevision={heapRevision} save={save} fail={fail} />;
      case "support":
        return <SupportSection about={about} fail={fail} clearRootError={() => onError(null)} />;
      case "about":
        return <AboutSection about={about} />;
    }
  })();

  return (
    <div className="panel">
      <div className="panel-head">
        <div>
          <h1>Settings</h1>
          <p className="panel-sub">How VARN behaves, and how to get help.</p>
        </div>
        <div className="row">
          {saved ? <span className="saved-flash">Saved</span> : null}
          <button type="button" className="btn" onClick={onBack}>
            Back
          </button>
        </div>
      </div>
      {error ? <ErrorNotice error={error} onDismiss={() => setError(null)} /> : null}
      {settings && about ? (
        <div className="tabs" role="tablist" aria-label="Settings sections">
          {SECTIONS.map(({ id, label }, i) => (
            <button
              key={id}
              id={`settings-tab-${id}`}
              type="button"
              role="tab"
              className="tab"
              aria-selected={section === id}
              aria-controls="settings-panel"
              tabIndex={section === id ? 0 : -1}
              onClick={() => setSection(id)}
              onKeyDown={(e) => {
                const to = tabStep(e.key, i);
                if (to === null) return;
                e.preventDefault();
                setSection(SECTIONS[to]!.id);
                document.getElementById(`settings-tab-${SECTIONS[to]!.id}`)?.focus();
              }}
            >
              {label}
            </button>
          ))}
        </div>
      ) : null}
      {settings && about ? (
        <div id="settings-panel" role="tabpanel" aria-labelledby={`settings-tab-${section}`}>
          {body}
        </div>
      ) : (
        body
      )}
    </div>
  );
}

