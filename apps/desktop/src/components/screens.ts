// The screens the root shows, with what it hands each, and the one list of the screens there
// are. A view whose screen is not in the list yet shows nothing in the content area.
import type { ComponentType } from "react";
import type { BootState, Diagnosis, ReadyState, StopProgress } from "../lib/live";
import type {
  LogLine,
  NewServerSpec,
  ProcessMetrics,
  ServerState,
  ServerSummary,
  VarnError,
} from "../lib/types";
import { AppSettings } from "./AppSettings";
import { Backups } from "./Backups";
import { CreateServer } from "./CreateServer";
import { Dashboard } from "./Dashboard";
import { FileManager } from "./FileManager";
import { ImportServer } from "./ImportServer";
import { Schedules } from "./Schedules";
import { ServerSettings } from "./ServerSettings";
import { Welcome } from "./Welcome";

export interface WelcomeProps {
  version: string;
  tagline?: string;
  showAlphaNotice: boolean;
  onAcknowledge: () => void;
  onCreate: () => void;
  onImport: () => void;
}

export interface ProvisionProgress {
  done: number;
  total: number | null;
}

export interface CreateServerProps {
  busy: boolean;
  progress: ProvisionProgress | null;
  onCreate: (spec: NewServerSpec, heapMb: number) => void;
  onCancel: () => void;
}

export interface ImportServerProps {
  busy: boolean;
  onImported: (summary: ServerSummary) => void;
  onCancel: () => void;
}

export interface DashboardProps {
  summary: ServerSummary;
  state: ServerState;
  stateLabel: string;
  ready: ReadyState | null;
  diagnosis: Diagnosis | null;
  progress: StopProgress | null;
  lastExit: string | null;
  busy: boolean;
  // A console command is being sent.
  sending: boolean;
  lines: LogLine[];
  dropped: number;
  metrics: ProcessMetrics | null;
  metricsHistory: ProcessMetrics[];
  boot: BootState | null;
  players: string[];
  onStart: () => void;
  onStop: () => void;
  onKill: () => void;
  onAcceptEula: () => void;
  onSend: (command: string) => void;
}

export interface ServerSettingsProps {
  busy: boolean;
  onSaved: (summary: ServerSummary) => void;
  onBack: () => void;
  onError: (error: VarnError) => void;
}

export interface ServerScreenProps {
  serverRunning: boolean;
  busy: boolean;
  onBack: () => void;
  onError: (error: VarnError) => void;
}

export interface SchedulesProps {
  busy: boolean;
  onBack: () => void;
  onError: (error: VarnError) => void;
}

export interface AppSettingsProps {
  onBack: () => void;
  onError: (error: VarnError | null) => void;
}

export interface Screens {
  welcome: ComponentType<WelcomeProps>;
  create: ComponentType<CreateServerProps>;
  import: ComponentType<ImportServerProps>;
  dashboard: ComponentType<DashboardProps>;
  properties: ComponentType<ServerSettingsProps>;
  files: ComponentType<ServerScreenProps>;
  backups: ComponentType<ServerScreenProps>;
  schedules: ComponentType<SchedulesProps>;
  settings: ComponentType<AppSettingsProps>;
}

export const SCREENS: Partial<Screens> = {
  welcome: Welcome,
  create: CreateServer,
  import: ImportServer,
  dashboard: Dashboard,
  properties: ServerSettings,
  backups: Backups,
  schedules: Schedules,
  settings: AppSettings,
  files: FileManager,
};
