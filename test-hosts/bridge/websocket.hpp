// The few pieces of RFC 6455 the bridge needs: the handshake's accept key and the framing of
// text messages (client frames masked, server frames not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varn::bridge {

// base64(SHA-1(key + the protocol's fixed GUID)).
std::string websocket_accept(std::string_view key);

enum class Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct Frame {
  bool fin = true;
  Opcode opcode = Opcode::text;
  std::string payload;  // unmasked
};

struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One client frame from the front of `data`: the frame and the bytes it took, or nothing
// while the frame is incomplete. Refuses unmasked frames and payloads over `max_payload`.
std::optional<std::pair<Frame, std::size_t>> parse_client_frame(std::string_view data, std::size_t max_payload);

// One unmasked, final server frame.
std::string server_frame(Opcode opcode, std::string_view payload);

}  // namespace varn::bridge
