import { describe, expect, it, vi } from "vitest";
import { setTransport } from "../lib/api";
import type { DiskUsage, ProcessMetrics, ServerState, ServerSummary } from "../lib/types";
import { deferred, FakeTransport } from "../testing/fakeTransport";
import { serverSummary } from "../testing/fixtures";
import { button, click, render, settle } from "../testing/render";
import { Dashboard, type DashboardProps } from "./Dashboard";

const paperSummary = (over: Partial<ServerSummary> = {}): ServerSummary =>
  serverSummary({
    id: "s1",
    directory: "/srv/Fake Paper",
    name: "Fake Paper",
    hasWorld: false,
    pluginCount: 2,
    motd: "A Minecraft Server",
    difficulty: "normal",
    viewDistance: 10,
    eula: "accepted",
    java: { required: 17, source: "the server jar", version: "17.0.9", home: "/jdk", warning: null, problem: null, canInstall: false },
    evidence: ["paper-1.20.4.jar holds version.json", "bundler markers found"],
    ...over,
  });

const sample = (over: Partial<ProcessMetrics> = {}): ProcessMetrics => ({
  at_ms: 0,
  cpu_percent: 12.34,
  memory_bytes: 512 * 1024 * 1024,
  max_heap_bytes: 2048 * 1024 * 1024,
  uptime_secs: 75,
  ...over,
});

const disk: DiskUsage = { worldName: "world", worldBytes: 3 * 1024 * 1024, totalBytes: 40 * 1024 * 1024, backupsBytes: 0, freeBytes: 1 };

function props(over: Partial<DashboardProps> = {}): DashboardProps {
  return {
    summary: paperSummary(),
    state: "never_started",
    stateLabel: "Not started yet",
    ready: null,
    diagnosis: null,
    progress: null,
    lastExit: null,
    busy: false,
    sending: false,
    lines: [],
    dropped: 0,
    metrics: null,
    metricsHistory: [],
    boot: null,
    players: [],
    onStart: vi.fn(),
    onStop: vi.fn(),
    onKill: vi.fn(),
    onAcceptEula: vi.fn(),
    onSend: vi.fn(),
    ...over,
  };
}

function backend(answer: () => unknown = () => disk) {
  const t = new FakeTransport().answer("disk_usage", answer);
  setTransport(t);
  return t;
}

async function show(p: DashboardProps) {
  const mounted = await render(<Dashboard {...p} />);
  await settle();
  return mounted.container;
}

const stat = (c: HTMLElement, label: string) => {
  const card = [...c.querySelectorAll(".stat")].find((s) => s.querySelector(".label")?.textContent === label);
  return { value: card?.querySelector(".value")?.textContent, sub: card?.querySelector(".sub")?.textContent ?? null };
};
const row = (c: HTMLElement, key: string) =>
  [...c.querySelectorAll(".info-row")].find((r) => r.querySelector(".k")?.textContent === key)?.querySelector(".v")
    ?.textContent;
const notices = (c: HTMLElement) => [...c.querySelectorAll(".notice strong")].map((s) => s.textContent);

