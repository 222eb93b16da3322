/*
 * Reads one message text into a Request, and reports bad input in the fault and problem fields
 * instead of letting json::Error out. Both overloads share one template, so a string and a byte
 * source pass the same checks in the same order, and the first failure ends the reading.
 */
#include "varn/shell/request.hpp"

#include "varn/json/read.hpp"
#include "varn/json/text.hpp"

namespace varn::shell {

namespace {

json::ParseLimits request_limits() {
  json::ParseLimits limits;
  limits.max_depth = kMaxRequestDepth;
  limits.max_bytes = kMaxRequestBytes;
  return limits;
}

template <class Text>
Request read_request_from(Text& text) {
  Request request;
  json::Value message;
  try {
    message = json::parse(text, request_limits());
  } catch (const json::Error& e) {
    request.fault = RequestFault::not_json;
    request.problem = e.what();
    return request;
  }
  if (!message.is_object()) {
    request.fault = RequestFault::not_an_object;
    request.problem = "a request is an object";
    return request;
  }
  // Taken before the command is checked, so a request refused for a missing or non-text `cmd`
  // still carries its id.
  if (auto id = message.find("id"); id != message.end()) request.id = std::move(*id);
  auto command = message.find("cmd");
  if (command == message.end()) {
    request.fault = RequestFault::no_command;
    request.problem = "missing field `cmd`";
    return request;
  }
  try {
    request.command = json::read_string(*command);
  } catch (const json::Error& e) {
    request.fault = RequestFault::command_not_text;
    request.problem = e.what();
    return request;
  }
  // Absent args leave the default of Request in place, and their type is not checked here.
  if (auto args = message.find("args"); args != message.end()) request.args = std::move(*args);
  return request;
}

}  // namespace

Request read_request(std::string_view text) { return read_request_from(text); }

Request read_request(json::ByteSource& text) { return read_request_from(text); }

}  // namespace varn::shell
