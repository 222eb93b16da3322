import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import type { LogLine } from "../lib/types";
import { button, click, mount, render, settle, typeInto } from "../testing/render";
import { frameBatcher } from "../lib/windowing";
import { Console, levelOf, type ConsoleProps } from "./Console";
import { Sparkline, sparklinePoints } from "./Sparkline";

const line = (seq: number, text = `line ${seq}`, extra: Partial<LogLine> = {}): LogLine => ({
  seq,
  at_ms: 0,
  stream: "stdout",
  text,
  truncated: false,
  ...extra,
});
const many = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => line(from + i));

const frame = () => act(async () => new Promise((r) => setTimeout(r, 40)));

function props(over: Partial<ConsoleProps> = {}): ConsoleProps {
  return { lines: [], dropped: 0, canSend: true, onSend: () => undefined, ...over };
}

async function show(p: ConsoleProps) {
  const mounted = await render(<Console {...p} />);
  await frame();
  return mounted.container;
}

describe("Console for assistive technology", () => {
  it("is a polite log of the server's output", async () => {
    const c = await show(props({ lines: many(1, 3) }));
    const log = c.querySelector("[role=log]")!;
    expect(log.getAttribute("aria-live")).toBe("polite");
    expect(log.querySelectorAll(".console-line")).toHaveLength(3);
  });
});

describe("levelOf", () => {
  it.each([
    ["[Server thread/INFO]: Done (12.345s)! For help, type help", "ready"],
    ["[Server thread/WARN]: Can't keep up!", "warn"],
    ["Encountered an unexpected exception", null],
    ["Exception in server tick loop", "error"],
    ["java.lang.NullPointerException: boom", "error"],
    ["[main/ERROR]: failed", "error"],
    ["FATAL problem", "error"],
    ["ERRORS were found", null],
    ["WARNING: something", null],
    ["[WARN_x] joined to underscore", null],
    ["Done (s)! not a time", null],
  ])("reads %j as %s", (text, level) => {
    expect(levelOf(text)).toBe(level);
  });
});

