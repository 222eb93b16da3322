// The error record every rejection becomes, and the payload records of the back end's
// answers and events under the back end's own JSON field names.

export type Remedy =
  | "retry"
  | "installJava"
  | "openServerFolder"
  | "openLogs"
  | "showDetails"
  | "exportDiagnostics"
  | "reviewEula"
  | "openLaunchSettings"
  | "freeDiskSpace"
  | "stopServer";

export interface ErrorAction {
  label: string;
  remedy: Remedy;
}

export interface VarnError {
  kind: string;
  component: string;
  operation: string;
  serverId: string | null;
  title: string;
  explanation: string;
  actions: ErrorAction[];
  technical: string | null;
  context: Record<string, string>;
}

export const INTERNAL_ERROR_TITLE = "Something went wrong inside VARN";
export const INTERNAL_ERROR_EXPLANATION =
  "VARN hit a problem it does not have a specific explanation for. If it keeps happening, export a diagnostic report from Settings so it can be looked at.";

function jsonText(value: unknown): string | null {
  try {
    const text = JSON.stringify(value);
    return typeof text === "string" ? text : null;
  } catch {
    return null;
  }
}

function describeUnstructured(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (value instanceof Error) {
    const text = jsonText(value);
    // An Error's own fields are not enumerable, so its JSON form is "{}".
    return text && text !== "{}" ? text : `${value.name}: ${value.message}`;
  }
  return jsonText(value);
}

function isPlainRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function textOr(value: unknown, fallback: string): string {
  return typeof value === "string" ? value : fallback;
}

// Any rejection as a VarnError. A value with both "title" and "explanation" is taken as
// the back end's record; fields it lacks are filled with empty values so that the notice
// never trips over a half record. Never throws.
export function asVarnError(value: unknown): VarnError {
  try {
    if (isPlainRecord(value) && "title" in value && "explanation" in value) {
      const context: Record<string, string> = {};
      if (isPlainRecord(value.context)) {
        for (const [key, v] of Object.entries(value.context)) context[key] = typeof v === "string" ? v : String(v);
      }
      const actions = Array.isArray(value.actions)
        ? value.actions.filter(
            (a): a is ErrorAction => isPlainRecord(a) && typeof a.label === "string" && typeof a.remedy === "string",
          )
        : [];
      return {
        kind: textOr(value.kind, "internal"),
        component: textOr(value.component, "app"),
        operation: textOr(value.operation, "unknown"),
        serverId: typeof value.serverId === "string" ? value.serverId : null,
        title: textOr(value.title, INTERNAL_ERROR_TITLE),
        explanation: textOr(value.explanation, ""),
        actions,
        technical: typeof value.technical === "string" ? value.technical : null,
        context,
      };
    }
  } catch {
    // A getter that throws, a proxy: fall through to the general error.
  }
  let technical: string | null = null;
  try {
    technical = describeUnstructured(value);
  } catch {
    technical = null;
  }
  return {
    kind: "internal",
    component: "app",
    operation: "unknown",
    serverId: null,
    title: INTERNAL_ERROR_TITLE,
    explanation: INTERNAL_ERROR_EXPLANATION,
    actions: [
      { label: "Export diagnostics", remedy: "exportDiagnostics" },
      { label: "Show technical details", remedy: "showDetails" },
    ],
    technical,
    context: {},
  };
}

// Durations as the supervisor sends them.
export interface DurationRecord {
  secs: number;
  nanos: number;
}

export function durationMs(d: DurationRecord): number {
  return d.secs * 1000 + d.nanos / 1_000_000;
}

// Settings store.
export type Trigger = { type: "every"; minutes: number } | { type: "daily"; hour: number; minute: number };
export type ScheduleAction =
  | { type: "restart" }
  | { type: "backup"; label: string }
  | { type: "command"; command: string };
export interface ScheduledTask {
  id: string;
  name: string;
  enabled: boolean;
  trigger: Trigger;
  action: ScheduleAction;
  warnMinutes: number[];
  lastRunMs: number | null;
}

// Application shell.
export interface Notice {
  tone: "success" | "danger";
  title: string;
  body: string;
}

