// The screens the root shows, with what it hands each, and the one list of the screens there
// are. A view whose screen is not in the list yet shows nothing in the content area. Each
// screen's props type lives with the screen.
import type { ComponentType } from "react";
import { AppSettings, type AppSettingsProps } from "./AppSettings";
import { Backups } from "./Backups";
import { CreateServer, type CreateServerProps } from "./CreateServer";
import { Dashboard, type DashboardProps } from "./Dashboard";
import { FileManager } from "./FileManager";
import { ImportServer, type ImportServerProps } from "./ImportServer";
import { Schedules, type SchedulesProps } from "./Schedules";
import type { ServerScreenProps } from "./ServerScreenProps";
import { ServerSettings, type ServerSettingsProps } from "./ServerSettings";
import { Welcome, type WelcomeProps } from "./Welcome";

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
