// Reading a command's own arguments. A missing or unreadable argument throws
// ArgumentError, whose text the command task rejects with as plain text:
//   invalid args `path` for command `open_server`: command open_server missing required key path
//
//   Args args(call);
//   auto path = args.required("path", [](const json::Value& v) { return json::read_string(v); });
//   auto heap = args.optional("heapMb", json::read_integer<std::uint32_t>);
//   auto folder = args.required_path("path", [&] { return record_error(state, path_too_long_error(...)); });
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/stored_values.hpp"
#include "dispatch/call.hpp"
#include "dispatch/reject.hpp"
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

  // A path argument as text. One longer than the system takes is refused before it is copied
  // or anything is done with it: the command rejects with `too_long()`, its "too long" error
  // (path_too_long_error, recorded where the command records its failures).
  template <class TooLong>
  std::string required_path(std::string_view key, TooLong&& too_long) const {
    return required(key, [&](const json::Value& v) { return read_path(v, too_long); });
  }
  // A list of paths, each held to the same limit.
  template <class TooLong>
  std::vector<std::string> required_paths(std::string_view key, TooLong&& too_long) const {
    return required(key, [&](const json::Value& v) {
      return json::read_list(v, [&](const json::Value& item) { return read_path(item, too_long); });
    });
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

  template <class TooLong>
  static std::string read_path(const json::Value& v, TooLong& too_long) {
    if (v.is_string() && path_too_long(v.get_ref<const std::string&>())) reject(too_long());
    return json::read_string(v);
  }

  std::string_view command_;
  const json::Value& args_;
};

}  // namespace varn::desktop
