import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { setTransport } from "../lib/api";
import type { ServerSummary } from "../lib/types";
import { backendError, deferred, FakeTransport } from "../testing/fakeTransport";
import { serverSummary as summary } from "../testing/fixtures";
import { button, click, mount, settle, typeInto } from "../testing/render";
import { ImportServer } from "./ImportServer";
import { Welcome } from "./Welcome";

type Args = Record<string, unknown>;

const found = (c: HTMLElement) =>
  Object.fromEntries([...c.querySelectorAll(".found-list > div")].map((d) => [d.querySelector("dt")?.textContent, d.querySelector("dd")?.textContent]));

async function showImport(t: FakeTransport, busy = false) {
  setTransport(t);
  const onImported = vi.fn();
  const onCancel = vi.fn();
  const mounted = await mount(<ImportServer busy={busy} onImported={onImported} onCancel={onCancel} />);
  const c = mounted.container;
  const input = c.querySelector<HTMLInputElement>("#import-path")!;
  return { c, input, onImported, onCancel };
}

describe("Welcome", () => {
  it("offers the two choices and shows the alpha notice only when asked, with the version", async () => {
    const onCreate = vi.fn();
    const onImport = vi.fn();
    const onAcknowledge = vi.fn();
    const el = (show: boolean) => (
      <Welcome version="0.1.0-alpha" tagline="Your server, minus the chores." showAlphaNotice={show} onAcknowledge={onAcknowledge} onCreate={onCreate} onImport={onImport} />
    );
    const mounted = await mount(el(false));
    const c = mounted.container;
    expect(c.querySelector(".alpha-notice")).toBeNull();
    expect(c.querySelector("h1.brand-wordmark")?.textContent).toBe("VARN");
    expect(c.querySelector(".welcome-tagline")?.textContent).toBe("Your server, minus the chores.");
    expect(c.querySelector("svg")?.getAttribute("aria-hidden")).toBe("true");
    await click(c.querySelector(".choice-primary"));
    await click([...c.querySelectorAll(".choice")][1]);
    expect([onCreate.mock.calls.length, onImport.mock.calls.length]).toEqual([1, 1]);
    await act(async () => mounted.root.render(el(true)));
    expect(c.querySelector(".alpha-notice strong")?.textContent).toBe("VARN 0.1.0-alpha is private alpha software.");
    await click(button(c, "I understand"));
    expect(onAcknowledge).toHaveBeenCalledTimes(1);
  });
});

