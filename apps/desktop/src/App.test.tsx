import { describe, expect, it } from "vitest";
import { App } from "./App";
import { setTransport } from "./lib/api";
import type { AppSettingsView, RecentServer, Remedy, ServerSummary, StateView } from "./lib/types";
import type { DashboardProps } from "./components/Dashboard";
import type { Screens } from "./components/screens";
import type { WelcomeProps } from "./components/Welcome";
import { backendError, deferred, FakeTransport } from "./testing/fakeTransport";
import { serverSummary } from "./testing/fixtures";
import { button, click, mount, settle } from "./testing/render";
import { act } from "react";

const HOSTILE = "<img src=x onerror=alert(1)>";

const settings = (firstRunCompleted: boolean): AppSettingsView => ({
  defaultHeapMb: 2048,
  serversDir: "/home/u/VARN Servers",
  serversDirIsDefault: true,
  checkForUpdates: true,
  channel: "alpha",
  notifications: { serverCrashed: true, backupFinished: true, backupFailed: true, updateAvailable: true },
  firstRunCompleted,
  alphaNoticeAcknowledged: false,
  machineMemoryMb: 16384,
  recommendedHeapMb: 4096,
  comfortableMaximumMb: 12288,
});

const recent = (name: string, directory: string, exists = true): RecentServer => ({
  id: `id-${name}`,
  directory,
  name,
  heapMb: null,
  lastOpenedMs: 1,
  exists,
});

const summary = (extra: Partial<ServerSummary> = {}): ServerSummary =>
  serverSummary({
    id: "srv-1",
    directory: "/srv/survival",
    name: "Survival",
    minecraftVersion: "1.21.1",
    build: "100",
    java: null,
    evidence: ["uses the Paper bundler (paperclip)"],
    ...extra,
  });

const stateView = (state: StateView["state"], label: string): StateView => ({
  state,
  label,
  canStart: !["starting", "running", "stopping"].includes(state),
  isActive: ["starting", "running", "stopping"].includes(state),
});

function backend(opts: { firstRun?: boolean; recents?: RecentServer[] } = {}) {
  const t = new FakeTransport()
    .answer("app_settings", settings(opts.firstRun ?? false))
    .answer("about", { version: "0.1.0-alpha" })
    .answer("list_recent_servers", () => opts.recents ?? [])
    .answer("reconcile_servers", [])
    .answer("server_state", stateView("never_started", "Not started yet"))
    .answer("open_server", summary())
    .answer("complete_first_run", null);
  setTransport(t);
  return t;
}

// Test stand-ins for screens so the root's wiring can be driven.
let dashboardProps: DashboardProps | null = null;
const testScreens: Partial<Screens> = {
  welcome: (p: WelcomeProps) => (
    <div className="test-welcome">
      <button type="button" onClick={p.onCreate}>
        create
      </button>
    </div>
  ),
  settings: () => <div className="test-settings" />,
  properties: () => <div className="test-properties" />,
  dashboard: (p: DashboardProps) => {
    dashboardProps = p;
    return <div className="test-dashboard">{p.summary.name}</div>;
  },
};

const heading = (c: HTMLElement) => c.querySelector(".empty h1")?.textContent;