// Java runtimes.
export interface JavaInstallation {
  home: string;
  java_exe: string;
  version: { major: number; full: string };
  vendor: string | null;
  arch: string | null;
  is_jdk: boolean;
  source: string;
}
export interface InstalledRuntime {
  version: string;
  home: string;
  javaExe: string;
  vendor: string;
}

// Server supervisor.
export type ServerState = "never_started" | "stopped" | "starting" | "running" | "stopping" | "crashed" | "unknown";
export interface LogLine {
  seq: number;
  at_ms: number;
  stream: "stdout" | "stderr";
  text: string;
  truncated: boolean;
}
export interface ProcessMetrics {
  at_ms: number;
  cpu_percent: number | null;
  memory_bytes: number;
  max_heap_bytes: number | null;
  uptime_secs: number;
}
export type BootPhase =
  | "launching"
  | "preparing_files"
  | "loading_content"
  | "starting_server"
  | "loading_world"
  | "generating_world"
  | "ready";
export type StartupFailure =
  | { kind: "eula_not_accepted" | "port_in_use" | "jar_unreadable" | "jvm_init_failed" }
  | { kind: "java_too_old"; required_java: number | null; found_java: number | null }
  | { kind: "heap_too_large"; requested_mb: number | null };
export type ExitOutcome = "clean" | "self_stopped" | "crashed" | "killed" | "startup_failed" | "disappeared";
export interface ExitReport {
  outcome: ExitOutcome | string;
  code: number | null;
  ran_for: DurationRecord;
  requested: boolean;
  forced: boolean;
  was_ready: boolean;
  diagnosis: StartupFailure | null;
  tail: LogLine[];
}
export type SupervisorEvent =
  | { type: "state_changed"; from: ServerState; to: ServerState }
  | { type: "spawned"; pid: number | null }
  | ({ type: "line" } & LogLine)
  | { type: "ready"; reported_secs: number; measured: DurationRecord }
  | { type: "diagnosed"; failure: StartupFailure; title: string; explanation: string; suggested_fix: string }
  | { type: "boot_progress"; phase: BootPhase; label: string; percent: number; world_percent: number | null }
  | { type: "players"; online: string[] }
  | ({ type: "metrics" } & ProcessMetrics)
  | { type: "stop_progress"; waited: DurationRecord; timeout: DurationRecord }
  | { type: "escalating" }
  | { type: "launch_failed"; java: string; reason: string }
  | ({ type: "exited" } & ExitReport);

// Server commands.
export interface StateView {
  state: ServerState;
  label: string;
  canStart: boolean;
  isActive: boolean;
}
export interface RecentServer {
  id: string;
  directory: string;
  name: string;
  heapMb: number | null;
  lastOpenedMs: number;
  exists: boolean;
}
export interface ReconcileReport {
  directory: string;
  name: string;
  outcome: "processGone" | "stillRunning" | "pidReused";
  explanation: string;
  stillRunning: boolean;
  pid: number | null;
}
export interface JavaChoice {
  required: number;
  source: string;
  version: string | null;
  home: string | null;
  warning: string | null;
  problem: string | null;
  canInstall: boolean;
}
export interface ServerSummary {
  id: string | null;
  directory: string;
  name: string;
  flavor: string;
  isProxy: boolean;
  supportsPlugins: boolean;
  supportsMods: boolean;
  minecraftVersion: string | null;
  build: string | null;
  worldName: string;
  hasWorld: boolean;
  pluginCount: number;
  modCount: number;
  port: number | null;
  maxPlayers: number | null;
  motd: string | null;
  difficulty: string | null;
  viewDistance: number | null;
  eula: "accepted" | "declined" | "absent" | "unknown";
  java: JavaChoice | null;
  evidence: string[];
}
export interface SourceOption {
  id: string;
  label: string;
  description: string;
  recommended: boolean;
  available: boolean;
  unavailableReason: string | null;
}
export interface VersionOption {
  minecraftVersion: string;
  stable: boolean;
}
export interface NewServerSpec {
  directory: string;
  source: "paper" | "vanilla";
  minecraftVersion: string;
  levelName: string;
  seed: string;
  port: number;
  maxPlayers: number;
  motd: string;
  difficulty: string;
  gamemode: string;
  onlineMode: boolean;
  pvp: boolean;
  hardcore: boolean;
  viewDistance: number;
}
export type PropertyKind =
  | { type: "toggle" }
  | { type: "integer"; min: number; max: number }
  | { type: "choice"; options: string[] }
  | { type: "text" };
