// Start-up, once: the application settings, who VARN is, the known servers and the servers
// left running by an earlier run; whether the welcome view comes first.
import { useCallback, useEffect, useRef, useState } from "react";
import { api } from "../lib/api";
import { asVarnError, type AppSettingsView, type RecentServer, type ReconcileReport, type VarnError } from "../lib/types";

export interface StartupHandlers {
  onError: (error: VarnError) => void;
  // A first run with no known server.
  onWelcome: () => void;
}

export function useStartup(handlers: StartupHandlers) {
  const [settings, setSettings] = useState<AppSettingsView | null>(null);
  const [version, setVersion] = useState("");
  const [tagline, setTagline] = useState("");
  const [recents, setRecents] = useState<RecentServer[]>([]);
  const [reconciled, setReconciled] = useState<ReconcileReport[]>([]);
  // Whether the first view is known: the welcome view or the home view.
  const [decided, setDecided] = useState(false);

  const latest = useRef(handlers);
  useEffect(() => {
    latest.current = handlers;
  });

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
        if (!appSettings.firstRunCompleted && list.length === 0) latest.current.onWelcome();
        setDecided(true);
        const reports = await api.reconcileServers();
        if (reports.length > 0) setReconciled(reports);
      } catch (e) {
        setDecided(true);
        latest.current.onError(asVarnError(e));
      }
    })();
  }, []);

  const refreshRecents = useCallback(async () => {
    setRecents(await api.listRecentServers());
  }, []);

  const refreshSettings = useCallback(async () => {
    setSettings(await api.appSettings());
  }, []);

  const dismissReport = useCallback((directory: string) => {
    setReconciled((list) => list.filter((r) => r.directory !== directory));
  }, []);

  return { decided, settings, version, tagline, recents, reconciled, refreshRecents, refreshSettings, dismissReport };
}
