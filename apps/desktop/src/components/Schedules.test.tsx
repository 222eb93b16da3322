import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { setTransport } from "../lib/api";
import type { StopProgress } from "../lib/live";
import type { ScheduledTask } from "../lib/types";
import { backendError, deferred, FakeTransport } from "../testing/fakeTransport";
import { button, choose, click, mount, settle, typeInto } from "../testing/render";
import { describeAction, describeTask, describeTrigger, intervalLabel, parseTime, Schedules } from "./Schedules";

type Args = Record<string, unknown>;

const task = (over: Partial<ScheduledTask> = {}): ScheduledTask => ({
  id: "task-1",
  name: "Nightly restart",
  enabled: true,
  trigger: { type: "daily", hour: 4, minute: 0 },
  action: { type: "restart" },
  warnMinutes: [5, 1],
  lastRunMs: null,
  ...over,
});

// A back end keeping the list as the schedule commands do.
function backend(initial: ScheduledTask[] = []) {
  let stored = initial.map((t) => ({ ...t }));
  const t = new FakeTransport()
    .answer("list_schedules", () => stored.map((x) => ({ ...x })))
    .answer("save_schedule", ({ task: sent }: Args) => {
      const s = sent as ScheduledTask;
      const at = stored.findIndex((x) => x.id === s.id);
      if (at >= 0) stored[at] = { ...s, lastRunMs: stored[at]!.lastRunMs };
      else stored.push(s);
      return stored;
    })
    .answer("delete_schedule", ({ id }: Args) => (stored = stored.filter((x) => x.id !== id)))
    .answer("run_schedule_now", () => Promise.reject(backendError("The server isn't running")));
  setTransport(t);
  return t;
}

async function show(busy = false, progress: StopProgress | null = null) {
  const onError = vi.fn();
  const onBack = vi.fn();
  const mounted = await mount(<Schedules busy={busy} progress={progress} onBack={onBack} onError={onError} />);
  const c = mounted.container;
  const rows = () => [...c.querySelectorAll(".backup-row")];
  const metas = () => rows().map((r) => r.querySelector(".backup-meta")?.textContent);
  const rowButton = (row: number, text: string) => button(rows()[row] as HTMLElement, text);
  return { c, rows, metas, rowButton, onError, onBack };
}

describe("Schedules wording", () => {
  it("describes intervals, times and actions as the list shows them", () => {
    const every = (minutes: number) => describeTrigger({ type: "every", minutes });
    expect([every(60), every(1440), every(90), every(1), every(15)]).toEqual([
      "Every 1 hour",
      "Every 24 hours",
      "Every 90 minutes",
      "Every 1 minute",
      "Every 15 minutes",
    ]);
    expect(describeTrigger({ type: "daily", hour: 7, minute: 5 })).toBe("Daily at 07:05");
    expect(describeAction({ type: "backup", label: "" })).toBe("Back up the server ()");
    expect(describeAction({ type: "command", command: "say hi" })).toBe("Run say hi");
    expect(describeTask(task({ warnMinutes: [1, 15, 5] }))).toBe(
      "Daily at 04:00 · Restart the server · warns 15, 5, 1 min before",
    );
    expect(describeTask(task({ warnMinutes: [] }))).toBe("Daily at 04:00 · Restart the server");
    expect([intervalLabel(15), intervalLabel(60), intervalLabel(120)]).toEqual(["15 minutes", "1 hour", "2 hours"]);
    expect([parseTime("07:05"), parseTime(""), parseTime("9"), parseTime("x:30")]).toEqual([
      { hour: 7, minute: 5 },
      { hour: 0, minute: 0 },
      { hour: 9, minute: 0 },
      { hour: 0, minute: 30 },
    ]);
  });
});