describe("Console", () => {
  it("shows the empty text, the counts in the singular and plural, the dropped pill and truncation", async () => {
    let c = await show(props());
    expect(c.querySelector(".console-empty")?.textContent).toBe("Nothing yet. Start the server to see its output here.");
    expect([...c.querySelectorAll(".pill")].map((p) => p.textContent)).toEqual(["0 lines"]);

    c = await show(props({ lines: [line(1, "abc", { truncated: true })] }));
    expect(c.querySelector(".console-line")?.textContent).toBe("abc …[truncated]");
    expect([...c.querySelectorAll(".pill")].map((p) => p.textContent)).toEqual(["1 line"]);

    c = await show(props({ lines: many(1, 3), dropped: 1500 }));
    const pills = [...c.querySelectorAll(".pill")];
    expect(pills.map((p) => p.textContent)).toEqual([`${(1500).toLocaleString()} lines dropped`, "3 lines"]);
    expect(pills[0]?.getAttribute("data-tone")).toBe("stopping");
  });

  it("marks rows by stream and level", async () => {
    const c = await show(
      props({
        lines: [
          line(1, "[Server thread/WARN]: Can't keep up!", { stream: "stderr" }),
          line(2, "WARNING: plain", { stream: "stderr" }),
          line(3, "Done (1.0s)! For help"),
        ],
      }),
    );
    const rows = [...c.querySelectorAll(".console-line")];
    expect(rows.map((r) => [r.getAttribute("data-stream"), r.getAttribute("data-level")])).toEqual([
      ["stderr", "warn"],
      ["stderr", null],
      ["stdout", "ready"],
    ]);
  });

  it("renders a burst of line updates once per frame and keeps existing rows in place", async () => {
    const mounted = await render(<Console {...props({ lines: many(1, 3) })} />);
    await frame();
    let c = mounted.container;
    const second = c.querySelectorAll(".console-line")[1];
    const frames: FrameRequestCallback[] = [];
    const real = globalThis.requestAnimationFrame;
    globalThis.requestAnimationFrame = (run) => frames.push(run);
    try {
      for (let n = 4; n <= 50; n++) act(() => mounted.root.render(<Console {...props({ lines: many(2, n) })} />));
      // Within the frame the rows still show the earlier list, and one frame is asked for.
      expect(c.querySelectorAll(".console-line")).toHaveLength(3);
      expect(frames).toHaveLength(1);
      act(() => frames.shift()!(0));
    } finally {
      globalThis.requestAnimationFrame = real;
    }
    c = mounted.container;
    const rows = c.querySelectorAll(".console-line");
    expect(rows).toHaveLength(49);
    expect(rows[0]).toBe(second);
    expect(rows[48]?.textContent).toBe("line 50");
    expect(c.querySelector(".card-head .pill")?.textContent).toBe("49 lines");
  });

  it("follows the tail only while the view is within 40 pixels of the bottom", async () => {
    const c = await show(props({ lines: many(1, 10) }));
    const body = c.querySelector<HTMLDivElement>(".console-body")!;
    let height = 1000;
    Object.defineProperty(body, "scrollHeight", { get: () => height, configurable: true });
    Object.defineProperty(body, "clientHeight", { get: () => 380, configurable: true });
    const scrollTo = (top: number) => {
      body.scrollTop = top;
      act(() => body.dispatchEvent(new Event("scroll")));
    };

    scrollTo(420); // 200 pixels up from the bottom
    height = 1200;
    await show(props({ lines: many(1, 20) }));
    expect(body.scrollTop).toBe(420);

    scrollTo(790); // 30 pixels from the bottom
    height = 1400;
    await show(props({ lines: many(1, 30) }));
    expect(body.scrollTop).toBe(1400);
  });

  it("renders only the rows near the view over the kept lines, following the tail and the reader", async () => {
    const c = await show(props({ lines: many(1, 10) }));
    const body = c.querySelector<HTMLDivElement>(".console-body")!;
    // A laid-out body 400 pixels high and 600 wide, rows of one text line (20 pixels) each.
    Object.defineProperty(body, "clientHeight", { get: () => 400, configurable: true });
    Object.defineProperty(body, "clientWidth", { get: () => 600, configurable: true });
    Object.defineProperty(body, "scrollHeight", { get: () => 40_000, configurable: true });
    const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight")!;
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
      get(this: HTMLElement) {
        return this.classList.contains("console-line") ? 20 : 0;
      },
      configurable: true,
    });
    try {
      body.scrollTop = 40_000 - 400;
      act(() => body.dispatchEvent(new Event("scroll")));
      await show(props({ lines: many(1, 2000) }));
      const seqs = () => [...c.querySelectorAll<HTMLElement>(".console-line")].map((r) => Number(r.dataset.seq));
      let shown = seqs();
      expect(shown.length).toBeLessThan(100);
      expect(shown.at(-1)).toBe(2000);
      expect(c.querySelector(".card-head .pill")?.textContent).toBe(`${(2000).toLocaleString()} lines`);
      const rows = c.querySelector<HTMLElement>(".console-rows")!;
      // The rows not rendered keep their room, each about one text line high.
      const perHidden = Number.parseFloat(rows.style.paddingTop) / (2000 - shown.length);
      expect(perHidden).toBeGreaterThan(19);
      expect(perHidden).toBeLessThan(21);

      // Scrolled to the top by the reader: the first rows, and the tail no longer followed.
      body.scrollTop = 0;
      act(() => body.dispatchEvent(new Event("scroll")));
      await show(props({ lines: many(1, 2001) }));
      shown = seqs();
      expect(shown[0]).toBe(1);
      expect(shown).not.toContain(2001);
      expect(body.scrollTop).toBe(0);
    } finally {
      Object.defineProperty(HTMLElement.prototype, "offsetHeight", height);
    }
  });

  it("keeps the field usable and focused while a command is in flight", async () => {
    const onSend = vi.fn();
    let c = await show(props({ onSend }));
    const input = () => c.querySelector<HTMLInputElement>(".console-input input")!;
    input().focus();
    typeInto(input(), "say one");
    await click(button(c, "Send"));
    expect(onSend).toHaveBeenCalledWith("say one");
    expect(document.activeElement).toBe(input());
    c = await show(props({ onSend, sending: true }));
    expect(input().disabled).toBe(false);
    expect(button(c, "Sending…")?.disabled).toBe(true);
    typeInto(input(), "say two");
    act(() => input().form!.requestSubmit());
    expect(onSend).toHaveBeenCalledTimes(1);
    expect(input().value).toBe("say two");
    c = await show(props({ onSend }));
    act(() => input().form!.requestSubmit());
    expect(onSend).toHaveBeenLastCalledWith("say two");
  });

  it("sends the trimmed draft, empties the field, and never sends blanks or while sending is off", async () => {
    const onSend = vi.fn();
    let c = await show(props({ onSend }));
    const input = () => c.querySelector<HTMLInputElement>(".console-input input")!;
    const submit = () => act(() => input().form!.requestSubmit());

    typeInto(input(), "   ");
    expect(button(c, "Send")?.disabled).toBe(true);
    submit();
    expect(onSend).not.toHaveBeenCalled();
    expect(input().value).toBe("   ");

    typeInto(input(), "  say hi  ");
    submit();
    expect(onSend).toHaveBeenCalledWith("say hi");
    expect(input().value).toBe("");

    typeInto(input(), "list");
    c = await show(props({ onSend, canSend: false }));
    expect(input().disabled).toBe(true);
    expect(input().value).toBe("list");
    expect(button(c, "Send")?.disabled).toBe(true);
    submit();
    expect(onSend).toHaveBeenCalledTimes(1);
    typeInto(input(), "");
    await settle();
    expect(input().placeholder).toBe("The server must be running");
  });
});