describe("start-up", () => {
  it.each([
    [false, [], "welcome"],
    [true, [], "You don't have any servers yet"],
    [false, [recent("A", "/a")], "Your servers"],
  ])("with first run completed %s and %j known servers shows %s", async (firstRun, recents, expected) => {
    backend({ firstRun, recents });
    const mounted = await mount(<App />);
    const c = mounted.container;
    if (expected === "welcome") {
      expect(c.querySelector(".app.app-bare")).not.toBeNull();
      expect(c.querySelector(".sidebar")).toBeNull();
    } else {
      expect(heading(c)).toBe(expected);
      expect(c.querySelector(".brand-sub")?.textContent).toBe("0.1.0-alpha");
    }
  });

  it("shows a failed start-up call as an error and stays usable", async () => {
    const t = backend();
    t.answer("about", () => Promise.reject("Command about not found"));
    const mounted = await mount(<App />);
    const c = mounted.container;
    expect(c.querySelector(".notice[data-tone=danger] strong")?.textContent).toBe("Something went wrong inside VARN");
    expect(c.querySelector(".brand-sub")?.textContent).toBe("");
    expect(t.called("list_recent_servers")).toBe(0);
    expect(button(c, "Open a server")?.disabled).toBe(false);
  });

  it("shows only the mark until the start-up answers decide the first view", async () => {
    const t = backend();
    const list = deferred<RecentServer[]>();
    t.answer("list_recent_servers", () => list.promise);
    const mounted = await mount(<App screens={testScreens} />);
    const c = mounted.container;
    expect(c.querySelector(".app-starting svg")).not.toBeNull();
    expect(c.querySelector(".empty, .sidebar, .topbar, .test-welcome")).toBeNull();
    list.resolve([]);
    await settle();
    expect(c.querySelector(".test-welcome")).not.toBeNull();
    expect(c.querySelector(".app-starting")).toBeNull();
  });

  it("holds notices, reports and the close question back while the welcome view shows", async () => {
    const t = backend({ firstRun: false });
    t.answer("reconcile_servers", [
      { directory: "/old", name: "Old", outcome: "processGone", explanation: "gone", stillRunning: false, pid: null },
    ]);
    const mounted = await mount(<App screens={testScreens} />);
    const c = mounted.container;
    act(() => t.emit("varn:notice", { tone: "danger", title: "Your server crashed", body: "It stopped." }));
    act(() => t.emit("varn:close-requested", null));
    await settle();
    expect(c.querySelector(".test-welcome")).not.toBeNull();
    expect(c.querySelector(".notice")).toBeNull();
    expect(c.querySelector(".modal")).toBeNull();
    await click(button(c, "create"));
    const tones = [...c.querySelectorAll(".notice")].map((n) => [n.getAttribute("data-tone"), n.querySelector("strong")?.textContent]);
    expect(tones).toEqual([
      ["danger", "Your server crashed"],
      ["info", "Old was stopped when VARN closed"],
    ]);
    expect(c.querySelector(".modal h2")?.textContent).toBe("Your server is still running");
  });
});

