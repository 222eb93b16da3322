// Shared by the browser journeys: one run's own folders and environment, varn-bridge started
// with its standard output followed, Debian's chromium opened on the page, screenshots, a
// second client of the bridge, and the end of the run.
//
//   const run = journeyRun({ journey, bridgePath, desktopDir });
//   const bridge = run.startBridge();
//   const { context, page, problems } = await run.openPage(bridge, { firstView: "welcome" });
//   ...
//   await run.finish(journeys);
//
// Each run gets its own APPDATA, LOCALAPPDATA, HOME and browser profile, so runs can go in
// parallel. Screenshots go to $VARN_ARTIFACTS (or the run's folder when it is unset).
//
// Every wait of a journey on the page is bounded by STEP_BOUND, set here once: long enough for
// a machine with two cores and other work on them, where the browser driver's own default of
// 30 s is not.
import { spawn } from "node:child_process";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

export const STEP_BOUND = 90_000;

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export function journeyRun({ journey, bridgePath, desktopDir }) {
  const fromDesktop = createRequire(join(desktopDir, "package.json"));
  const { chromium } = fromDesktop("playwright-core");
  const root = mkdtempSync(join(tmpdir(), `varn-e2e-${journey}-`));
  const env = {
    ...process.env,
    APPDATA: join(root, "appdata"),
    LOCALAPPDATA: join(root, "localappdata"),
    HOME: join(root, "home"),
    USERPROFILE: join(root, "home"),
    XDG_CONFIG_HOME: join(root, "home", ".config"),
    XDG_DATA_HOME: join(root, "home", ".local", "share"),
  };
  for (const dir of [env.APPDATA, env.LOCALAPPDATA, env.HOME]) mkdirSync(dir, { recursive: true });
  const artifacts = process.env.VARN_ARTIFACTS || join(root, "artifacts");
  mkdirSync(artifacts, { recursive: true });
  // Everything started for the run, stopped at its end whatever the journey did.
  const children = [];

  // The bridge and its standard output: the page's address, and the dialog answers it queued
  // and handed out, so that a journey waits on the bridge rather than racing it.
  function startBridge(extraEnv = {}) {
    const child = spawn(bridgePath, [], { env: { ...env, ...extraEnv }, stdio: ["pipe", "pipe", "inherit"] });
    children.push(child);
    const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
    const counts = { queued: 0, answered: 0 };
    const waiters = new Set();
    const until = (done) =>
      new Promise((resolve) => {
        const check = () => {
          if (!done()) return;
          waiters.delete(check);
          resolve();
        };
        waiters.add(check);
        check();
      });
    const url = new Promise((resolve, reject) => {
      createInterface({ input: child.stdout }).on("line", (line) => {
        const match = /VARN_BRIDGE_URL=(\S+)/.exec(line);
        if (match) resolve(match[1]);
        if (line === "VARN_BRIDGE_DIALOG queued") counts.queued++;
        if (line === "VARN_BRIDGE_DIALOG answered") counts.answered++;
        for (const check of [...waiters]) check();
      });
      child.on("exit", () => reject(new Error("the bridge ended before it printed its address")));
    });
    return {
      url,
      exited,
      emit: (event, payload) => child.stdin.write(JSON.stringify({ emit: event, payload }) + "\n"),
      // Resolves once the bridge holds the answer; it then answers the page's next dialog.
      dialog: (answer) => {
        const queued = counts.queued + 1;
        child.stdin.write(JSON.stringify({ dialog: answer }) + "\n");
        return until(() => counts.queued >= queued);
      },
      // Resolves once the page's dialogs have had this many answers in all.
      answered: (n) => until(() => counts.answered >= n),
      closeWindow: () => child.stdin.write(JSON.stringify({ window: "close" }) + "\n"),
      stop: () => child.kill("SIGTERM"),
    };
  }

  // Another program the run starts (a loopback peer, say), stopped at the run's end.
  function started(child) {
    children.push(child);
    return child;
  }

  // Chromium on the bridge's page, waiting until the page shows its first view (see firstView).
  // `problems` collects the page's uncaught errors and any browser dialog (dismissed), and with
  // `consoleErrors` its console errors.
  // A window of `viewport` CSS pixels; a `deviceScaleFactor` of 2 is that window at 200 %.
  async function openPage(
    bridge,
    { viewport = { width: 1440, height: 900 }, deviceScaleFactor = 1, consoleErrors = true, firstView: view = "home" } = {},
  ) {
    const context = await chromium.launchPersistentContext(join(root, "profile"), {
      executablePath: "/usr/bin/chromium",
      headless: true,
      viewport,
      deviceScaleFactor,
      args: CHROMIUM_ARGS,
      timeout: STEP_BOUND,
    });
    context.setDefaultTimeout(STEP_BOUND);
    context.setDefaultNavigationTimeout(STEP_BOUND);
    const page = context.pages()[0] ?? (await context.newPage());
    const problems = [];
    page.on("dialog", (dialog) => {
      problems.push(`dialog: ${dialog.message()}`);
      void dialog.dismiss();
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    if (consoleErrors)
      page.on("console", (message) => {
        if (message.type() === "error") problems.push(`console: ${message.text()}`);
      });
    await page.goto(await bridge.url);
    await firstView(page, view);
    return { context, page, problems };
  }

  async function screenshot(page, name, options = { fullPage: true }) {
    await page.screenshot({ path: join(artifacts, `${name}.png`), ...options });
  }

  // Runs the named journey: "ok: <journey>" or "failed: <journey>" and the error, the exit
  // code set on failure; then everything started is stopped and the run's folder removed.
  async function finish(journeys, { before } = {}) {
    try {
      if (!journeys[journey]) throw new Error(`no journey named ${journey}`);
      if (before) await before();
      await journeys[journey]();
      console.log(`ok: ${journey}`);
    } catch (error) {
      console.error(`failed: ${journey}\n${error.stack ?? error}`);
      process.exitCode = 1;
    } finally {
      // A bridge told to stop still stops its server, which writes into the run's folder until
      // it has exited: the folder is removed once every child is gone.
      await Promise.all(children.map(stop));
      rmSync(root, { recursive: true, force: true, maxRetries: 3 });
    }
  }

  async function stop(child) {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGTERM");
    const stubborn = setTimeout(() => child.kill("SIGKILL"), STEP_BOUND);
    await exited;
    clearTimeout(stubborn);
  }

  // The accessibility checker over what the page shows now (a screen, an open dialog): axe-core's
  // rules, any violation a failure naming the rule, its nodes and why. The checker is evaluated
  // in the page, where the page's script policy would refuse a script element.
  let axeSource = null;
  async function assertAccessible(page, where) {
    axeSource ??= readFileSync(fromDesktop.resolve("axe-core/axe.min.js"), "utf8");
    if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axeSource);
    // Colours are read as they end up: a button just enabled again eases in from its faded look.
    await page.evaluate(() =>
      Promise.all(
        document
          .getAnimations()
          .filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
          .map((a) => a.finished.catch(() => undefined)),
      ),
    );
    const violations = await page.evaluate(async () => {
      const { violations } = await window.axe.run(document, { resultTypes: ["violations"] });
      return violations.map((v) => ({
        id: v.id,
        help: v.help,
        nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary.replace(/\s+/g, " ")}`),
      }));
    });
    if (violations.length === 0) return;
    const listed = violations.map(
      (v) => `  ${v.id} (${v.help}), ${v.nodes.length} nodes:\n${v.nodes.map((n) => `    ${n}`).join("\n")}`,
    );
    assert.fail(`accessibility violations on ${where}:\n${listed.join("\n")}`);
  }

  return { root, env, artifacts, chromium, startBridge, started, openPage, screenshot, assertAccessible, finish };
}

// The page's first view once its start-up has settled which one it is: "welcome" on a first run
// without servers, else "home". The home view is also what the page shows before start-up has
// its first answers, and a first run can still turn to the welcome view then; so the welcome
// view is waited for by name, and the home view once the version start-up brings is in the
// sidebar, or start-up failed with an error notice.
export async function firstView(page, view) {
  if (view === "welcome") await page.locator(".app.app-bare .welcome").waitFor();
  else if (view === "home") await page.locator("[role=alert], .sidebar .brand-sub:not(:empty)").first().waitFor();
  else throw new Error(`no first view named ${view}`);
}

// A second client of the bridge, opened from the page's own origin with its token: what the
// page's buttons would send, without depending on their wording.
export async function invokeAside(page, cmd, args = {}) {
  return page.evaluate(
    ({ cmd, args }) =>
      new Promise((resolve) => {
        const token = location.hash.slice("#bridge=".length);
        const socket = new WebSocket(`ws://${location.host}/ws?token=${token}`);
        const id = 1e9 + Math.floor(Math.random() * 1e6);
        socket.onopen = () => socket.send(JSON.stringify({ id, cmd, args }));
        socket.onmessage = (m) => {
          const line = JSON.parse(m.data);
          if (line.id === id) {
            socket.close();
            resolve(line);
          }
        };
      }),
    { cmd, args },
  );
}

// Where the keyboard focus is: on a control (or the view's main region) that shows, at least in
// part, inside the window and every scrolling box around it; or why not.
function focusPlace() {
  const el = document.activeElement;
  if (!el || el === document.body) return "the page body";
  const name = `${el.localName}${el.id ? `#${el.id}` : ""} "${(el.textContent || el.getAttribute("aria-label") || "").trim().slice(0, 40)}"`;
  if (!el.checkVisibility({ visibilityProperty: true })) return `${name}, which is hidden`;
  const box = el.getBoundingClientRect();
  let [top, bottom, left, right] = [Math.max(box.top, 0), Math.min(box.bottom, innerHeight), Math.max(box.left, 0), Math.min(box.right, innerWidth)];
  for (let p = el.parentElement; p; p = p.parentElement) {
    const style = getComputedStyle(p);
    const clip = p.getBoundingClientRect();
    if (style.overflowY !== "visible") [top, bottom] = [Math.max(top, clip.top), Math.min(bottom, clip.bottom)];
    if (style.overflowX !== "visible") [left, right] = [Math.max(left, clip.left), Math.min(right, clip.right)];
  }
  return top < bottom && left < right ? null : `${name}, out of view (${Math.round(box.top)} px from the top)`;
}

// Where the element's box falls short of showing whole: beyond the window or a scrolling box
// around it (the side it is cut on, in px), or null when all of it shows.
export async function cutOff(locator) {
  return locator.evaluate((el) => {
    const box = el.getBoundingClientRect();
    const cuts = [];
    const within = (name, clip) => {
      if (box.top < clip.top - 0.5) cuts.push(`${name} cuts its top by ${Math.round(clip.top - box.top)} px`);
      if (box.bottom > clip.bottom + 0.5) cuts.push(`${name} cuts its bottom by ${Math.round(box.bottom - clip.bottom)} px`);
      if (box.left < clip.left - 0.5) cuts.push(`${name} cuts its left by ${Math.round(clip.left - box.left)} px`);
      if (box.right > clip.right + 0.5) cuts.push(`${name} cuts its right by ${Math.round(box.right - clip.right)} px`);
    };
    within("the window", { top: 0, left: 0, bottom: innerHeight, right: innerWidth });
    for (let p = el.parentElement; p; p = p.parentElement) {
      const style = getComputedStyle(p);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      within(`${p.localName}.${[...p.classList].join(".")}`, p.getBoundingClientRect());
    }
    return cuts.length === 0 ? null : cuts.join(", ");
  });
}

// The text of the control with the keyboard focus once focus is on a visible control in view
// after an action: focus that fell to the page body would make the next Tab start at the top of
// the page, and focus out of view leaves the user looking for it.
export async function focusAfterAction(page, action) {
  try {
    await page.waitForFunction(`(${focusPlace})() === null`);
  } catch {
    assert.fail(`after ${action} focus is on ${await page.evaluate(`(${focusPlace})()`)}`);
  }
  return page.evaluate(() => document.activeElement.textContent);
}
