// The root: which view shows, the open server, the shared error notice, and the frame around
// the screens (sidebar, top bar, back-end notices, the close question).
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { api, onCloseRequested, onNotice, onProvisionProgress, pickServerFolder } from "./lib/api";
import { noticeTone } from "./lib/live";
import {
  asVarnError,
  type NewServerSpec,
  type Notice,
  type ReconcileReport,
  type Remedy,
  type ServerSummary,
  type VarnError,
} from "./lib/types";
import { CloseQuestion } from "./components/CloseQuestion";
import { ErrorNotice, InfoNotice } from "./components/ErrorNotice";
import { ReconcileNotices } from "./components/ReconcileNotices";
import { ServerList } from "./components/ServerList";
import { Sidebar, type NavTarget } from "./components/Sidebar";
import { StatusPill } from "./components/StatusPill";
import { VarnMark } from "./components/VarnMark";
import type { ProvisionProgress } from "./components/CreateServer";
import { SCREENS, type Screens } from "./components/screens";
import { useSubscriptions } from "./hooks/subscriptions";
import { useOperation } from "./hooks/useOperation";
import { useFocusKeeper } from "./hooks/useFocusKeeper";
import { useLiveServer } from "./hooks/useLiveServer";
import { useStartup } from "./hooks/useStartup";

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

// A folder's path on one line, cut before its last name rather than at its end: the last name is
// the server's own folder, the part that tells two servers apart.
function FolderPath({ path }: { path: string }) {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const head = cut > 0 ? path.slice(0, cut) : "";
  const tail = cut > 0 ? path.slice(cut) : path;
  return (
    <div className="path path-split" title={path}>
      <span className="path-head">{head}</span>
      <span className="path-tail">{tail}</span>
    </div>
  );
}

