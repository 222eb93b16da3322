// Browser journeys against varn-bridge: playwright-core driving Debian's chromium.
//
//   node journeys.mjs <journey> <varn-bridge> <varn-headless> <apps/desktop>
//
// Each run gets its own APPDATA, LOCALAPPDATA, HOME and browser profile, so runs can go in
// parallel. Screenshots go to $VARN_ARTIFACTS (or the temporary folder when it is unset).
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

import { focusAfterAction, invokeAside, journeyRun, STEP_BOUND } from "../support/browser.mjs";

const [journey, bridgePath, headlessPath, desktopDir, fakePaperJar] = process.argv.slice(2);
const HOSTILE = "<img src=x onerror=alert(1)>";
const run = journeyRun({ journey, bridgePath, desktopDir });
const { root, env, artifacts, startBridge } = run;

// Prepares the stored state with varn-headless, as an earlier run of the app would have.
function headless(commands) {
  const input = commands.map((c, i) => JSON.stringify({ id: i + 1, cmd: c.cmd, args: c.args ?? {} })).join("\n") + "\n";
  const done = spawnSync(headlessPath, [], { input, env, encoding: "utf8", timeout: STEP_BOUND });
  const answers = done.stdout.split("\n").filter(Boolean).map((l) => JSON.parse(l)).filter((l) => "id" in l);
  for (const answer of answers) assert.equal(answer.ok, true, `headless: ${JSON.stringify(answer)}`);
}

// An event the page handles the same way however often it comes, raised until the page shows
// it: the page may not be listening yet when it first goes out.
async function emitUntilShown(bridge, event, payload, locator) {
  for (;;) {
    bridge.emit(event, payload);
    try {
      await locator.first().waitFor({ timeout: 2_000 });
      return;
    } catch {
      // Not shown yet: raise it again.
    }
  }
}

// Events reach the page in order: once a notice raised now is on screen, everything raised
// before it has been handled. The notice is put away again.
let barriers = 0;
async function barrier(page, bridge, { dismiss = true } = {}) {
  const title = `barrier ${++barriers}`;
  const notice = page.locator(".notice", { has: page.locator("strong", { hasText: title }) });
  await emitUntilShown(bridge, "varn:notice", { tone: "success", title, body: "" }, notice);
  if (!dismiss) return;
  await notice.locator(".notice-dismiss").click();
  await notice.waitFor({ state: "detached" });
}

function fakeServerFolder() {
  const folder = join(root, "servers", "Fake Paper");
  mkdirSync(folder, { recursive: true });
  copyFileSync(fakePaperJar, join(folder, "paper-1.20.4.jar"));
  writeFileSync(join(folder, "eula.txt"), "eula=true\n");
  writeFileSync(join(folder, "server.properties"), "server-port=0\n");
  return folder;
}

// A stand-in for the program that opens links and folders: each start writes its argument to
// a file of its own. `started(n)` waits until n starts were recorded and gives their arguments.
function recordingOpener() {
  const records = join(root, "opened");
  mkdirSync(records, { recursive: true });
  const program = join(root, "opener");
  writeFileSync(program, `#!/bin/sh\nprintf '%s' "$1" > "${records}/$$.tmp" && mv "${records}/$$.tmp" "${records}/$$"\n`, {
    mode: 0o755,
  });
  return {
    env: { VARN_TEST_FILE_MANAGER: program },
    async started(count) {
      for (const deadline = Date.now() + STEP_BOUND; Date.now() < deadline; ) {
        const names = readdirSync(records).filter((n) => !n.endsWith(".tmp"));
        if (names.length >= count) return names.map((n) => readFileSync(join(records, n), "utf8")).sort();
        await new Promise((r) => setTimeout(r, 40));
      }
      throw new Error(`fewer than ${count} programs were started`);
    },
  };
}

