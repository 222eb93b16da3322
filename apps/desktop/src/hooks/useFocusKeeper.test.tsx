import { act } from "react";
import { describe, expect, it } from "vitest";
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
async function show(busy: boolean, active: boolean) {
  const { container } = await render(<Controls busy={busy} active={active} />);
  const held = document.activeElement;
  if (held instanceof HTMLButtonElement && held.disabled)
    act(() => {
      held.disabled = false;
      held.blur();
      held.disabled = true;
    });
  await settle();
  return container;
}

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
});
