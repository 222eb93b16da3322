// The shell's own commands: event subscriptions and the native open and save dialogs.
#include "core.hpp"
#include "varn/shell/policy.hpp"

namespace varn::shell::detail {

namespace {

// For key `title`, command `plugin:dialog|open` and reason `r` this gives "invalid args `title`
// for command `plugin:dialog|open`: r". The tests compare these texts letter for letter.
std::string complaint(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// An optional text argument; false (with the call rejected) when it has another type.
bool optional_text(const Json& args, const char* key, std::string_view command, const Reply& reply, std::string& out) {
  // Args that are no object, a missing key and an explicit null all count as not given: the call
  // goes on and `out` keeps the caller's default.
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return true;
  if (!args[key].is_string()) {
    reply.reject(complaint(key, command, "invalid type: expected a string"));
    return false;
  }
  out = args[key].get<std::string>();
  return true;
}

// Follows the same contract as optional_text: on false the reply is already settled, so the caller
// just returns. Nothing is converted, so the string "yes" is refused.
bool optional_flag(const Json& args, const char* key, std::string_view command, const Reply& reply, bool& out) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return true;
  if (!args[key].is_boolean()) {
    reply.reject(complaint(key, command, "invalid type: expected a boolean"));
    return false;
  }
  out = args[key].get<bool>();
  return true;
}

void listen(Core& core, const Json& args, const Reply& reply) {
  constexpr std::string_view command = "plugin:event|listen";
  if (!args.is_object() || !args.contains("event")) {
    reply.reject(complaint("event", command, "command plugin:event|listen missing required key event"));
    return;
  }
  if (!args["event"].is_string() || args["event"].get_ref<const std::string&>().empty()) {
    reply.reject(complaint("event", command, "invalid type: expected a non-empty string"));
    return;
  }
  // Ids come from a counter, so two subscriptions to one event get different ids and can be ended
  // separately.
  auto id = core.next_listener++;
  core.listeners[id] = args["event"].get<std::string>();
  reply.resolve(id);
}

void unlisten(Core& core, const Json& args, const Reply& reply) {
  constexpr std::string_view command = "plugin:event|unlisten";
  if (!args.is_object() || !args.contains("eventId")) {
    reply.reject(complaint("eventId", command, "command plugin:event|unlisten missing required key eventId"));
    return;
  }
  // Refuses negative numbers such as -1 and fractions as well as other types, so the conversion to
  // uint64 below cannot wrap.
  if (!args["eventId"].is_number_unsigned()) {
    reply.reject(complaint("eventId", command, "invalid type: expected an unsigned integer"));
    return;
  }
  // Erasing an unknown id does nothing and still resolves with null, so ending a subscription
  // twice is no error. An event name in the args is not looked at.
  core.listeners.erase(args["eventId"].get<std::uint64_t>());
  reply.resolve(nullptr);
}

// The answer as the dialog-answer hook hears it.
void tell_answer(const std::weak_ptr<Core>& weak, bool save, const Json& result) {
  // The user may answer after the application has ended; then there is no hook left to tell.
  auto core = weak.lock();
  if (!core || !core->dialog_answered) return;
  std::vector<std::string> paths;
  // One path comes as a string and several as an array. Any other answer, such as null, reaches
  // the hook as an empty list.
  if (result.is_string()) paths.push_back(result.get<std::string>());
  if (result.is_array())
    for (const auto& path : result)
      if (path.is_string()) paths.push_back(path.get<std::string>());
  ShellHandle shell = core->handle();
  core->dialog_answered(shell, save ? DialogAction::save : DialogAction::open, paths);
}

void open_file_dialog(Core& core, const Json& args, const Reply& reply, bool save) {
  std::string_view command = save ? "plugin:dialog|save" : "plugin:dialog|open";
  PathRequest request;
  request.save = save;
  if (!optional_text(args, "title", command, reply, request.title)) return;
  if (!optional_text(args, "defaultPath", command, reply, request.default_path)) return;
  // A save dialog does not read these two flags, so even a value of the wrong type passes
  // unnoticed there.
  if (!save) {
    if (!optional_flag(args, "directory", command, reply, request.directory)) return;
    if (!optional_flag(args, "multiple", command, reply, request.multiple)) return;
  }
  if (args.is_object() && args.contains("filters") && !args["filters"].is_null()) {
    const auto& list = args["filters"];
    bool well_formed = list.is_array();
    // When `filters` is not a list, an empty array is walked instead, so the loop body never sees
    // a value of another shape.
    for (const auto& filter : well_formed ? list : Json::array()) {
      if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
          !filter.contains("extensions") || !filter["extensions"].is_array()) {
        well_formed = false;
        break;
      }
      std::vector<std::string> extensions;
      for (const auto& extension : filter["extensions"]) {
        if (!extension.is_string()) {
          // Leaves only the inner loop. The half-read filter is still added, but well_formed stays
          // false and the whole request is refused below.
          well_formed = false;
          break;
        }
        extensions.push_back(extension.get<std::string>());
      }
      request.filters.emplace_back(filter["name"].get<std::string>(), std::move(extensions));
    }
    if (!well_formed) {
      reply.reject(complaint("filters", command, "expected a list of {name, extensions}"));
      return;
    }
  }
  // The callback holds the core weakly, so an open dialog does not keep the application alive, and
  // it holds its own copy of the reply. `request` is a local, so an engine that needs it after
  // this call has to copy it.
  core.engine->choose_paths(request, [core = core.weak_from_this(), reply, save](Json result) {
    // The hook hears the answer before the page does, so what it records is in place when the page
    // goes on.
    tell_answer(core, save, result);
    reply.resolve(result);
  });
}

}  // namespace

// Every path either answers the reply or hands it to the engine's dialog callback. With dialogs
// switched off, their commands get the same answer as unknown names.
void run_shell_command(Core& core, const std::string& name, const Json& args, const Reply& reply) {
  if (name == "plugin:event|listen") return listen(core, args, reply);
  if (name == "plugin:event|unlisten") return unlisten(core, args, reply);
  if (core.dialogs && name == "plugin:dialog|open") return open_file_dialog(core, args, reply, false);
  if (core.dialogs && name == "plugin:dialog|save") return open_file_dialog(core, args, reply, true);
  reply.reject(not_found_message(name));
}

}  // namespace varn::shell::detail
