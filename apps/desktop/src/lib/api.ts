// The page's only way to the back end: the command client, the native dialogs and the event
// subscriptions, all over one transport.
import {
  asVarnError,
  type AboutView,
  type AppSettingsPatch,
  type AppSettingsView,
  type BackupInterval,
  type BackupPolicyView,
  type BackupProgress,
  type BackupView,
  type DiagnosticsPreview,
  type DiskUsage,
  type FileEntry,
  type InstalledRuntime,
  type JavaInstallation,
  type JavaProgress,
  type LaunchSettings,
  type LogLine,
  type NewServerSpec,
  type Notice,
  type ProcessMetrics,
  type PropertyView,
  type RecentServer,
  type ReconcileReport,
  type RestorePlan,
  type RestoreResult,
  type ScheduledTask,
  type ServerSummary,
  type SourceOption,
  type StateView,
  type SupervisorEvent,
  type TextFile,
  type UpdateStatus,
  type VersionOption,
} from "./types";

// How calls and events travel: the window shell's channel in the app, the bridge's WebSocket
// in browser tests, a fake in unit tests. `invoke` rejects with the raw rejection value.
export interface Transport {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

function parseEnvelope(text: unknown): Envelope {
  if (typeof text !== "string") return { ok: false, error: text };
  try {
    return JSON.parse(text) as Envelope;
  } catch {
    return { ok: false, error: text };
  }
}

function parsePayload(text: unknown): unknown {
  if (typeof text !== "string") return text;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// The window shell: window.postMessage to the shell's script, answers and events back as
// messages on the same window, payloads as JSON text.
export function createShellTransport(target: Window = window): Transport {
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  target.addEventListener("message", (message: MessageEvent) => {
    if (message.source !== target) return;
    const data = message.data as { varnIpc?: string; id?: number; envelope?: unknown; batch?: unknown };
    if (!data || typeof data !== "object") return;
    if (data.varnIpc === "reply" && typeof data.id === "number") {
      const call = pending.get(data.id);
      if (!call) return;
      pending.delete(data.id);
      const envelope = parseEnvelope(data.envelope);
      if (envelope.ok) call.resolve(envelope.value);
      else call.reject(envelope.error);
    } else if (data.varnIpc === "events" && Array.isArray(data.batch)) {
      // Names and payload texts alternating, in emission order; the shell sends the next
      // batch once this handler has returned.
      const batch = data.batch as unknown[];
      for (let i = 0; i + 1 < batch.length; i += 2) {
        const handlers = listeners.get(String(batch[i]));
        if (!handlers) continue;
        const payload = parsePayload(batch[i + 1]);
        for (const handler of [...handlers]) handler(payload);
      }
    }
  });

  const invoke = (cmd: string, args?: Record<string, unknown>) =>
    new Promise<unknown>((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      target.postMessage({ varnIpc: "invoke", id, cmd, args: args ?? {} }, target.location.origin);
    });

  return {
    invoke,
    async listen(event, handler) {
      const eventId = await invoke("plugin:event|listen", { event });
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
        void invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
      };
    },
  };
}

// The test bridge: one WebSocket to the page's own origin, opened with the bridge's token.
// Frames: {"id","cmd","args"} out; {"id","ok","value"|"error"} and {"event","payload"} in.
export function createBridgeTransport(url: string): Transport {
  const socket = new WebSocket(url);
  const opened = new Promise<void>((resolve, reject) => {
    socket.addEventListener("open", () => resolve());
    socket.addEventListener("error", () => reject("the bridge connection failed"));
  });
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  socket.addEventListener("message", (message: MessageEvent) => {
    let data: { id?: number; ok?: boolean; value?: unknown; error?: unknown; event?: string; payload?: unknown };
    try {
      data = JSON.parse(String(message.data));
    } catch {
      return;
    }
    if (typeof data.event === "string") {
      for (const handler of [...(listeners.get(data.event) ?? [])]) handler(data.payload);
    } else if (typeof data.id === "number") {
      const call = pending.get(data.id);
      if (!call) return;
      pending.delete(data.id);
      if (data.ok) call.resolve(data.value);
      else call.reject(data.error);
    }
  });
  socket.addEventListener("close", () => {
    for (const call of pending.values()) call.reject("the bridge connection closed");
    pending.clear();
  });
  return {
    async invoke(cmd, args) {
      await opened;
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        socket.send(JSON.stringify({ id, cmd, args: args ?? {} }));
      });
    },
    async listen(event, handler) {
      await opened;
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };
}

// The page is served by the test bridge over loopback http with the bridge's token in the
// fragment; everywhere else it runs in the window shell.
function defaultTransport(): Transport {
  if (typeof window === "undefined") throw new Error("no window");
  const { protocol, host, hash } = window.location;
  const token = /^#bridge=([A-Za-z0-9]+)$/.exec(hash)?.[1];
  if (protocol === "http:" && token) {
    return createBridgeTransport(`ws://${host}/ws?token=${token}`);
  }
  return createShellTransport(window);
}

