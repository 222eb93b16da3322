// Console benchmark in the browser: opens a fixture server in the page served by varn-bridge,
// then feeds 20,000 console lines through the bridge in bursts of 500 while the console follows
// its tail. Prints the longest main-thread task (PerformanceObserver "longtask"), the number of
// tasks over 50 ms and the frame rate while the lines arrive. The yardstick, measured first in
// the same run: the same bursts of the same size as an event nothing in the page listens to, so
// the console stays empty while the transport, the harness and the page do all else they do.
//
//   node console.mjs <varn-bridge> <apps/desktop> <fake-paper.jar> [lines] [burst] [pause-ms]
import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const [bridgePath, desktopDir, fakePaperJar, linesArg, burstArg, pauseArg] = process.argv.slice(2);
const LINES = Number(linesArg ?? 20_000);
const BURST = Number(burstArg ?? 500);
const PAUSE_MS = Number(pauseArg ?? 100);
const { chromium } = createRequire(join(desktopDir, "package.json"))("playwright-core");

const root = mkdtempSync(join(tmpdir(), "varn-bench-console-"));
const env = { ...process.env, APPDATA: join(root, "appdata"), LOCALAPPDATA: join(root, "local"), HOME: join(root, "home") };
for (const dir of [env.APPDATA, env.LOCALAPPDATA, env.HOME]) mkdirSync(dir, { recursive: true });
const folder = join(root, "Bench Server");
mkdirSync(folder);
copyFileSync(fakePaperJar, join(folder, "paper-1.20.4.jar"));
writeFileSync(join(folder, "server.properties"), "server-port=0\n");

const bridge = spawn(bridgePath, [], { env, stdio: ["pipe", "pipe", "inherit"] });
bridge.stdin.setMaxListeners(0);
const send = (message) => new Promise((resolve) => (bridge.stdin.write(JSON.stringify(message) + "\n") ? resolve() : bridge.stdin.once("drain", resolve)));
let context;
try {
  const url = await new Promise((resolve, reject) => {
    let out = "";
    bridge.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /VARN_BRIDGE_URL=(\S+)/.exec(out);
      if (match) resolve(match[1]);
    });
    bridge.on("exit", () => reject(new Error("the bridge ended before it printed its address")));
  });
  context = await chromium.launchPersistentContext(join(root, "profile"), {
    executablePath: "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1440, height: 900 },
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(url);
  await page.locator(".app").waitFor();
  // A fresh profile ends its start-up on the welcome view (no top bar) or the empty server list,
  // and both offer the import screen: the bench takes that way rather than guessing which view
  // start-up is about to settle on.
  await page.getByRole("button", { name: /Import an Existing Server/ }).first().click();
  await page.locator("#import-path").fill(folder);
  await page.getByRole("button", { name: "Check folder" }).click();
  await page.getByRole("button", { name: "Import this server" }).click();
  await page.locator(".console-body").waitFor();

  const startMeasuring = () =>
    page.evaluate(() => {
      const w = window;
      w.__bench = { longest: 0, over50: 0, tasks: 0, frames: 0, start: 0, end: 0, gap: 0, last: 0 };
      w.__observer?.disconnect();
      w.__observer = new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
          w.__bench.tasks++;
          w.__bench.longest = Math.max(w.__bench.longest, entry.duration);
          if (entry.duration > 50) w.__bench.over50++;
        }
      });
      w.__observer.observe({ type: "longtask", buffered: false });
      // The longest time between two frames: how long the main thread kept the page from
      // drawing, also below the 50 ms from which a task counts as long.
      const tick = (now) => {
        w.__bench.frames++;
        if (w.__bench.last) w.__bench.gap = Math.max(w.__bench.gap, now - w.__bench.last);
        w.__bench.last = now;
        if (!w.__bench.end) requestAnimationFrame(tick);
      };
      w.__bench.start = performance.now();
      requestAnimationFrame(tick);
    });
  const stopMeasuring = () =>
    page.evaluate(() => {
      const w = window;
      w.__bench.end = performance.now();
      w.__observer.disconnect();
      const body = document.querySelector(".console-body");
      return {
        ...w.__bench,
        rows: document.querySelectorAll(".console-line").length,
        fromBottom: body.scrollHeight - body.scrollTop - body.clientHeight,
      };
    });
  // Feeds LINES events in bursts; makeEvent(seq) gives each one.
  const feed = async (makeEvent) => {
    for (let seq = 1; seq <= LINES; ) {
      const burst = [];
      for (let i = 0; i < BURST && seq <= LINES; i++, seq++) burst.push(send(makeEvent(seq)));
      await Promise.all(burst);
      await new Promise((r) => setTimeout(r, PAUSE_MS));
    }
  };
  const text = (seq) =>
    `[12:00:00 INFO]: bench line ${seq} ${seq % 97 === 0 ? "WARN something to colour" : "chunk work and more text"}`;
  const line = (seq) => ({ type: "line", seq, at_ms: Date.now(), stream: "stdout", text: text(seq), truncated: false });

  // The yardstick: the same traffic, the console empty.
  await startMeasuring();
  await feed((seq) => ({ emit: "bench:unheard", payload: line(seq) }));
  // A round trip through the page: every burst has reached it.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  const empty = await stopMeasuring();
  if (empty.rows !== 0) throw new Error("the yardstick run showed console lines");

  await startMeasuring();
  const started = Date.now();
  await feed((seq) => ({ emit: "supervisor:event", payload: line(seq) }));
  // A cheap check of the newest row only: a text locator would walk the page on its main thread
  // and show up among the long tasks being measured.
  await page.waitForFunction(
    (last) => document.querySelector(".console-line:last-child")?.textContent?.includes(last) === true,
    `bench line ${LINES} `,
    { polling: 250, timeout: 120_000 },
  );
  const result = await stopMeasuring();
  const rate = (r) => (r.frames / ((r.end - r.start) / 1000)).toFixed(1);
  console.log(`lines: ${LINES} in bursts of ${BURST}, ${PAUSE_MS} ms apart; all shown after ${((Date.now() - started) / 1000).toFixed(2)} s`);
  console.log(`rows rendered at the end: ${result.rows} of the kept lines; distance from the bottom: ${result.fromBottom.toFixed(0)} px`);
  const report = (name, r) =>
    console.log(
      `${name}: longest task over 50 ms: ${r.tasks ? `${r.longest.toFixed(1)} ms` : "none"} (${r.tasks} tasks); ` +
        `longest gap between frames: ${r.gap.toFixed(1)} ms; ${rate(r)} frames/s`,
    );
  report("empty console (yardstick)", empty);
  report("lines arriving           ", result);
  console.log(`ratio of the longest frame gaps (lines / empty): ${(result.gap / Math.max(empty.gap, 1)).toFixed(2)}`);
  console.log(`target (no task over 50 ms while lines arrive): ${result.over50 === 0 ? "met" : "missed"}`);
} catch (error) {
  console.error(error.stack ?? error);
  process.exitCode = 1;
} finally {
  await context?.close();
  bridge.kill("SIGTERM");
  rmSync(root, { recursive: true, force: true, maxRetries: 3 });
}
