import { describe, expect, it } from "vitest";
import { EMPTY_LIVE, liveReducer, MAX_LINES, MAX_SAMPLES, type LiveAction, type LineEvent, type LiveState } from "./live";
import type { SupervisorEvent } from "./types";

const ev = (event: SupervisorEvent): LiveAction => ({ type: "event", event });
const line = (seq: number): SupervisorEvent => ({
  type: "line",
  seq,
  at_ms: seq,
  stream: "stdout",
  text: `line ${seq}`,
  truncated: false,
});
const sample = (at: number): SupervisorEvent => ({
  type: "metrics",
  at_ms: at,
  cpu_percent: 1,
  memory_bytes: 2,
  max_heap_bytes: null,
  uptime_secs: at,
});
const run = (actions: LiveAction[], from: LiveState = EMPTY_LIVE) => actions.reduce(liveReducer, from);
const d = (secs: number) => ({ secs, nanos: 0 });

describe("live state", () => {
  it("keeps the newest 2000 lines and 120 samples", () => {
    const lines = run(Array.from({ length: MAX_LINES + 1 }, (_, i) => ev(line(i + 1))));
    expect(lines.lines).toHaveLength(MAX_LINES);
    expect(lines.lines[0]?.seq).toBe(2);
    expect(lines.lines[MAX_LINES - 1]?.seq).toBe(2001);

    const samples = run(Array.from({ length: MAX_SAMPLES + 5 }, (_, i) => ev(sample(i))));
    expect(samples.metricsHistory).toHaveLength(MAX_SAMPLES);
    expect(samples.metricsHistory[0]?.at_ms).toBe(5);
  });

  it("adds lag counts up and resets them when a run starts or another server opens", () => {
    const lagged = run([
      { type: "lagged", count: 37 },
      { type: "lagged", count: 5 },
    ]);
    expect(lagged.dropped).toBe(42);
    expect(run([ev({ type: "state_changed", from: "stopped", to: "starting" })], lagged).dropped).toBe(0);
    expect(run([{ type: "newServer" }], lagged).dropped).toBe(0);
  });

  it.each<[string, number | null, string]>([
    ["disappeared", null, "Stopped unexpectedly"],
    ["crashed", 1, "Crashed (exit code 1)"],
    ["clean", 0, "Stopped cleanly (exit code 0)"],
    ["self_stopped", null, "Shut itself down"],
    ["killed", 137, "Force stopped (exit code 137)"],
    ["startup_failed", 1, "Failed to start (exit code 1)"],
    ["something_new", null, "Stopped"],
    ["toString", 3, "Stopped (exit code 3)"],
  ])("writes an exit with outcome %s and code %s as %j", (outcome, code, text) => {
    const exited = {
      type: "exited",
      outcome,
      code,
      ran_for: d(5),
      requested: false,
      forced: false,
      was_ready: true,
      diagnosis: null,
      tail: [],
    } as SupervisorEvent;
    const s = run([ev({ type: "stop_progress", waited: d(1), timeout: d(90) }), ev(exited)]);
    expect(s.lastExit).toBe(text);
    expect(s.progress).toBeNull();
  });

  it("clears the run only when the server starts again", () => {
    const ran = run([
      ev(line(1)),
      ev(sample(1)),
      ev({ type: "players", online: ["alex"] }),
      ev({ type: "boot_progress", phase: "loading_world", label: "Loading the world", percent: 66, world_percent: 40 }),
      ev({ type: "ready", reported_secs: 4.5, measured: { secs: 5, nanos: 500_000_000 } }),
      ev({ type: "exited", outcome: "crashed", code: 1, ran_for: d(9), requested: false, forced: false, was_ready: true, diagnosis: null, tail: [] }),
    ]);
    expect(ran.ready).toEqual({ reported: 4.5, measured: 5500 });
    expect(ran.boot).toEqual({ label: "Loading the world", percent: 66, worldPercent: 40 });
    for (const to of ["stopped", "crashed", "running", "stopping"] as const) {
      expect(run([ev({ type: "state_changed", from: "running", to })], ran)).toEqual(ran);
    }
    const again = run([ev({ type: "state_changed", from: "crashed", to: "starting" })], ran);
    expect(again).toEqual(EMPTY_LIVE);
  });

  it("fills the diagnosis from the back end, or with the page's own texts when Java would not launch", () => {
    const diagnosed = run([
      ev({
        type: "diagnosed",
        failure: { kind: "port_in_use" },
        title: "Port taken",
        explanation: "Another program uses it.",
        suggested_fix: "Change the port.",
      }),
    ]);
    expect(diagnosed.diagnosis).toEqual({ title: "Port taken", explanation: "Another program uses it.", fix: "Change the port." });

    const before = run([ev(line(1))]);
    const failed = run([ev({ type: "launch_failed", java: "/opt/java/bin/java", reason: "EACCES" })], before);
    expect(failed.diagnosis).toEqual({
      title: "VARN couldn't run Java",
      explanation: "Java is at /opt/java/bin/java but would not start.",
      fix: "Let VARN install a fresh copy of Java from Settings → Minecraft.",
    });
    expect(failed.lines).toEqual(before.lines);
  });

  it("shows stop progress in milliseconds until the server is ready or the stop escalates", () => {
    const stopping = run([ev({ type: "stop_progress", waited: { secs: 2, nanos: 250_000_000 }, timeout: d(90) })]);
    expect(stopping.progress).toEqual({ waited: 2250, timeout: 90000 });
    expect(run([ev({ type: "ready", reported_secs: 1, measured: d(1) })], stopping).progress).toBeNull();
    expect(run([ev({ type: "escalating" })], stopping).progress).toBeNull();
  });
});

describe("batched lines", () => {
  const lineEvent = (seq: number) => line(seq) as LineEvent;
  const seqs = (from: number, count: number) => Array.from({ length: count }, (_, i) => from + i);
  const lines = (list: number[]): LiveAction => ({ type: "lines", events: list.map(lineEvent) });
  const oneByOne = (list: number[]) => list.map((seq) => ev(line(seq)));

  it.each<[string, number, number]>([
    ["an empty batch onto an empty console", 0, 0],
    ["a few lines onto an empty console", 0, 3],
    ["a few lines onto a full console", MAX_LINES, 3],
    ["a batch that just fills the console", MAX_LINES - 10, 10],
    ["a batch one past full", MAX_LINES - 10, 11],
    ["a batch as long as the console", 500, MAX_LINES],
    ["a batch longer than the console", 500, MAX_LINES + 7],
  ])("applies %s as applying them one by one would", (_, before, count) => {
    const start = run(oneByOne(seqs(1, before)));
    const added = seqs(before + 1, count);
    expect(run([lines(added)], start)).toEqual(run(oneByOne(added), start));
  });

  it("leaves the state untouched when the batch is empty", () => {
    const start = run(oneByOne(seqs(1, 5)));
    expect(run([lines([])], start)).toBe(start);
  });
});