let transport: Transport | null = null;

function current(): Transport {
  if (!transport) transport = defaultTransport();
  return transport;
}

// Tests (and nothing else) put their own transport in place.
export function setTransport(next: Transport | null): void {
  transport = next;
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await current().invoke(cmd, args)) as T;
  } catch (rejection) {
    throw asVarnError(rejection);
  }
}

const call =
  <T>(cmd: string) =>
  () =>
    invoke<T>(cmd);

export const api = {
  // servers
  listJava: call<JavaInstallation[]>("list_java"),
  identifyServer: (path: string) => invoke<ServerSummary>("identify_server", { path }),
  openServer: (path: string, heapMb?: number) =>
    invoke<ServerSummary>("open_server", heapMb === undefined ? { path } : { path, heapMb }),
  reconcileServers: call<ReconcileReport[]>("reconcile_servers"),
  stopUnsupervised: (directory: string, pid: number) => invoke<null>("stop_unsupervised", { directory, pid }),
  listRecentServers: call<RecentServer[]>("list_recent_servers"),
  forgetServer: (path: string) => invoke<null>("forget_server", { path }),
  renameServer: (path: string, name: string) => invoke<null>("rename_server", { path, name }),

  // provisioning
  listServerSources: call<SourceOption[]>("list_server_sources"),
  listServerVersions: (source: string) => invoke<VersionOption[]>("list_server_versions", { source }),
  defaultServerLocation: call<string>("default_server_location"),
  createServer: (spec: NewServerSpec, heapMb?: number) =>
    invoke<ServerSummary>("create_server", heapMb === undefined ? { spec } : { spec, heapMb }),

  // runtime
  start: call<null>("start_server"),
  stop: call<string>("stop_server"),
  kill: call<string>("kill_server"),
  sendCommand: (command: string) => invoke<null>("send_command", { command }),
  state: call<StateView>("server_state"),
  backlog: (limit: number) => invoke<LogLine[]>("console_backlog", { limit }),
  metricsHistory: (limit: number) => invoke<ProcessMetrics[]>("metrics_history", { limit }),
  onlinePlayers: call<string[]>("online_players"),
  acceptEula: call<null>("accept_eula"),

  // settings
  serverProperties: call<PropertyView[]>("server_properties"),
  saveServerProperties: (changes: Record<string, string>) =>
    invoke<ServerSummary>("save_server_properties", { changes }),
  launchSettings: call<LaunchSettings>("launch_settings"),
  setLaunchSettings: (heapMb: number, javaPath: string | null) =>
    invoke<ServerSummary>("set_launch_settings", { heapMb, javaPath }),
  appSettings: call<AppSettingsView>("app_settings"),
  setAppSettings: (patch: AppSettingsPatch) => invoke<AppSettingsView>("set_app_settings", { patch }),
  completeFirstRun: call<null>("complete_first_run"),
  acknowledgeAlphaNotice: call<null>("acknowledge_alpha_notice"),

  // files
  listFiles: (path: string) => invoke<FileEntry[]>("list_files", { path }),
  searchFiles: (query: string) => invoke<FileEntry[]>("search_files", { query }),
  diskUsage: call<DiskUsage>("disk_usage"),
  readFile: (path: string) => invoke<TextFile>("read_file", { path }),
  writeFile: (path: string, contents: string) => invoke<null>("write_file", { path, contents }),
  createFolder: (path: string) => invoke<null>("create_folder", { path }),
  renamePath: (from: string, to: string) => invoke<null>("rename_path", { from, to }),
  deletePaths: (paths: string[]) => invoke<null>("delete_paths", { paths }),
  importFiles: (sources: string[], directory: string) => invoke<string[]>("import_files", { sources, directory }),
  exportFile: (path: string, destination: string) => invoke<null>("export_file", { path, destination }),
  previewImage: (path: string) => invoke<string>("preview_image", { path }),
  openServerFolder: call<null>("open_server_folder"),

  // backups
  listBackups: call<BackupView[]>("list_backups"),
  createBackup: (label: string) => invoke<BackupView>("create_backup", { label }),
  verifyBackup: (id: string) => invoke<null>("verify_backup", { id }),
  planRestore: (id: string) => invoke<RestorePlan>("plan_restore", { id }),
  restoreBackup: (id: string) => invoke<RestoreResult>("restore_backup", { id }),
  deleteBackup: (id: string, confirmed: boolean) => invoke<null>("delete_backup", { id, confirmed }),
  backupPolicy: call<BackupPolicyView>("backup_policy"),
  setBackupPolicy: (interval: BackupInterval, keepAutomatic: number) =>
    invoke<BackupPolicyView>("set_backup_policy", { interval, keepAutomatic }),
  backupsLocation: call<string>("backups_location"),
  backupArchivePath: (id: string) => invoke<string>("backup_archive_path", { id }),
  revealInExplorer: (path: string) => invoke<null>("reveal_in_explorer", { path }),

  // schedules
  listSchedules: call<ScheduledTask[]>("list_schedules"),
  saveSchedule: (task: ScheduledTask) => invoke<ScheduledTask[]>("save_schedule", { task }),
  deleteSchedule: (id: string) => invoke<ScheduledTask[]>("delete_schedule", { id }),
  runScheduleNow: (id: string) => invoke<null>("run_schedule_now", { id }),

  // support
  about: call<AboutView>("about"),
  systemInformation: call<string>("system_information"),
  openLogFolder: call<null>("open_log_folder"),
  managedRuntimes: call<InstalledRuntime[]>("managed_runtimes"),
  installJava: (major: number) => invoke<InstalledRuntime>("install_java", { major }),
  previewDiagnostics: call<DiagnosticsPreview>("preview_diagnostics"),
  exportDiagnostics: (destination: string) => invoke<string>("export_diagnostics", { destination }),
  diagnosticsFilename: call<string>("diagnostics_filename"),
  checkForUpdates: call<UpdateStatus>("check_for_updates"),
  installUpdate: call<null>("install_update"),
  openExternal: (url: string) => invoke<null>("open_external", { url }),

  // shutdown
  closeAfterStopping: (stopServer: boolean) => invoke<null>("close_after_stopping", { stopServer }),
};

