import { useCallback, useEffect, useReducer, useRef, useState } from "react";
import {
  api,
  onCloseRequested,
  onNotice,
  onProvisionProgress,
  onSupervisorEvent,
  onSupervisorLag,
  pickServerFolder,
} from "./lib/api";
import { EMPTY_LIVE, liveReducer, noticeTone, type LineEvent } from "./lib/live";
import {
  asVarnError,
  type AppSettingsView,
  type NewServerSpec,
  type Notice,
  type RecentServer,
  type ReconcileReport,
  type Remedy,
  type ServerState,
  type ServerSummary,
  type StateView,
  type VarnError,
} from "./lib/types";
import { ErrorNotice, InfoNotice } from "./components/ErrorNotice";
import { frameBatcher } from "./components/Console";
import { ServerList } from "./components/ServerList";
import { Sidebar, type NavTarget } from "./components/Sidebar";
import { StatusPill } from "./components/StatusPill";
import { VarnMark } from "./components/VarnMark";
import { SCREENS, type ProvisionProgress, type Screens } from "./components/screens";
// The screens register themselves in SCREENS.
import "./components/CreateServer";
import "./components/Dashboard";
import "./components/ImportServer";
import "./components/ServerSettings";
import "./components/Welcome";

export type View =
  | "welcome"
  | "home"
  | "create"
  | "import"
  | "dashboard"
  | "properties"
  | "files"
  | "backups"
  | "schedules"
  | "settings";

const SERVER_VIEWS: ReadonlySet<View> = new Set(["dashboard", "properties", "files", "backups", "schedules"]);
const NAV_VIEWS: ReadonlySet<View> = new Set(["properties", "files", "backups", "schedules", "settings"]);

const INITIAL_STATUS: StateView = { state: "never_started", label: "Not started yet", canStart: true, isActive: false };

