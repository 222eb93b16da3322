// Reading a command's own arguments. A missing or unreadable argument throws
// ArgumentError, whose text the command task rejects with as plain text:
//   invalid args `path` for command `open_server`: command open_server missing required key path
//
//   Args args(call);
//   auto path = args.required("path", [](const json::Value& v) { return json::read_string(v); });
//   auto heap = args.optional("heapMb", json::read_integer<std::uint32_t>);
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "dispatch/call.hpp"
#include "varn/json/read.hpp"

namespace varn::desktop {

class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string argument_complaint(std::string_view key, std::string_view command, std::string_view message);

class Args {
 public:
  explicit Args(const Call& call) : command_(call.name), args_(call.args) {}
  Args(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  // Keys the command does not read are ignored; a non-object carries no keys.
  const json::Value* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }

  template <class Reader>
  auto required(std::string_view key, Reader&& reader) const -> std::decay_t<decltype(reader(json::Value()))> {
    const json::Value* v = find(key);
    if (!v)
      throw ArgumentError(argument_complaint(
          key, command_, "command " + std::string(command_) + " missing required key " + std::string(key)));
    return read(key, *v, reader);
  }

  // Absent or null gives nothing.
  template <class Reader>
  auto optional(std::string_view key, Reader&& reader) const
      -> std::optional<std::decay_t<decltype(reader(json::Value()))>> {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return read(key, *v, reader);
  }

 private:
  template <class Reader>
  auto read(std::string_view key, const json::Value& v, Reader& reader) const {
    try {
      return reader(v);
    } catch (const json::ReadError& e) {
      throw ArgumentError(argument_complaint(key, command_, e.what()));
    }
  }

  std::string_view command_;
  const json::Value& args_;
};

}  // namespace varn::desktop
