// A command call from the page as one JSON text: {"cmd": name, "args": value}, with an "id"
// where the host numbers its calls. The window's channel and the test hosts that stand in for
// it read it here, within the same bounds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "varn/json/text.hpp"

namespace varn::shell {

// A value nested thousands deep would overflow the stack of whatever walks it later.
inline constexpr std::size_t kMaxRequestDepth = 512;
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;
// Calls handed on and not answered yet, at most: a host reads no further call until one of
// them has answered, so a page (or a test) that sends faster than calls answer is held back
// where it sends instead of piling up work and memory here.
inline constexpr std::size_t kMaxCallsInFlight = 32;

enum class RequestFault {
  none,
  not_json,  // not one JSON value within the bounds
  not_an_object,
  no_command,
  command_not_text,
};

struct Request {
  nlohmann::ordered_json id;  // null when absent
  std::string command;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();  // {} when absent
  RequestFault fault = RequestFault::none;
  // What is wrong when there is a fault, in the JSON reader's words ("missing field `cmd`");
  // the members before it are as far as they were read.
  std::string problem;
};

Request read_request(std::string_view text);
// The same for text read a byte at a time as it arrives (a host that never holds a line whole).
Request read_request(json::ByteSource& text);

}  // namespace varn::shell