export function App({ screens = SCREENS }: { screens?: Partial<Screens> }) {
  const [view, setView] = useState<View>("home");
  const [summary, setSummary] = useState<ServerSummary | null>(null);
  const [error, setError] = useState<VarnError | null>(null);
  // The close question: asked, or answered with a stop that ends in the application closing.
  const [closing, setClosing] = useState<"asking" | "stopping" | null>(null);
  const [provisionProgress, setProvisionProgress] = useState<ProvisionProgress | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  // An action of the user's, or a console command being sent.
  const { working, isRunning, run: operate } = useOperation<"action" | "send">(setError);
  const busy = working !== null;
  const sending = isRunning("send");
  const summaryRef = useRef(summary);
  useEffect(() => {
    summaryRef.current = summary;
  }, [summary]);

  // What identifying the open folder again finds replaces what the summary says about the
  // folder; identification does not know the server's id or display name, so those stay.
  const reidentify = useCallback(async () => {
    const open = summaryRef.current;
    if (!open) return;
    const fresh = await api.identifyServer(open.directory);
    setSummary((s) => (s && s.directory === open.directory ? { ...s, ...fresh, id: s.id, name: s.name } : s));
  }, []);

  // A failed refresh after a run keeps what the summary said.
  const { status, live, refreshState, newServer } = useLiveServer({
    onRunEnded: () => void reidentify().catch(() => undefined),
  });
  useFocusKeeper("main");
  const startup = useStartup({ onError: setError, onWelcome: () => setView("welcome") });
  const { refreshRecents } = startup;

  // Every view starts at the top of the content area, whatever the last one was scrolled to.
  const content = useRef<HTMLElement>(null);
  const directory = summary?.directory;
  useLayoutEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [view, directory]);

  // An action of the user's: the controls wait for it, and its failure is the error notice.
  const run = useCallback(
    async (action: () => Promise<unknown>, name: "action" | "send" = "action") => {
      setError(null);
      await operate(name, action);
    },
    [operate],
  );

  useSubscriptions(() => [
    onProvisionProgress((done, total) => setProvisionProgress({ done, total })),
    onNotice((n) => setNotice(n)),
    onCloseRequested(() => setClosing((c) => c ?? "asking")),
  ]);

  const adopt = useCallback(
    async (next: ServerSummary) => {
      setSummary(next);
      // A notice about the last server would read as one about this one.
      setNotice(null);
      newServer();
      await refreshState();
      setView("dashboard");
      refreshRecents().catch(() => undefined);
    },
    [newServer, refreshState, refreshRecents],
  );

  const openFolder = useCallback(
    (path: string) => run(async () => adopt(await api.openServer(path))),
    [adopt, run],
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
      setProvisionProgress({ done: 0, total: null });
      await run(async () => {
        await adopt(await api.createServer(spec, heapMb));
        api.completeFirstRun().catch(() => undefined);
      });
      setProvisionProgress(null);
    },
    [adopt, run],
  );

  const adoptImported = useCallback(
    (next: ServerSummary) => {
      setSummary(next);
      setNotice(null);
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
        await reidentify();
      }),
    [run, reidentify],
  );

  // A remedy is offered only where it acts: a screen it leads to must be there, and the
  // commands about the open server need one open.
  const offersRemedy = (remedy: Remedy): boolean => {
    switch (remedy) {
      case "installJava":
      case "exportDiagnostics":
        return screens.settings !== undefined;
      case "openServerFolder":
      case "stopServer":
        return summary !== null;
      case "freeDiskSpace":
        return false;
      default:
        return true;
    }
  };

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
        case "openServerFolder": {
          // A refused open is about a folder that is not the open server's: it is shown by its path.
          const refused = error?.operation === "open server" ? error.context.path : undefined;
          void run(() => (refused ? api.revealInExplorer(refused) : api.openServerFolder()));
          break;
        }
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
    [run, error],
  );

  const stopUnsupervised = (report: ReconcileReport) =>
    run(async () => {
      await api.stopUnsupervised(report.directory, report.pid as number);
      startup.dismissReport(report.directory);
    });

  const leaveFlow = () => setView(summary ? "dashboard" : "home");

  // Until the start-up answers say which view comes first, only the mark: the home view would
  // flash up before the welcome view.
  if (!startup.decided) {
    return (
      <div className="app app-bare app-starting" aria-busy="true">
        <VarnMark size={64} decorative />
      </div>
    );
  }

  const Welcome = screens.welcome;
  if (view === "welcome") {
    return (
      <div className="app app-bare">
        {Welcome ? (
          <Welcome
            version={startup.version}
            tagline={startup.tagline}
            showAlphaNotice={startup.settings !== null && !startup.settings.alphaNoticeAcknowledged}
            onAcknowledge={() => {
              void (async () => {
                try {
                  await api.acknowledgeAlphaNotice();
                  await startup.refreshSettings();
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
      recents={startup.recents}
      busy={busy}
      onOpen={(dir) => void openFolder(dir)}
      onForget={(dir) => void forget(dir)}
      onCreate={() => setView("create")}
      onImport={() => setView("import")}
    />
  );

  const shown = (() => {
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
            sending={sending}
            onSend={(command) => void run(() => api.sendCommand(command), "send")}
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
        return Schedules ? (
          <Schedules busy={busy} progress={live.progress} onBack={back} onError={onError} />
        ) : null;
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
      <Sidebar current={navTarget} serverOpen={summary !== null} onNavigate={(t) => setView(t)} version={startup.version} />
      <div className="main" data-busy={busy ? "" : undefined}>
        <header className="topbar">
          <div className="server-chip">
            <VarnMark size={22} decorative />
            {summary ? (
              <div>
                <div className="name">{summary.name}</div>
                <FolderPath path={summary.directory} />
              </div>
            ) : (
              <div className="path">No server open</div>
            )}
          </div>
          <div className="spacer" />
          {summary ? <StatusPill state={status.state} label={status.label} announce /> : null}
          <button type="button" className="btn" disabled={busy} onClick={() => void choose()}>
            {summary ? "Open another" : "Open a server"}
          </button>
        </header>
        <main className="content" ref={content} tabIndex={-1}>
          {notice ? (
            <InfoNotice tone={noticeTone(notice)} title={notice.title} onDismiss={() => setNotice(null)}>
              <p>{notice.body}</p>
            </InfoNotice>
          ) : null}
          <ReconcileNotices
            reports={startup.reconciled}
            onDismiss={(report) => startup.dismissReport(report.directory)}
            onStop={(report) => void stopUnsupervised(report)}
          />
          {error ? (
            <ErrorNotice error={error} onRemedy={applyRemedy} offers={offersRemedy} onDismiss={() => setError(null)} />
          ) : null}
          {closing ? (
            <CloseQuestion
              stopping={closing === "stopping"}
              progress={live.progress}
              onStopAndClose={() => {
                setClosing("stopping");
                api.closeAfterStopping(true).catch(() => undefined);
              }}
              onKeepOpen={() => setClosing(null)}
            />
          ) : null}
          {shown}
        </main>
      </div>
    </div>
  );
}
