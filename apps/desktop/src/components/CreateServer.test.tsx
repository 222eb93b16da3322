import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { setTransport } from "../lib/api";
import type { AppSettingsView, NewServerSpec, SourceOption, VersionOption } from "../lib/types";
import { backendError, deferred, FakeTransport } from "../testing/fakeTransport";
import { button, choose, click, render, settle, typeInto } from "../testing/render";
import { CreateServer, joinPath, memoryHint, memoryPresets, sanitiseName, type CreateServerProps } from "./CreateServer";

type Args = Record<string, unknown>;

const machine = (over: Partial<AppSettingsView> = {}): AppSettingsView => ({
  defaultHeapMb: 3072,
  serversDir: "/home/u/VARN Servers",
  serversDirIsDefault: true,
  checkForUpdates: true,
  channel: "alpha",
  notifications: { serverCrashed: true, backupFinished: true, backupFailed: true, updateAvailable: true },
  firstRunCompleted: false,
  alphaNoticeAcknowledged: false,
  machineMemoryMb: 16384,
  recommendedHeapMb: 4096,
  comfortableMaximumMb: 8192,
  ...over,
});

const later = "Coming in a later version of VARN";
const SOURCES: SourceOption[] = [
  { id: "paper", label: "Paper", description: "Fast, with plugins.", recommended: true, available: true, unavailableReason: null },
  { id: "vanilla", label: "Vanilla", description: "The official server.", recommended: false, available: true, unavailableReason: null },
  { id: "fabric", label: "Fabric", description: "Mods.", recommended: false, available: false, unavailableReason: later },
];
const PAPER: VersionOption[] = [
  { minecraftVersion: "1.21.5-rc1", stable: false },
  { minecraftVersion: "1.21.4", stable: true },
  { minecraftVersion: "1.20.4", stable: true },
];

function backend(over: (t: FakeTransport) => void = () => undefined) {
  const t = new FakeTransport()
    .answer("list_server_sources", SOURCES)
    .answer("default_server_location", "/home/u/VARN Servers/")
    .answer("app_settings", machine())
    .answer("list_server_versions", ({ source }: Args) => (source === "paper" ? PAPER : [{ minecraftVersion: "1.21.4", stable: true }]));
  over(t);
  setTransport(t);
  return t;
}

async function show(p: Partial<CreateServerProps> = {}) {
  const onCreate = vi.fn<(spec: NewServerSpec, heap: number) => void>();
  const full: CreateServerProps = { busy: false, progress: null, onCreate, onCancel: vi.fn(), ...p };
  const mounted = await render(<CreateServer {...full} />);
  await settle();
  const c = mounted.container;
  const $ = <T extends Element>(sel: string) => c.querySelector<T>(sel)!;
  return { c, $, onCreate: (full.onCreate as typeof onCreate) ?? onCreate };
}

const review = (c: HTMLElement) =>
  Object.fromEntries([...c.querySelectorAll(".found-list > div")].map((d) => [d.querySelector("dt")?.textContent, d.querySelector("dd")?.textContent]));

