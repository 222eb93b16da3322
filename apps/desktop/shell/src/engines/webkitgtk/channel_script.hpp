// The script the shell injects into its own isolated script world of the top frame, and the
// requests it makes of the app scheme. The page talks to the script with window.postMessage
// (see channel.md); the script reaches the shell with requests under kChannelPath that carry
// the shell's key for this run, which only this world knows. A call's answer is its response;
// a request for events is held by the shell until there is a batch to answer it with; a long
// answer comes gzip-packed, as the engine moves a response in small pieces. Nothing
// crosses as a script value, so the shell's process runs no script engine for the channel.
#pragma once

#include <string_view>

namespace varn::shell::detail {

inline constexpr const char* kChannelWorld = "varn-channel";
// Requests to the app scheme under this path are the channel's, never assets.
inline constexpr std::string_view kChannelPath = "/__varn/";
inline constexpr std::string_view kCallPath = "/__varn/call";
inline constexpr std::string_view kEventsPath = "/__varn/events";
// Where the shell writes its key into the script.
inline constexpr std::string_view kChannelKeyMark = "@CHANNEL_KEY@";

inline constexpr const char* kChannelScript = R"JS((() => {
  "use strict";
  const key = "@CHANNEL_KEY@";
  const target = location.origin && location.origin !== "null" ? location.origin : "*";
  const send = (message) => window.postMessage(message, target);
  const failure = (text) => JSON.stringify({ ok: false, error: String(text) });
  // A request's body is the key, a line break and the message.
  const ask = async (path, message) => {
    const answer = await fetch("varn://localhost/__varn/" + path, {
      method: "POST",
      body: key + "\n" + message,
      cache: "no-store",
    });
    if (!answer.ok) throw new Error(await answer.text());
    // A long answer comes gzip-packed.
    if (answer.headers.get("Content-Type") === "application/gzip")
      return new Response(answer.body.pipeThrough(new DecompressionStream("gzip"))).text();
    return answer.text();
  };
  // The batch the page is taking: its mark comes back once the page has handled the batch
  // message, since messages to one window arrive in the order they were posted.
  let taking = null;
  // A batch counts as taken once a frame has passed and its pause has gone by (or 60 ms after
  // that, for a window whose frames are held back). The pause is 40 ms for every 256 events or
  // 256 KiB of the batch, whichever is more, and never less: a flood then reaches the page at
  // most 6,400 events and 6.4 MiB a second, however the shell cuts its batches (each costs the
  // page parsing, garbage and a render), and the lines it could not show anyway give way in the
  // shell's queue instead of turning into work here. A burst the queue holds comes in one batch.
  const pauseFor = (events, length) => 40 * Math.max(1, events / 256, length / 262144);
  const nextFrame = (run, pause) => {
    let framed = false;
    let waited = false;
    let ran = false;
    const once = () => {
      if (ran) return;
      ran = true;
      run();
    };
    requestAnimationFrame(() => {
      framed = true;
      if (waited) once();
    });
    setTimeout(() => {
      waited = true;
      if (framed) once();
    }, pause);
    setTimeout(once, pause + 60);
  };
  window.addEventListener("message", (event) => {
    if (event.source !== window) return;
    const m = event.data;
    if (m === null || typeof m !== "object") return;
    if (m.varnIpc === "taken") {
      if (taking && m.mark === taking.mark) {
        const { resolve, pause } = taking;
        taking = null;
        nextFrame(resolve, pause);
      }
      return;
    }
    if (m.varnIpc !== "invoke") return;
    const id = m.id;
    let text;
    try {
      text = JSON.stringify({ cmd: String(m.cmd), args: m.args === undefined ? {} : m.args });
    } catch (error) {
      send({ varnIpc: "reply", id, envelope: failure("invalid args: " + error) });
      return;
    }
    ask("call", text).then(
      (envelope) => send({ varnIpc: "reply", id, envelope }),
      (error) => send({ varnIpc: "reply", id, envelope: failure(error && error.message ? error.message : error) }),
    );
  });
  let marks = 0;
  // A batch is a line with the events' names (a JSON array), then each event's payload on a line
  // of its own: JSON text, which goes to the page unread, as the page parses it itself.
  const take = (text) =>
    new Promise((resolve) => {
      const mark = ++marks;
      const lines = text.split("\n");
      const names = JSON.parse(lines[0]);
      const batch = [];
      for (let i = 0; i < names.length; i++) batch.push(names[i], lines[i + 1]);
      taking = { mark, resolve, pause: pauseFor(names.length, text.length) };
      send({ varnIpc: "events", batch });
      send({ varnIpc: "taken", mark });
    });
  // Asking for events again tells the shell that the page has taken the batch before.
  (async () => {
    for (;;) {
      let text;
      try {
        text = await ask("events", "");
      } catch {
        // Not answered (the window is closing): ask again, but not in a tight loop.
        await new Promise((resolve) => setTimeout(resolve, 1000));
        continue;
      }
      try {
        await take(text);
      } catch {
        // Never sent by the shell, which answers with a batch as above; the next batch still comes.
      }
    }
  })();
})();)JS";

}  // namespace varn::shell::detail
