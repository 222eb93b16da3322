// The script the shell injects into its own isolated script world of the top frame. It is the
// only code that can reach the shell's message handler; the page talks to it with
// window.postMessage (see channel.md).
#pragma once

namespace varn::shell::detail {

// The script defines __varnDeliver on this world's own window object, so kDeliverBody has to run
// in the same world to find it.
inline constexpr const char* kChannelWorld = "varn-channel";
// Must equal the name the script spells out in window.webkit.messageHandlers.varn; changing only
// one leaves handler undefined, and calls from the page then go unanswered.
inline constexpr const char* kChannelHandler = "varn";

// Calls arrive as "invoke" messages and go back as "reply" messages with the same id, by which the
// page can pair them. Arguments that cannot be serialised, such as a circular object, are answered
// here with a failure envelope and never reach the shell. There is one taking slot, so a second
// delivery before the first is marked taken would leave the first promise pending forever;
// Core::drain_events prevents that by sending one batch at a time. In nextFrame, a frame at 16 ms
// settles the batch at 40 ms, a frame at 60 ms settles it at 60, and no frame at 100.
inline constexpr const char* kChannelScript = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.varn;
  const target = location.origin && location.origin !== "null" ? location.origin : "*";
  const send = (message) => window.postMessage(message, target);
  const failure = (text) => JSON.stringify({ ok: false, error: String(text) });
  // The batch the page is taking: its mark comes back once the page has handled the batch
  // message, since messages to one window arrive in the order they were posted.
  let taking = null;
  // A batch counts as taken once a frame has passed and 40 ms have gone by (or after 100 ms, for
  // a window whose frames are held back): a flood then reaches the page at most 25 batches a
  // second (each batch costs it a render), and the lines it could not show anyway give way in
  // the shell's queue instead of turning into work and garbage here.
  const nextFrame = (run) => {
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
    }, 40);
    setTimeout(once, 100);
  };
  window.addEventListener("message", (event) => {
    if (event.source !== window) return;
    const m = event.data;
    if (m === null || typeof m !== "object") return;
    if (m.varnIpc === "taken") {
      if (taking && m.mark === taking.mark) {
        const done = taking.resolve;
        taking = null;
        nextFrame(() => done(true));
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
    handler.postMessage(text).then(
      (envelope) => send({ varnIpc: "reply", id, envelope }),
      (error) => send({ varnIpc: "reply", id, envelope: failure(error && error.message ? error.message : error) }),
    );
  });
  let marks = 0;
  Object.defineProperty(window, "__varnDeliver", {
    value: (text) =>
      new Promise((resolve) => {
        const mark = ++marks;
        taking = { mark, resolve };
        send({ varnIpc: "events", batch: JSON.parse(text) });
        send({ varnIpc: "taken", mark });
      }),
  });
})();)JS";

// Settles once the page has taken the batch; the shell sends the next one only then.
inline constexpr const char* kDeliverBody = "return await window.__varnDeliver(batch);";

}  // namespace varn::shell::detail