describe("Dashboard before the first start", () => {
  it("shows placeholders until samples arrive and the disk figures once measured", async () => {
    const answer = deferred<DiskUsage>();
    backend(() => answer.promise);
    const c = await show(props());
    expect(c.querySelector("h1")?.textContent).toBe("Fake Paper");
    expect(c.querySelector(".subtitle")?.textContent).toBe("Paper 1.20.4");
    expect(c.querySelector(".hero .pill")?.textContent).toBe("Not started yet");
    expect(stat(c, "CPU")).toEqual({ value: "—", sub: "Share of this machine" });
    expect(stat(c, "Memory")).toEqual({ value: "—", sub: "Resident memory" });
    expect(stat(c, "Uptime")).toEqual({ value: "—", sub: "Since launch" });
    expect(stat(c, "Players")).toEqual({ value: "0 / 20", sub: "Server is not running" });
    expect(stat(c, "Disk")).toEqual({ value: "—", sub: "Measuring…" });
    expect(stat(c, "Java")).toEqual({ value: "17.0.9", sub: "Needs 17 — the server jar" });
    expect(stat(c, "Plugins")).toEqual({ value: "2", sub: "Installed" });
    expect(c.querySelectorAll(".sparkline-placeholder")).toHaveLength(2);
    expect(row(c, "Last exit")).toBeUndefined();
    expect(row(c, "EULA")).toBe("Accepted");
    expect([...c.querySelectorAll(".evidence li")].map((l) => l.textContent)).toEqual(paperSummary().evidence);
    expect(button(c, "Start")?.disabled).toBe(false);
    answer.resolve(disk);
    await settle();
    expect(stat(c, "Disk")).toEqual({ value: "40 MB", sub: "world is 3 MB" });
  });

  it("reads each figure as a term and its description, and gives no size for a world not there yet", async () => {
    // A world folder not there yet measures 0 bytes.
    backend(() => ({ ...disk, worldBytes: 0 }));
    const c = await show(props());
    await settle();
    const card = [...c.querySelectorAll(".stat")].find((s) => s.querySelector("dt")?.textContent === "Disk")!;
    expect([...card.querySelectorAll("dl > *")].map((e) => `${e.tagName}:${e.textContent}`)).toEqual([
      "DT:Disk",
      "DD:40 MB",
      "DD:world is —",
    ]);
    expect(c.querySelectorAll(".stat dt")).toHaveLength(c.querySelectorAll(".stat").length);
  });

  it("names the boot's progress bar and its value for assistive technology", async () => {
    backend();
    const c = await show(props({ state: "starting", boot: { label: "Preparing the world", percent: 70, worldPercent: 0 } }));
    const bar = c.querySelector(".boot-card [role=progressbar]")!;
    expect([bar.getAttribute("aria-label"), bar.getAttribute("aria-valuenow")]).toEqual(["Preparing the world", "70"]);
  });

  it.each(["absent", "declined", "unknown"] as const)("asks for the EULA when it is %s", async (eula) => {
    backend();
    const p = props({ summary: paperSummary({ eula }) });
    const c = await show(p);
    expect(notices(c)).toEqual(["The Minecraft EULA has not been accepted"]);
    expect(c.querySelector(".eula-address")?.textContent).toBe("https://aka.ms/MinecraftEULA");
    expect(button(c, "Start")?.disabled).toBe(true);
    expect(row(c, "EULA")).toBe("Not accepted");
    await click(button(c, "I accept"));
    expect(p.onAcceptEula).toHaveBeenCalledTimes(1);
  });

  it("shows a Java problem instead of its warning and withholds Start; an empty problem is none", async () => {
    backend();
    const java = paperSummary().java!;
    let c = await show(props({ summary: paperSummary({ java: { ...java, problem: "Java 17 is needed", warning: "old" } }) }));
    expect(notices(c)).toEqual(["No usable Java runtime"]);
    expect(c.querySelector(".notice p")?.textContent).toBe("Java 17 is needed");
    expect(button(c, "Start")?.disabled).toBe(true);
    c = await show(props({ summary: paperSummary({ java: { ...java, problem: "", warning: "Built for Java 21" } }) }));
    expect(notices(c)).toEqual(["Java version may not be compatible"]);
    expect(button(c, "Start")?.disabled).toBe(false);
    c = await show(props({ summary: paperSummary({ java: null, port: 0, maxPlayers: null }) }));
    expect(stat(c, "Java")).toEqual({ value: "None found", sub: null });
    expect(stat(c, "Network")).toEqual({ value: "—", sub: null });
    expect(stat(c, "Players").value).toBe("0");
  });
});

describe("Dashboard controls by state", () => {
  it.each<[ServerState, boolean, boolean, boolean, boolean]>([
    // state, Start, Stop/Force stop, boot card, console input
    ["never_started", true, false, false, false],
    ["stopped", true, false, false, false],
    ["starting", false, true, true, false],
    ["running", false, true, false, true],
    ["stopping", false, true, false, false],
    ["crashed", true, false, false, false],
    ["unknown", true, false, false, false],
  ])("in %s: Start %s, Stop %s, boot card %s, console %s", async (state, start, stop, boot, input) => {
    backend();
    const c = await show(props({ state }));
    expect(button(c, "Start")?.disabled).toBe(!start);
    expect(button(c, "Stop")?.disabled).toBe(!stop);
    expect(button(c, "Force stop")?.disabled).toBe(!stop);
    expect(c.querySelector(".boot-card") !== null).toBe(boot);
    expect(c.querySelector<HTMLInputElement>(".console-input input")?.disabled).toBe(!input);
  });

  it("disables every runtime control while the root is busy and passes presses on", async () => {
    backend();
    const p = props({ state: "running" });
    let c = await show(p);
    await click(button(c, "Stop"));
    await click(button(c, "Force stop"));
    expect(p.onStop).toHaveBeenCalledTimes(1);
    expect(p.onKill).toHaveBeenCalledTimes(1);
    expect(button(c, "Force stop")?.title).toBe("Terminate immediately. The world will not be saved.");
    c = await show({ ...p, busy: true });
    expect(["Start", "Stop", "Force stop", "Send"].map((t) => button(c, t)?.disabled)).toEqual([true, true, true, true]);
    // The command field stays usable while a command is in flight, so the next one can be typed.
    expect(c.querySelector<HTMLInputElement>(".console-input input")?.disabled).toBe(false);
  });

  it("reads Send, not Sending…, while the root is busy with something other than a command", async () => {
    backend();
    const c = await show(props({ state: "running", busy: true }));
    expect(c.querySelector(".console-input button")?.textContent).toBe("Send");
    await show(props({ state: "running", busy: true, sending: true }));
    expect(c.querySelector(".console-input button")?.textContent).toBe("Sending…");
  });

  it("keeps Force stop usable while a stop in progress keeps the root busy", async () => {
    backend();
    const p = props({ state: "stopping", busy: true, progress: { waited: 30000, timeout: 90000 } });
    const c = await show(p);
    expect(button(c, "Stop")?.disabled).toBe(true);
    expect(button(c, "Force stop")?.disabled).toBe(false);
    await click(button(c, "Force stop"));
    expect(p.onKill).toHaveBeenCalledTimes(1);
  });
});