export function App({ screens = SCREENS }: { screens?: Partial<Screens> }) {
  const [view, setView] = useState<View>("home");
  const [summary, setSummary] = useState<ServerSummary | null>(null);
  const [status, setStatus] = useState<StateView>(INITIAL_STATUS);
  const [recents, setRecents] = useState<RecentServer[]>([]);
  const [settings, setSettings] = useState<AppSettingsView | null>(null);
  const [version, setVersion] = useState("");
  const [tagline, setTagline] = useState("");
  const [reconciled, setReconciled] = useState<ReconcileReport[]>([]);
  const [error, setError] = useState<VarnError | null>(null);
  // A count, so that one action ending does not free the controls while another still runs.
  const [busyCount, setBusyCount] = useState(0);
  const busy = busyCount > 0;
  const [closing, setClosing] = useState(false);
  const [provisionProgress, setProvisionProgress] = useState<ProvisionProgress | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [live, dispatchLive] = useReducer(liveReducer, EMPTY_LIVE);

  const summaryRef = useRef(summary);
  useEffect(() => {
    summaryRef.current = summary;
  }, [summary]);

  const beginBusy = useCallback(() => setBusyCount((n) => n + 1), []);
  const endBusy = useCallback(() => setBusyCount((n) => n - 1), []);

  // State answers can come back out of order; only an answer newer than the last one applied
  // may replace the status.
  const stateTickets = useRef({ issued: 0, applied: 0 });
  const refreshState = useCallback(async (expected?: ServerState) => {
    if (expected) setStatus((s) => ({ ...s, state: expected }));
    const ticket = ++stateTickets.current.issued;
    try {
      const answer = await api.state();
      if (ticket > stateTickets.current.applied) {
        stateTickets.current.applied = ticket;
        setStatus(answer);
      }
    } catch {
      // The next event corrects it.
    }
  }, []);

  const refreshRecents = useCallback(async () => {
    setRecents(await api.listRecentServers());
  }, []);

  const run = useCallback(
    async (action: () => Promise<unknown>) => {
      beginBusy();
      setError(null);
      try {
        await action();
      } catch (e) {
        setError(asVarnError(e));
      } finally {
        endBusy();
      }
    },
    [beginBusy, endBusy],
  );

  // Start-up, once.
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        const [appSettings, about] = await Promise.all([api.appSettings(), api.about()]);
        setSettings(appSettings);
        setVersion(about.version);
        setTagline(about.tagline);
        const list = await api.listRecentServers();
        setRecents(list);
        if (!appSettings.firstRunCompleted && list.length === 0) setView("welcome");
        const reports = await api.reconcileServers();
        if (reports.length > 0) setReconciled(reports);
      } catch (e) {
        setError(asVarnError(e));
      }
    })();
  }, []);

  // The five subscriptions of the page's lifetime.
  useEffect(() => {
    let gone = false;
    const releases: Array<() => void> = [];
    const keep = (registration: Promise<() => void>) => {
      registration.then(
        (release) => (gone ? release() : releases.push(release)),
        () => undefined,
      );
    };
    const lines = frameBatcher<LineEvent>((events) => dispatchLive({ type: "lines", events }));
    keep(
      onSupervisorEvent((event) => {
        if (event.type === "line") return lines.push(event);
        lines.flush();
        dispatchLive({ type: "event", event });
        if (event.type === "state_changed") void refreshState(event.to);
      }),
    );
    keep(
      onSupervisorLag((count) => {
        lines.flush();
        dispatchLive({ type: "lagged", count });
      }),
    );
    keep(onProvisionProgress((done, total) => setProvisionProgress({ done, total })));
    keep(onNotice((n) => setNotice(n)));
    keep(onCloseRequested(() => setClosing(true)));
    return () => {
      gone = true;
      lines.dispose();
      for (const release of releases.splice(0)) release();
    };
  }, [refreshState]);

  const adopt = useCallback(
    async (next: ServerSummary) => {
      setSummary(next);
      dispatchLive({ type: "newServer" });
      await refreshState();
      setView("dashboard");
      refreshRecents().catch(() => undefined);
    },
    [refreshState, refreshRecents],
  );

  const openFolder = useCallback(
    async (path: string) => {
      beginBusy();
      setError(null);
      try {
        await adopt(await api.openServer(path));
      } catch (e) {
        setError(asVarnError(e));
      } finally {
        endBusy();
      }
    },
    [adopt, beginBusy, endBusy],
  );

  const choose = useCallback(async () => {
    let folder: string | null;
    try {
      folder = await pickServerFolder();
    } catch (e) {
      setError(asVarnError(e));
      return;
    }
    if (folder) await openFolder(folder);
  }, [openFolder]);

  const createServer = useCallback(
    async (spec: NewServerSpec, heapMb: number) => {
      beginBusy();
      setError(null);
      setProvisionProgress({ done: 0, total: null });
      try {
        await adopt(await api.createServer(spec, heapMb));
        api.completeFirstRun().catch(() => undefined);
      } catch (e) {
        setError(asVarnError(e));
      } finally {
        endBusy();
        setProvisionProgress(null);
      }
    },
    [adopt, beginBusy, endBusy],
  );

  const adoptImported = useCallback(
    (next: ServerSummary) => {
      setSummary(next);
      void refreshState();
      refreshRecents().catch(() => undefined);
      api.completeFirstRun().catch(() => undefined);
      setView("dashboard");
    },
    [refreshState, refreshRecents],
  );

  const forget = useCallback(
    async (path: string) => {
      try {
        await api.forgetServer(path);
        await refreshRecents();
      } catch (e) {
        setError(asVarnError(e));
      }
    },
    [refreshRecents],
  );

  const acceptEula = useCallback(
    () =>
      run(async () => {
        await api.acceptEula();
        const open = summaryRef.current;
        if (!open) return;
        const fresh = await api.identifyServer(open.directory);
        // Identification does not know the server's id or display name; keep them.
        setSummary((s) => (s && s.directory === open.directory ? { ...s, eula: fresh.eula, evidence: fresh.evidence } : s));
      }),
    [run],
  );

  const applyRemedy = useCallback(
    (remedy: Remedy) => {
      switch (remedy) {
        case "installJava":
        case "exportDiagnostics":
          setError(null);
          setView("settings");
          break;
        case "openLaunchSettings":
          setError(null);
          setView("properties");
          break;
        case "reviewEula":
          setError(null);
          setView("dashboard");
          break;
        case "retry":
          setError(null);
          break;
        case "openServerFolder":
          void run(() => api.openServerFolder());
          break;
        case "openLogs":
          void run(() => api.openLogFolder());
          break;
        case "stopServer":
          void run(() => api.stop());
          break;
        case "freeDiskSpace":
        case "showDetails":
          break;
      }
    },
    [run],
  );

  const stopUnsupervised = (report: ReconcileReport) =>
    run(async () => {
      await api.stopUnsupervised(report.directory, report.pid as number);
      setReconciled((list) => list.filter((r) => r.directory !== report.directory));
    });

  const leaveFlow = () => setView(summary ? "dashboard" : "home");

  const Welcome = screens.welcome;
  if (view === "welcome") {
    return (
      <div className="app app-bare">
        {Welcome ? (
          <Welcome
            version={version}
            tagline={tagline}
            showAlphaNotice={settings !== null && !settings.alphaNoticeAcknowledged}
            onAcknowledge={() => {
              void (async () => {
                try {
                  await api.acknowledgeAlphaNotice();
                  setSettings(await api.appSettings());
                } catch {
                  // The notice stays.
                }
              })();
            }}
            onCreate={() => setView("create")}
            onImport={() => setView("import")}
          />
        ) : null}
      </div>
    );
  }

  const serverList = (
    <ServerList
      recents={recents}
      busy={busy}
      onOpen={(dir) => void openFolder(dir)}
      onForget={(dir) => void forget(dir)}
      onCreate={() => setView("create")}
      onImport={() => setView("import")}
    />
  );

  const content = (() => {
    if (!summary && (SERVER_VIEWS.has(view) || view === "home")) return serverList;
    const onError = (e: VarnError) => setError(e);
    const back = () => setView("dashboard");
    switch (view) {
      case "home":
      case "dashboard": {
        const Dashboard = screens.dashboard;
        if (!Dashboard || !summary) return null;
        return (
          <Dashboard
            summary={summary}
            state={status.state}
            stateLabel={status.label}
            ready={live.ready}
            diagnosis={live.diagnosis}
            progress={live.progress}
            lastExit={live.lastExit}
            busy={busy}
            lines={live.lines}
            dropped={live.dropped}
            metrics={live.metricsHistory[live.metricsHistory.length - 1] ?? null}
            metricsHistory={live.metricsHistory}
            boot={live.boot}
            players={live.players}
            onStart={() => void run(() => api.start())}
            onStop={() => void run(() => api.stop())}
            onKill={() => void run(() => api.kill())}
            onAcceptEula={() => void acceptEula()}
            onSend={(command) => void run(() => api.sendCommand(command))}
          />
        );
      }
      case "create": {
        const Create = screens.create;
        return Create ? (
          <Create busy={busy} progress={provisionProgress} onCreate={(s, h) => void createServer(s, h)} onCancel={leaveFlow} />
        ) : null;
      }
      case "import": {
        const Import = screens.import;
        return Import ? <Import busy={busy} onImported={adoptImported} onCancel={leaveFlow} /> : null;
      }
      case "properties": {
        const Properties = screens.properties;
        return Properties ? <Properties busy={busy} onSaved={setSummary} onBack={back} onError={onError} /> : null;
      }
      case "files": {
        const Files = screens.files;
        return Files ? <Files serverRunning={status.isActive} busy={busy} onBack={back} onError={onError} /> : null;
      }
      case "backups": {
        const Backups = screens.backups;
        return Backups ? <Backups serverRunning={status.isActive} busy={busy} onBack={back} onError={onError} /> : null;
      }
      case "schedules": {
        const Schedules = screens.schedules;
        return Schedules ? <Schedules busy={busy} onBack={back} onError={onError} /> : null;
      }
      case "settings": {
        const Settings = screens.settings;
        return Settings ? <Settings onBack={leaveFlow} onError={(e) => setError(e)} /> : null;
      }
      default:
        return null;
    }
  })();

  const navTarget: NavTarget = NAV_VIEWS.has(view) ? (view as NavTarget) : "dashboard";

  return (
    <div className="app">
      <Sidebar current={navTarget} serverOpen={summary !== null} onNavigate={(t) => setView(t)} version={version} />
      <div className="main">
        <header className="topbar">
          <div className="server-chip">
            <VarnMark size={22} decorative />
            {summary ? (
              <div>
                <div className="name">{summary.name}</div>
                <div className="path">{summary.directory}</div>
              </div>
            ) : (
              <div className="path">No server open</div>
            )}
          </div>
          <div className="spacer" />
          {summary ? <StatusPill state={status.state} label={status.label} /> : null}
          <button type="button" className="btn" disabled={busy} onClick={() => void choose()}>
            {summary ? "Open another" : "Open a server"}
          </button>
        </header>
        <main className="content">
          {notice ? (
            <InfoNotice tone={noticeTone(notice)} title={notice.title} onDismiss={() => setNotice(null)}>
              <p>{notice.body}</p>
            </InfoNotice>
          ) : null}
          {reconciled.map((report) => (
            <InfoNotice
              key={report.directory}
              tone={report.stillRunning ? "warn" : "info"}
              title={report.stillRunning ? `${report.name} is still running` : `${report.name} was stopped when VARN closed`}
              onDismiss={() => setReconciled((list) => list.filter((r) => r.directory !== report.directory))}
            >
              <p>{report.explanation}</p>
              {report.stillRunning && report.pid !== null && report.pid !== undefined ? (
                <div className="notice-actions">
                  <button type="button" className="btn" onClick={() => void stopUnsupervised(report)}>
                    Stop it
                  </button>
                </div>
              ) : null}
            </InfoNotice>
          ))}
          {error ? <ErrorNotice error={error} onRemedy={applyRemedy} onDismiss={() => setError(null)} /> : null}
          {closing ? (
            <div className="modal-backdrop">
              <div className="modal" role="dialog" aria-modal="true" aria-labelledby="close-question">
                <h2 id="close-question">Your server is still running</h2>
                <p>
                  Closing VARN also stops the Minecraft server. If you close without stopping it first, Minecraft will not
                  get a chance to save the world.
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
                  <button type="button" className="btn" onClick={() => setClosing(false)}>
                    Keep VARN open
                  </button>
                </div>
              </div>
            </div>
          ) : null}
          {content}
        </main>
      </div>
    </div>
  );
}
