/*
 * Computes the handshake's accept value and converts between WebSocket frames and bytes. The
 * parser keeps no state: it works from the front of the caller's buffer, so an incomplete frame is
 * parsed again from its first byte once more data has arrived.
 */
#include "websocket.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace varn::bridge {

std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 turns the 20 digest bytes into 4 * 7 = 28 characters. The extra byte holds the
  // terminating zero that EVP_EncodeBlock writes but leaves out of its returned length.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

std::optional<std::pair<Frame, std::size_t>> parse_client_frame(std::string_view data, std::size_t max_payload) {
  if (data.size() < 2) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  Frame frame;
  frame.fin = (byte(0) & 0x80) != 0;
  if ((byte(0) & 0x70) != 0) throw ProtocolError("reserved bits set");
  frame.opcode = static_cast<Opcode>(byte(0) & 0x0f);
  if ((byte(1) & 0x80) == 0) throw ProtocolError("client frame not masked");
  std::uint64_t length = byte(1) & 0x7f;
  std::size_t at = 2;
  if (length == 126) {
    if (data.size() < 4) return std::nullopt;
    length = (std::uint64_t{byte(2)} << 8) | byte(3);
    at = 4;
  } else if (length == 127) {
    if (data.size() < 10) return std::nullopt;
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
    at = 10;
  }
  // Checked before the payload is waited for, so an oversized frame fails as soon as its length is
  // readable. A moderate limit also keeps the sum below from wrapping around.
  if (length > max_payload) throw ProtocolError("frame too large");
  if (data.size() < at + 4 + length) return std::nullopt;
  const std::size_t mask_at = at;
  at += 4;
  frame.payload.resize(static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < length; ++i) frame.payload[i] = static_cast<char>(byte(at + i) ^ byte(mask_at + (i % 4)));
  // A masked 5-byte payload takes 2 + 4 + 5 = 11 bytes.
  return std::pair{std::move(frame), at + static_cast<std::size_t>(length)};
}

std::string server_frame(Opcode opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t length = payload.size();
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((length >> 8) & 0xff));
    out.push_back(static_cast<char>(length & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    // Highest byte first, as the parser's loop reads them back.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
  }
  out.append(payload);
  return out;
}

}  // namespace varn::bridge
