// Browser journeys through the Files screen against varn-bridge: browse the server folder, edit
// and save a file, upload one through the open dialog, preview an image, delete with the
// confirmation; an import source no dialog gave is refused; a folder of 50,000 entries is drawn
// a screenful at a time and walked by keyboard.
//
//   node files-journeys.mjs <journey> <varn-bridge> <apps/desktop> <fake-paper.jar>
//
// Each run has its own APPDATA, LOCALAPPDATA, HOME and browser profile. Screenshots go to
// $VARN_ARTIFACTS (or the temporary folder when it is unset).
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import assert from "node:assert/strict";

import { cutOff, firstView, focusAfterAction, invokeAside, journeyRun } from "../support/browser.mjs";

const [journey, bridgePath, desktopDir, fakePaperJar] = process.argv.slice(2);
const run = journeyRun({ journey, bridgePath, desktopDir });
const { root, startBridge, screenshot } = run;

// A 2x2 PNG, red and blue.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4zwAE/xkgFAAb8gP91pbyKwAAAABJRU5ErkJggg==",
  "base64",
);

function serverFolder() {
  const folder = join(root, "servers", "Fake Paper");
  mkdirSync(join(folder, "plugins"), { recursive: true });
  copyFileSync(fakePaperJar, join(folder, "paper-1.20.4.jar"));
  writeFileSync(join(folder, "eula.txt"), "eula=true\n");
  writeFileSync(join(folder, "server.properties"), "server-port=0\n");
  writeFileSync(join(folder, "plugins", "config.yml"), "greeting: hello\r\nlimit: 5\r\n");
  writeFileSync(join(folder, "server-icon.png"), PNG);
  return folder;
}

// The home view after a completed first run, with a failed start-up call's notice put away, then the server opened through
// the folder dialog and the Files screen shown.
async function openFiles(page, bridge, folder) {
  // Past the first run, to the home view and its top bar.
  assert.equal((await invokeAside(page, "complete_first_run")).ok, true);
  await page.reload();
  await firstView(page, "home");
  await page.locator(".empty h1").first().waitFor();
  const alert = page.locator("[role=alert]");
  if (await alert.count()) await alert.locator(".notice-dismiss").click();
  await bridge.dialog(folder);
  await page.locator(".topbar .btn", { hasText: "Open a server" }).click();
  await page.locator(".topbar .pill", { hasText: "Not started yet" }).waitFor();
  await page.locator(".sidebar .nav-item", { hasText: "Files" }).click();
  await page.locator(".files .hero h1", { hasText: "Files" }).waitFor();
}

const row = (page, name) => page.locator(".file-row", { has: page.locator(".file-name", { hasText: name }) });