describe("Dashboard live figures", () => {
  it("shows dashes instead of the last run's figures once the server is not running", async () => {
    backend();
    const running = props({
      state: "running",
      ready: { reported: 3.3, measured: 4800 },
      metrics: sample(),
      metricsHistory: [sample(), sample()],
    });
    let c = await show(running);
    const value = (label: string) =>
      [...c.querySelectorAll(".stat")].find((s) => s.querySelector(".label")?.textContent === label);
    expect(value("CPU")?.querySelector(".value")?.textContent).not.toBe("—");
    c = await show({ ...running, state: "stopped" });
    expect(["CPU", "Memory", "Uptime"].map((l) => value(l)?.querySelector(".value")?.textContent)).toEqual(["—", "—", "—"]);
    expect(value("Uptime")?.querySelector(".sub")?.textContent).toBe("Since launch");
    expect(c.querySelectorAll(".sparkline-placeholder")).toHaveLength(2);
  });

  it("shows boot progress, readiness, stop waiting, players and the newest sample", async () => {
    backend();
    let c = await show(props({ state: "starting" }));
    expect(c.querySelector(".progress-head")?.textContent).toBe("Launching0%");
    c = await show(props({ state: "starting", boot: { label: "Preparing the world", percent: 70, worldPercent: 0 } }));
    expect([...c.querySelectorAll(".progress-head span")].map((s) => s.textContent)).toEqual([
      "Preparing the world",
      "spawn area 0%",
    ]);
    expect(c.querySelector<HTMLElement>(".progress-fill")?.style.width).toBe("70%");

    c = await show(
      props({
        state: "stopping",
        ready: { reported: 12.345, measured: 14240 },
        progress: { waited: 12500, timeout: 90000 },
        players: ["Alex", "Steve", "Kai"],
        metrics: sample({ max_heap_bytes: 0 }),
        metricsHistory: [sample({ cpu_percent: null }), sample(), sample({ max_heap_bytes: 0 })],
        diagnosis: { title: "Port in use", explanation: "Another program holds it.", fix: "Change the port." },
        lastExit: "Crashed (exit code 1)",
      }),
    );
    expect(stat(c, "Uptime")).toEqual({ value: "1m 15s", sub: "Ready in 14.2s, server said 12.3s" });
    expect(stat(c, "Players")).toEqual({ value: "3 / 20", sub: "Alex, Steve, Kai" });
    expect(stat(c, "CPU").value).toBe("12.3%");
    expect(stat(c, "Memory")).toEqual({ value: "512 MB", sub: "Resident memory" });
    expect(notices(c)).toEqual(["Port in use", "Waiting for the server to shut down"]);
    const texts = [...c.querySelectorAll(".notice p")].map((p) => p.textContent);
    expect(texts).toEqual(["Another program holds it. Change the port.", "13s of 90s. It will be force stopped if it does not comply."]);
    expect(row(c, "Last exit")).toBe("Crashed (exit code 1)");
    // A sample without a CPU figure is left out of the CPU chart, not drawn as a value.
    expect(c.querySelectorAll("svg.sparkline")).toHaveLength(2);
    expect(c.querySelector("svg.sparkline polyline")?.getAttribute("points")).toBe("0.0,22.8 100.0,22.8");
  });

  it("measures disk use on entering and on leaving stopped, not on a crash, and drops superseded answers", async () => {
    const answers: Array<ReturnType<typeof deferred<DiskUsage>>> = [];
    const t = backend(() => {
      const d = deferred<DiskUsage>();
      answers.push(d);
      return d.promise;
    });
    const c = await show(props({ state: "running" }));
    expect(t.called("disk_usage")).toBe(1);
    for (const state of ["stopping", "stopped"] as ServerState[]) await show(props({ state }));
    expect(t.called("disk_usage")).toBe(2);
    await show(props({ state: "starting" }));
    expect(t.called("disk_usage")).toBe(3);
    for (const state of ["running", "crashed"] as ServerState[]) await show(props({ state }));
    expect(t.called("disk_usage")).toBe(3);

    // The newest answer wins even when an older one comes back later.
    answers[2]!.resolve({ ...disk, totalBytes: 5 * 1024 * 1024 });
    await settle();
    answers[0]!.resolve({ ...disk, totalBytes: 9 * 1024 * 1024 });
    answers[1]!.reject("gone");
    await settle();
    expect(stat(c, "Disk").value).toBe("5 MB");
  });
});
