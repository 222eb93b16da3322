import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { setTransport } from "../lib/api";
import type { BackupPolicyView, BackupView, RestorePlan } from "../lib/types";
import { backendError, deferred, FakeTransport } from "../testing/fakeTransport";
import { button, click, mount, settle, typeInto, unmountAll } from "../testing/render";
import { Backups, keepToSend } from "./Backups";

type Args = Record<string, unknown>;

const view = (id: string, over: Partial<BackupView> = {}): BackupView => ({
  id,
  label: `Label ${id}`,
  createdMs: 1_700_000_000_000,
  sizeBytes: 2048,
  fileCount: 1234,
  reason: "scheduled",
  reasonLabel: "Scheduled",
  protected: false,
  consistency: "flushed",
  consistencyLabel: "World saved and paused during the copy",
  warning: null,
  minecraftVersion: "1.20.4",
  varnVersion: "0.1.0-alpha",
  ...over,
});

const POLICY: BackupPolicyView = {
  interval: "daily",
  keepAutomatic: 10,
  lastAutomaticMs: null,
  options: [
    { value: "off", label: "Off" },
    { value: "everySixHours", label: "Every 6 hours" },
    { value: "everyTwelveHours", label: "Every 12 hours" },
    { value: "daily", label: "Daily" },
  ],
};

function backend(list: BackupView[]) {
  let stored = [...list];
  let policy = { ...POLICY };
  const t = new FakeTransport()
    .answer("list_backups", () => stored)
    .answer("backup_policy", () => policy)
    .answer("set_backup_policy", ({ interval, keepAutomatic }: Args) => {
      policy = { ...policy, interval: interval as BackupPolicyView["interval"], keepAutomatic: Math.min(100, Math.max(1, keepAutomatic as number)) };
      return policy;
    })
    .answer("verify_backup", null)
    .answer("delete_backup", ({ id }: Args) => {
      stored = stored.filter((b) => b.id !== id);
      return null;
    });
  setTransport(t);
  return {
    t,
    add: (b: BackupView) => {
      stored = [b, ...stored];
    },
  };
}

async function show(serverRunning = false) {
  const onError = vi.fn();
  const onBack = vi.fn();
  const mounted = await mount(<Backups serverRunning={serverRunning} busy={false} onBack={onBack} onError={onError} />);
  const c = mounted.container;
  const row = (id: string) => c.querySelector<HTMLElement>(`[data-backup="${id}"]`)!;
  return { c, row, onError, onBack };
}

