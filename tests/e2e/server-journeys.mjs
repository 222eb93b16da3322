// Browser journeys through the server screens against varn-bridge with the fake server:
// import and run a server from the dashboard, create one from the loopback download services,
// edit its properties, force-stop it.
//
//   node server-journeys.mjs <journey> <varn-bridge> <apps/desktop> <fake-paper.jar> <varn-https-peer>
//
// Each run has its own APPDATA, LOCALAPPDATA, HOME and browser profile. Screenshots go to
// $VARN_ARTIFACTS (or the temporary folder when it is unset).
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";

import { cutOff, focusAfterAction, invokeAside, journeyRun } from "../support/browser.mjs";

const [journey, bridgePath, desktopDir, fakePaperJar, peerPath] = process.argv.slice(2);
const run = journeyRun({ journey, bridgePath, desktopDir });
const { root, env, startBridge, screenshot } = run;

// A server folder as a user would have it: the jar, a free port, a slow enough boot to watch.
function fixtureServer(name, { eula = false } = {}) {
  const folder = join(root, "servers", name);
  mkdirSync(folder, { recursive: true });
  copyFileSync(fakePaperJar, join(folder, "paper-1.20.4.jar"));
  writeFileSync(join(folder, "server.properties"), "server-port=0\nmax-players=20\nmotd=A Minecraft Server\n");
  writeFileSync(join(folder, "fake-server.properties"), "boot-delay-ms=2500\n");
  if (eula) writeFileSync(join(folder, "eula.txt"), "eula=true\n");
  return folder;
}

// The loopback HTTPS peer serving the version manifest, the Paper service and the fake jar.
async function startPeer() {
  const script = join(root, "peer.json");
  writeFileSync(
    script,
    JSON.stringify({ minecraft: { vanilla: [{ version: "1.20.4", jar: fakePaperJar }], paper: [{ version: "1.20.4", jar: fakePaperJar }] } }),
  );
  const child = run.started(spawn(peerPath, [script], { stdio: ["pipe", "pipe", "inherit"] }));
  const first = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.on("exit", () => reject(new Error("the HTTPS peer ended before it printed its address")));
  });
  return JSON.parse(first);
}

const pill = (page) => page.locator(".hero .pill");
// A button of the dashboard's hero once it is enabled: what an action ended in.
const hero = (page, name) => page.locator(".hero-actions .btn:enabled", { hasText: new RegExp(`^${name}$`) });
// A button by its whole name, or by a pattern; one of the sidebar by its whole name.
const button = (page, name) => page.getByRole("button", { name, exact: typeof name === "string" });
const sidebar = (page, name) => page.locator(".sidebar").getByRole("button", { name, exact: true });

// From the import screen's path field to the dashboard of the folder, the server named `name`.
async function importFolder(page, folder, name) {
  await page.locator("#import-path").fill(folder);
  await button(page, "Check folder").click();
  await button(page, "Import this server").click();
  await page.locator(".hero h1", { hasText: name }).waitFor();
}

// Whether the top of the element lies within the window, where the user can see it.
async function inView(page, locator) {
  const box = await locator.boundingBox();
  const { height } = page.viewportSize();
  return box !== null && box.y >= 0 && box.y + Math.min(box.height, 24) <= height;
}
// A colour of the style sheet (a token, say) as the page computes it.
const colourOf = (page, colour) =>
  page.evaluate((colour) => {
    const probe = document.createElement("span");
    probe.style.color = colour;
    document.body.append(probe);
    const computed = getComputedStyle(probe).color;
    probe.remove();
    return computed;
  }, colour);
const stat = (page, label) => page.locator(".stat", { has: page.locator(".label", { hasText: new RegExp(`^${label}$`) }) });
const infoRow = (page, key) => page.locator(".info-row", { has: page.locator(".k", { hasText: new RegExp(`^${key}$`) }) }).locator(".v");

// The welcome view of a first run, which the page has opened on.
async function firstView(page, name) {
  await screenshot(page, name);
}

// From the first view through the import screen to the dashboard of the folder.
async function importFromWelcome(page, folder) {
  await firstView(page, "welcome");
  await page.getByRole("button", { name: /Import an Existing Server/ }).click();
  await page.locator("#import-path").fill(folder);
  const check = page.getByRole("button", { name: "Check folder" });
  assert.ok((await check.boundingBox()).height < 40, "the Check folder label wraps");
  await check.click();
  await page.locator(".found-card").waitFor();
  await focusAfterAction(page, "Check folder");
  const software = page.locator(".found-list > div", { hasText: "Server software" }).locator("dd");
  assert.match(await software.textContent(), /Paper/);
  await screenshot(page, "import-found");
  await page.getByRole("button", { name: "Import this server" }).click();
  await page.locator(".hero h1").waitFor();
  await focusAfterAction(page, "Import this server");
}

async function acceptEulaAndStart(page) {
  const eula = page.locator(".notice", { hasText: "The Minecraft EULA has not been accepted" });
  await eula.waitFor();
  assert.equal(await page.getByRole("button", { name: "Start", exact: true }).isDisabled(), true);
  await eula.getByRole("button", { name: "I accept" }).click();
  await eula.waitFor({ state: "detached" });
  assert.equal(await infoRow(page, "EULA").textContent(), "Accepted");
  // The accepted EULA made Start usable: the keyboard goes on there.
  await page.waitForFunction(() => document.activeElement?.textContent === "Start");
  await page.getByRole("button", { name: "Start", exact: true }).click();
}

