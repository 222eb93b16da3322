// The script the shell injects into its own isolated script world of the top frame. It is the
// only code that can reach the shell's message handler; the page talks to it with
// window.postMessage (see channel.md).
#pragma once

namespace varn::shell::detail {

inline constexpr const char* kChannelWorld = "varn-channel";
inline constexpr const char* kChannelHandler = "varn";

inline constexpr const char* kChannelScript = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.varn;
  const target = location.origin && location.origin !== "null" ? location.origin : "*";
  const send = (message) => window.postMessage(message, target);
  const failure = (text) => JSON.stringify({ ok: false, error: String(text) });
  window.addEventListener("message", (event) => {
    if (event.source !== window) return;
    const m = event.data;
    if (m === null || typeof m !== "object" || m.varnIpc !== "invoke") return;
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
  Object.defineProperty(window, "__varnDeliver", {
    value: (text) => {
      const batch = JSON.parse(text);
      for (let i = 0; i + 1 < batch.length; i += 2) {
        send({ varnIpc: "event", event: batch[i], payload: batch[i + 1] });
      }
    },
  });
})();)JS";

inline constexpr const char* kDeliverBody = "window.__varnDeliver(batch);";

}  // namespace varn::shell::detail
