import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { setTransport } from "../lib/api";
import type { AboutView, AppSettingsView, InstalledRuntime, UpdateStatus } from "../lib/types";
import { backendError, deferred, FakeTransport } from "../testing/fakeTransport";
import { button, click, mount, settle, typeInto, unmountAll } from "../testing/render";
import { AppSettings, FLASH_MS } from "./AppSettings";

type Args = Record<string, unknown>;

const SETTINGS: AppSettingsView = {
  defaultHeapMb: 4096,
  serversDir: "/home/me/VARN Servers",
  serversDirIsDefault: true,
  checkForUpdates: true,
  channel: "alpha",
  notifications: { serverCrashed: true, backupFinished: true, backupFailed: false, updateAvailable: true },
  firstRunCompleted: true,
  alphaNoticeAcknowledged: true,
  machineMemoryMb: 16384,
  recommendedHeapMb: 4096,
  comfortableMaximumMb: 12288,
};

const ABOUT: AboutView = {
  name: "VARN",
  expandedName: "Versatile Administration of Resident Nodes",
  tagline: "Your own Minecraft server, without the command line.",
  version: "0.1.0-alpha",
  channel: "Alpha",
  buildProfile: "release",
  os: "Debian GNU/Linux 12 (bookworm) (build 6.1.0)",
  arch: "x86_64",
  cpuCount: 8,
  memoryMb: 16384,
  logDir: "/data/VARN/logs",
  settingsPath: "/config/VARN/settings.json",
  discordUrl: "https://discord.gg/varn",
};

const RUNTIME: InstalledRuntime = {
  version: "21.0.5+11",
  home: "/data/VARN/runtimes/temurin-21.0.5+11",
  javaExe: "/data/VARN/runtimes/temurin-21.0.5+11/bin/java",
  vendor: "Eclipse Adoptium",
};

// A back end that keeps the settings and applies patches, refusing heaps outside 512..memory.
function backend(initial: AppSettingsView = SETTINGS, about: AboutView = ABOUT) {
  let stored = { ...initial };
  const t = new FakeTransport()
    .answer("app_settings", () => stored)
    .answer("about", about)
    .answer("managed_runtimes", [])
    .answer("set_app_settings", ({ patch }: Args) => {
      const p = patch as Partial<AppSettingsView>;
      if (p.defaultHeapMb !== undefined && (p.defaultHeapMb < 512 || p.defaultHeapMb > stored.machineMemoryMb))
        return Promise.reject(backendError("That memory setting doesn't work", { kind: "invalid" }));
      if (p.serversDir !== undefined)
        stored = { ...stored, serversDir: p.serversDir || SETTINGS.serversDir, serversDirIsDefault: p.serversDir === "" };
      const { serversDir: _dir, ...rest } = p;
      void _dir;
      stored = { ...stored, ...rest };
      return stored;
    });
  setTransport(t);
  return t;
}

const patches = (t: FakeTransport) => t.calls.filter((c) => c.cmd === "set_app_settings").map((c) => c.args?.patch);

async function show(t: FakeTransport, onError: (e: unknown) => void = () => undefined) {
  void t;
  const mounted = await mount(<AppSettings onBack={() => undefined} onError={onError} />);
  return mounted.container;
}

async function tab(container: HTMLElement, label: string) {
  await click(button(container, label));
}

function heading(container: HTMLElement) {
  return container.querySelector(".panel-head h1")?.textContent;
}

