import { describe, expect, it, vi } from "vitest";
import { setTransport } from "../lib/api";
import type { JavaInstallation, LaunchSettings, PropertyView } from "../lib/types";
import { backendError, FakeTransport } from "../testing/fakeTransport";
import { button, choose, click, mount, settle, typeInto } from "../testing/render";
import { ServerSettings } from "./ServerSettings";

type Args = Record<string, unknown>;

const prop = (key: string, category: string, kind: PropertyView["kind"], value: string, def = value): PropertyView => ({
  key,
  label: `Label of ${key}`,
  description: `What ${key} does`,
  category,
  kind,
  default: def,
  recommendation: key === "view-distance" ? "Keep it at 10 or below." : null,
  value,
});

const PROPS: PropertyView[] = [
  prop("level-seed", "World", { type: "text" }, "", ""),
  prop("pvp", "Players", { type: "toggle" }, "TRUE", "true"),
  prop("max-players", "Players", { type: "integer", min: 1, max: 1000 }, "20"),
  prop("difficulty", "World", { type: "choice", options: ["peaceful", "easy", "normal", "hard"] }, "easy", "easy"),
  prop("view-distance", "Performance", { type: "integer", min: 3, max: 32 }, "10"),
];

const launch = (over: Partial<LaunchSettings> = {}): LaunchSettings => ({
  heapMb: 2048,
  javaPath: "/jdk17/bin/java",
  javaInUse: null,
  canEdit: true,
  machineMemoryMb: 16384,
  ...over,
});

const JAVA: JavaInstallation[] = [
  { home: "/jdk17", java_exe: "/jdk17/bin/java", version: { major: 17, full: "17.0.9" }, vendor: null, arch: "x64", is_jdk: true, source: "path" },
  { home: "/jdk21", java_exe: "/jdk21/bin/java", version: { major: 21, full: "21.0.1" }, vendor: "Eclipse Adoptium", arch: "x64", is_jdk: true, source: "path" },
];

function backend(settings = launch()) {
  let stored = PROPS.map((p) => ({ ...p }));
  const t = new FakeTransport()
    .answer("server_properties", () => stored.map((p) => ({ ...p })))
    .answer("launch_settings", () => settings)
    .answer("list_java", JAVA)
    .answer("save_server_properties", ({ changes }: Args) => {
      const c = changes as Record<string, string>;
      if (c["max-players"] === "") return Promise.reject(backendError("That setting can't be saved"));
      stored = stored.map((p) => (p.key in c ? { ...p, value: c[p.key] as string } : p));
      return { name: "saved" };
    })
    .answer("set_launch_settings", ({ heapMb, javaPath }: Args) => {
      settings = { ...settings, heapMb: heapMb as number, javaPath: javaPath as string | null };
      return { name: "launch saved" };
    });
  setTransport(t);
  return t;
}

async function show(busy = false) {
  const onSaved = vi.fn();
  const onError = vi.fn();
  const onBack = vi.fn();
  const mounted = await mount(<ServerSettings busy={busy} onSaved={onSaved} onError={onError} onBack={onBack} />);
  const c = mounted.container;
  const field = <T extends Element>(key: string) => c.querySelector<T>(`#property-${key}`)!;
  const changedKeys = () => [...c.querySelectorAll(".property")].filter((p) => p.querySelector(".badge")).map((p) => p.getAttribute("data-key"));
  return { c, field, changedKeys, onSaved, onError, onBack };
}