describe("root state", () => {
  it("keeps controls locked until the last of two overlapping actions ends", async () => {
    const t = backend({ recents: [recent("A", "/a")] });
    const stop = deferred<string>();
    const first = deferred<null>();
    t.answer("start_server", () => first.promise).answer("stop_server", () => stop.promise);
    const mounted = await mount(<App screens={testScreens} />);
    await click(mounted.container.querySelector(".recent-open"));
    expect(mounted.container.querySelector(".test-dashboard")).not.toBeNull();
    act(() => dashboardProps?.onStop());
    act(() => dashboardProps?.onStart());
    await settle();
    expect(dashboardProps?.busy).toBe(true);
    await act(async () => first.resolve(null));
    await settle();
    expect(dashboardProps?.busy).toBe(true);
    expect(button(mounted.container, "Open another")?.disabled).toBe(true);
    await act(async () => stop.resolve("stopped"));
    await settle();
    expect(dashboardProps?.busy).toBe(false);
  });

  it("applies only the newest state answer", async () => {
    const t = backend({ recents: [recent("A", "/a")] });
    const mounted = await mount(<App screens={testScreens} />);
    await click(mounted.container.querySelector(".recent-open"));
    const answers = [deferred<StateView>(), deferred<StateView>()];
    let n = 0;
    t.answer("server_state", () => answers[n++]!.promise);
    act(() => t.emit("supervisor:event", { type: "state_changed", from: "never_started", to: "starting" }));
    act(() => t.emit("supervisor:event", { type: "state_changed", from: "starting", to: "running" }));
    await settle();
    expect(dashboardProps?.state).toBe("running");
    await act(async () => answers[1]!.resolve(stateView("running", "Online")));
    await act(async () => answers[0]!.resolve(stateView("starting", "Starting")));
    await settle();
    expect(dashboardProps?.state).toBe("running");
    expect(dashboardProps?.stateLabel).toBe("Online");
    expect(mounted.container.querySelector(".topbar .pill")?.textContent).toBe("Online");
  });

  // The recent server "A" opened and running, as the state answers say.
  const openOnlineServer = async () => {
    const t = backend({ recents: [recent("A", "/a")] });
    const mounted = await mount(<App screens={testScreens} />);
    await click(mounted.container.querySelector(".recent-open"));
    t.answer("server_state", stateView("running", "Online"));
    act(() => t.emit("supervisor:event", { type: "state_changed", from: "starting", to: "running" }));
    await settle();
    return { t, container: mounted.container };
  };

  it("asks for the state again after every lag, so a skipped stop does not leave it Online", async () => {
    const { t, container } = await openOnlineServer();
    expect(container.querySelector(".topbar .pill")?.textContent).toBe("Online");
    const asked = t.called("server_state");
    t.answer("server_state", stateView("stopped", "Stopped"));
    act(() => t.emit("supervisor:lagged", 3976));
    await settle();
    act(() => t.emit("supervisor:lagged", 12));
    await settle();
    expect(t.called("server_state")).toBe(asked + 2);
    expect(dashboardProps?.state).toBe("stopped");
    expect(container.querySelector(".topbar .pill")?.textContent).toBe("Stopped");
  });

  it("asks once more, not once each, for lags that come while a state answer is awaited", async () => {
    const { t, container } = await openOnlineServer();
    const asked = t.called("server_state");
    const answers = [deferred<StateView>(), deferred<StateView>()];
    let n = 0;
    t.answer("server_state", () => answers[n++]!.promise);
    act(() => {
      for (const count of [300, 200, 100]) t.emit("supervisor:lagged", count);
    });
    await settle();
    expect(t.called("server_state")).toBe(asked + 1);
    await act(async () => answers[0]!.resolve(stateView("running", "Online")));
    await settle();
    expect(t.called("server_state")).toBe(asked + 2);
    await act(async () => answers[1]!.resolve(stateView("stopped", "Stopped")));
    await settle();
    expect(t.called("server_state")).toBe(asked + 2);
    expect(container.querySelector(".topbar .pill")?.textContent).toBe("Stopped");
    expect(dashboardProps?.dropped).toBe(600);
  });

  it("keeps the open server's id and name when the EULA is accepted", async () => {
    const t = backend({ recents: [recent("A", "/srv/survival")] });
    t.answer("accept_eula", null).answer(
      "identify_server",
      summary({ id: null, name: "survival", eula: "accepted", evidence: ["eula.txt says true"] }),
    );
    const mounted = await mount(<App screens={testScreens} />);
    await click(mounted.container.querySelector(".recent-open"));
    act(() => dashboardProps?.onAcceptEula());
    await settle();
    expect(dashboardProps?.summary).toMatchObject({
      id: "srv-1",
      name: "Survival",
      eula: "accepted",
      evidence: ["eula.txt says true"],
    });
    expect(t.calls.find((c) => c.cmd === "identify_server")?.args).toEqual({ path: "/srv/survival" });
  });

  it("shows an unbuilt command's rejection as an error notice and clears it with retry", async () => {
    const t = backend({ recents: [recent("A", "/a")] });
    t.answer("start_server", () =>
      Promise.reject(
        backendError("Something went wrong inside VARN", {
          kind: "internal",
          actions: [{ label: "Try again", remedy: "retry" }],
        }),
      ),
    );
    const mounted = await mount(<App screens={testScreens} />);
    await click(mounted.container.querySelector(".recent-open"));
    act(() => dashboardProps?.onStart());
    await settle();
    expect(mounted.container.querySelector("[role=alert] strong")?.textContent).toBe("Something went wrong inside VARN");
    await click(button(mounted.container, "Try again"));
    expect(mounted.container.querySelector("[role=alert]")).toBeNull();
  });
});

// The window's close button, pressed.
async function requestClose(t: FakeTransport) {
  act(() => t.emit("varn:close-requested", null));
  await settle();
}

// The root after a first run, asked to close once `before` has acted on it.
async function askToClose(before: (c: HTMLElement) => void = () => undefined) {
  const t = backend({ firstRun: true }).answer("close_after_stopping", null);
  const { container: c } = await mount(<App />);
  before(c);
  await requestClose(t);
  return { t, c };
}