describe("folder names and paths", () => {
  it.each([
    ['My: Server?', "My Server"],
    ['  <a>|"b"*/\\c  ', "abc"],
    ["tab\there\u0000\u007f", "tabhere"],
    ["..", ""],
    [" . ", ""],
    ["./", ""],
    ["...", "..."],
    [':?* ', ""],
  ])("sanitiseName(%j) is %j", (name, clean) => {
    expect(sanitiseName(name)).toBe(clean);
  });

  it.each([
    ["C:\\Servers\\", "A", "C:\\Servers\\A"],
    ["C:\\Servers", "A", "C:\\Servers\\A"],
    ["/home/u/", "A", "/home/u/A"],
    ["/home/u", "A", "/home/u/A"],
  ])("joinPath(%j, %j) is %j", (parent, child, joined) => {
    expect(joinPath(parent, child)).toBe(joined);
  });

  it("offers memory up to the comfortable maximum, never less than 2048, and warns above it", () => {
    expect(memoryPresets(null).map((p) => p.mb)).toEqual([2048, 3072, 4096, 6144, 8192]);
    expect(memoryPresets(null)[2]?.label).toBe("Room for plugins (recommended)");
    const small = machine({ comfortableMaximumMb: 1500, recommendedHeapMb: 1024, machineMemoryMb: 4096 });
    expect(memoryPresets(small)).toEqual([{ mb: 2048, label: "Small, a few friends" }]);
    expect(memoryHint(small, 2048)).toBe(
      "This computer has 4.0 GB. That much leaves very little for Windows and for playing the game on this machine.",
    );
    expect(memoryHint(machine(), 4096)).toBe("This computer has 16.0 GB. VARN leaves room for Windows and for playing Minecraft here too.");
    expect(memoryHint(machine({ machineMemoryMb: 0 }), 4096)).toBe("How much memory the server may use.");
  });
});