// Tab from wherever focus is, round the page: every press lands on a control, never on the page
// body, and the walk comes back to where it began rather than sticking anywhere; Shift+Tab from
// there goes back to the last control of the walk.
async function assertTabGoesRound(page, where) {
  const focusedId = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      window.__ringIds ??= new WeakMap();
      if (!window.__ringIds.has(el)) window.__ringIds.set(el, String(Math.random()));
      return window.__ringIds.get(el);
    });
  const label = () => page.evaluate(() => document.activeElement?.textContent?.trim().slice(0, 40) ?? "");
  await page.keyboard.press("Tab");
  const walk = [await focusedId()];
  assert.notEqual(walk[0], null, `Tab on ${where} put focus on the page body`);
  for (;;) {
    assert.ok(walk.length < 400, `Tab on ${where} never came back to where it began`);
    await page.keyboard.press("Tab");
    const now = await focusedId();
    assert.notEqual(now, null, `Tab on ${where} left the controls after "${walk.length}" presses`);
    if (now === walk[0]) break;
    assert.ok(!walk.includes(now), `Tab on ${where} went back to "${await label()}" instead of going round`);
    walk.push(now);
  }
  assert.ok(walk.length > 1, `Tab on ${where} stayed on one control`);
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focusedId(), walk.at(-1), `Shift+Tab on ${where} did not go back to the last control`);
  await page.keyboard.press("Tab");
  assert.equal(await focusedId(), walk[0], `Tab on ${where} did not go on to the first control`);
}

// Presses `control`, waits until `shown` is on the page and runs the accessibility checker there.
async function pressAndCheck(control, shown, where) {
  await control.click();
  await shown.waitFor();
  await run.assertAccessible(shown.page(), where);
}

// With every control of the content area waiting for an action, the keyboard still reaches the
// area from the sidebar and, when it overflows, scrolls it.
async function contentReachedByKeyboard(page, where) {
  await sidebar(page, "Settings").focus();
  for (let presses = 0; ; presses++) {
    assert.ok(presses < 10, `Tab from the sidebar never reached the content area of ${where}`);
    await page.keyboard.press("Tab");
    if (await page.evaluate(() => document.activeElement?.closest(".content") !== null)) break;
  }
  const overflows = await page.locator(".content").evaluate((el) => el.scrollHeight > el.clientHeight + 1);
  if (!overflows) return;
  await page.keyboard.press("PageDown");
  await page.waitForFunction(() => document.querySelector(".content").scrollTop > 0);
}

// At a small size of the window: the create form's summary keeps the folder path on one line,
// cut with an ellipsis, and nothing of the form reaches past its card or scrolls sideways; a
// screen locked while an action runs stays reachable and scrollable by keyboard and passes the
// accessibility checker: Schedules during "Run now" of a restart the server makes wait, which
// it tells as the dashboard does, and Backups while a backup waits for the world to be saved.
async function smallWindow(viewport, deviceScaleFactor) {
  const where = `${viewport.width}×${viewport.height}${deviceScaleFactor > 1 ? " at 200 %" : ""}`;
  const folder = fixtureServer("Small Window", { eula: true });
  writeFileSync(join(folder, "fake-server.properties"), "boot-delay-ms=500\nignore-stop=true\nsave-confirmation=never\n");
  const bridge = startBridge({ VARN_TEST_MANIFEST_BASE: "https://127.0.0.1:9/", VARN_TEST_PAPER_BASE: "https://127.0.0.1:9/" });
  const { context, page, problems } = await run.openPage(bridge, { viewport, deviceScaleFactor, consoleErrors: false, firstView: "welcome" });
  try {
    await button(page, /Create a Server/).click();
    // A path with a part longer than a line, where a line cannot break.
    const parent = join(root, "thefolderwhereallofthiscomputersminecraftserversarekept", "servers");
    await page.locator("#create-location").fill(parent);
    await page.locator("#create-name").fill("A server with a name long enough to notice");
    const path = page.locator(".found-list .path");
    await path.waitFor();
    const line = await path.evaluate((el) => {
      const style = getComputedStyle(el);
      return { cut: el.scrollWidth > el.clientWidth, ellipsis: style.textOverflow, lines: el.getBoundingClientRect().height / parseFloat(style.lineHeight) };
    });
    assert.deepEqual([line.cut, line.ellipsis], [true, "ellipsis"], `at ${where} the summary's path is not cut with an ellipsis`);
    assert.ok(line.lines < 1.5, `at ${where} the summary's path takes ${line.lines.toFixed(1)} lines`);
    const past = await page.locator(".create .card").evaluateAll((cards) =>
      cards.flatMap((card) => {
        const edge = card.getBoundingClientRect().right;
        return [...card.querySelectorAll("*")]
          .filter((el) => el.getBoundingClientRect().right > edge + 0.5)
          .map((el) => `${el.localName}.${[...el.classList].join(".")} "${el.textContent.slice(0, 30)}"`);
      }),
    );
    assert.deepEqual(past, [], `at ${where} these reach past their card`);
    assert.equal(await page.locator(".content").evaluate((el) => el.scrollWidth <= el.clientWidth), true, `at ${where} the form scrolls sideways`);
    await screenshot(page, `small-window-create-${viewport.width}`, { fullPage: false });
    await run.assertAccessible(page, `the create form at ${where}`);

    await page.locator(".hero").getByRole("button", { name: "Cancel" }).click();
    await button(page, /Import an Existing Server/).click();
    await importFolder(page, folder, "Small Window");
    await button(page, "Start").click();
    await pill(page).filter({ hasText: "Online" }).waitFor();

    // A restart run from its screen waits for a server that ignores the stop: the screen says
    // so, and stays locked until the server is back.
    await sidebar(page, "Schedules").click();
    await button(page, "New task").click();
    await button(page, "Save task").click();
    await page.locator(".backup-row", { hasText: "Nightly restart" }).getByRole("button", { name: "Run now" }).click();
    const waiting = page.locator(".content .notice", { hasText: "Waiting for the server to shut down" });
    await waiting.waitFor();
    assert.equal(await page.locator(".hero h1").textContent(), "Schedules");
    assert.match(await waiting.textContent(), /^Waiting for the server to shut down\d+s of 90s\. It will be force stopped if it does not comply\.$/);
    assert.equal(await button(page, "Back to dashboard").isDisabled(), true);
    await screenshot(page, `small-window-schedules-${viewport.width}`, { fullPage: false });
    await run.assertAccessible(page, `Schedules while a restart waits for the server at ${where}`);
    await contentReachedByKeyboard(page, `Schedules while a restart waits, at ${where}`);
    // Force stopped, the restart starts the server again.
    await invokeAside(page, "kill_server");
    await page.locator(".topbar .pill", { hasText: "Online" }).waitFor();

    // A backup of the running server waits for a save the server never confirms.
    await sidebar(page, "Backups").click();
    await button(page, "Back up now").click();
    await page.locator(".backup-progress", { hasText: "Asking Minecraft to save the world" }).waitFor();
    assert.equal(await page.locator(".backup-label").isDisabled(), true);
    await run.assertAccessible(page, `Backups while a backup waits for the world to be saved at ${where}`);
    await contentReachedByKeyboard(page, `Backups while a backup waits, at ${where}`);
    assert.deepEqual(problems, []);
    // A server that ignores stop would hold the bridge's own stop at the end for its whole wait.
    await invokeAside(page, "kill_server");
    await page.locator(".topbar .pill", { hasText: "Stopped" }).waitFor();
  } finally {
    await context.close();
  }
}