describe("close question", () => {
  it("hides on Keep VARN open and sends the stop-and-close request once pressed", async () => {
    const { t, c } = await askToClose();
    await click(button(c, "Keep VARN open"));
    expect(c.querySelector(".modal-backdrop")).toBeNull();
    expect(t.called("close_after_stopping")).toBe(0);
    await requestClose(t);
    await click(button(c, "Stop the server and close"));
    expect(t.calls.filter((x) => x.cmd === "close_after_stopping").map((x) => x.args)).toEqual([{ stopServer: true }]);
    expect(c.querySelector(".modal-backdrop")).not.toBeNull();
  });

  it("reports the stop once it is asked for, with its progress, and offers nothing that reads as taking it back", async () => {
    const { t, c } = await askToClose();
    await click(button(c, "Stop the server and close"));
    const modal = () => c.querySelector(".modal")!;
    expect(modal().querySelector("h2")?.textContent).toBe("Stopping the server");
    expect(modal().textContent).toContain("VARN will close when the server has stopped.");
    expect(modal().querySelectorAll("button").length).toBe(0);
    expect(modal().contains(document.activeElement)).toBe(true);
    act(() => t.emit("supervisor:event", { type: "stop_progress", waited: { secs: 2, nanos: 0 }, timeout: { secs: 90, nanos: 0 } }));
    await settle();
    expect(modal().querySelector(".close-progress")?.textContent).toBe(
      "Waiting for the server to shut down: 2s of 90s. It will be force stopped if it does not comply.",
    );
    expect(modal().querySelector("[role=progressbar]")?.getAttribute("aria-valuenow")).toBe("2");
    // Neither Escape nor a further close request brings the question back.
    act(() => document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    act(() => t.emit("varn:close-requested", null));
    await settle();
    expect(modal().querySelector("h2")?.textContent).toBe("Stopping the server");
  });
});

describe("close question keyboard", () => {
  it("takes focus, keeps Tab inside, maps Escape to Keep VARN open and gives focus back", async () => {
    const { t, c } = await askToClose((page) => button(page, "Open a server")!.focus());
    const opener = button(c, "Open a server")!;
    const focused = () => document.activeElement?.textContent;
    expect(focused()).toBe("Keep VARN open");
    const tab = (shiftKey = false) =>
      act(() => {
        document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true }));
      });
    tab();
    expect(focused()).toBe("Stop the server and close");
    tab();
    expect(focused()).toBe("Keep VARN open");
    tab(true);
    expect(focused()).toBe("Stop the server and close");
    // Focus sent behind the dialog comes back into it.
    act(() => opener.focus());
    expect(c.querySelector(".modal")?.contains(document.activeElement)).toBe(true);
    act(() => {
      document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    await settle();
    expect(c.querySelector(".modal")).toBeNull();
    expect(document.activeElement).toBe(opener);
    expect(t.called("close_after_stopping")).toBe(0);
  });
});

describe("views and servers", () => {
  it("starts every view at the top of the content area", async () => {
    backend({ recents: [recent("A", "/a")] });
    const mounted = await mount(<App screens={testScreens} />);
    const content = mounted.container.querySelector<HTMLElement>(".content")!;
    await click(mounted.container.querySelector(".recent-open"));
    content.scrollTop = 500;
    await click(button(mounted.container, "Server settings"));
    expect(mounted.container.querySelector(".test-properties")).not.toBeNull();
    expect(content.scrollTop).toBe(0);
  });

  it("clears a notice about the last server when another opens, and announces state changes politely", async () => {
    const t = backend({ recents: [recent("A", "/a"), recent("B", "/b")] });
    const mounted = await mount(<App screens={testScreens} />);
    const c = mounted.container;
    await click(c.querySelector(".recent-open"));
    act(() => t.emit("varn:notice", { tone: "danger", title: "Your Minecraft server crashed", body: "It stopped." }));
    await settle();
    expect(c.querySelector(".notice strong")?.textContent).toBe("Your Minecraft server crashed");
    t.answer("plugin:dialog|open", "/b").answer("open_server", summary({ directory: "/b", name: "B" }));
    await click(button(c, "Open another"));
    expect(dashboardProps?.summary.name).toBe("B");
    expect(c.querySelector(".notice")).toBeNull();
    expect(c.querySelector(".topbar .pill")?.getAttribute("role")).toBe("status");
  });

  it("keeps the server's own folder name in the top bar, cutting its path before it", async () => {
    backend({ recents: [recent("A", "/srv/survival")] });
    const mounted = await mount(<App screens={testScreens} />);
    const c = mounted.container;
    await click(c.querySelector(".recent-open"));
    const path = c.querySelector(".server-chip .path")!;
    expect([path.textContent, path.getAttribute("title")]).toEqual(["/srv/survival", "/srv/survival"]);
    expect(path.querySelector(".path-tail")?.textContent).toBe("/survival");
  });

  it("opens the refused folder, not the open server's, from a refused open's Open server folder", async () => {
    const t = backend({ recents: [recent("A", "/a")] });
    const mounted = await mount(<App screens={testScreens} />);
    const c = mounted.container;
    await click(c.querySelector(".recent-open"));
    t.answer("plugin:dialog|open", "/not-a-server")
      .answer("open_server", () =>
        Promise.reject(
          backendError("That folder isn't a Minecraft server", {
            kind: "notFound",
            component: "import",
            context: { path: "/not-a-server" },
            actions: [{ label: "Open server folder", remedy: "openServerFolder" }],
          }),
        ),
      )
      .answer("reveal_in_explorer", null)
      .answer("open_server_folder", null);
    await click(button(c, "Open another"));
    await click(button(c, "Open server folder"));
    expect(t.calls.filter((x) => x.cmd === "reveal_in_explorer").map((x) => x.args)).toEqual([{ path: "/not-a-server" }]);
    expect(t.called("open_server_folder")).toBe(0);
  });

  it("identifies the folder again when a run ends, so a generated world shows", async () => {
    const t = backend({ recents: [recent("A", "/srv/survival")] });
    t.answer("open_server", summary({ hasWorld: false }));
    t.answer("identify_server", summary({ id: null, name: "survival", hasWorld: true, eula: "accepted" }));
    const mounted = await mount(<App screens={testScreens} />);
    await click(mounted.container.querySelector(".recent-open"));
    expect(dashboardProps?.summary.hasWorld).toBe(false);
    act(() => t.emit("supervisor:event", { type: "exited", outcome: "clean", code: 0 }));
    await settle();
    expect(dashboardProps?.summary).toMatchObject({ id: "srv-1", name: "Survival", hasWorld: true, eula: "accepted" });
  });
});