describe("ServerSettings properties", () => {
  it("groups by category in first-seen order and shows defaults, recommendations and toggles as read", async () => {
    backend();
    const { c, field, changedKeys } = await show();
    expect([...c.querySelectorAll(".card-title")].map((t) => t.textContent)).toEqual(["How it launches", "World", "Players", "Performance"]);
    const meta = (key: string) => c.querySelector(`[data-key=${key}] .property-meta`)?.textContent;
    expect(meta("level-seed")).toBe("level-seed");
    expect(meta("pvp")).toBe("pvp · default true");
    expect(c.querySelector("[data-key=view-distance] .property-rec")?.textContent).toBe("Keep it at 10 or below.");
    // "TRUE" is not "true": unticked, Off, and not a change.
    expect(field<HTMLInputElement>("pvp").checked).toBe(false);
    expect(c.querySelector("[data-key=pvp] .checkbox")?.textContent).toBe("Off");
    expect(changedKeys()).toEqual([]);
    expect(button(c, "Save properties")?.disabled).toBe(true);
    expect(button(c, "Discard changes")?.disabled).toBe(true);
    await click(field("pvp"));
    expect(changedKeys()).toEqual(["pvp"]);
    expect(button(c, "Save 1 change")?.disabled).toBe(false);
  });

  it("counts only drafts that differ, takes number fields on commit, and sends only the changed keys", async () => {
    const t = backend();
    const { c, field, changedKeys, onSaved } = await show();
    typeInto(field("max-players"), "30");
    expect(changedKeys()).toEqual([]);
    typeInto(field("max-players"), "30", true);
    typeInto(field("level-seed"), "abc", true);
    typeInto(field("level-seed"), "", true);
    choose(field("difficulty"), "hard");
    typeInto(field("view-distance"), "8", true);
    expect(changedKeys()).toEqual(["difficulty", "max-players", "view-distance"]);
    await click(button(c, "Save 3 changes"));
    const save = t.calls.find((x) => x.cmd === "save_server_properties");
    expect(save?.args).toEqual({ changes: { "max-players": "30", difficulty: "hard", "view-distance": "8" } });
    expect(t.called("server_properties")).toBe(2);
    expect(onSaved).toHaveBeenCalledWith({ name: "saved" });
    expect(changedKeys()).toEqual([]);
    expect(field<HTMLInputElement>("max-players").value).toBe("30");
    expect(field<HTMLSelectElement>("difficulty").value).toBe("hard");
  });

  it("keeps the drafts when a save is refused and discards them on request", async () => {
    backend();
    const { c, field, changedKeys, onError, onSaved } = await show();
    typeInto(field("max-players"), "", true);
    expect(changedKeys()).toEqual(["max-players"]);
    await click(button(c, "Save 1 change"));
    expect(onError.mock.calls[0]?.[0].title).toBe("That setting can't be saved");
    expect(onSaved).not.toHaveBeenCalled();
    expect(changedKeys()).toEqual(["max-players"]);
    await click(button(c, "Discard changes"));
    expect(changedKeys()).toEqual([]);
    expect(field<HTMLInputElement>("max-players").value).toBe("20");
  });
});

describe("ServerSettings launch", () => {
  it("offers the heap sizes and Java list, marks unsaved choices, and sends automatic as null", async () => {
    const t = backend();
    const { c, onSaved } = await show();
    const memory = c.querySelector<HTMLSelectElement>("#launch-memory")!;
    const java = c.querySelector<HTMLSelectElement>("#launch-java")!;
    expect([...memory.options].map((o) => o.textContent)).toEqual(["1.0 GB", "2.0 GB", "3.0 GB", "4.0 GB", "6.0 GB", "8.0 GB", "12.0 GB", "16.0 GB"]);
    expect([...java.options].map((o) => o.textContent)).toEqual([
      "Choose automatically (recommended)",
      "Java 17.0.9 — unknown vendor",
      "Java 21.0.1 — Eclipse Adoptium",
    ]);
    expect(java.value).toBe("/jdk17/bin/java");
    const unsaved = () => c.querySelector(".card-head .pill")?.textContent ?? null;
    expect(button(c, "Save launch settings")?.disabled).toBe(true);
    choose(memory, "4096");
    expect(unsaved()).toBe("Unsaved");
    choose(memory, "2048");
    expect(unsaved()).toBeNull();
    choose(memory, "6144");
    choose(java, "");
    await click(button(c, "Save launch settings"));
    expect(t.calls.find((x) => x.cmd === "set_launch_settings")?.args).toEqual({ heapMb: 6144, javaPath: null });
    expect(onSaved).toHaveBeenCalledWith({ name: "launch saved" });
    expect(unsaved()).toBeNull();
  });

  it("while the server runs: the warning, disabled launch controls, the info notice, and property saves still allowed", async () => {
    backend(launch({ canEdit: false, javaInUse: "/jdk17/bin/java", heapMb: 5000 }));
    const { c, field } = await show();
    expect([...c.querySelectorAll(".notice strong")].map((s) => s.textContent)).toEqual([
      "Stop the server to change these",
      "The server is running",
    ]);
    expect(c.querySelector<HTMLSelectElement>("#launch-memory")?.disabled).toBe(true);
    expect(c.querySelector<HTMLSelectElement>("#launch-memory")?.value).toBe("5000");
    expect(c.querySelector("#launch-java + .hint")?.textContent).toBe("Currently launching with /jdk17/bin/java");
    typeInto(field("view-distance"), "6", true);
    expect(button(c, "Save 1 change")?.disabled).toBe(false);
  });

  it("reports a failed first read and stays on the loading card", async () => {
    const t = backend();
    t.answer("list_java", () => Promise.reject(backendError("VARN couldn't look for Java")));
    const { c, onError } = await show();
    expect(onError.mock.calls[0]?.[0].title).toBe("VARN couldn't look for Java");
    expect(c.querySelector(".card.card-body")?.textContent).toBe("Loading server properties…");
    expect(c.querySelector<HTMLSelectElement>("#launch-memory")?.disabled).toBe(true);
    await settle();
  });
});