// Dialogs. A cancelled dialog is null (or an empty list); a failing one a VarnError.
async function dialog(cmd: "plugin:dialog|open" | "plugin:dialog|save", options: Record<string, unknown>) {
  try {
    return await current().invoke(cmd, options);
  } catch (rejection) {
    throw asVarnError(rejection);
  }
}

const onePath = (answer: unknown): string | null => (typeof answer === "string" ? answer : null);

export async function pickServerFolder(): Promise<string | null> {
  return onePath(
    await dialog("plugin:dialog|open", { directory: true, multiple: false, title: "Choose a Minecraft server folder" }),
  );
}

export async function pickFilesToUpload(): Promise<string[]> {
  const answer = await dialog("plugin:dialog|open", { directory: false, multiple: true, title: "Choose files to upload" });
  if (Array.isArray(answer)) return answer as string[];
  if (typeof answer === "string") return [answer];
  return [];
}

export async function pickSaveLocation(defaultName: string): Promise<string | null> {
  return onePath(await dialog("plugin:dialog|save", { defaultPath: defaultName, title: "Save a copy" }));
}

export async function pickParentFolder(title = "Where should the new server folder go?"): Promise<string | null> {
  return onePath(await dialog("plugin:dialog|open", { directory: true, multiple: false, title }));
}

// Subscriptions: each answers, once registered, with its unsubscribe operation.
type Unsubscribe = () => void;

function subscribe(event: string, handler: (payload: unknown) => void): Promise<Unsubscribe> {
  return current().listen(event, handler);
}

function pair(payload: unknown): [number, number | null] {
  const [a, b] = Array.isArray(payload) ? payload : [];
  return [a as number, (b ?? null) as number | null];
}

export const onBackupProgress = (handler: (p: BackupProgress) => void) =>
  subscribe("backup:progress", (p) => handler(p as BackupProgress));
export const onRestoreStep = (handler: (label: string) => void) =>
  subscribe("restore:step", (p) => handler(p as string));
export const onProvisionProgress = (handler: (done: number, total: number | null) => void) =>
  subscribe("provision:progress", (p) => handler(...pair(p)));
export const onJavaProgress = (handler: (p: JavaProgress) => void) =>
  subscribe("java:progress", (p) => handler(p as JavaProgress));
export const onUpdateProgress = (handler: (done: number, total: number | null) => void) =>
  subscribe("update:progress", (p) => handler(...pair(p)));
export const onSupervisorEvent = (handler: (e: SupervisorEvent) => void) =>
  subscribe("supervisor:event", (p) => handler(p as SupervisorEvent));
export const onSupervisorLag = (handler: (skipped: number) => void) =>
  subscribe("supervisor:lagged", (p) => handler(p as number));
export const onNotice = (handler: (n: Notice) => void) => subscribe("varn:notice", (p) => handler(p as Notice));
export const onCloseRequested = (handler: () => void) => subscribe("varn:close-requested", () => handler());
export const onScheduleRan = (handler: (name: string) => void) =>
  subscribe("schedule:ran", (p) => handler(p as string));
export const onScheduleFailed = (handler: (name: string, reason: string) => void) =>
  subscribe("schedule:failed", (p) => {
    const [name, reason] = Array.isArray(p) ? p : [];
    handler(name as string, reason as string);
  });
