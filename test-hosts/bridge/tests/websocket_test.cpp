/*
 * Checks the WebSocket handshake and framing code and the bridge's request-head parser against
 * fixed byte strings. Client frames are built by a helper here, because the code under test writes
 * only the unmasked server kind. That difference also serves as a test: a frame from server_frame
 * is fed to the client parser, which has to refuse it.
 */
#include <gtest/gtest.h>

#include "server.hpp"
#include "websocket.hpp"

using namespace varn::bridge;

namespace {

// Builds a client frame around `first`, the byte with the final flag, reserved bits and opcode. It
// knows only the 7-bit and 16-bit length forms, so payloads must stay within 65535 bytes. For 300
// bytes the length goes out as 126, 0x01, 0x2c.
std::string masked(std::uint8_t first, std::string_view payload, std::string_view mask = "\x11\x22\x33\x44") {
  std::string out;
  out.push_back(static_cast<char>(first));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(0x80 | payload.size()));
  } else {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  }
  out.append(mask);
  for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return out;
}

}  // namespace

TEST(WebSocketHandshake, AnswersTheKeyWithItsAcceptValue) {
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketFrames, ReadsMaskedFramesOfEveryLengthFormOnlyOnceComplete) {
  for (std::size_t size : {0u, 5u, 125u, 126u, 300u, 65535u}) {
    std::string payload(size, 'x');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    std::string wire = masked(0x81, payload) + "next";
    // Cutting five bytes removes "next" and the frame's last byte, which for the empty payload is
    // a mask byte.
    EXPECT_FALSE(parse_client_frame(std::string_view(wire).substr(0, wire.size() - 5), 1 << 20)) << size;
    auto parsed = parse_client_frame(wire, 1 << 20);
    ASSERT_TRUE(parsed) << size;
    EXPECT_EQ(parsed->first.payload, payload);
    EXPECT_EQ(parsed->first.opcode, Opcode::text);
    EXPECT_TRUE(parsed->first.fin);
    EXPECT_EQ(parsed->second, wire.size() - 4);
  }
}

TEST(WebSocketFrames, RefusesUnmaskedOversizedAndReservedFrames) {
  std::string unmasked = server_frame(Opcode::text, "hi");
  EXPECT_THROW(parse_client_frame(unmasked, 100), ProtocolError);
  // The declared length of 200 exceeds the limit of 100.
  EXPECT_THROW(parse_client_frame(masked(0x81, std::string(200, 'a')), 100), ProtocolError);
  // 0xC1 is a final text frame with the reserved bit 0x40 added.
  EXPECT_THROW(parse_client_frame(masked(0xC1, "a"), 100), ProtocolError);
}

TEST(WebSocketFrames, WritesServerFramesWithTheShortestLengthForm) {
  EXPECT_EQ(server_frame(Opcode::text, "hi"), std::string("\x81\x02hi", 4));
  EXPECT_EQ(server_frame(Opcode::text, std::string(126, 'a')).substr(0, 4), std::string("\x81\x7e\x00\x7e", 4));
  // 70000 is 0x11170, so the eight length bytes end in 01 11 70. The explicit 10 keeps the zero
  // bytes, at which a plain literal would stop.
  EXPECT_EQ(server_frame(Opcode::close, std::string(70000, 'a')).substr(0, 10),
            std::string("\x88\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
}

TEST(BridgeRequests, ParsesTheHeadAndComparesTokensWhole) {
  auto request = parse_request_head("GET /ws?token=abc HTTP/1.1\r\nHost: 127.0.0.1:5\r\nUPGRADE:  websocket \r\n");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "GET");
  EXPECT_EQ(request->target, "/ws?token=abc");
  EXPECT_EQ(request->header("upgrade"), "websocket");
  EXPECT_EQ(request->header("Host"), "127.0.0.1:5");
  EXPECT_EQ(request->header("origin"), "");
  EXPECT_FALSE(parse_request_head("GET nope HTTP/1.1\r\n"));
  EXPECT_FALSE(parse_request_head("garbage\r\n"));
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_FALSE(same_secret("", "a"));
}