describe("frameBatcher", () => {
  it("applies queued items together on the next frame, or at once when flushed, in order and once", async () => {
    const applied: number[][] = [];
    const batch = frameBatcher<number>((items) => applied.push(items));
    batch.push(1);
    batch.push(2);
    expect(applied).toEqual([]);
    batch.flush();
    batch.push(3);
    await frame();
    expect(applied).toEqual([[1, 2], [3]]);
    batch.push(4);
    batch.dispose();
    await frame();
    expect(applied).toEqual([[1, 2], [3]]);
  });

  it("holds no more than twice its keep while no frame comes, the newest always among them", () => {
    const applied: number[][] = [];
    const batch = frameBatcher<number>((items) => applied.push(items), 3);
    for (let i = 1; i <= 100_000; i++) batch.push(i);
    batch.flush();
    expect(applied).toHaveLength(1);
    expect(applied[0]!.length).toBeGreaterThanOrEqual(3);
    expect(applied[0]!.length).toBeLessThan(6);
    expect(applied[0]!.slice(-3)).toEqual([99_998, 99_999, 100_000]);
    batch.dispose();
  });
});

describe("Sparkline", () => {
  it.each<[number[], number | undefined, string]>([
    [[0, 50, 100], 100, "0.0,26.0 50.0,13.0 100.0,0.0"],
    [[150, 50], 100, "0.0,0.0 100.0,13.0"],
    [[100, 200], undefined, "0.0,13.0 100.0,0.0"],
    [[0, 0], undefined, "0.0,26.0 100.0,26.0"],
    [[5, 5], undefined, "0.0,0.0 100.0,0.0"],
  ])("draws %j with ceiling %s as %s", (values, max, points) => {
    expect(sparklinePoints(values, max)).toBe(points);
  });

  it("shows the placeholder for fewer than two values and a polyline otherwise", async () => {
    const mounted = await mount(
      <>
        <Sparkline values={[3]} max={100} />
        <Sparkline values={[1, 2]} />
      </>,
    );
    const c = mounted.container;
    expect(c.querySelectorAll(".sparkline-placeholder")).toHaveLength(1);
    const svg = c.querySelector("svg.sparkline")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 100 26");
    expect(svg.getAttribute("preserveAspectRatio")).toBe("none");
    expect(svg.querySelector("polyline")?.getAttribute("points")).toBe("0.0,13.0 100.0,0.0");
  });
});
