import { afterEach, describe, expect, it } from "vitest";
import { createShellTransport } from "./api";

// The shell's side of the channel as the page sees it: invoke messages in, reply and event
// messages out on the same window, with answers and payloads as JSON text. (jsdom's own
// postMessage leaves the source empty, so replies are dispatched with the window as source.)
const post = (data: unknown) => window.dispatchEvent(new MessageEvent("message", { data, source: window }));

function fakeShell(answer: (cmd: string, args: unknown) => { ok: boolean; value?: unknown; error?: unknown }) {
  const seen: Array<{ cmd: string; args: unknown }> = [];
  const onMessage = (event: MessageEvent) => {
    const m = event.data;
    if (!m || m.varnIpc !== "invoke") return;
    seen.push({ cmd: m.cmd, args: m.args });
    post({ varnIpc: "reply", id: m.id, envelope: JSON.stringify(answer(m.cmd, m.args)) });
  };
  window.addEventListener("message", onMessage);
  return {
    seen,
    events: (...items: Array<[string, unknown]>) =>
      post({ varnIpc: "events", batch: items.flatMap(([name, payload]) => [name, JSON.stringify(payload)]) }),
    foreign: (data: unknown) => window.postMessage(data, "*"),
    stop: () => window.removeEventListener("message", onMessage),
  };
}

const tick = () => new Promise((r) => setTimeout(r, 10));

let shell: ReturnType<typeof fakeShell> | null = null;
afterEach(() => shell?.stop());

describe("window shell transport", () => {
  it("resolves answers, rejects with the raw error and delivers parsed event payloads", async () => {
    shell = fakeShell((cmd) =>
      cmd === "plugin:event|listen" ? { ok: true, value: 7 } : cmd === "about" ? { ok: true, value: { name: "VARN" } } : { ok: false, error: `Command ${cmd} not found` },
    );
    const transport = createShellTransport(window);
    await expect(transport.invoke("about")).resolves.toEqual({ name: "VARN" });
    await expect(transport.invoke("nope", { a: 1 })).rejects.toBe("Command nope not found");

    const got: unknown[] = [];
    const off = await transport.listen("varn:notice", (p) => got.push(p));
    shell.events(["varn:notice", { tone: "danger", title: "t", body: "b" }], ["other", 1], ["varn:notice", { tone: "ok", title: "u", body: "" }]);
    // A message without our window as its source (a frame, another window) is not the shell.
    shell.foreign({ varnIpc: "events", batch: ["varn:notice", JSON.stringify({ forged: true })] });
    await tick();
    off();
    await tick();
    shell.events(["varn:notice", { tone: "success", title: "late", body: "" }]);
    await tick();
    expect(got).toEqual([
      { tone: "danger", title: "t", body: "b" },
      { tone: "ok", title: "u", body: "" },
    ]);
    expect(shell.seen.map((s) => s.cmd)).toEqual(["about", "nope", "plugin:event|listen", "plugin:event|unlisten"]);
    expect(shell.seen[1]?.args).toEqual({ a: 1 });
    expect(shell.seen[3]?.args).toEqual({ event: "varn:notice", eventId: 7 });
  });
});