describe("untrusted text", () => {
  it("renders hostile names, notices and reports as text only", async () => {
    const t = backend({ firstRun: true, recents: [recent(HOSTILE, `/srv/${HOSTILE}`, false)] });
    t.answer("reconcile_servers", [
      { directory: "/x", name: HOSTILE, outcome: "stillRunning", explanation: HOSTILE, stillRunning: true, pid: 4 },
    ]);
    const mounted = await mount(<App />);
    act(() => t.emit("varn:notice", { tone: "success", title: HOSTILE, body: HOSTILE }));
    await settle();
    const c = mounted.container;
    expect(c.querySelector("img")).toBeNull();
    expect(c.querySelector(".recent-name")?.textContent).toBe(HOSTILE);
    expect(c.querySelector(".notice[data-tone=ok] p")?.textContent).toBe(HOSTILE);
    expect(c.querySelector(".notice[data-tone=warn] strong")?.textContent).toBe(`${HOSTILE} is still running`);
    expect(button(c, "Stop it")).toBeDefined();
  });
});

describe("error remedies", () => {
  it.each<[Remedy, string | null, string | null]>([
    ["installJava", ".test-settings", null],
    ["exportDiagnostics", ".test-settings", null],
    ["openLaunchSettings", ".test-properties", null],
    ["reviewEula", ".test-dashboard", null],
    ["retry", ".test-dashboard", null],
    ["openServerFolder", ".test-dashboard", "open_server_folder"],
    ["openLogs", ".test-dashboard", "open_log_folder"],
    ["stopServer", ".test-dashboard", "stop_server"],
  ])("%s leads to %s and calls %s", async (remedy, shown, command) => {
    const t = backend({ recents: [recent("A", "/a")] });
    t.answer("open_server_folder", null).answer("open_log_folder", null).answer("stop_server", "stopped");
    t.answer("kill_server", () => Promise.reject(backendError("Nope", { actions: [{ label: "Act", remedy }] })));
    const mounted = await mount(<App screens={testScreens} />);
    await click(mounted.container.querySelector(".recent-open"));
    act(() => dashboardProps?.onKill());
    await settle();
    await click(button(mounted.container, "Act"));
    expect(mounted.container.querySelector("[role=alert]")).toBeNull();
    if (shown) expect(mounted.container.querySelector(shown)).not.toBeNull();
    if (command) expect(t.called(command)).toBe(1);
  });

  it("does not offer freeing disk space, which the page cannot do, and leaves the notice up", async () => {
    const t = backend({ recents: [recent("A", "/a")] });
    t.answer("kill_server", () =>
      Promise.reject(backendError("Not enough disk space", { actions: [{ label: "Act", remedy: "freeDiskSpace" }] })),
    );
    const mounted = await mount(<App screens={testScreens} />);
    await click(mounted.container.querySelector(".recent-open"));
    act(() => dashboardProps?.onKill());
    await settle();
    expect(button(mounted.container, "Act")).toBeUndefined();
    expect(mounted.container.querySelector("[role=alert] strong")?.textContent).toBe("Not enough disk space");
  });
});