describe("Backups", () => {
  it("lists the backups with their badges and meta lines, and the count in the card's head", async () => {
    backend([view("a", { protected: true, reasonLabel: "Manual", reason: "manual" }), view("b", { minecraftVersion: null })]);
    const { c, row } = await show();
    expect(c.querySelector(".card .pill")?.textContent).toBe("2");
    expect(row("a").querySelector(".backup-label-text")?.textContent).toBe("Label aKept");
    expect(row("a").querySelector(".badge")?.getAttribute("title")).toBe("Retention never deletes this");
    const meta = row("a").querySelector(".backup-meta")!.textContent!;
    expect(meta).toMatch(/ · 2 KB · 1,234 files · Manual$/);
    expect(row("a").querySelector(".backup-meta.subtle")?.textContent).toBe("World saved and paused during the copy · Minecraft 1.20.4");
    expect(row("b").querySelector(".backup-meta.subtle")?.textContent).toBe("World saved and paused during the copy");
    expect(button(c, "Daily")?.getAttribute("aria-pressed")).toBe("true");
  });

  it("shows the empty list and nothing loaded until both answers are there", async () => {
    const t = backend([]);
    const policy = deferred<BackupPolicyView>();
    t.t.answer("backup_policy", () => policy.promise);
    const { c } = await show();
    expect(c.querySelectorAll(".skeleton-row").length).toBe(2);
    expect(c.querySelector(".card .pill")).toBeNull();
    policy.resolve(POLICY);
    await settle();
    expect(c.textContent).toContain("No backups yet.");
    expect(c.querySelector(".card .pill")?.textContent).toBe("0");
  });

  it("backs up with the trimmed label, shows the run's progress and then the Done notice", async () => {
    const b = backend([]);
    const made = deferred<BackupView>();
    b.t.answer("create_backup", () => made.promise);
    const { c } = await show(true);
    expect(c.textContent).toContain("The server is running");
    const field = c.querySelector<HTMLInputElement>(".backup-label")!;
    typeInto(field, "  Before update  ", false);
    await click(button(c, "Back up now"));
    expect(b.t.calls.find((x) => x.cmd === "create_backup")?.args).toEqual({ label: "Before update" });
    expect(button(c, "Backing up…")?.disabled).toBe(true);
    expect(button(c, "Back to dashboard")?.disabled).toBe(true);
    expect(c.querySelector(".progress-head")?.textContent).toBe("Getting ready…");
    act(() => b.t.emit("backup:progress", { phase: "savingWorld", done: 0, total: 0, bytesDone: 0, bytesTotal: 0 }));
    expect(c.querySelector(".progress-head")?.textContent).toBe("Asking Minecraft to save the world");
    expect(c.querySelector(".progress-fill.indeterminate")).not.toBeNull();
    act(() => b.t.emit("backup:progress", { phase: "archiving", done: 1500, total: 3000, bytesDone: 1, bytesTotal: 3 }));
    expect(c.querySelector(".progress-head")?.textContent).toBe("Copying files1,500 / 3,000 files");
    expect(c.querySelector<HTMLElement>(".progress-fill")?.style.width).toBe("33%");
    b.add(view("new", { label: "Before update", fileCount: 3000, sizeBytes: 2048 }));
    made.resolve(view("new", { label: "Before update", fileCount: 3000, sizeBytes: 2048 }));
    await settle();
    expect(c.querySelector(".notice[data-tone=ok]")?.textContent).toBe("DoneBacked up 3,000 files into 2 KB.×");
    expect(field.value).toBe("");
    expect(c.querySelector(".backup-progress")).toBeNull();
    expect(c.querySelector(".card .pill")?.textContent).toBe("1");
  });

  it("says what a backup left out in the Done notice and in its row", async () => {
    const leftOut = { count: 2, paths: ["\\lead", "world/C:"], text: 'Two files could not be included: "\\lead", "world/C:".' };
    const b = backend([view("old")]);
    b.t.answer("create_backup", () => {
      b.add(view("new", { fileCount: 3, sizeBytes: 2048, leftOut }));
      return view("new", { fileCount: 3, sizeBytes: 2048, leftOut });
    });
    const { c, row } = await show();
    expect(row("old").querySelector(".warn-text")).toBeNull();
    await click(button(c, "Back up now"));
    await settle();
    expect(c.querySelector(".notice[data-tone=ok]")?.textContent).toBe(`DoneBacked up 3 files into 2 KB. ${leftOut.text}×`);
    expect(row("new").querySelector(".warn-text")?.textContent).toBe(leftOut.text);
  });

  it("keeps the label when the backup fails and hands the failure to the root", async () => {
    const b = backend([]);
    b.t.answer("create_backup", () => Promise.reject(backendError("Not enough disk space")));
    const { c, onError } = await show();
    const field = c.querySelector<HTMLInputElement>(".backup-label")!;
    typeInto(field, "keep me", false);
    await click(button(c, "Back up now"));
    expect(onError).toHaveBeenCalledWith(expect.objectContaining({ title: "Not enough disk space" }));
    expect(field.value).toBe("keep me");
    expect(button(c, "Back up now")?.disabled).toBe(false);
  });

  it("marks a verified backup until the screen is left", async () => {
    backend([view("a"), view("b")]);
    const { c, row } = await show();
    await click(button(row("a"), "Verify"));
    await click(button(row("b"), "Verify"));
    expect(row("a").textContent).toContain("Verified");
    expect(row("b").textContent).toContain("Verified");
    expect(c.textContent).toContain("This backup is intact and readable.");
    unmountAll();
    const again = await show();
    expect(again.row("a").textContent).not.toContain("Verified");
  });

  it("restores after the confirmation, showing the plan's warnings and each step as it comes", async () => {
    const b = backend([view("a", { consistency: "live" })]);
    const plan: RestorePlan = { backup: view("a"), serverRunning: true, warnings: ["First warning.", "Second warning."] };
    b.t.answer("plan_restore", plan);
    const restored = deferred<unknown>();
    b.t.answer("restore_backup", () => restored.promise);
    const { c, row } = await show(true);
    await click(button(row("a"), "Restore"));
    const modal = c.querySelector(".modal")!;
    expect(modal.querySelector("h2")?.textContent).toBe("Restore “Label a”?");
    expect(modal.textContent).toContain("The server will be stopped before the restore starts.");
    expect([...modal.querySelectorAll(".warn-text")].map((p) => p.textContent)).toEqual(["First warning.", "Second warning."]);
    await click(button(c, "Restore it"));
    expect(b.t.calls.find((x) => x.cmd === "restore_backup")?.args).toEqual({ id: "a" });
    expect(button(c, "Restoring…")?.disabled).toBe(true);
    expect(button(c, "Cancel")?.disabled).toBe(true);
    act(() => b.t.emit("restore:step", "Stopping the server"));
    expect(c.querySelector(".progress-head")?.textContent).toBe("Stopping the server");
    act(() => b.t.emit("restore:step", "Unpacking the backup"));
    expect(c.querySelector(".progress-head")?.textContent).toBe("Unpacking the backup");
    b.add(view("snap", { label: "Before restoring", reason: "safetysnapshot", reasonLabel: "Safety snapshot" }));
    restored.resolve({ restored: view("a"), safetySnapshot: view("snap", { label: "Before restoring" }), filesRestored: 1234, replaced: ["world"] });
    await settle();
    expect(c.querySelector(".modal")).toBeNull();
    expect(c.textContent).toContain("Restored 1,234 files. The previous state was saved as “Before restoring” if you need it back.");
    expect(row("snap")).not.toBeNull();
  });

  it("deletes only from its confirmation, always confirmed, with the warning for a backup the user took", async () => {
    const b = backend([view("mine", { protected: true }), view("auto")]);
    const { c, row } = await show();
    await click(button(row("mine"), "Delete"));
    expect(b.t.called("delete_backup")).toBe(0);
    expect(c.querySelector(".modal .warn-text")?.textContent).toBe(
      "You created this backup yourself, so VARN would never have removed it on its own.",
    );
    await click(button(c, "Keep it"));
    expect(c.querySelector(".modal")).toBeNull();
    await click(button(row("auto"), "Delete"));
    expect(c.querySelector(".modal .warn-text")).toBeNull();
    await click(button(c, "Delete from disk"));
    expect(b.t.calls.find((x) => x.cmd === "delete_backup")?.args).toEqual({ id: "auto", confirmed: true });
    expect(row("auto")).toBeNull();
    expect(c.querySelector(".notice[data-tone=ok]")).toBeNull();
  });

  it("sends the keep count only when its edit is finished, and an empty field as 0", async () => {
    const b = backend([]);
    const { c } = await show();
    const keep = () => c.querySelector<HTMLInputElement>(".field-inline input")!;
    typeInto(keep(), "1", false); // half of "10": nothing may be pruned yet
    expect(b.t.called("set_backup_policy")).toBe(0);
    typeInto(keep(), "", true);
    await settle();
    expect(b.t.calls.find((x) => x.cmd === "set_backup_policy")?.args).toEqual({ interval: "daily", keepAutomatic: 0 });
    expect(keep().value).toBe("1");
    typeInto(keep(), "250", true);
    await settle();
    expect(b.t.calls.filter((x) => x.cmd === "set_backup_policy").at(-1)?.args).toEqual({ interval: "daily", keepAutomatic: 250 });
    expect(keep().value).toBe("100");
    await click(button(c, "Daily"));
    expect(b.t.calls.filter((x) => x.cmd === "set_backup_policy").at(-1)?.args).toEqual({ interval: "daily", keepAutomatic: 100 });
  });

  it("sends one Enter once, even when the save's disabling blurs the field", async () => {
    const b = backend([]);
    const { c } = await show();
    const keep = c.querySelector<HTMLInputElement>(".field-inline input")!;
    typeInto(keep, "12", false);
    act(() => keep.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(keep.disabled).toBe(true);
    act(() => keep.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await settle();
    expect(b.t.called("set_backup_policy")).toBe(1);
    expect(keep.value).toBe("12");
  });

  it("saves a step of the field's arrows at once", async () => {
    const b = backend([]);
    const { c } = await show();
    const keep = c.querySelector<HTMLInputElement>(".field-inline input")!;
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    act(() => {
      setter.call(keep, "11");
      keep.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await settle();
    expect(b.t.calls.find((x) => x.cmd === "set_backup_policy")?.args).toEqual({ interval: "daily", keepAutomatic: 11 });
  });

  it.each([
    ["a negative count the back end refuses", "-3"],
    ["a fractional count the back end refuses", "2.5"],
    ["a text that is not a number", "abc"],
  ])("shows the stored count again after %s, also after later saves", async (_, text) => {
    const b = backend([]);
    b.t.answer("set_backup_policy", ({ keepAutomatic }: Args) =>
      Number.isInteger(keepAutomatic) && (keepAutomatic as number) >= 0
        ? { ...POLICY, keepAutomatic }
        : Promise.reject(backendError("That is not a number of backups VARN can keep")),
    );
    const { c } = await show();
    const keep = () => c.querySelector<HTMLInputElement>(".field-inline input")!;
    typeInto(keep(), text, true);
    await settle();
    expect(keep().value).toBe("10");
    await click(button(c, "Daily"));
    typeInto(keep(), text, true);
    await settle();
    expect(keep().value).toBe("10");
  });

  it("reads a keep text as a number when there is one, and an empty one as 0", () => {
    expect(keepToSend("")).toBe(0);
    expect(keepToSend("  ")).toBe(0);
    expect(keepToSend("abc")).toBeNull();
    expect(keepToSend("7")).toBe(7);
    expect(keepToSend("-2")).toBe(-2);
  });

  it.each([
    ["restore", "Restore", "Cancel", "Restore it"],
    ["delete", "Delete", "Keep it", "Delete from disk"],
  ])("holds the keyboard in the %s confirmation and gives it back to the button that opened it", async (_, opener, safe, other) => {
    const b = backend([view("a"), view("b")]);
    b.t.answer("plan_restore", { backup: view("a"), serverRunning: false, warnings: [] });
    const { c, row } = await show();
    const open = button(row("a"), opener)!;
    open.focus();
    await click(open);
    expect(document.activeElement?.textContent).toBe(safe);
    const tab = (shiftKey = false) =>
      act(() => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", shiftKey, bubbles: true })));
    tab();
    expect(document.activeElement?.textContent).toBe(other);
    tab();
    expect(document.activeElement?.textContent).toBe(safe);
    tab(true);
    tab(true);
    expect(document.activeElement?.textContent).toBe(safe);
    act(() => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await settle();
    expect(c.querySelector(".modal")).toBeNull();
    expect(document.activeElement).toBe(open);
    expect(b.t.called("restore_backup") + b.t.called("delete_backup")).toBe(0);
  });
});