export interface PropertyView {
  key: string;
  label: string;
  description: string;
  category: string;
  kind: PropertyKind;
  default: string;
  recommendation: string | null;
  value: string;
}
export interface LaunchSettings {
  heapMb: number;
  javaPath: string | null;
  javaInUse: string | null;
  canEdit: boolean;
  machineMemoryMb: number;
}

// Backup engine and commands.
export interface BackupProgress {
  phase: "examining" | "savingWorld" | "archiving" | "verifying";
  done: number;
  total: number;
  bytesDone: number;
  bytesTotal: number;
}
export interface BackupView {
  id: string;
  label: string;
  createdMs: number;
  sizeBytes: number;
  fileCount: number;
  reason: string;
  reasonLabel: string;
  protected: boolean;
  consistency: string;
  consistencyLabel: string;
  warning: string | null;
  minecraftVersion: string | null;
  varnVersion: string;
  // Files the backup could not include: how many, the first of their paths, and the sentence to show.
  leftOut?: { count: number; paths: string[]; text: string } | null;
}
export interface RestorePlan {
  backup: BackupView;
  serverRunning: boolean;
  warnings: string[];
}
export interface RestoreResult {
  restored: BackupView;
  safetySnapshot: BackupView;
  filesRestored: number;
  replaced: string[];
}
export type BackupInterval = "off" | "everySixHours" | "everyTwelveHours" | "daily";
export interface IntervalOption {
  value: BackupInterval;
  label: string;
}
export interface BackupPolicyView {
  interval: BackupInterval;
  keepAutomatic: number;
  lastAutomaticMs: number | null;
  options: IntervalOption[];
}

// File manager.
export type EntryKind = "directory" | "text" | "image" | "archive" | "jar" | "binary";
export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
  modifiedMs: number;
  kind: EntryKind;
}
export interface TextFile {
  path: string;
  contents: string;
  lossy: boolean;
}
export interface DiskUsage {
  worldName: string;
  worldBytes: number;
  totalBytes: number;
  backupsBytes: number;
  freeBytes: number;
}

// Support and updates.
export interface NotificationSettings {
  serverCrashed: boolean;
  backupFinished: boolean;
  backupFailed: boolean;
  updateAvailable: boolean;
}
export interface AppSettingsView {
  defaultHeapMb: number;
  serversDir: string;
  serversDirIsDefault: boolean;
  checkForUpdates: boolean;
  channel: string;
  notifications: NotificationSettings;
  firstRunCompleted: boolean;
  alphaNoticeAcknowledged: boolean;
  machineMemoryMb: number;
  recommendedHeapMb: number;
  comfortableMaximumMb: number;
}
export interface AppSettingsPatch {
  defaultHeapMb?: number | null;
  serversDir?: string | null;
  checkForUpdates?: boolean | null;
  notifications?: NotificationSettings | null;
}
export interface AboutView {
  name: string;
  expandedName: string;
  tagline: string;
  version: string;
  channel: string;
  buildProfile: string;
  os: string;
  arch: string;
  cpuCount: number;
  memoryMb: number;
  logDir: string | null;
  settingsPath: string | null;
  discordUrl: string;
}
export type JavaStage = "locating" | "downloading" | "verifying" | "installing" | "checking";
export interface JavaProgress {
  stage: JavaStage;
  bytesDone: number;
  bytesTotal: number | null;
}
export interface BundleEntry {
  name: string;
  bytes: number;
  description: string;
  redacted: boolean;
}
export interface DiagnosticsPreview {
  entries: BundleEntry[];
  totalBytes: number;
  readme: string;
}
export interface UpdateStatus {
  currentVersion: string;
  available: boolean;
  version: string | null;
  notes: string | null;
  publishedAt: string | null;
  configured: boolean;
  error: string | null;
}