describe("Schedules screen", () => {
  it("loads, then says when nothing is scheduled", async () => {
    const t = backend();
    const pending = deferred<ScheduledTask[]>();
    t.answer("list_schedules", () => pending.promise);
    const { c } = await show();
    expect(c.querySelector(".file-empty")?.textContent).toBe("Loading…");
    await act(async () => pending.resolve([]));
    await settle();
    expect(c.querySelector(".file-empty")?.textContent).toBe(
      "Nothing scheduled. A nightly restart and a daily backup are the two most people want.",
    );
  });

  it("creates a task from the blank one with the kinds' own values, and reloads", async () => {
    const t = backend();
    vi.spyOn(Date, "now").mockReturnValue(1234);
    const { c, metas } = await show();
    await click(button(c, "New task"));
    expect(c.querySelectorAll(".card-title")[0]?.textContent).toBe("New task");
    expect(button(c, "New task")?.disabled).toBe(true);
    choose(c.querySelector<HTMLSelectElement>("#task-when")!, "every");
    expect(c.querySelector<HTMLSelectElement>("#task-every")?.value).toBe("360");
    choose(c.querySelector<HTMLSelectElement>("#task-action")!, "command");
    expect(c.querySelector<HTMLInputElement>("#task-command")?.value).toBe("save-all");
    const boxes = [...c.querySelectorAll<HTMLInputElement>(".checkbox-row input")];
    await click(boxes[0]); // 15 min, appended
    await click(boxes[2]); // 5 min, removed
    await click(button(c, "Save task"));
    const saved = t.calls.find((x) => x.cmd === "save_schedule")?.args?.task;
    expect(saved).toEqual({
      id: "task-1234",
      name: "Nightly restart",
      enabled: true,
      trigger: { type: "every", minutes: 360 },
      action: { type: "command", command: "save-all" },
      warnMinutes: [1, 15],
      lastRunMs: null,
    });
    expect(c.querySelector(".schedule-editor")).toBeNull();
    expect(t.called("list_schedules")).toBe(2);
    expect(metas()).toEqual(["Every 6 hours · Run save-all · warns 15, 1 min before"]);
    vi.restoreAllMocks();
  });

  it("keeps Save task off for a blank name and the time field reads 0:00 when cleared", async () => {
    backend([task()]);
    const { c, rowButton } = await show();
    await click(rowButton(0, "Edit"));
    expect(c.querySelectorAll(".card-title")[0]?.textContent).toBe("Edit task");
    typeInto(c.querySelector<HTMLInputElement>("#task-name")!, "   ");
    expect(button(c, "Save task")?.disabled).toBe(true);
    typeInto(c.querySelector<HTMLInputElement>("#task-time")!, "");
    expect(c.querySelector<HTMLInputElement>("#task-time")?.value).toBe("00:00");
    await click(button(c, "Cancel"));
    expect(c.querySelector(".schedule-editor")).toBeNull();
  });

  it("pauses, resumes and deletes in place, and hands a failed run to the root without reloading", async () => {
    const t = backend([task(), task({ id: "task-2", name: "Backup", action: { type: "backup", label: "Daily" } })]);
    const { c, rows, rowButton, onError } = await show();
    await click(rowButton(0, "Pause"));
    expect(rows()[0]?.querySelector(".pill")?.textContent).toBe("Paused");
    expect(t.calls.find((x) => x.cmd === "save_schedule")?.args?.task).toMatchObject({ id: "task-1", enabled: false });
    await click(rowButton(0, "Resume"));
    expect(rows()[0]?.querySelector(".pill")).toBeNull();
    const loads = t.called("list_schedules");
    await click(rowButton(1, "Run now"));
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ title: "The server isn't running" }));
    expect(t.called("list_schedules")).toBe(loads);
    await click(rowButton(1, "Delete"));
    expect(rows().map((r) => r.querySelector(".backup-label-text")?.textContent)).toEqual(["Nightly restart"]);
    expect(c.querySelector(".backup-meta")?.textContent).toContain("Restart the server");
  });

  it("tells a stop that waits for the server, as the dashboard does", async () => {
    backend([task()]);
    const { c } = await show(true, { waited: 12500, timeout: 90000 });
    expect(c.querySelector(".notice strong")?.textContent).toBe("Waiting for the server to shut down");
    expect(c.querySelector(".notice p")?.textContent).toBe("13s of 90s. It will be force stopped if it does not comply.");
  });

  it("disables every control while the root is busy", async () => {
    backend([task()]);
    const { c } = await show(true);
    const buttons = [...c.querySelectorAll<HTMLButtonElement>("button")];
    expect(buttons.length).toBeGreaterThan(0);
    expect(buttons.every((b) => b.disabled)).toBe(true);
  });
});
