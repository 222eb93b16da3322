// The browser's side of the window benchmark: the same console bursts from the same stand-in
// server (line-writer as the pinned Java), through varn-bridge into the page in Debian's
// chromium. The server is opened from the page's recent list and started with its Start
// button; each burst is typed into the console. For each burst it prints one JSON line:
//
//   {"burst":N,"reached":lines of the burst that reached the page,"lagged":the lag counts it got,
//    "shown":the console's line count,"dropped":what the console's dropped count grew by,
//    "took":ms from the command sent to its last line shown}
//
//   node browser_bursts.mjs <varn-bridge> <apps/desktop> <server jar> <line-writer> <burst>...
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { firstView, invokeAside, journeyRun } from "../../tests/support/browser.mjs";

const [bridgePath, desktopDir, serverJar, lineWriter, ...burstArgs] = process.argv.slice(2);
const bursts = burstArgs.map(Number);

const run = journeyRun({ journey: "bursts", bridgePath, desktopDir });

// The console's two pills as numbers: the lines it holds and the lines it says were dropped.
const consolePills = (page) =>
  page.evaluate(() => {
    const head = document.querySelector(".console-body")?.closest(".card")?.querySelector(".card-head");
    const texts = head ? [...head.querySelectorAll(".pill")].map((p) => p.textContent ?? "") : [];
    const number = (text) => (text ? Number(text.replace(/[^0-9]/g, "")) : 0);
    return {
      shown: number(texts.find((t) => !t.endsWith(" dropped"))),
      dropped: number(texts.find((t) => t.endsWith(" dropped"))),
    };
  });

const journeys = {
  async bursts() {
    const folder = join(run.root, "server");
    mkdirSync(folder);
    copyFileSync(serverJar, join(folder, "server.jar"));
    writeFileSync(join(folder, "eula.txt"), "eula=true\n");
    writeFileSync(join(folder, "server.properties"), "server-port=0\n");

    const bridge = run.startBridge();
    const { context, page } = await run.openPage(bridge, { consoleErrors: false, firstView: "welcome" });
    try {
      // What reached the page over its socket: line events of the burst under way, and lag counts.
      const seen = { marker: null, lines: 0, lagged: 0 };
      page.on("websocket", (socket) =>
        socket.on("framereceived", ({ payload }) => {
          if (!seen.marker || typeof payload !== "string") return;
          for (const line of payload.split("\n")) {
            if (line.includes(seen.marker)) seen.lines++;
            const lag = /"event":"supervisor:lagged","payload":(\d+)/.exec(line);
            if (lag) seen.lagged += Number(lag[1]);
          }
        }),
      );
      // The stand-in pinned as the server's Java, then the server opened and started as a user would.
      const opened = await invokeAside(page, "open_server", { path: folder });
      if (!opened.ok) throw new Error(`open_server: ${JSON.stringify(opened)}`);
      const pinned = await invokeAside(page, "set_launch_settings", { heapMb: 1024, javaPath: lineWriter });
      if (!pinned.ok) throw new Error(`set_launch_settings: ${JSON.stringify(pinned)}`);
      await page.reload();
      await firstView(page, "home");
      await page.locator(".recent-open").first().click();
      await page.getByRole("button", { name: "Start", exact: true }).click();
      await page.locator(".topbar .pill", { hasText: "Online" }).waitFor();

      const input = page.locator(".console-input input");
      for (const [index, burst] of bursts.entries()) {
        const id = index + 1;
        // From rest, as in the window: the page has taken what came before.
        await page.waitForTimeout(1000);
        const before = await consolePills(page);
        Object.assign(seen, { marker: `flood ${id} line `, lines: 0, lagged: 0 });
        await input.fill(`flood ${id} 0 ${burst}`);
        const asked = Date.now();
        await input.press("Enter");
        await page.waitForFunction(
          (last) => document.querySelector(".console-line:last-child")?.textContent?.includes(last) === true,
          `flood ${id} line ${burst - 1} of`,
          { polling: 50 },
        );
        const took = Date.now() - asked;
        // Lag counts are applied with the lines of the same frame.
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
        const after = await consolePills(page);
        seen.marker = null;
        console.log(
          JSON.stringify({ burst, reached: seen.lines, lagged: seen.lagged, shown: after.shown, dropped: after.dropped - before.dropped, took }),
        );
      }
    } finally {
      await context.close();
    }
  },
};

await run.finish(journeys);