const journeys = {
  async "files-browse-edit-upload-preview-delete"() {
    const folder = serverFolder();
    const picked = join(root, "desktop", "notes.txt");
    mkdirSync(join(root, "desktop"), { recursive: true });
    writeFileSync(picked, "from the desktop\n");
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { firstView: "welcome" });
    try {
      await openFiles(page, bridge, folder);
      await row(page, "plugins").waitFor();
      assert.deepEqual(await page.locator(".crumb").allTextContents(), ["server"]);
      await screenshot(page, "files-browse");

      // The new-folder prompt takes the keyboard; Escape gives it back to the button.
      await page.getByRole("button", { name: "New folder" }).click();
      await page.waitForFunction(() => document.activeElement?.id === "file-prompt-name");
      await page.keyboard.press("Escape");
      await page.locator(".file-prompt").waitFor({ state: "detached" });
      assert.equal(await focusAfterAction(page, "Escape in the new-folder prompt"), "New folder");

      // Into a folder, where the keyboard goes on to its first entry, and a text file edited
      // there, where it goes into the text.
      await row(page, "plugins").locator(".file-name").click();
      await row(page, "config.yml").waitFor();
      assert.match(await focusAfterAction(page, "plugins"), /config\.yml$/);
      assert.deepEqual(await page.locator(".crumb").allTextContents(), ["server", "plugins"]);
      await row(page, "config.yml").locator(".file-name").click();
      const editor = page.locator("textarea.file-editor");
      await editor.waitFor();
      await focusAfterAction(page, "config.yml");
      assert.equal(await editor.evaluate((el) => el === document.activeElement), true, "opened, the file's text has no focus");
      assert.equal(await editor.inputValue(), "greeting: hello\nlimit: 5\n");
      await editor.fill("greeting: welcome\nlimit: 5\n");
      await page.locator(".card-head .pill", { hasText: "Unsaved" }).waitFor();
      await screenshot(page, "files-editor");
      await page.getByRole("button", { name: "Save file" }).click();
      await page.locator(".card-head .pill", { hasText: "Unsaved" }).waitFor({ state: "detached" });
      // Saved, the button is disabled: the keyboard goes back to the text.
      // The pill goes with the write; the editor waits for the folder to be read again too.
      await page.locator("textarea.file-editor:enabled").waitFor();
      await focusAfterAction(page, "Save file");
      assert.equal(await editor.evaluate((el) => el === document.activeElement), true, "focus is not in the text");
      assert.equal(readFileSync(join(folder, "plugins", "config.yml"), "utf8"), "greeting: welcome\r\nlimit: 5\r\n");
      await page.getByRole("button", { name: "Back to files" }).click();
      await row(page, "config.yml").waitFor();
      await focusAfterAction(page, "Back to files");

      // A file of the computer copied in through the open dialog.
      await bridge.dialog([picked]);
      await page.getByRole("button", { name: "Upload" }).click();
      await row(page, "notes.txt").waitFor();
      await focusAfterAction(page, "Upload");
      assert.equal(readFileSync(join(folder, "plugins", "notes.txt"), "utf8"), "from the desktop\n");

      // An image shown under its own type.
      await page.locator(".crumb", { hasText: "server" }).click();
      await row(page, "server-icon.png").locator(".file-name").click();
      const image = page.locator("img.file-preview");
      await image.waitFor();
      assert.match(await image.getAttribute("src"), /^data:image\/png;base64,/);
      await page.waitForFunction(() => document.querySelector("img.file-preview")?.naturalWidth === 2);
      assert.equal(await focusAfterAction(page, "server-icon.png"), "Back to files");
      await screenshot(page, "files-preview");
      await page.getByRole("button", { name: "Back to files" }).click();
      await row(page, "plugins").waitFor();
      await focusAfterAction(page, "Back to files");

      // A delete asks first and lists what it would remove.
      await row(page, "plugins").locator(".file-name").click();
      await row(page, "notes.txt").locator("input[type=checkbox]").check();
      await page.locator(".file-toolbar .btn", { hasText: "Delete" }).click();
      const confirm = page.getByRole("dialog", { name: "Delete this for good?" });
      await confirm.waitFor();
      assert.deepEqual(await confirm.locator("li").allTextContents(), ["plugins/notes.txt"]);
      assert.equal(existsSync(join(folder, "plugins", "notes.txt")), true, "nothing is deleted before the answer");
      await screenshot(page, "files-delete-confirm");
      await confirm.getByRole("button", { name: "Delete" }).click();
      await row(page, "notes.txt").waitFor({ state: "detached" });
      await focusAfterAction(page, "Delete");
      assert.equal(existsSync(join(folder, "plugins", "notes.txt")), false);
      assert.equal(existsSync(picked), true, "the uploaded original stays where it was");

      // A path no dialog answered is not read, whoever sends it.
      const secret = join(root, "secret.txt");
      writeFileSync(secret, "secret");
      const refused = await invokeAside(page, "import_files", { sources: [secret], directory: "" });
      assert.equal(refused.ok, false);
      assert.equal(refused.error.title, "VARN won't open that");
      assert.equal(existsSync(join(folder, "secret.txt")), false);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // The delete question holds the keyboard as every confirmation does: focus goes in, to the safe
  // answer; Tab goes round the question's own buttons; Escape is the safe answer; focus goes back
  // to the button that asked. Nothing is deleted by any of it.
  async "files-delete-question-holds-the-keyboard"() {
    const folder = serverFolder();
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { firstView: "welcome" });
    try {
      await openFiles(page, bridge, folder);
      await row(page, "server-icon.png").locator("input[type=checkbox]").check();
      await row(page, "server.properties").locator("input[type=checkbox]").check();
      const remove = page.locator(".file-toolbar .btn", { hasText: "Delete" });
      await remove.focus();
      await page.keyboard.press("Enter");
      const question = page.getByRole("dialog", { name: "Delete these 2 for good?" });
      await question.waitFor();
      assert.equal(await question.getAttribute("aria-modal"), "true");
      await page.waitForFunction(() => document.activeElement?.textContent === "Cancel");
      await run.assertAccessible(page, "the delete question");
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press("Tab");
        assert.equal(await question.evaluate((el) => el.contains(document.activeElement)), true, "Tab left the question");
      }
      await page.keyboard.press("Escape");
      await question.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Delete");
      assert.equal(await remove.evaluate((el) => el === document.activeElement), true, "focus went back to the toolbar's Delete");
      await page.locator(".card-head .pill", { hasText: "2 selected" }).waitFor();
      // Enter on the focused Cancel is the safe answer too.
      await page.keyboard.press("Enter");
      await question.waitFor();
      await page.waitForFunction(() => document.activeElement?.textContent === "Cancel");
      await page.keyboard.press("Enter");
      await question.waitFor({ state: "detached" });
      assert.equal(existsSync(join(folder, "server-icon.png")), true);
      assert.equal(existsSync(join(folder, "server.properties")), true);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      bridge.stop();
    }
  },

  // Every key of the list leaves the row it moves to whole in the window, at every size the page
  // is used at: the list is a scrolling box inside the scrolling content area, taller than the
  // content area in a small window, and both follow the keyboard.
  async "files-keys-keep-the-focused-row-in-the-window"() {
    const folder = serverFolder();
    const big = join(folder, "big");
    mkdirSync(big);
    const COUNT = 1200;
    const name = (i) => `entry-${String(i).padStart(4, "0")}.dat`;
    for (let i = 0; i < COUNT; i++) writeFileSync(join(big, name(i)), "");
    const bridge = startBridge();
    const focusedRow = (page) =>
      page.evaluate(() => Number(document.activeElement?.closest(".file-row")?.getAttribute("aria-rowindex") ?? 0));
    // Each key from the row the one before left, and where it goes: a row, or a direction.
    const keys = [
      ["End", COUNT],
      ["PageUp", "up"],
      ["PageUp", "up"],
      ["ArrowUp", "up"],
      ["Home", 1],
      ["PageDown", "down"],
      ["PageDown", "down"],
      ["ArrowDown", "down"],
      ["End", COUNT],
      ["ArrowUp", "up"],
      ["Home", 1],
    ];
    const sizes = [
      ["1440×900", { width: 1440, height: 900 }, 1],
      ["800×600", { width: 800, height: 600 }, 1],
      ["720×450 at 200 %", { width: 720, height: 450 }, 2],
    ];
    let first = true;
    for (const [size, viewport, deviceScaleFactor] of sizes) {
      const { context, page, problems } = await run.openPage(bridge, {
        viewport,
        deviceScaleFactor,
        firstView: first ? "welcome" : "home",
      });
      try {
        first = false;
        await openFiles(page, bridge, folder);
        await row(page, "big").locator(".file-name").click();
        await row(page, name(0)).locator(".file-name").focus();
        for (const [key, to] of keys) {
          const from = await focusedRow(page);
          await page.keyboard.press(key);
          await page.waitForFunction(
            ({ from, to }) => {
              const at = Number(document.activeElement?.closest(".file-row")?.getAttribute("aria-rowindex") ?? 0);
              return typeof to === "number" ? at === to : to === "up" ? at > 0 && at < from : at > from;
            },
            { from, to },
          );
          const focused = page.locator(".file-row:focus-within");
          const cut = await cutOff(focused);
          assert.equal(cut, null, `at ${size}, ${key} from row ${from} left row ${await focusedRow(page)} out of view: ${cut}`);
        }
        await screenshot(page, `files-keys-${viewport.width}x${viewport.height}`, { fullPage: false });
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    }
    bridge.stop();
  },

  // A folder too big to draw whole: the rows in view are drawn, the grid counts them all, and the
  // keyboard reaches the last entry and ticks it.
  async "files-a-folder-of-50000-entries"() {
    const folder = serverFolder();
    const big = join(folder, "big");
    mkdirSync(big);
    const COUNT = 50_000;
    const name = (i) => `entry-${String(i).padStart(5, "0")}.dat`;
    for (let i = 0; i < COUNT; i++) writeFileSync(join(big, name(i)), "");
    const bridge = startBridge();
    const { context, page, problems } = await run.openPage(bridge, { firstView: "welcome" });
    try {
      await openFiles(page, bridge, folder);
      await row(page, "big").locator(".file-name").click();
      await row(page, name(0)).waitFor();
      const grid = page.locator(".file-list[role=grid]");
      assert.equal(await grid.getAttribute("aria-rowcount"), String(COUNT));
      const drawn = await page.locator(".file-row").count();
      assert.ok(drawn < 200, `${drawn} rows drawn of ${COUNT}`);
      await screenshot(page, "files-big-folder");

      await row(page, name(0)).locator(".file-name").focus();
      await page.keyboard.press("End");
      const last = page.locator(`.file-row[aria-rowindex="${COUNT}"]`);
      await last.waitFor();
      assert.equal(await last.locator(".file-name").textContent(), `\u00b7${name(COUNT - 1)}`);
      await page.waitForFunction(
        (count) => document.activeElement?.closest(".file-row")?.getAttribute("aria-rowindex") === String(count),
        COUNT,
      );
      await page.keyboard.press("ArrowLeft");
      await page.keyboard.press("Space");
      await page.locator(".card-head .pill", { hasText: "1 selected" }).waitFor();
      await page.keyboard.press("ArrowUp");
      await page.waitForFunction(
        (count) => document.activeElement?.closest(".file-row")?.getAttribute("aria-rowindex") === String(count - 1),
        COUNT,
      );
      await page.keyboard.press("Home");
      await row(page, name(0)).waitFor();
      assert.ok((await page.locator(".file-row").count()) < 200);
      await page.keyboard.press("End");
      assert.equal(await last.getAttribute("aria-selected"), "true");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      bridge.stop();
    }
  },
};

await run.finish(journeys);
