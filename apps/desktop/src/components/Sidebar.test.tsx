import { describe, expect, it, vi } from "vitest";
import { Sidebar } from "./Sidebar";
import { StatusPill } from "./StatusPill";
import { VarnMark } from "./VarnMark";
import { button, click, mount } from "../testing/render";

const entries = (c: HTMLElement) =>
  Object.fromEntries(
    [...c.querySelectorAll<HTMLButtonElement>(".nav-item")].map((b) => [
      b.textContent,
      {
        disabled: b.getAttribute("aria-disabled") === "true",
        title: b.getAttribute("title"),
        current: b.getAttribute("aria-current"),
        shownCurrent: b.hasAttribute("data-current"),
      },
    ]),
  );

describe("Sidebar", () => {
  it("offers only Settings while no server is open and marks Dashboard current", async () => {
    const mounted = await mount(<Sidebar current="dashboard" serverOpen={false} onNavigate={() => undefined} version="" />);
    const e = entries(mounted.container);
    expect(e["Settings"]).toEqual({ disabled: false, title: null, current: null, shownCurrent: false });
    expect(e["Dashboard"]).toEqual({ disabled: true, title: "Open a server first", current: "page", shownCurrent: true });
    expect(e["Files"]?.title).toBe("Open a server first");
    expect(e["Players"]).toMatchObject({ disabled: true, title: "Coming in a later version" });
    expect(mounted.container.querySelector(".brand-sub")?.textContent).toBe("");
  });

  it("shows both entries that lead to the current page as current, names one of them so, and navigates by target", async () => {
    const onNavigate = vi.fn();
    const mounted = await mount(<Sidebar current="properties" serverOpen onNavigate={onNavigate} version="0.1.0-alpha" />);
    const e = entries(mounted.container);
    expect(e["Server settings"]?.current).toBe("page");
    expect(e["Memory & Java"]?.current).toBe(null);
    expect(e["Server settings"]?.shownCurrent).toBe(true);
    expect(e["Memory & Java"]?.shownCurrent).toBe(true);
    expect(e["Backups"]?.shownCurrent).toBe(false);
    expect(e["Worlds"]?.disabled).toBe(true);
    await click(button(mounted.container, "Backups"));
    await click(button(mounted.container, "Worlds"));
    expect(onNavigate.mock.calls).toEqual([["backups"]]);
  });
});

describe("Sidebar without a pointer", () => {
  it("keeps an unusable entry focusable and gives it the reason as its description", async () => {
    const onNavigate = vi.fn();
    const mounted = await mount(<Sidebar current="dashboard" serverOpen={false} onNavigate={onNavigate} version="" />);
    const files = button(mounted.container, "Files")!;
    expect(files.disabled).toBe(false);
    files.focus();
    expect(document.activeElement).toBe(files);
    const described = document.getElementById(files.getAttribute("aria-describedby") ?? "");
    expect(described?.textContent).toBe("Open a server first");
    const players = button(mounted.container, "Players")!;
    expect(document.getElementById(players.getAttribute("aria-describedby") ?? "")?.textContent).toBe(
      "Coming in a later version",
    );
    await click(files);
    expect(onNavigate).not.toHaveBeenCalled();
    expect(button(mounted.container, "Settings")?.getAttribute("aria-describedby")).toBeNull();
    // The page's own heading comes first: the sidebar holds none.
    expect(mounted.container.querySelector("h1, h2, h3, h4, h5, h6")).toBeNull();
  });
});

describe("StatusPill and VarnMark", () => {
  it.each([
    ["running", "Online", "Online"],
    ["running", undefined, "Online"],
    ["crashed", "", ""],
    ["starting", "Booting", "Booting"],
    ["weird", undefined, "Unknown"],
  ])("shows state %s with label %j as %j", async (state, label, text) => {
    const mounted = await mount(<StatusPill state={state} label={label} />);
    const pill = mounted.container.querySelector(".pill");
    expect(pill?.getAttribute("data-tone")).toBe(state);
    expect(pill?.textContent).toBe(text);
  });

  it("gives each mark its own mask and names only the ones that are not decorative", async () => {
    const mounted = await mount(
      <>
        <VarnMark size={22} decorative />
        <VarnMark size={64} />
      </>,
    );
    const svgs = [...mounted.container.querySelectorAll("svg")];
    const ids = svgs.map((s) => s.querySelector("mask")?.id);
    expect(new Set(ids).size).toBe(2);
    svgs.forEach((s, i) => expect(s.querySelector("rect[mask]")?.getAttribute("mask")).toBe(`url(#${ids[i]})`));
    expect(svgs[0]?.getAttribute("aria-hidden")).toBe("true");
    expect(svgs[1]?.getAttribute("aria-label")).toBe("VARN");
    expect(svgs[1]?.getAttribute("width")).toBe("64");
  });
});