// The bridge's exit code, or "still running" when it has not ended within STEP_BOUND. The timer
// is cleared once the bridge has ended: a pending one would hold the run open until it fires.
async function exitCode(bridge) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(() => resolve("still running"), STEP_BOUND);
  });
  try {
    return await Promise.race([bridge.exited, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Waits until the stored application settings satisfy `predicate`, asking the back end aside.
async function waitForSetting(page, predicate) {
  for (const deadline = Date.now() + STEP_BOUND; Date.now() < deadline; ) {
    const answer = await invokeAside(page, "app_settings");
    if (answer.ok && predicate(answer.value)) return;
    await new Promise((r) => setTimeout(r, 40));
  }
  throw new Error("the setting never arrived");
}

async function dismissError(page) {
  const alert = page.locator("[role=alert]");
  if (await alert.count()) {
    await alert.locator(".notice-dismiss").click();
    await alert.waitFor({ state: "detached" });
  }
}

async function screenshots(page, name) {
  for (const [width, height] of [
    [1440, 900],
    [1040, 680],
  ]) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(artifacts, `${name}-${width}x${height}.png`) });
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}

// No element was made from a hostile string and nothing ran from it.
async function assertInert(page, problems) {
  assert.equal(await page.locator("img").count(), 0, "an element was created from text");
  assert.deepEqual(problems.filter((p) => p.startsWith("dialog")), []);
}

const journeys = {
  // What the first view is, by what earlier runs left: fresh folders give the welcome view with
  // the alpha notice, which once acknowledged stays away; a completed first run without servers
  // gives the empty home view; a known server (named with a hostile string) is listed and
  // reopens from the list.
  async "startup-decision-table"() {
    const folder = fakeServerFolder();
    const rows = [
      { prepare: [], expect: "welcome", alpha: true },
      { prepare: [{ cmd: "acknowledge_alpha_notice" }], expect: "welcome", alpha: false },
      { prepare: [{ cmd: "complete_first_run" }], expect: "You don't have any servers yet" },
      { prepare: [{ cmd: "rename_server", args: { path: folder, name: HOSTILE } }], expect: "Your servers" },
    ];
    for (const [i, row] of rows.entries()) {
      rmSync(env.APPDATA, { recursive: true, force: true });
      rmSync(join(root, "profile"), { recursive: true, force: true });
      mkdirSync(env.APPDATA, { recursive: true });
      if (row.prepare.length) headless(row.prepare);
      const bridge = startBridge();
      const { context, page, problems } = await run.openPage(bridge, { firstView: row.expect === "welcome" ? "welcome" : "home" });
      try {
        if (row.expect === "welcome") {
          await page.locator(".app.app-bare .welcome").waitFor();
          assert.equal(await page.locator(".sidebar").count(), 0);
          const alpha = page.locator(".alpha-notice");
          assert.equal(await alpha.count(), row.alpha ? 1 : 0);
          if (row.alpha) {
            assert.equal(await alpha.locator("strong").textContent(), "VARN 0.1.0-alpha is private alpha software.");
            // The bold line and its text share one column beside the button, not three columns.
            const [bold, text, button] = await Promise.all(
              [alpha.locator("strong"), alpha.locator("p"), alpha.getByRole("button", { name: "I understand" })].map((l) =>
                l.boundingBox(),
              ),
            );
            assert.equal(Math.round(text.x), Math.round(bold.x), "the text starts where its bold line does");
            assert.ok(text.y >= bold.y + bold.height, "the text runs below its bold line");
            assert.ok(button.x >= text.x + text.width, "the button stands beside the text");
            // Keyboard focus shows a solid ring in the accent colour.
            await page.keyboard.press("Tab");
            const ring = await page.evaluate(() => {
              const style = getComputedStyle(document.activeElement);
              const probe = document.createElement("span");
              probe.style.color = "var(--accent)";
              document.body.append(probe);
              const accent = getComputedStyle(probe).color;
              probe.remove();
              const { outlineStyle, outlineWidth, outlineColor } = style;
              return { text: document.activeElement.textContent, outlineStyle, outlineWidth, outlineColor, accent };
            });
            assert.match(ring.text, /Create a Server/);
            assert.deepEqual(
              { style: ring.outlineStyle, width: ring.outlineWidth, color: ring.outlineColor },
              { style: "solid", width: "2px", color: ring.accent },
            );
            // A notice that arrives meanwhile waits until the user moves on. The acknowledgement's
            // answer comes after the notice on the same connection, so once the alpha notice has
            // gone the page has seen the notice too.
            bridge.emit("varn:notice", { tone: "danger", title: "Your Minecraft server stopped", body: "held" });
            await alpha.getByRole("button", { name: "I understand" }).click();
            await alpha.waitFor({ state: "detached" });
            await focusAfterAction(page, "I understand");
            assert.equal(await page.locator(".notice").count(), 0);
            await screenshots(page, `startup-${i}`);
            await page.getByRole("button", { name: /Import an Existing Server/ }).click();
            await page.locator(".notice strong", { hasText: "Your Minecraft server stopped" }).waitFor();
          } else {
            await screenshots(page, `startup-${i}`);
          }
        } else {
          await page.locator(".empty h1", { hasText: row.expect }).waitFor();
          assert.equal(await page.locator("[role=alert]").count(), 0);
          await screenshots(page, `startup-${i}`);
        }
        if (i === 3) {
          assert.equal(await page.locator(".recent-name").first().textContent(), HOSTILE);
          await assertInert(page, problems);
          await page.locator(".recent-open").first().click();
          await page.locator(".topbar .pill", { hasText: "Not started yet" }).waitFor();
          await focusAfterAction(page, "the server in the list");
          assert.equal(await page.locator(".server-chip .path").textContent(), folder);
          assert.equal(await page.locator("[role=alert]").count(), 0);
        }
      } finally {
        await context.close();
        bridge.stop();
      }
    }
  },

  // The settings screen: a change on the General and Minecraft tabs, the Support and About tabs
  // with what they show, and after a restart of the application every change is still there.
  async "app-settings-each-tab"() {
    const servers = join(root, "My Servers");
    const opener = recordingOpener();
    let bridge = startBridge(opener.env);
    let { context, page, problems } = await run.openPage(bridge);
    try {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      await page.locator(".panel-head h1", { hasText: "Settings" }).waitFor();
      const saved = page.locator(".saved-flash");

      // The switches show the back end's answer, so each click is followed by the stored state.
      // "Saved" shows only for a moment, so it is looked for from before the first click on: on a
      // slow machine it can have gone again by the time the second switch has its answer.
      const flashed = saved.waitFor();
      for (const label of ["A backup finishes", "Check for VARN updates when it starts"]) {
        const row = page.locator(".switch-row", { hasText: label });
        await row.locator("input").click();
        await row.locator("input:not(:checked)").waitFor();
      }
      await flashed;
      await screenshots(page, "settings-general");

      await page.locator(".tab", { hasText: "Minecraft" }).click();
      const heap = page.locator("#default-heap");
      await heap.fill("2048");
      await heap.press("Enter");
      await waitForSetting(page, (s) => s.defaultHeapMb === 2048);
      // A value outside the machine's memory is refused and the stored one comes back.
      await heap.fill("99999999");
      await heap.press("Enter");
      await page.locator("[role=alert] strong", { hasText: "That memory setting doesn't work" }).waitFor();
      // The answer to the earlier save can come after the refusal: it waits for the settings file
      // to be written, and the aside read above does not.
      await page.waitForFunction(() => document.querySelector("#default-heap")?.value === "2048");
      await page.locator("[role=alert] .notice-dismiss").click();
      await page.locator("[role=alert]").waitFor({ state: "detached" });
      await focusAfterAction(page, "Dismiss");
      // An arrow step is saved at once, and the field keeps the keyboard.
      await heap.focus();
      await page.keyboard.press("ArrowUp");
      await waitForSetting(page, (s) => s.defaultHeapMb === 2560);
      assert.equal(await heap.evaluate((el) => el === document.activeElement), true);
      await heap.fill("2048");
      await heap.press("Enter");
      await waitForSetting(page, (s) => s.defaultHeapMb === 2048);
      await bridge.dialog(servers);
      await page.getByRole("button", { name: "Change…" }).click();
      await page.getByRole("button", { name: "Use default" }).waitFor();
      await focusAfterAction(page, "Change…");
      assert.equal(await page.locator('input[aria-label="Where new servers go"]').inputValue(), servers);
      await screenshots(page, "settings-minecraft");

      await page.locator(".tab", { hasText: "Support" }).click();
      await page.getByRole("button", { name: "Open VARN logs" }).click();
      await page.getByRole("button", { name: "Join the VARN Discord" }).click();
      const opened = await opener.started(2);
      assert.deepEqual(opened, [join(env.LOCALAPPDATA, "VARN", "logs"), "https://discord.gg/varn"].sort());
      assert.equal(await page.locator("[role=alert]").count(), 0);
      assert.match(await page.locator(".settings-section").textContent(), /You have VARN 0\.1\.0-alpha/);
      await screenshots(page, "settings-support");

      // The section tabs are a tab list: the arrow keys move between them.
      await page.getByRole("tab", { name: "Support" }).focus();
      await page.keyboard.press("ArrowRight");
      await page.getByRole("tab", { name: "About", selected: true }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "About");
      await page.getByRole("tabpanel").locator(".about-brand h2", { hasText: "VARN" }).waitFor();
      // The wordmark, the paths: each in its own style, not a section heading's or a value's.
      const look = (locator, ...names) => locator.evaluate((el, names) => names.map((n) => getComputedStyle(el)[n]), names);
      const token = (name) =>
        page.evaluate((name) => {
          const probe = document.createElement("span");
          probe.style.color = `var(${name})`;
          document.body.append(probe);
          const colour = getComputedStyle(probe).color;
          probe.remove();
          return colour;
        }, name);
      const [wordColour, wordSize, wordCase] = await look(page.locator(".about-brand h2"), "color", "fontSize", "textTransform");
      assert.deepEqual([wordColour, wordSize, wordCase], [await token("--accent"), "24px", "none"]);
      const paths = page.locator(".found-list dd.path");
      assert.ok((await paths.count()) >= 1);
      assert.deepEqual(await look(paths.first(), "color", "fontSize"), [await token("--text-faint"), "12px"]);
      assert.match(await page.locator(".about-brand").textContent(), /Versatile Administration of Resident Nodes/);
      assert.match(await page.locator(".found-list").textContent(), /0\.1\.0-alpha \(release build, Alpha channel\)/);
      assert.match(await page.locator(".found-list").textContent(), /x86_64 · \d+ cores · /);
      await screenshots(page, "settings-about");
      assert.deepEqual(problems.filter((p) => p.startsWith("page error")), []);
    } finally {
      await context.close();
      bridge.stop();
      await bridge.exited;
    }

    bridge = startBridge(opener.env);
    ({ context, page } = await run.openPage(bridge));
    try {
      await page.getByRole("button", { name: "Settings", exact: true }).click();
      const backupFinished = page.locator(".switch-row", { hasText: "A backup finishes" }).locator("input");
      await backupFinished.waitFor();
      assert.equal(await backupFinished.isChecked(), false);
      assert.equal(await page.locator(".switch-row", { hasText: "A backup fails" }).locator("input").isChecked(), true);
      assert.equal(
        await page.locator(".switch-row", { hasText: "Check for VARN updates when it starts" }).locator("input").isChecked(),
        false,
      );
      await page.locator(".tab", { hasText: "Minecraft" }).click();
      assert.equal(await page.locator("#default-heap").inputValue(), "2048");
      assert.equal(await page.locator('input[aria-label="Where new servers go"]').inputValue(), servers);
      await page.getByRole("button", { name: "Use default" }).click();
      await page.getByRole("button", { name: "Use default" }).waitFor({ state: "detached" });
      await focusAfterAction(page, "Use default");
      assert.equal(await page.locator('input[aria-label="Where new servers go"]').inputValue(), join(env.USERPROFILE, "VARN Servers"));
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // A rejected command reaches the page as an error notice with the back end's wording; the
  // top bar's button and the Settings entry stay usable, and dismissing removes the notice.
  async "rejected-command-shows-an-error"() {
    const bridge = startBridge();
    const { context, page } = await run.openPage(bridge);
    try {
      await dismissError(page);
      await bridge.dialog(join(root, "no such folder"));
      await page.locator(".topbar .btn", { hasText: "Open a server" }).click();
      const alert = page.locator("[role=alert]");
      await alert.waitFor();
      assert.notEqual((await alert.locator("strong").textContent()).trim(), "");
      assert.equal(await page.locator(".topbar .btn").isEnabled(), true);
      assert.equal(await page.getByRole("button", { name: "Settings", exact: true }).isEnabled(), true);
      assert.equal(await page.getByRole("button", { name: "Files", exact: true }).isEnabled(), false);
      assert.equal(await page.locator(".server-chip .path").textContent(), "No server open");
      await focusAfterAction(page, "Open a server, refused");
      await screenshots(page, "error-notice");
      await alert.locator(".notice-dismiss").click();
      assert.equal(await alert.count(), 0);
      await focusAfterAction(page, "Dismiss");
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // The back end's notices replace one another, keep a danger look for danger, and show
  // hostile titles and bodies literally.
  async "notices-render-text-only"() {
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge);
    try {
      await dismissError(page);
      const notice = page.locator(".notice").first();
      await emitUntilShown(bridge, "varn:notice", { tone: "danger", title: HOSTILE, body: `${HOSTILE} body` }, notice.locator("strong", { hasText: HOSTILE }));
      // The page runs under the app scheme's policy: a script element added at run time stays inert.
      const ran = await page.evaluate(() => {
        const script = document.createElement("script");
        script.textContent = "window.__inlineRan = true;";
        document.body.append(script);
        return window.__inlineRan === true;
      });
      assert.equal(ran, false);
      assert.equal(await notice.getAttribute("data-tone"), "danger");
      assert.equal(await notice.locator("p").textContent(), `${HOSTILE} body`);
      await assertInert(page, problems);
      await screenshots(page, "notice-danger");
      bridge.emit("varn:notice", { tone: "success", title: "Backup finished", body: "\"Manual backup\" was saved (2 MB)." });
      await page.locator(".notice[data-tone=ok] strong", { hasText: "Backup finished" }).waitFor();
      assert.equal(await page.locator(".notice strong", { hasText: HOSTILE }).count(), 0);
      await page.locator(".notice[data-tone=ok] .notice-dismiss").click();
      assert.equal(await page.locator(".notice[data-tone=ok]").count(), 0);
      await focusAfterAction(page, "Dismiss");
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // "Open a server": a cancelled folder dialog changes nothing; a chosen folder (one that
  // is not there, with a hostile name) ends in an error notice whose details, when offered,
  // show the text literally.
  async "open-a-server-dialog"() {
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge);
    try {
      const alert = page.locator("[role=alert]");
      await dismissError(page);
      await bridge.dialog(null);
      await page.locator(".topbar .btn", { hasText: "Open a server" }).click();
      await bridge.answered(1);
      await barrier(page, bridge);
      assert.equal(await alert.count(), 0);
      await focusAfterAction(page, "Open a server, cancelled");
      assert.equal(await page.locator(".empty h1").textContent(), "You don't have any servers yet");
      await bridge.dialog(join(root, HOSTILE));
      await page.locator(".topbar .btn", { hasText: "Open a server" }).click();
      await alert.waitFor();
      const details = alert.locator("button", { hasText: "Show technical details" });
      if (await details.count()) await details.click();
      await assertInert(page, problems);
      assert.equal(await page.locator(".topbar .btn").textContent(), "Open a server");
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // A real server behind the page: opened through the folder dialog, started and stopped
  // (by a second client, as the dashboard's buttons would), followed in the top bar's pill; a
  // console line carrying markup is shown as text.
  async "live-server"() {
    const folder = fakeServerFolder();
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge);
    try {
      await dismissError(page);
      await bridge.dialog(folder);
      await page.locator(".topbar .btn", { hasText: "Open a server" }).click();
      await page.locator(".topbar .pill", { hasText: "Not started yet" }).waitFor();
      await focusAfterAction(page, "Open a server");
      assert.equal(await page.locator(".server-chip .path").textContent(), folder);
      // A long path gives way before the server's own folder name, which stays whole in view.
      const chip = await page.locator(".server-chip .path").boundingBox();
      const tail = await page.locator(".server-chip .path-tail").boundingBox();
      assert.equal(await page.locator(".server-chip .path-tail").textContent(), "/Fake Paper");
      assert.ok(tail.x + tail.width <= chip.x + chip.width + 0.5, "the folder name is cut off");
      assert.equal(await page.locator(".server-chip .path-tail").evaluate((el) => el.scrollWidth <= el.clientWidth), true);
      // The current page keeps its mark while hovered.
      const current = page.locator(".nav-item[aria-current=page]");
      const markOf = () => current.evaluate((el) => [getComputedStyle(el).backgroundColor, getComputedStyle(el).color]);
      await page.mouse.move(0, 0);
      const mark = await markOf();
      await current.hover();
      await page.waitForFunction(() => document.querySelector(".nav-item[aria-current=page]")?.matches(":hover"));
      // Background and colour ease in over 120 ms: wait for the transition to end, not a time.
      await current.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
      assert.deepEqual(await markOf(), mark);
      assert.equal((await invokeAside(page, "start_server")).ok, true);
      await page.locator(".topbar .pill[data-tone=running]", { hasText: "Online" }).waitFor();
      bridge.emit("supervisor:event", { type: "line", seq: 1e6, at_ms: Date.now(), stream: "stdout", text: HOSTILE, truncated: false });
      await page.locator(".console-line", { hasText: HOSTILE }).first().waitFor();
      await assertInert(page, problems);
      await screenshots(page, "live-server");
      // In a narrow window the top bar's button keeps its label on one line and the mark its size.
      await page.setViewportSize({ width: 1040, height: 680 });
      const opener = await page.locator(".topbar .btn").boundingBox();
      assert.ok(opener.height < 40, `the top bar's button is ${opener.height} px tall`);
      assert.equal((await page.locator(".server-chip svg").boundingBox()).width, 22);
      await page.setViewportSize({ width: 1440, height: 900 });
      assert.equal((await invokeAside(page, "stop_server")).ok, true);
      await page.locator(".topbar .pill[data-tone=stopped]", { hasText: "Stopped" }).waitFor();
      assert.match(readFileSync(join(folder, "stdin.log"), "utf8"), /^stop$/m);
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // Closing the window while the server runs asks first; "Stop the server and close" stops it
  // and the application ends with code 0.
  async "live-server-close"() {
    const folder = fakeServerFolder();
    const bridge = startBridge();
    const { context, page } = await run.openPage(bridge);
    try {
      await bridge.dialog(folder);
      await page.locator(".topbar .btn", { hasText: /Open a server|Open another/ }).click();
      await page.locator(".topbar .pill", { hasText: "Not started yet" }).waitFor();
      assert.equal((await invokeAside(page, "start_server")).ok, true);
      await page.locator(".topbar .pill[data-tone=running]").waitFor();
      bridge.closeWindow();
      const modal = page.locator(".modal-backdrop .modal");
      await modal.waitFor();
      await modal.locator("button", { hasText: "Stop the server and close" }).click();
      await modal.locator("h2", { hasText: "Stopping the server" }).waitFor();
      assert.equal(await modal.locator("button").count(), 0);
      const code = await exitCode(bridge);
      assert.equal(code, 0);
      const stdin = existsSync(join(folder, "stdin.log")) ? readFileSync(join(folder, "stdin.log"), "utf8") : "";
      assert.match(stdin, /^stop$/m);
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // A typed folder that holds no server: the import's refusal offers "Open server folder", and
  // that shows the refused folder, as it does for one the folder dialog gave.
  async "import-opens-the-refused-folder"() {
    const folder = join(root, "servers", "Just Files");
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, "server.properties"), "server-port=0\n");
    const opener = recordingOpener();
    const bridge = startBridge(opener.env);
    const { context, page, problems } = await run.openPage(bridge);
    try {
      await dismissError(page);
      await page.getByRole("button", { name: /Import an Existing Server/ }).click();
      await page.locator("#import-path").fill(folder);
      await page.getByRole("button", { name: "Check folder" }).click();
      await page.getByRole("button", { name: "Import this server" }).click();
      const alert = page.locator("[role=alert]");
      await alert.locator("strong", { hasText: "That folder isn't a Minecraft server" }).waitFor();
      await alert.getByRole("button", { name: "Open server folder" }).click();
      // Refused, the remedy would start nothing and put its refusal in the notice's place.
      assert.deepEqual(await opener.started(1), [folder]);
      assert.deepEqual(problems.filter((p) => p.startsWith("page error")), []);
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // The close question stays up against repeated requests and hides on "Keep VARN open";
  // nothing is sent to the back end, which has already refused the close.
  async "close-question-keep-open"() {
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge);
    try {
      const modal = page.locator(".modal-backdrop .modal");
      await emitUntilShown(bridge, "varn:close-requested", null, modal);
      assert.equal(await modal.locator("h2").textContent(), "Your server is still running");
      // The question has the keyboard: focus starts on the safe choice and Tab stays inside.
      const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? "");
      const focusInside = () => page.evaluate(() => document.querySelector(".modal")?.contains(document.activeElement));
      assert.equal(await focusedText(), "Keep VARN open");
      for (let i = 0; i < 5; i++) {
        await page.keyboard.press("Tab");
        assert.equal(await focusInside(), true, "Tab left the close question");
      }
      bridge.emit("varn:close-requested", null);
      await barrier(page, bridge, { dismiss: false });
      assert.equal(await page.locator(".modal").count(), 1);
      await screenshots(page, "close-question");
      // Escape is the safe choice.
      await page.keyboard.press("Escape");
      await modal.waitFor({ state: "detached" });
      await focusAfterAction(page, "Escape");
      assert.deepEqual(problems.filter((p) => p.startsWith("page error")), []);
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // "Stop the server and close" leaves the question up and the back end ends the
  // application with code 0.
  async "close-question-stop-and-close"() {
    const bridge = startBridge();
    const { context, page } = await run.openPage(bridge);
    try {
      const modal = page.locator(".modal-backdrop .modal");
      await emitUntilShown(bridge, "varn:close-requested", null, modal);
      await modal.locator("button", { hasText: "Stop the server and close" }).click();
      // The request cannot be taken back: the question now says what is happening and offers
      // nothing that reads as withdrawing it.
      await modal.locator("h2", { hasText: "Stopping the server" }).waitFor();
      assert.match(await modal.textContent(), /VARN will close when the server has stopped\./);
      assert.equal(await modal.locator("button").count(), 0);
      const code = await exitCode(bridge);
      assert.equal(code, 0);
    } finally {
      await context.close();
      bridge.stop();
    }
  },
};

// Every journey but the first-start one begins after a completed first run, so that it meets
// the home view rather than the welcome view.
const FROM_FIRST_START = new Set(["startup-decision-table"]);

await run.finish(journeys, {
  before: () => {
    if (!FROM_FIRST_START.has(journey)) headless([{ cmd: "complete_first_run" }]);
  },
});
