// Records the back end answers with, for the tests to change what they are about.
import type { ServerSummary } from "../lib/types";

// A Paper server found in /srv/a, never opened, with a world and no EULA answer yet.
export const serverSummary = (over: Partial<ServerSummary> = {}): ServerSummary => ({
  id: null,
  directory: "/srv/a",
  name: "a",
  flavor: "Paper",
  isProxy: false,
  supportsPlugins: true,
  supportsMods: false,
  minecraftVersion: "1.20.4",
  build: "496",
  worldName: "world",
  hasWorld: true,
  pluginCount: 0,
  modCount: 0,
  port: 25565,
  maxPlayers: 20,
  motd: null,
  difficulty: null,
  viewDistance: null,
  eula: "absent",
  java: { required: 17, source: "jar", version: null, home: null, warning: null, problem: null, canInstall: false },
  evidence: ["found paper-1.20.4.jar"],
  ...over,
});