const journeys = {
  async "small-window-800x600-fits-and-stays-reachable"() {
    await smallWindow({ width: 800, height: 600 }, 1);
  },
  async "small-window-720x450-at-200-percent-fits-and-stays-reachable"() {
    await smallWindow({ width: 720, height: 450 }, 2);
  },

  // Import, accept the EULA, start, watch the boot, see "Online" and console lines, send a
  // command and see its answer, stop.
  async "import-start-command-stop"() {
    const folder = fixtureServer("Fake Paper");
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    try {
      await importFromWelcome(page, folder);
      assert.equal(await page.locator(".hero h1").textContent(), "Fake Paper");
      assert.equal(await pill(page).textContent(), "Not started yet");
      await screenshot(page, "dashboard-not-started");
      await acceptEulaAndStart(page);

      await page.locator(".boot-card").waitFor();
      await screenshot(page, "dashboard-starting");
      await pill(page).filter({ hasText: "Online" }).waitFor();
      assert.equal(await page.locator(".boot-card").count(), 0);
      // Start stays disabled while the server runs; the keyboard moved on to the next control.
      await hero(page, "Stop").waitFor();
      assert.equal(await focusAfterAction(page, "Start"), "Stop");
      await page.locator(".console-line[data-level=ready]").waitFor();
      await stat(page, "Uptime").locator(".sub", { hasText: /^Ready in / }).waitFor();

      const input = page.locator(".console-input input");
      await input.fill("  say hello from the page  ");
      await input.press("Enter");
      // The field keeps the focus while the command is sent: what is typed next is kept.
      await page.keyboard.type("list");
      await page.locator(".console-line", { hasText: "[Server] hello from the page" }).waitFor();
      assert.equal(await input.inputValue(), "list");
      assert.equal(await input.evaluate((el) => el === document.activeElement), true);
      await page.getByRole("button", { name: "Send" }).click();
      assert.equal(await input.evaluate((el) => el === document.activeElement), true);
      await page.locator(".console-line", { hasText: /There are 0 of a max of 20 players online/ }).waitFor();
      await stat(page, "Memory").locator(".value", { hasText: /MB|GB/ }).waitFor();
      await screenshot(page, "dashboard-online");

      await page.getByRole("button", { name: "Stop", exact: true }).click();
      await pill(page).filter({ hasText: "Stopped" }).waitFor();
      await hero(page, "Start").waitFor();
      assert.equal(await focusAfterAction(page, "Stop"), "Start");
      await infoRow(page, "Last exit").waitFor();
      assert.match(await infoRow(page, "Last exit").textContent(), /^Stopped cleanly/);
      // The run generated the world, and its figures are not shown as current any more.
      await stat(page, "World").locator(".sub", { hasText: "Generated" }).waitFor();
      assert.equal(await stat(page, "CPU").locator(".value").textContent(), "—");
      assert.match(readFileSync(join(folder, "stdin.log"), "utf8"), /^say hello from the page\nlist\nstop$/m);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  },

  // Force stop while the server runs: it is terminated, the pill says "Stopped" and the last
  // exit says it was forced.
  async "force-stop"() {
    const folder = fixtureServer("Force Me");
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    try {
      await importFromWelcome(page, folder);
      await acceptEulaAndStart(page);
      await pill(page).filter({ hasText: "Online" }).waitFor();
      await page.getByRole("button", { name: "Force stop" }).click();
      await pill(page).filter({ hasText: "Stopped" }).waitFor();
      await hero(page, "Start").waitFor();
      assert.equal(await focusAfterAction(page, "Force stop"), "Start");
      await infoRow(page, "Last exit").waitFor();
      assert.match(await infoRow(page, "Last exit").textContent(), /^Force stopped/);
      const stdin = join(folder, "stdin.log");
      assert.doesNotMatch(existsSync(stdin) ? readFileSync(stdin, "utf8") : "", /^stop$/m);
      await screenshot(page, "dashboard-force-stopped");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  },

  // A server that ignores "stop": while the graceful stop waits, Force stop can still be used.
  async "force-stop-during-stop"() {
    const folder = fixtureServer("Hung Up");
    writeFileSync(join(folder, "fake-server.properties"), "boot-delay-ms=500\nignore-stop=true\n");
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    try {
      await importFromWelcome(page, folder);
      await acceptEulaAndStart(page);
      await pill(page).filter({ hasText: "Online" }).waitFor();
      await page.getByRole("button", { name: "Stop", exact: true }).click();
      await pill(page).filter({ hasText: "Stopping" }).waitFor();
      await focusAfterAction(page, "Stop");
      const force = page.getByRole("button", { name: "Force stop" });
      assert.equal(await force.isEnabled(), true);
      // The stop waits for the server; the keyboard goes on to Force stop once that is usable.
      await page.locator(".notice", { hasText: "Waiting for the server to shut down" }).waitFor();
      await page.waitForFunction(() => document.activeElement?.textContent === "Force stop");
      assert.equal(await focusAfterAction(page, "Stop, while the stop waits"), "Force stop");
      await run.assertAccessible(page, "the dashboard while a stop waits");
      await screenshot(page, "dashboard-stop-waiting");
      await force.click();
      await pill(page).filter({ hasText: "Stopped" }).waitFor();
      await hero(page, "Start").waitFor();
      assert.equal(await focusAfterAction(page, "Force stop"), "Start");
      await infoRow(page, "Last exit").waitFor();
      assert.match(await infoRow(page, "Last exit").textContent(), /^Force stopped/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  },

  // Create a Paper server through the whole form from the loopback download services and
  // arrive at its dashboard.
  async "create-paper-server"() {
    const peer = await startPeer();
    const bridge = startBridge({
      VARN_TEST_MANIFEST_BASE: peer.manifestBase,
      VARN_TEST_PAPER_BASE: peer.paperBase,
      VARN_TEST_CA_FILE: peer.caFile,
    });
    const { context, page, problems } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    try {
      await firstView(page, "create-start");
      await page.getByRole("button", { name: /Create a Server/ }).click();
      const paper = page.locator(".choice", { hasText: "Paper" }).first();
      await paper.waitFor();
      assert.equal(await paper.getAttribute("aria-pressed"), "true");
      // The keyboard starts on the form's first control, not back in the sidebar.
      await page.waitForFunction(() => document.activeElement?.matches(".choice[aria-pressed=true]"));
      const version = page.locator("#create-version");
      await page.locator("#create-version option", { hasText: "1.20.4" }).waitFor({ state: "attached" });
      assert.equal(await version.inputValue(), "1.20.4");
      const parent = join(root, "created");
      mkdirSync(join(parent, "Taken"), { recursive: true });
      writeFileSync(join(parent, "Taken", "notes.txt"), "mine");
      await page.locator("#create-name").fill("Brand: New?");
      await page.locator("#create-location").fill(parent);
      await page.locator("#create-level").fill("   ");
      await page.locator("#create-max-players").fill("12");
      await page.locator("#create-max-players").press("Tab");
      assert.equal(await page.locator(".path-preview code").textContent(), join(parent, "Brand New"));
      await screenshot(page, "create-form");
      // A notice keeps its distance from the field above it.
      const genuine = page.getByLabel("Require a genuine Minecraft account");
      await genuine.uncheck();
      const warning = page.locator(".notice", { hasText: "Anyone can join using any username" });
      await warning.waitFor();
      const above = await page.locator(".checkbox-row", { has: genuine }).boundingBox();
      const gap = (await warning.boundingBox()).y - (above.y + above.height);
      assert.ok(gap >= 12, `the notice sits ${gap} px below the field above it`);
      await genuine.check();
      await warning.waitFor({ state: "detached" });
      // A folder that holds files is refused, and the notice in view says why.
      await page.locator("#create-name").fill("Taken");
      await page.getByRole("button", { name: "Create server" }).click();
      const alert = page.locator("[role=alert]");
      await alert.waitFor();
      assert.equal(await inView(page, alert), true, "the refusal is in view");
      assert.match(await alert.locator("p").first().textContent(), /already contains files/);
      await focusAfterAction(page, "Create server, refused");
      await screenshot(page, "create-refused");
      await page.locator("#create-name").fill("Brand: New?");
      await page.getByRole("button", { name: "Create server" }).click();
      // The create screen has a hero heading of its own; wait for the new server's dashboard.
      await page.locator(".hero h1", { hasText: "Brand New" }).waitFor();
      assert.equal(await page.locator(".hero h1").textContent(), "Brand New");
      await focusAfterAction(page, "Create server");
      // The new dashboard opens at its top, not where the long form was scrolled to.
      assert.equal(await page.locator(".content").evaluate((el) => el.scrollTop), 0);
      assert.equal(await inView(page, page.getByRole("button", { name: "Start", exact: true })), true);
      assert.equal(await pill(page).textContent(), "Not started yet");
      await stat(page, "Players").locator(".value", { hasText: "0 / 12" }).waitFor();
      const properties = readFileSync(join(parent, "Brand New", "server.properties"), "utf8");
      assert.match(properties, /^max-players=12$/m);
      assert.match(properties, /^level-name=world$/m);
      await screenshot(page, "dashboard-created");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  },

  // Edit two properties, save, and find them again after the screen reads them anew and in
  // the file itself.
  async "edit-properties"() {
    const folder = fixtureServer("Settings Here", { eula: true });
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    try {
      await importFromWelcome(page, folder);
      await page.getByRole("button", { name: "Server settings" }).click();
      await page.locator(".property").first().waitFor();
      const maxPlayers = page.locator("#property-max-players");
      const motd = page.locator("#property-motd");
      // A refused save puts its notice where it is seen, far above the button that was pressed.
      await maxPlayers.fill("");
      await maxPlayers.press("Enter");
      const saveOne = page.getByRole("button", { name: "Save 1 change" });
      await page.locator(".content").evaluate((el) => (el.scrollTop = 0));
      assert.equal(await inView(page, saveOne), true, "the save bar stays in view while there are changes");
      await saveOne.click();
      const alert = page.locator("[role=alert]");
      await alert.waitFor();
      assert.equal(await inView(page, alert), true, "the refusal is in view");
      await focusAfterAction(page, "Save 1 change, refused");
      await screenshot(page, "settings-refused");
      await alert.locator(".notice-dismiss").click();
      await alert.waitFor({ state: "detached" });
      await focusAfterAction(page, "Dismiss");
      await page.getByRole("button", { name: "Discard changes" }).click();
      await page.getByRole("button", { name: "Save properties" }).waitFor();
      await focusAfterAction(page, "Discard changes");
      await maxPlayers.fill("7");
      // Not counted until the edit is finished.
      assert.equal(await page.getByRole("button", { name: "Save properties" }).isDisabled(), true);
      await maxPlayers.press("Enter");
      await motd.fill("Edited in the browser");
      await page.locator(".property[data-key=motd] .badge", { hasText: "Changed" }).waitFor();
      await screenshot(page, "settings-edited");
      await page.getByRole("button", { name: "Save 2 changes" }).click();
      await page.getByRole("button", { name: "Save properties" }).waitFor();
      assert.equal(await page.locator(".property .badge").count(), 0);
      await focusAfterAction(page, "Save 2 changes");

      await page.getByRole("button", { name: "Back to dashboard" }).click();
      await page.locator(".hero h1", { hasText: "Settings Here" }).waitFor();
      await focusAfterAction(page, "Back to dashboard");
      await page.getByRole("button", { name: "Server settings" }).click();
      await page.locator(".property").first().waitFor();
      await focusAfterAction(page, "Server settings");
      assert.equal(await page.locator("#property-max-players").inputValue(), "7");
      assert.equal(await page.locator("#property-motd").inputValue(), "Edited in the browser");
      const file = readFileSync(join(folder, "server.properties"), "utf8");
      assert.match(file, /^max-players=7$/m);
      assert.match(file, /^motd=Edited in the browser$/m);
      await screenshot(page, "settings-saved");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  },

  async "schedule-a-task"() {
    const folder = fixtureServer("Scheduled Here", { eula: true });
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    try {
      await importFromWelcome(page, folder);
      await page.locator(".sidebar").getByRole("button", { name: "Schedules" }).click();
      await page.locator(".file-empty", { hasText: "Nothing scheduled" }).waitFor();
      await page.getByRole("button", { name: "New task" }).click();
      // The button waits, disabled, while its editor is open: the keyboard goes into the editor.
      await focusAfterAction(page, "New task");
      assert.equal(await page.locator("#task-name").evaluate((el) => el === document.activeElement), true);
      await page.locator("#task-name").fill("Say hello");
      await page.locator("#task-action").selectOption("command");
      await page.locator("#task-command").fill("say hello");
      await screenshot(page, "schedules-editor");
      await page.getByRole("button", { name: "Save task" }).click();
      const row = page.locator(".backup-row", { hasText: "Say hello" });
      await row.waitFor();
      await page.locator(".btn:enabled", { hasText: "New task" }).waitFor();
      assert.equal(await focusAfterAction(page, "Save task"), "New task");
      assert.equal(await row.locator(".backup-meta").textContent(), "Daily at 04:00 · Run say hello · warns 5, 1 min before");

      await row.getByRole("button", { name: "Pause" }).click();
      await row.locator(".pill", { hasText: "Paused" }).waitFor();
      await focusAfterAction(page, "Pause");
      const stored = JSON.parse(readFileSync(join(env.APPDATA, "VARN", "settings.json"), "utf8"));
      const tasks = stored.servers[0].schedules;
      assert.deepEqual(tasks.map((t) => [t.name, t.enabled]), [["Say hello", false]]);
      await screenshot(page, "schedules-paused");

      // A paused task runs on request; with the server stopped its command has nowhere to go.
      await row.getByRole("button", { name: "Run now" }).click();
      const alert = page.locator("[role=alert]", { hasText: "The server isn't running" });
      await alert.waitFor();
      await focusAfterAction(page, "Run now, refused");
      await screenshot(page, "schedules-run-now-refused");
      await alert.locator(".notice-dismiss").click();
      await alert.waitFor({ state: "detached" });
      await focusAfterAction(page, "Dismiss");

      await row.getByRole("button", { name: "Delete" }).click();
      await page.locator(".file-empty", { hasText: "Nothing scheduled" }).waitFor();
      await page.locator(".btn:enabled", { hasText: "New task" }).waitFor();
      assert.equal(await focusAfterAction(page, "Delete"), "New task");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  },

  // Back up a stopped server, verify it, restore it over a changed world (with its warning
  // and the safety copy it leaves), then delete the manual backup through its confirmation.
  async "backup-verify-restore-delete"() {
    const folder = fixtureServer("Kept Safe", { eula: true });
    mkdirSync(join(folder, "world"), { recursive: true });
    writeFileSync(join(folder, "world", "level.dat"), "the world as it was");
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    try {
      await importFromWelcome(page, folder);
      await page.locator(".sidebar").getByRole("button", { name: "Backups" }).click();
      await page.locator(".backups", { hasText: "No backups yet." }).waitFor();
      await screenshot(page, "backups-empty");

      // An arrow step of the keep field is saved at once, and the field keeps the keyboard.
      const keep = page.getByLabel("Automatic backups to keep");
      const kept = Number(await keep.inputValue());
      await keep.focus();
      await page.keyboard.press("ArrowUp");
      // The step's save disables the field until the back end has answered.
      await page.waitForFunction(() => !document.querySelector("[aria-label='Automatic backups to keep']").disabled);
      assert.equal((await invokeAside(page, "backup_policy")).value.keepAutomatic, kept + 1);
      await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Automatic backups to keep");
      assert.equal(await keep.inputValue(), String(kept + 1));

      // Long enough to wrap in a window 1040 px wide.
      const label = "Before the nether, with the farms, the long bridge over the lava lake and everything else from the weekend";
      await page.locator(".backup-label").fill(`  ${label}  `);
      await page.getByRole("button", { name: "Back up now" }).click();
      await page.locator(".notice[data-tone=ok]", { hasText: /^DoneBacked up \d+ files into / }).waitFor();
      // The Done notice comes before the list is read again; the button waits for that too.
      await page.locator(".btn:enabled", { hasText: "Back up now" }).waitFor();
      assert.equal(await focusAfterAction(page, "Back up now"), "Back up now");
      const first = page.locator(".backup-row", { hasText: "Before the nether" });
      await first.waitFor();
      // By its id: the safety snapshot's label names this backup too.
      const made = page.locator(`.backup-row[data-backup="${await first.getAttribute("data-backup")}"]`);
      await made.locator(".badge", { hasText: "Kept" }).waitFor();
      assert.match(await made.locator(".backup-meta.subtle").textContent(), /^Taken while the server was stopped/);
      assert.equal(await page.locator(".backup-label").inputValue(), "");
      // A wrapped label leaves the badge and the buttons at their own height.
      await page.setViewportSize({ width: 1040, height: 680 });
      const labelBox = await made.locator(".backup-label-text span").first().boundingBox();
      assert.ok(labelBox.height > 30, `the label did not wrap (${labelBox.height} px)`);
      const badgeBox = await made.locator(".badge", { hasText: "Kept" }).boundingBox();
      assert.ok(badgeBox.height < 26, `the Kept badge is ${badgeBox.height} px tall`);
      for (const name of ["Verify", "Restore", "Delete"]) {
        const box = await made.getByRole("button", { name }).boundingBox();
        assert.ok(box.height < 40, `the ${name} button is ${box.height} px tall`);
      }
      await screenshot(page, "backups-wrapped-label");
      await page.setViewportSize({ width: 1440, height: 900 });

      await made.getByRole("button", { name: "Verify" }).click();
      await made.locator(".badge", { hasText: "Verified" }).waitFor();
      await page.locator(".notice[data-tone=ok]", { hasText: "This backup is intact and readable." }).waitFor();
      await focusAfterAction(page, "Verify");
      await screenshot(page, "backups-verified");

      // The confirmations hold the keyboard: focus starts on the safe choice, Tab goes round the
      // dialog's own buttons, Escape cancels, and focus goes back to the button that opened it.
      const dialog = page.locator(".modal");
      const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? "");
      for (const [opener, safe] of [
        ["Restore", "Cancel"],
        ["Delete", "Keep it"],
      ]) {
        await made.getByRole("button", { name: opener }).focus();
        await page.keyboard.press("Enter");
        await dialog.waitFor();
        await page.waitForFunction((text) => document.activeElement?.textContent === text, safe);
        for (let i = 0; i < 4; i++) {
          await page.keyboard.press("Tab");
          assert.equal(await dialog.evaluate((el) => el.contains(document.activeElement)), true, "Tab left the confirmation");
        }
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        assert.equal(await focusedText(), opener);
      }

      writeFileSync(join(folder, "world", "level.dat"), "a world someone broke");
      await made.getByRole("button", { name: "Restore" }).click();
      await dialog.locator("h2", { hasText: `Restore “${label}”?` }).waitFor();
      await screenshot(page, "backups-restore-confirmation");
      await dialog.getByRole("button", { name: "Restore it" }).click();
      await page.locator(".notice[data-tone=ok]", { hasText: /^DoneRestored \d+ files\. The previous state was saved as “/ }).waitFor({ timeout: 120_000 });
      // The question goes once the list is read again after the restore.
      await dialog.waitFor({ state: "detached" });
      await focusAfterAction(page, "Restore it");
      assert.equal(readFileSync(join(folder, "world", "level.dat"), "utf8"), "the world as it was");
      await page.locator(".backup-row", { hasText: "Safety snapshot" }).waitFor();
      await screenshot(page, "backups-restored");

      await made.getByRole("button", { name: "Delete" }).click();
      const warning = dialog.locator(".warn-text", { hasText: "You created this backup yourself" });
      await warning.waitFor();
      // A warning in a dialog is in the warning colour, not the dialog's paragraph grey.
      const warnColour = await colourOf(page, "var(--warn)");
      assert.equal(await warning.evaluate((el) => getComputedStyle(el).color), warnColour);
      await dialog.getByRole("button", { name: "Delete from disk" }).click();
      await made.waitFor({ state: "detached" });
      await focusAfterAction(page, "Delete from disk");
      assert.equal(await page.locator(".backup-row").count(), 1);
      await screenshot(page, "backups-deleted");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  },
  // Every text field and selection list of every form shows that it has the keyboard: Tab to
  // each, and its border turns from the hairline it has unfocused to the deep accent.
  async "text-fields-show-their-focus"() {
    const folder = fixtureServer("Focus Shown", { eula: true });
    const bridge = startBridge({ VARN_TEST_MANIFEST_BASE: "https://127.0.0.1:9/", VARN_TEST_PAPER_BASE: "https://127.0.0.1:9/" });
    const { context, page, problems } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    // Each form, how to reach it from the one before, and how many fields it has at least.
    const forms = [
      ["the create form", 8, async () => {
        await button(page, /Create a Server/).click();
        await page.locator("#create-motd").waitFor();
        // The form puts the keyboard on its first choice once the choices are there.
        await page.waitForFunction(() => document.activeElement?.matches(".choice"));
      }],
      ["the import screen", 1, async () => {
        await page.locator(".hero").getByRole("button", { name: "Cancel" }).click();
        await button(page, /Import an Existing Server/).click();
        await page.locator("#import-path").waitFor();
      }],
      ["the server settings", 5, async () => {
        await importFolder(page, folder, "Focus Shown");
        await sidebar(page, "Server settings").click();
        await page.locator("#property-motd").waitFor();
      }],
      ["the task editor", 4, async () => {
        await sidebar(page, "Schedules").click();
        await button(page, "New task").click();
        await page.locator("#task-time").waitFor();
      }],
      ["the task editor with a command", 4, async () => {
        await page.locator("#task-action").selectOption("command");
        await page.locator("#task-command").waitFor();
      }],
      ["the task editor with a backup", 4, async () => {
        await page.locator("#task-action").selectOption("backup");
        await page.locator("#task-label").waitFor();
      }],
      ["the application settings", 2, async () => {
        await sidebar(page, "Settings").click();
        await page.getByRole("tab", { name: "Minecraft" }).click();
        await page.locator("#default-heap").waitFor();
      }],
    ];
    // The fields of the content area, marked by their place in it, with their borders as they
    // are unfocused. The name prompt of the Files screen and the file editor are the two fields
    // without a focus colour, and neither belongs to a form.
    const mark = () =>
      page.evaluate(() => {
        window.__border = (el) => {
          const s = getComputedStyle(el);
          return [s.borderTopColor, s.borderRightColor, s.borderBottomColor, s.borderLeftColor].join(" ");
        };
        document.querySelector(".content").focus();
        const fields = [
          ...document.querySelectorAll(".content :is(input:not([type=checkbox], [type=radio]), select, textarea):enabled"),
        ];
        fields.forEach((f, i) => f.setAttribute("data-field", String(i)));
        return fields.map(window.__border);
      });
    const focusedField = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        const i = el?.getAttribute("data-field");
        return i === null || i === undefined ? null : { i: Number(i), id: el.id || el.getAttribute("aria-label"), border: window.__border(el) };
      });
    try {
      const accentDeep = await colourOf(page, "var(--accent-deep)");
      for (const [form, least, reach] of forms) {
        await reach();
        const unfocused = await mark();
        const count = unfocused.length;
        assert.ok(count >= least, `${form} has ${count} fields, fewer than ${least}`);
        const focused = new Map();
        for (let presses = 0; focused.size < count; presses++) {
          assert.ok(presses < count * 4 + 60, `Tab on ${form} never reached field ${[...Array(count).keys()].find((i) => !focused.has(i))}`);
          await page.keyboard.press("Tab");
          const at = await focusedField();
          if (at && !focused.has(at.i)) focused.set(at.i, at);
        }
        for (const [i, { id, border: shown }] of focused) {
          assert.notEqual(shown, unfocused[i], `on ${form}, ${id} looks the same focused as unfocused (${shown})`);
          assert.equal(shown, Array(4).fill(accentDeep).join(" "), `on ${form}, focused ${id} has the border ${shown}`);
        }
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  },

  // Tab goes round every screen: from the last control on to the first, and Shift+Tab from the
  // first back to the last, whatever the screen has enabled.
  async "keyboard-goes-round-the-page"() {
    const folder = fixtureServer("Round Trip", { eula: true });
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    try {
      await assertTabGoesRound(page, "the welcome view");
      await page.getByRole("button", { name: /Create a Server/ }).click();
      await page.locator("#create-name").waitFor();
      await assertTabGoesRound(page, "the create form");
      await page.locator(".hero").getByRole("button", { name: "Cancel" }).click();
      await page.locator(".empty h1").waitFor();
      await assertTabGoesRound(page, "the home view");
      await page.getByRole("button", { name: /Import an Existing Server/ }).click();
      await importFolder(page, folder, "Round Trip");
      // Stopped, Start is the dashboard's one enabled button before the console: Tab goes past it.
      const start = page.getByRole("button", { name: "Start", exact: true });
      await start.focus();
      for (let i = 0; i < 4; i++) await page.keyboard.press("Tab");
      assert.equal(await start.evaluate((el) => el === document.activeElement), false, "four Tabs stayed on Start");
      await assertTabGoesRound(page, "the dashboard");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  },

  // The accessibility checker on the screens of a first run, each in the states it can show:
  // the welcome view, the create form without its download services, the home view, the
  // import screen with a refusal's details open and with what it found, the dashboard before
  // the first start, and each tab of the settings.
  async "first-screens-pass-the-accessibility-checker"() {
    const folder = fixtureServer("Checked", {});
    const bridge = startBridge({ VARN_TEST_MANIFEST_BASE: "https://127.0.0.1:9/", VARN_TEST_PAPER_BASE: "https://127.0.0.1:9/" });
    const { context, page } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    const alert = page.locator("[role=alert]");
    try {
      await page.locator(".alpha-notice").waitFor();
      await run.assertAccessible(page, "the welcome view");
      await pressAndCheck(button(page, /Create a Server/), alert.getByRole("button", { name: "Try again" }), "the create form without its version list");
      await pressAndCheck(page.locator(".hero").getByRole("button", { name: "Cancel" }), page.locator(".empty h1"), "the home view");
      await pressAndCheck(button(page, /Import an Existing Server/), page.locator("#import-path"), "the import screen");
      await page.locator("#import-path").fill(join(root, "nothing here"));
      await button(page, "Check folder").click();
      await pressAndCheck(alert.getByRole("button", { name: "Show technical details" }), alert.locator(".notice-details"), "a refusal with its details");
      await page.locator("#import-path").fill(folder);
      await button(page, "Check folder").click();
      await pressAndCheck(button(page, "How does VARN know?"), page.locator(".evidence"), "what the import found");
      const eula = page.locator(".notice", { hasText: "The Minecraft EULA has not been accepted" });
      await pressAndCheck(button(page, "Import this server"), eula, "the dashboard before its first start");
      await sidebar(page, "Settings").click();
      for (const tab of ["General", "Minecraft", "Support", "About"]) {
        await page.getByRole("tab", { name: tab }).click();
        await page.getByRole("tab", { name: tab, selected: true }).waitFor();
        await pressAndCheck(page.getByRole("tab", { name: tab }), page.locator(".settings-section h2").first(), `the ${tab} settings`);
      }
      await page.getByRole("tab", { name: "Support" }).click();
      await pressAndCheck(button(page, "Export a diagnostic report"), page.locator(".diag-preview"), "the diagnostic report's preview");
    } finally {
      await context.close();
    }
  },

  // The accessibility checker on the screens of an open server and on every question they ask:
  // the running dashboard with its console, the close question, the server settings, the
  // Files screen with its editor, preview, prompt, search and delete question, the Backups
  // screen with its restore and delete questions, the Schedules screen with its editor, an
  // error notice, and the close question while the server stops.
  async "server-screens-pass-the-accessibility-checker"() {
    const folder = fixtureServer("Checked Too", { eula: true });
    mkdirSync(join(folder, "plugins"));
    writeFileSync(join(folder, "plugins", "config.yml"), "greeting: hello\n");
    writeFileSync(
      join(folder, "server-icon.png"),
      Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4zwAE/xkgFAAb8gP91pbyKwAAAABJRU5ErkJggg==", "base64"),
    );
    const bridge = startBridge();
    const { context, page } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    const dialog = page.locator(".modal");
    const row = (name) => page.locator(".file-row", { has: page.locator(".file-name", { hasText: name }) });
    const dismiss = async (answer) => {
      await answer();
      await dialog.waitFor({ state: "detached" });
    };
    try {
      await importFromWelcome(page, folder);
      await button(page, "Start").click();
      await pill(page).filter({ hasText: "Online" }).waitFor();
      await page.locator(".console-line[data-level=ready]").waitFor();
      await run.assertAccessible(page, "the running dashboard");
      bridge.closeWindow();
      await dialog.locator("h2", { hasText: "Your server is still running" }).waitFor();
      await run.assertAccessible(page, "the close question");
      await dismiss(() => page.keyboard.press("Escape"));

      await pressAndCheck(sidebar(page, "Server settings"), page.locator(".property").first(), "the server settings");
      await pressAndCheck(sidebar(page, "Files"), row("plugins"), "the Files screen");
      await row("server-icon.png").locator(".file-name").click();
      await page.waitForFunction(() => document.querySelector("img.file-preview")?.naturalWidth === 2);
      await run.assertAccessible(page, "an image's preview");
      await button(page, "Back to files").click();
      await row("plugins").locator(".file-name").click();
      await pressAndCheck(row("config.yml").locator(".file-name"), page.locator("textarea.file-editor"), "the file editor");
      await button(page, "Back to files").click();
      await pressAndCheck(button(page, "New folder"), page.locator(".file-prompt"), "the new folder's name prompt");
      await page.locator(".file-prompt").getByRole("button", { name: "Cancel" }).click();
      await page.getByPlaceholder("Search this server's files…").fill("config");
      await pressAndCheck(button(page, "Search"), page.locator(".file-search-note"), "the search results");
      await row("config.yml").locator("input[type=checkbox]").check();
      await pressAndCheck(page.locator(".file-toolbar .btn", { hasText: "Delete" }), dialog, "the delete question");
      await dismiss(() => page.keyboard.press("Escape"));

      await pressAndCheck(sidebar(page, "Backups"), page.locator(".backups", { hasText: "No backups yet." }), "the Backups screen");
      await pressAndCheck(button(page, "Back up now"), page.locator(".btn:enabled", { hasText: "Back up now" }), "a backup listed");
      const made = page.locator(".backup-row").first();
      for (const [asks, answer] of [
        ["Restore", "Cancel"],
        ["Delete", "Keep it"],
      ]) {
        await pressAndCheck(made.getByRole("button", { name: asks }), dialog, `the ${asks.toLowerCase()} question`);
        await dismiss(() => dialog.getByRole("button", { name: answer }).click());
      }

      await pressAndCheck(sidebar(page, "Schedules"), page.locator(".file-empty", { hasText: "Nothing scheduled" }), "the Schedules screen");
      await pressAndCheck(button(page, "New task"), page.locator("#task-name"), "the task editor");
      await pressAndCheck(button(page, "Save task"), page.locator(".backup-row", { hasText: "Nightly restart" }), "a task listed");

      // A second server is not opened while this one runs: the refusal in the error notice.
      await bridge.dialog(join(root, "servers"));
      await pressAndCheck(page.locator(".topbar .btn", { hasText: "Open another" }), page.locator("[role=alert]"), "an error notice");

      bridge.closeWindow();
      const stopping = dialog.locator("h2", { hasText: "Stopping the server" });
      await pressAndCheck(dialog.getByRole("button", { name: "Stop the server and close" }), stopping, "the close question while the server stops");
    } finally {
      await context.close();
    }
  },
};

await run.finish(journeys);
