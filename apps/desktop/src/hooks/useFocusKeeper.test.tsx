import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render, settle } from "../testing/render";
import { useFocusKeeper } from "./useFocusKeeper";

// Start and Stop as the dashboard has them: both wait while an action runs, and the server's
// state decides which of them is usable.
function Controls({ busy, active }: { busy: boolean; active: boolean }) {
  useFocusKeeper(".content");
  return (
    <main className="content" tabIndex={-1} data-busy={busy ? "" : undefined}>
      <button type="button" disabled={busy || active}>
        Start
      </button>
      <button type="button" disabled={busy || !active}>
        Stop
      </button>
    </main>
  );
}

const focused = () => document.activeElement?.textContent;

// A browser lets focus fall to the body from a control once it is disabled; jsdom keeps it there.
async function drop() {
  const held = document.activeElement;
  if (held instanceof HTMLButtonElement && held.disabled)
    act(() => {
      held.disabled = false;
      held.blur();
      held.disabled = true;
    });
  await settle();
}

async function show(busy: boolean, active: boolean) {
  const { container } = await render(<Controls busy={busy} active={active} />);
  await drop();
  return container;
}

// jsdom lays nothing out: every element is given a box in the window, and one marked
// data-below a box under it.
beforeEach(() => {
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const top = this.closest("[data-below]") ? innerHeight + 100 : 10;
    return DOMRect.fromRect({ x: 10, y: top, width: 100, height: 20 });
  });
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe("the focus keeper", () => {
  it.each([
    ["before", [false, true]],
    ["after", [true, false]],
  ])("moves on from Start when the state that disables it comes %s the action's end", async (_, [activeWhileBusy, activeAtEnd]) => {
    const c = await show(false, false);
    act(() => c.querySelector("button")!.focus());
    await show(true, false);
    await show(true, activeWhileBusy!);
    await show(false, activeAtEnd!);
    await show(false, true);
    expect(focused()).toBe("Stop");
  });

  // A screen whose one action locks everything on it while it runs; what it saved leaves the
  // button disabled at the end of a long list, with a field in view above it.
  function Saving({ busy, saved }: { busy: boolean; saved: boolean }) {
    useFocusKeeper(".content");
    return (
      <main className="content" tabIndex={-1} data-busy={busy ? "" : undefined}>
        <input aria-label="Name" disabled={busy} />
        <div data-below="">
          <input type="checkbox" aria-label="Far below" disabled={busy} />
        </div>
        <button type="button" disabled={busy || saved}>
          Save
        </button>
      </main>
    );
  }

  it("holds focus in the main region while an action locks every control, then gives it back", async () => {
    const { container } = await render(<Saving busy={false} saved={false} />);
    act(() => container.querySelector("button")!.focus());
    await render(<Saving busy saved={false} />);
    await drop();
    expect(document.activeElement?.className).toBe("content");
    await render(<Saving busy={false} saved={false} />);
    await settle();
    expect(focused()).toBe("Save");
  });

  it("moves on to a control in view, not to one below the window, when the action leaves its control disabled", async () => {
    const { container } = await render(<Saving busy={false} saved={false} />);
    act(() => container.querySelector("button")!.focus());
    await render(<Saving busy saved={false} />);
    await drop();
    await render(<Saving busy={false} saved />);
    await settle();
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Name");
  });

  // A button that opens an editor above it and waits, disabled, until the editor is closed.
  function Opener({ open }: { open: boolean }) {
    useFocusKeeper(".content");
    return (
      <main className="content" tabIndex={-1}>
        {open ? <input id="task-name" aria-label="Task name" /> : null}
        <button type="button" disabled={open} data-focus-next="#task-name">
          New task
        </button>
        <button type="button">Back</button>
      </main>
    );
  }

  it("takes focus at once where a control disabled by its own press leads, with nothing running", async () => {
    const { container } = await render(<Opener open={false} />);
    act(() => container.querySelector("button")!.focus());
    await render(<Opener open />);
    await drop();
    expect(document.activeElement?.id).toBe("task-name");
  });
});

describe("a stop that waits", () => {
  // The dashboard's buttons: Stop names Start and Force stop; while the stop waits for the
  // server, Force stop comes back before the action ends.
  function Hero({ busy, state }: { busy: boolean; state: "running" | "stopping" | "stopped" }) {
    useFocusKeeper(".content");
    const active = state !== "stopped";
    return (
      <main className="content" tabIndex={-1} data-busy={busy ? "" : undefined}>
        <button type="button" className="start" disabled={busy || active}>
          Start
        </button>
        <button type="button" disabled={busy || !active} data-focus-next=".start, .force">
          Stop
        </button>
        <button type="button" tabIndex={0} aria-label="Console output">
          …
        </button>
        <button type="button" className="force" disabled={!active || (busy && state !== "stopping")}>
          Force stop
        </button>
      </main>
    );
  }

  it("puts the keyboard on Force stop once it is usable again, and on Start once the server is down", async () => {
    const { container } = await render(<Hero busy={false} state="running" />);
    act(() => [...container.querySelectorAll("button")].find((b) => b.textContent === "Stop")!.focus());
    await render(<Hero busy state="running" />);
    await drop();
    expect(document.activeElement?.getAttribute("aria-label")).toBe("Console output");
    await render(<Hero busy state="stopping" />);
    await settle();
    expect(focused()).toBe("Force stop");
    await render(<Hero busy={false} state="stopped" />);
    await drop();
    expect(focused()).toBe("Start");
  });
});

describe("the main region", () => {
  function Locked({ locked }: { locked: boolean }) {
    useFocusKeeper(".content");
    return (
      <main className="content" tabIndex={-1}>
        <button type="button" disabled={locked}>
          Run now
        </button>
      </main>
    );
  }
  const frame = () => act(() => new Promise((resolve) => requestAnimationFrame(resolve)));

  it("is a Tab stop only while it holds no control Tab reaches", async () => {
    const { container } = await render(<Locked locked={false} />);
    const main = container.querySelector<HTMLElement>("main")!;
    await frame();
    expect(main.tabIndex).toBe(-1);
    await render(<Locked locked />);
    await frame();
    expect(main.tabIndex).toBe(0);
    await render(<Locked locked={false} />);
    await frame();
    expect(main.tabIndex).toBe(-1);
  });
});

describe("Tab on the page", () => {
  function Page() {
    useFocusKeeper(".content");
    return (
      <main className="content" tabIndex={-1}>
        <button type="button">First</button>
        <button type="button">Middle</button>
        <button type="button" disabled>
          Disabled
        </button>
        <button type="button">Last</button>
      </main>
    );
  }

  const press = (shiftKey: boolean) => {
    const event = new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true, cancelable: true });
    act(() => void document.activeElement!.dispatchEvent(event));
    return event.defaultPrevented;
  };
  const focus = (c: HTMLElement, text: string) =>
    act(() => [...c.querySelectorAll("button")].find((b) => b.textContent === text)!.focus());

  it("goes on from the last control to the first and back from the first to the last", async () => {
    const { container } = await render(<Page />);
    focus(container, "Last");
    expect(press(false)).toBe(true);
    expect(focused()).toBe("First");
    expect(press(true)).toBe(true);
    expect(focused()).toBe("Last");
    focus(container, "Middle");
    expect(press(false)).toBe(false);
    expect(press(true)).toBe(false);
  });
});