describe("CreateServer", () => {
  it("loads sources, versions, location and memory, and hands over the assembled spec", async () => {
    backend();
    const { c, $, onCreate } = await show();
    const choices = [...c.querySelectorAll<HTMLButtonElement>(".choice")];
    expect(choices.map((b) => b.getAttribute("aria-pressed"))).toEqual(["true", "false", "false"]);
    // The keyboard starts on the form's first control, once the choices have come.
    expect(document.activeElement).toBe(choices[0]);
    expect(choices[0]?.querySelector(".badge")?.textContent).toBe("Recommended");
    expect(choices[2]?.disabled).toBe(true);
    expect(choices[2]?.title).toBe(later);
    expect(choices[2]?.querySelector("em")?.textContent).toBe(later);

    const version = $<HTMLSelectElement>("#create-version");
    expect(version.value).toBe("1.21.4");
    expect([...version.options].map((o) => o.textContent)).toEqual(["1.21.4", "1.20.4"]);
    await click($("input[type=checkbox]"));
    expect([...version.options].map((o) => o.textContent)).toEqual(["1.21.5-rc1  (pre-release)", "1.21.4", "1.20.4"]);
    choose(version, "1.21.5-rc1");
    await click($("input[type=checkbox]"));
    expect(review(c)["Minecraft version"]).toBe("1.21.5-rc1");

    // The default heap is not a preset; it stays chosen and is sent unchanged.
    expect($<HTMLSelectElement>("#create-memory").value).toBe("3072");
    expect(c.querySelector(".path-preview code")?.textContent).toBe("/home/u/VARN Servers/My Server");

    typeInto($("#create-name"), "Fun: Times?");
    typeInto($("#create-level"), "   ");
    typeInto($("#create-seed"), "  42  ");
    typeInto($("#create-motd"), "  Hi there ");
    typeInto($("#create-port"), "", true);
    choose($("#create-gamemode"), "creative");
    expect(review(c)).toEqual({
      Name: "Fun Times",
      "Server software": "Paper",
      "Minecraft version": "1.21.5-rc1",
      Memory: "3.0 GB",
      Location: "/home/u/VARN Servers/Fun Times",
    });
    await click(button(c, "Create server"));
    expect(onCreate).toHaveBeenCalledWith(
      {
        directory: "/home/u/VARN Servers/Fun Times",
        source: "paper",
        minecraftVersion: "1.21.5-rc1",
        levelName: "world",
        seed: "42",
        port: 0,
        maxPlayers: 20,
        motd: "  Hi there ",
        difficulty: "normal",
        gamemode: "creative",
        onlineMode: true,
        pvp: true,
        hardcore: false,
        viewDistance: 10,
      },
      3072,
    );
  });

  it("takes a number field's value only once the edit is finished", async () => {
    backend();
    const { c, $, onCreate } = await show();
    typeInto($("#create-max-players"), "5");
    await click(button(c, "Create server"));
    expect(onCreate.mock.calls[0]?.[0].maxPlayers).toBe(20);
    typeInto($("#create-max-players"), "50", true);
    await click(button(c, "Create server"));
    expect(onCreate.mock.calls[1]?.[0].maxPlayers).toBe(50);
    typeInto($("#create-view-distance"), "12");
    act(() => $("#create-view-distance").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await click(button(c, "Create server"));
    expect(onCreate.mock.calls[2]?.[0].viewDistance).toBe(12);
  });

  it("withholds Create without a folder name, keeps a typed location, and warns when online mode is off", async () => {
    const location = deferred<string>();
    backend((t) => t.answer("default_server_location", () => location.promise));
    const { c, $ } = await show();
    typeInto($("#create-location"), "C:\\Games\\");
    location.resolve("/ignored");
    await settle();
    expect($<HTMLInputElement>("#create-location").value).toBe("C:\\Games\\");
    expect(c.querySelector(".path-preview code")?.textContent).toBe("C:\\Games\\My Server");
    typeInto($("#create-name"), " :?* ");
    expect(c.querySelector(".path-preview")).toBeNull();
    expect(review(c).Name).toBe("Not set");
    expect(review(c).Location).toBe("Not chosen");
    expect(button(c, "Create server")?.disabled).toBe(true);

    const online = [...c.querySelectorAll("label.checkbox")].find((l) => l.textContent === "Require a genuine Minecraft account");
    await click(online?.querySelector("input"));
    expect(c.querySelector(".notice[data-tone=warn] strong")?.textContent).toBe("Anyone can join using any username");
  });

  it("shows a version-list failure, drops a stale list, and fetches again for another source", async () => {
    const paper = deferred<VersionOption[]>();
    const t = backend((f) =>
      f.answer("list_server_versions", ({ source }: Args) =>
        source === "paper" ? paper.promise : Promise.reject(backendError("VARN couldn't get the list of Minecraft versions")),
      ),
    );
    const { c, $ } = await show();
    expect(c.querySelector(".field .hint")?.textContent).toBe("Loading the version list…");
    await click(c.querySelectorAll(".choice")[1]);
    paper.resolve(PAPER);
    await settle();
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("VARN couldn't get the list of Minecraft versions");
    expect(c.querySelector("[role=alert] .notice-dismiss")).toBeNull();
    expect($<HTMLSelectElement>("#create-version").disabled).toBe(true);
    expect(review(c)["Minecraft version"]).toBe("Not chosen");
    expect(button(c, "Create server")?.disabled).toBe(true);
    await click(c.querySelectorAll(".choice")[1]);
    expect(t.called("list_server_versions")).toBe(2);
  });

  it("asks for the version list again when its failure's Try again is pressed", async () => {
    let reachable = false;
    const t = backend((f) =>
      f.answer("list_server_versions", () =>
        reachable
          ? PAPER
          : Promise.reject(
              backendError("VARN couldn't get the list of Minecraft versions", {
                actions: [
                  { label: "Try again", remedy: "retry" },
                  { label: "Open logs", remedy: "openLogs" },
                ],
              }),
            ),
      ),
    );
    const { c, $ } = await show();
    expect([...c.querySelectorAll("[role=alert] .notice-actions button")].map((b) => b.textContent)).toEqual(["Try again"]);
    reachable = true;
    await click(button(c, "Try again"));
    expect(t.called("list_server_versions")).toBe(2);
    expect(c.querySelector("[role=alert]")).toBeNull();
    expect($<HTMLSelectElement>("#create-version").value).toBe("1.21.4");
    expect(button(c, "Create server")?.disabled).toBe(false);
  });

  it("keeps the version list's failure on screen while it asks again, showing the list loading until the answer", async () => {
    const again = deferred<unknown>();
    let attempts = 0;
    const t = backend((f) =>
      f.answer("list_server_versions", () =>
        ++attempts === 1
          ? Promise.reject(backendError("VARN couldn't get the list of Minecraft versions", { actions: [{ label: "Try again", remedy: "retry" }] }))
          : again.promise,
      ),
    );
    const { c, $ } = await show();
    await click(button(c, "Try again"));
    expect(t.called("list_server_versions")).toBe(2);
    expect(c.querySelector("[role=alert]")?.getAttribute("aria-busy")).toBe("true");
    expect(button(c, "Trying again…")?.disabled).toBe(true);
    expect(c.textContent).toContain("Loading the version list…");
    again.resolve(PAPER);
    await settle();
    expect(c.querySelector("[role=alert]")).toBeNull();
    expect($<HTMLSelectElement>("#create-version").value).toBe("1.21.4");
  });

  it("says so when asking again fails again at once, and the disabled list and Create button say why they wait", async () => {
    backend((f) =>
      f.answer("list_server_versions", () =>
        Promise.reject(backendError("VARN couldn't get the list of Minecraft versions", { actions: [{ label: "Try again", remedy: "retry" }] })),
      ),
    );
    const { c, $ } = await show();
    const described = (el: Element) =>
      (el.getAttribute("aria-describedby") ?? "")
        .split(" ")
        .map((id) => document.getElementById(id)?.textContent)
        .join(" ");
    expect(c.querySelector(".notice-note")).toBeNull();
    expect(described($("#create-version"))).toBe("There is nothing to choose from until the version list loads.");
    expect(described(button(c, "Create server")!)).toBe("VARN needs the version list before it can create a server.");
    await click(button(c, "Try again"));
    expect(c.querySelector("[role=alert] .notice-note")?.textContent).toBe("Tried again once, with the same answer.");
    await click(button(c, "Try again"));
    expect(c.querySelector("[role=alert] .notice-note")?.textContent).toBe("Tried again 2 times, with the same answer.");
    expect(button(c, "Try again")?.disabled).toBe(false);
  });

  it("says why Create waits until the form can be sent", async () => {
    backend();
    const { c } = await show();
    const create = button(c, "Create server")!;
    const reason = () => document.getElementById(create.getAttribute("aria-describedby") ?? "")?.textContent ?? null;
    expect(create.disabled).toBe(false);
    expect(reason()).toBeNull();
    typeInto(c.querySelector<HTMLInputElement>("#create-name")!, "  ");
    expect(create.disabled).toBe(true);
    expect(reason()).toBe("Give the server a name.");
  });

  it("never says Create waits while it can be pressed, as while another source's list loads", async () => {
    const vanilla = deferred<VersionOption[]>();
    backend((f) => f.answer("list_server_versions", ({ source }: Args) => (source === "paper" ? PAPER : vanilla.promise)));
    const { c } = await show();
    const create = button(c, "Create server")!;
    const reason = () => document.getElementById(create.getAttribute("aria-describedby") ?? "")?.textContent ?? null;
    await click(c.querySelectorAll(".choice")[1]);
    expect(create.disabled).toBe(false);
    expect(reason()).toBeNull();
    vanilla.resolve([{ minecraftVersion: "1.21.4", stable: true }]);
    await settle();
  });

  it("disables everything while creating and shows the download progress", async () => {
    backend();
    let { c } = await show({ busy: true, progress: { done: 0, total: null } });
    const controls = [...c.querySelectorAll<HTMLInputElement>("input, select, button")];
    expect(controls.filter((e) => !e.disabled)).toEqual([]);
    expect(button(c, "Creating…")).toBeDefined();
    expect(c.querySelector(".progress-fill.indeterminate")).not.toBeNull();
    expect(c.querySelector(".progress-head")?.textContent).toBe("Downloading the server…0 bytes");
    ({ c } = await show({ busy: true, progress: { done: 5, total: 8 } }));
    expect(c.querySelector(".progress-head span:last-child")?.textContent).toBe("63%");
    expect(c.querySelector<HTMLElement>(".progress-fill")?.style.width).toBe("63%");
  });
});