describe("ImportServer", () => {
  it("checks the trimmed folder, shows what was found, and imports the folder that was checked", async () => {
    const t = new FakeTransport()
      .answer("identify_server", summary())
      .answer("open_server", ({ path }: Args) => summary({ directory: path as string, id: "new" }));
    const { c, input, onImported } = await showImport(t);
    expect(button(c, "Check folder")?.disabled).toBe(true);
    typeInto(input, "   ");
    act(() => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    expect(t.called("identify_server")).toBe(0);

    typeInto(input, "  /srv/a  ");
    await click(button(c, "Check folder"));
    expect(t.calls[0]).toEqual({ cmd: "identify_server", args: { path: "/srv/a" } });
    expect(input.value).toBe("  /srv/a  ");
    expect(found(c)).toEqual({
      "Server software": "Paper build 496",
      "Minecraft version": "1.20.4",
      World: "world — will be left untouched",
      Plugins: "None",
      "Java needed": "Java 17",
      "Minecraft EULA": "Not accepted yet — VARN will ask before the first start",
    });
    await click(button(c, "How does VARN know?"));
    expect(c.querySelector(".evidence li")?.textContent).toBe("found paper-1.20.4.jar");
    expect(button(c, "Hide")).toBeDefined();

    // Editing the text afterwards keeps the card; Import still opens the checked folder.
    typeInto(input, "/somewhere/else");
    expect(c.querySelector(".found-card")).not.toBeNull();
    await click(button(c, "Import this server"));
    expect(t.calls.at(-1)).toEqual({ cmd: "open_server", args: { path: "/srv/a" } });
    expect(onImported).toHaveBeenCalledWith(summary({ directory: "/srv/a", id: "new" }));
  });

  it("lets only the newest of overlapping checks fill the card", async () => {
    const pending = new Map<string, ReturnType<typeof deferred<ServerSummary>>>();
    const t = new FakeTransport().answer("identify_server", ({ path }: Args) => {
      const d = deferred<ServerSummary>();
      pending.set(path as string, d);
      return d.promise;
    });
    t.answer("open_server", ({ path }: Args) => summary({ directory: path as string }));
    const { c, input } = await showImport(t);
    typeInto(input, "/old");
    await click(button(c, "Check folder"));
    typeInto(input, "/new");
    act(() => input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    await settle();
    pending.get("/new")!.resolve(summary({ directory: "/new", flavor: "Vanilla", supportsPlugins: false }));
    await settle();
    pending.get("/old")!.resolve(summary({ directory: "/old", flavor: "Paper" }));
    await settle();
    expect(found(c)["Server software"]).toBe("Vanilla build 496");
    expect(button(c, "Check folder")).toBeDefined();
    await click(button(c, "Import this server"));
    expect(t.calls.at(-1)).toEqual({ cmd: "open_server", args: { path: "/new" } });
  });

  it("shows rejections in its own notice, keeps the card after a failed import, and dismisses", async () => {
    const t = new FakeTransport()
      .answer("identify_server", ({ path }: Args) =>
        path === "/bad" ? Promise.reject(backendError("VARN couldn't read that folder")) : summary({ java: { required: 21, source: "jar", version: null, home: null, warning: "Paper may want newer", problem: "none installed", canInstall: true } }),
      )
      .answer("open_server", () => Promise.reject(backendError("Minecraft can't start without the right Java")));
    const { c, input } = await showImport(t);
    typeInto(input, "/bad");
    await click(button(c, "Check folder"));
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("VARN couldn't read that folder");
    expect(c.querySelector(".found-card")).toBeNull();
    await click(c.querySelector(".notice-dismiss"));
    expect(c.querySelector("[role=alert]")).toBeNull();

    typeInto(input, "/good");
    await click(button(c, "Check folder"));
    expect(found(c)["Java needed"]).toBe("Java 21 — none installed");
    expect(c.querySelector(".found-list .bad")).not.toBeNull();
    expect(c.querySelector(".notice[data-tone=warn] strong")?.textContent).toBe("Worth knowing before you start it");
    await click(button(c, "Import this server"));
    expect(c.querySelector("[role=alert] strong")?.textContent).toBe("Minecraft can't start without the right Java");
    expect(c.querySelector(".found-card")).not.toBeNull();
  });

  it("acts on the remedies it offers: Try again repeats the failed step, Open server folder shows that folder", async () => {
    let readable = false;
    const t = new FakeTransport()
      .answer("identify_server", () =>
        readable
          ? summary({ directory: "/srv/jarless" })
          : Promise.reject(backendError("VARN couldn't read that folder", { actions: [{ label: "Try again", remedy: "retry" }] })),
      )
      .answer("open_server", () =>
        Promise.reject(
          backendError("That folder isn't a Minecraft server", {
            actions: [
              { label: "Open server folder", remedy: "openServerFolder" },
              { label: "Install Java 17", remedy: "installJava" },
            ],
            context: { path: "/srv/jarless" },
          }),
        ),
      )
      .answer("reveal_in_explorer", null);
    const { c, input } = await showImport(t);
    typeInto(input, "/srv/jarless");
    await click(button(c, "Check folder"));
    readable = true;
    await click(button(c, "Try again"));
    expect(t.called("identify_server")).toBe(2);
    expect(c.querySelector("[role=alert]")).toBeNull();
    await click(button(c, "Import this server"));
    // Installing Java is not something this screen can do, so it is not offered here.
    expect([...c.querySelectorAll("[role=alert] .notice-actions button")].map((b) => b.textContent)).toEqual([
      "Open server folder",
    ]);
    await click(button(c, "Open server folder"));
    expect(t.calls.at(-1)).toEqual({ cmd: "reveal_in_explorer", args: { path: "/srv/jarless" } });
  });

  it("leaves everything as it was when the folder dialog is cancelled, and checks a picked folder", async () => {
    let answer: string | null = null;
    const t = new FakeTransport().answer("plugin:dialog|open", () => answer).answer("identify_server", summary({ eula: "accepted" }));
    const { c, input } = await showImport(t);
    await click(button(c, "Browse…"));
    expect(input.value).toBe("");
    expect(t.called("identify_server")).toBe(0);
    answer = "/picked";
    await click(button(c, "Browse…"));
    expect(input.value).toBe("/picked");
    expect(t.calls.at(-1)).toEqual({ cmd: "identify_server", args: { path: "/picked" } });
    expect(found(c)["Minecraft EULA"]).toBe("Already accepted");
  });
});