async function blur(input: HTMLInputElement) {
  await act(async () => input.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
  await settle();
}

describe("AppSettings", () => {
  it("shows only a placeholder until both answers are in, then opens on General", async () => {
    const t = backend();
    const about = deferred<AboutView>();
    t.answer("about", () => about.promise);
    const c = await show(t);
    expect(heading(c)).toBe("Settings");
    expect(c.querySelector(".skeleton-block")).not.toBeNull();
    expect(c.querySelector(".tabs")).toBeNull();
    about.resolve(ABOUT);
    await settle();
    expect(c.querySelector(".skeleton-block")).toBeNull();
    expect(c.querySelector('[role=tab][aria-selected="true"]')?.textContent).toBe("General");
    expect([...c.querySelectorAll(".switch-row span")].map((s) => s.textContent)).toEqual([
      "Your server stops unexpectedly",
      "A backup finishes",
      "A backup fails",
      "A VARN update is available",
      "Check for VARN updates when it starts",
    ]);
    expect(c.querySelector(".hint strong")?.textContent).toBe("alpha");
  });

  it("shows a failed load in its own notice above the placeholder", async () => {
    const t = backend();
    t.answer("about", () => Promise.reject(backendError("Something broke")));
    const c = await show(t);
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("Something broke");
    expect(c.querySelector(".skeleton-block")).not.toBeNull();
  });

  it("sends all four notice flags with the toggled one changed and flashes Saved", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const t = backend();
    const c = await show(t);
    const boxes = [...c.querySelectorAll<HTMLInputElement>(".switch-row input")];
    expect(boxes.map((b) => b.checked)).toEqual([true, true, false, true, true]);
    await click(boxes[2]);
    expect(patches(t)).toEqual([
      { notifications: { serverCrashed: true, backupFinished: true, backupFailed: true, updateAvailable: true } },
    ]);
    expect(c.querySelector(".saved-flash")?.textContent).toBe("Saved");
    expect(c.querySelectorAll<HTMLInputElement>(".switch-row input")[2]!.checked).toBe(true);
    await click(c.querySelectorAll<HTMLInputElement>(".switch-row input")[4]);
    expect(patches(t)[1]).toEqual({ checkForUpdates: false });
    await act(async () => vi.advanceTimersByTime(FLASH_MS + 10));
    expect(c.querySelector(".saved-flash")).toBeNull();
  });

  it("sends the memory only once the edit is finished, and shows the stored value after a refusal", async () => {
    const t = backend();
    const c = await show(t);
    await tab(c, "Minecraft");
    const field = () => c.querySelector<HTMLInputElement>("#default-heap")!;
    expect(field().value).toBe("4096");
    expect([field().min, field().max, field().step]).toEqual(["512", "16384", "512"]);
    for (const partial of ["", "2", "20", "204", "2048"]) typeInto(field(), partial);
    await settle();
    expect(patches(t)).toEqual([]);
    await blur(field());
    expect(patches(t)).toEqual([{ defaultHeapMb: 2048 }]);
    expect(field().value).toBe("2048");

    // Enter commits too; a refused value leaves the stored one in the field.
    typeInto(field(), "99999");
    await act(async () => field().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(patches(t)[1]).toEqual({ defaultHeapMb: 99999 });
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("That memory setting doesn't work");
    expect(field().value).toBe("2048");

    // An emptied field counts as 0.
    typeInto(field(), "");
    await blur(field());
    expect(patches(t)[2]).toEqual({ defaultHeapMb: 0 });
    expect(field().value).toBe("2048");
  });

  it("offers its sections as a tab list whose arrow keys move between the tabs", async () => {
    const c = await show(backend());
    const tabs = () => [...c.querySelectorAll<HTMLButtonElement>("[role=tablist] [role=tab]")];
    const selected = () => tabs().filter((t) => t.getAttribute("aria-selected") === "true").map((t) => t.textContent);
    expect(tabs().map((t) => [t.textContent, t.tabIndex])).toEqual([
      ["General", 0],
      ["Minecraft", -1],
      ["Support", -1],
      ["About", -1],
    ]);
    const key = (k: string) => act(() => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
    tabs()[0]!.focus();
    key("ArrowRight");
    expect(selected()).toEqual(["Minecraft"]);
    expect(document.activeElement?.textContent).toBe("Minecraft");
    const panel = c.querySelector("[role=tabpanel]")!;
    expect(panel.getAttribute("aria-labelledby")).toBe(document.activeElement?.id);
    expect(panel.querySelector("#default-heap")).not.toBeNull();
    key("ArrowLeft");
    key("ArrowLeft");
    expect(selected()).toEqual(["About"]);
    key("Home");
    expect(document.activeElement?.textContent).toBe("General");
    key("End");
    expect(selected()).toEqual(["About"]);
  });

  it("saves a step of the memory's arrows at once, once per Enter, and keeps the field focused", async () => {
    const t = backend();
    const c = await show(t);
    await tab(c, "Minecraft");
    const field = c.querySelector<HTMLInputElement>("#default-heap")!;
    field.focus();
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(field, "4608");
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await settle();
    expect(patches(t)).toEqual([{ defaultHeapMb: 4608 }]);
    expect(document.activeElement).toBe(field);
    typeInto(field, "99999");
    await act(async () => field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await blur(field);
    await settle();
    expect(patches(t)).toEqual([{ defaultHeapMb: 4608 }, { defaultHeapMb: 99999 }]);
    expect(c.querySelector<HTMLInputElement>("#default-heap")).toBe(field);
    expect(field.value).toBe("4608");
  });

  it("words the memory hint with the machine's figures, and copes when they are unknown", async () => {
    backend();
    const c = await show(backend());
    await tab(c, "Minecraft");
    expect(c.textContent).toContain(
      "This computer has 16.0 GB. VARN suggests 4.0 GB, which leaves room for Windows and for playing Minecraft on the same machine.",
    );
    unmountAll();
    const unknown = await show(backend({ ...SETTINGS, machineMemoryMb: 0 }));
    await tab(unknown, "Minecraft");
    expect(unknown.querySelector<HTMLInputElement>("#default-heap")!.max).toBe("65536");
    expect(unknown.textContent).not.toContain("This computer has");
  });

  it("changes the servers folder through the dialog and offers Use default only for a chosen folder", async () => {
    const t = backend();
    const answers: Array<string | null> = [null, "/srv/minecraft"];
    t.answer("plugin:dialog|open", () => answers.shift() ?? null);
    const c = await show(t);
    await tab(c, "Minecraft");
    expect(button(c, "Use default")).toBeUndefined();
    await click(button(c, "Change…"));
    expect(patches(t)).toEqual([]);
    await click(button(c, "Change…"));
    const dialog = t.calls.find((call) => call.cmd === "plugin:dialog|open");
    expect(dialog?.args?.title).toBe("Where should new servers go?");
    expect(patches(t)).toEqual([{ serversDir: "/srv/minecraft" }]);
    expect(c.querySelector<HTMLInputElement>('input[aria-label="Where new servers go"]')!.value).toBe("/srv/minecraft");
    await click(button(c, "Use default"));
    expect(patches(t)[1]).toEqual({ serversDir: "" });
    expect(button(c, "Use default")).toBeUndefined();
  });

  it("installs Java with a progress row fed by events, then lists the runtimes afresh", async () => {
    const t = backend();
    const install = deferred<InstalledRuntime>();
    let runtimes: InstalledRuntime[] = [];
    t.answer("managed_runtimes", () => runtimes).answer("install_java", () => install.promise);
    const c = await show(t);
    await tab(c, "Minecraft");
    expect(t.listenerCount("java:progress")).toBe(1);
    expect(c.textContent).toContain("VARN has not installed any Java itself.");
    expect([...c.querySelectorAll("button")].map((b) => b.textContent).filter((l) => l?.startsWith("Install"))).toEqual([
      "Install Java 21",
      "Install Java 17",
    ]);
    await click(button(c, "Install Java 21"));
    expect(t.calls.find((call) => call.cmd === "install_java")?.args).toEqual({ major: 21 });
    expect(c.querySelector(".progress-row span")?.textContent).toBe("Finding the right Java");
    expect(c.querySelector<HTMLProgressElement>(".progress-row progress")!.hasAttribute("value")).toBe(false);
    expect(button(c, "Install Java 17")).toBeUndefined();
    await act(async () => t.emit("java:progress", { stage: "downloading", bytesDone: 512, bytesTotal: 2048 }));
    expect(c.querySelector(".progress-row span")?.textContent).toBe("Downloading Java");
    const bar = c.querySelector<HTMLProgressElement>(".progress-row progress")!;
    expect([bar.value, bar.max]).toEqual([512, 2048]);
    await act(async () => t.emit("java:progress", { stage: "verifying", bytesDone: 2048, bytesTotal: 0 }));
    expect(c.querySelector<HTMLProgressElement>(".progress-row progress")!.hasAttribute("value")).toBe(false);
    runtimes = [RUNTIME];
    install.resolve(RUNTIME);
    await settle();
    expect(c.querySelector(".progress-row")).toBeNull();
    expect(c.querySelector(".plain-list strong")?.textContent).toBe("Java 21.0.5+11");
    expect(c.querySelector(".plain-list li")?.textContent).toContain(" — Eclipse Adoptium, installed by VARN");
    expect(c.querySelector(".plain-list .path")?.textContent).toBe(RUNTIME.home);
    await tab(c, "About");
    expect(t.listenerCount("java:progress")).toBe(0);
  });

  it("shows a failed install in its notice and brings the buttons back", async () => {
    const t = backend();
    t.answer("install_java", () => Promise.reject(backendError("VARN couldn't download Java")));
    const c = await show(t);
    await tab(c, "Minecraft");
    await click(button(c, "Install Java 17"));
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("VARN couldn't download Java");
    expect(button(c, "Install Java 17")).toBeDefined();
    expect(t.called("managed_runtimes")).toBe(1);
  });

  it("shows the refusals of the support buttons in its own notice and never in the root's", async () => {
    const t = backend();
    const rootErrors: unknown[] = [];
    t.answer("preview_diagnostics", () => Promise.reject(backendError("Not there yet")));
    t.answer("open_log_folder", () => Promise.reject(backendError("VARN has no log folder")));
    t.answer("open_external", null);
    const c = await show(t, (e) => rootErrors.push(e));
    await tab(c, "Support");
    await click(button(c, "Export a diagnostic report"));
    expect(rootErrors).toEqual([null]);
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("Not there yet");
    await click(button(c, "Open VARN logs"));
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("VARN has no log folder");
    await click(button(c, "Join the VARN Discord"));
    expect(t.calls.find((call) => call.cmd === "open_external")?.args).toEqual({ url: ABOUT.discordUrl });
    expect(rootErrors).toEqual([null]);
  });

  it("copies the system information to the clipboard and says so for a moment", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const t = backend();
    t.answer("system_information", "VARN 0.1.0-alpha (release build, Alpha channel)");
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text: string) => void writes.push(text) },
    });
    const c = await show(t);
    await tab(c, "Support");
    await click(button(c, "Copy system information"));
    expect(writes).toEqual(["VARN 0.1.0-alpha (release build, Alpha channel)"]);
    expect(button(c, "Copied")).toBeDefined();
    await act(async () => vi.advanceTimersByTime(FLASH_MS + 10));
    expect(button(c, "Copy system information")).toBeDefined();

    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async () => Promise.reject(new Error("denied")) },
    });
    await click(button(c, "Copy system information"));
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("Something went wrong inside VARN");
  });

  it("previews the report, saves it where the dialog says and keeps the preview", async () => {
    const t = backend();
    t.answer("preview_diagnostics", {
      entries: [
        { name: "report.json", bytes: 2048, description: "Versions", redacted: false },
        { name: "server-config/server.properties", bytes: 100, description: "Settings", redacted: true },
      ],
      totalBytes: 2148,
      readme: "What this is",
    })
      .answer("diagnostics_filename", "VARN-report-20250101-120000.zip")
      .answer("plugin:dialog|save", "/home/me/report.zip")
      .answer("export_diagnostics", ({ destination }: Args) => destination);
    const c = await show(t);
    await tab(c, "Support");
    await click(button(c, "Export a diagnostic report"));
    expect([...c.querySelectorAll(".diag-table tbody tr")].map((r) => r.querySelector(".pill")?.textContent ?? "")).toEqual([
      "",
      "redacted",
    ]);
    expect(c.querySelector(".diag-head")?.textContent).toContain("2 KB in total");
    await click(button(c, "Save the report…"));
    expect(t.calls.find((call) => call.cmd === "plugin:dialog|save")?.args).toEqual({
      defaultPath: "VARN-report-20250101-120000.zip",
      title: "Save a copy",
    });
    expect(c.querySelector(".notice[data-tone=ok] code")?.textContent).toBe("/home/me/report.zip");
    expect(c.querySelector(".diag-preview")).not.toBeNull();
    await tab(c, "About");
    await tab(c, "Support");
    expect(c.querySelector(".diag-preview")).toBeNull();
    expect(c.querySelector(".notice[data-tone=ok]")).toBeNull();
  });

  it("checks for updates on demand and shows each kind of answer", async () => {
    const t = backend();
    const status = (over: Partial<UpdateStatus>): UpdateStatus => ({
      currentVersion: "0.1.0-alpha",
      available: false,
      version: null,
      notes: null,
      publishedAt: null,
      configured: true,
      error: null,
      ...over,
    });
    const answers = [
      status({ error: "Update checking is switched off in Settings." }),
      status({}),
      status({ available: true, version: "0.2.0", notes: "Faster backups" }),
    ];
    const pending = deferred<UpdateStatus>();
    let first = true;
    t.answer("check_for_updates", () => {
      if (first) {
        first = false;
        return pending.promise;
      }
      return answers.shift();
    });
    const c = await show(t);
    await tab(c, "Support");
    expect(t.called("check_for_updates")).toBe(0);
    expect(c.textContent).toContain("You have VARN 0.1.0-alpha");
    await click(button(c, "Check for updates"));
    expect(button(c, "Checking…")?.disabled).toBe(true);
    pending.resolve(answers.shift()!);
    await settle();
    expect(c.textContent).toContain("Update checking is switched off in Settings.");
    await click(button(c, "Check for updates"));
    expect(c.textContent).toContain("VARN is up to date.");
    await click(button(c, "Check for updates"));
    expect(c.querySelector(".update-card strong")?.textContent).toBe("VARN 0.2.0 is available");
    expect(c.querySelector(".update-card .release-notes")?.textContent).toBe("Faster backups");
  });

  it("keeps Update VARN disabled while an update runs and shows its refusal", async () => {
    const t = backend();
    t.answer("check_for_updates", {
      currentVersion: "0.1.0-alpha",
      available: true,
      version: "0.2.0",
      notes: null,
      publishedAt: null,
      configured: true,
      error: null,
    });
    const running = deferred<null>();
    t.answer("install_update", () => running.promise);
    const c = await show(t);
    await tab(c, "Support");
    await click(button(c, "Check for updates"));
    await click(button(c, "Update VARN"));
    expect(button(c, "Update VARN")?.disabled).toBe(true);
    await click(button(c, "Update VARN"));
    expect(t.called("install_update")).toBe(1);
    running.reject(backendError("Stop your server before updating"));
    await settle();
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("Stop your server before updating");
    expect(button(c, "Update VARN")?.disabled).toBe(false);
  });

  it("replaces the update row with the fixed hint for a build without an update server", async () => {
    const t = backend();
    t.answer("check_for_updates", {
      currentVersion: "0.1.0-alpha",
      available: false,
      version: null,
      notes: null,
      publishedAt: null,
      configured: false,
      error: "This build has no update server configured, so VARN cannot check for updates.",
    });
    const c = await show(t);
    await tab(c, "Support");
    await click(button(c, "Check for updates"));
    expect(button(c, "Check for updates")).toBeUndefined();
    expect(c.textContent).toContain(
      "This build has no update server set up, so VARN cannot check for updates. You will be sent new versions directly.",
    );
    expect(c.textContent).not.toContain("no update server configured");
  });

  it("shows who VARN is and leaves out the files it has none of", async () => {
    const c = await show(backend());
    await tab(c, "About");
    expect(c.querySelector(".about-brand h2")?.textContent).toBe("VARN");
    expect(c.querySelector(".about-tagline")?.textContent).toBe(ABOUT.tagline);
    const terms = () => [...c.querySelectorAll(".found-list dt")].map((d) => d.textContent);
    expect(terms()).toEqual(["Version", "Operating system", "This computer", "Settings file", "Logs"]);
    expect(c.querySelector(".found-list dd")?.textContent).toBe("0.1.0-alpha (release build, Alpha channel)");
    expect(c.textContent).toContain("x86_64 · 8 cores · 16.0 GB RAM");
    unmountAll();
    const bare = await show(backend(SETTINGS, { ...ABOUT, logDir: null, settingsPath: null }));
    await tab(bare, "About");
    expect([...bare.querySelectorAll(".found-list dt")].map((d) => d.textContent)).toEqual([
      "Version",
      "Operating system",
      "This computer",
    ]);
  });
});
