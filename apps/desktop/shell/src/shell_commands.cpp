// The shell's own commands: event subscriptions and the native open and save dialogs.
#include <filesystem>

#include "core.hpp"
#include "varn/shell/policy.hpp"

namespace varn::shell::detail {

namespace {

std::string complaint(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// An optional text argument; false (with the call rejected) when it has another type.
bool optional_text(const Json& args, const char* key, std::string_view command, const Reply& reply, std::string& out) {
  if (!args.is_object() || !args.contains(key) || args[key].is_null()) return true;
  if (!args[key].is_string()) {
    reply.reject(complaint(key, command, "invalid type: expected a string"));
    return false;
  }
  out = args[key].get<std::string>();
  return true;
}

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
  if (!args["eventId"].is_number_unsigned()) {
    reply.reject(complaint("eventId", command, "invalid type: expected an unsigned integer"));
    return;
  }
  core.listeners.erase(args["eventId"].get<std::uint64_t>());
  reply.resolve(nullptr);
}

struct DialogRequest {
  std::weak_ptr<Core> core;
  Reply reply;
  bool multiple = false;
  bool save = false;
};

// The answer as the dialog-answer hook hears it.
void tell_answer(const DialogRequest& request, const Json& result) {
  auto core = request.core.lock();
  if (!core || !core->dialog_answered) return;
  std::vector<std::string> paths;
  if (result.is_string()) paths.push_back(result.get<std::string>());
  if (result.is_array())
    for (const auto& path : result)
      if (path.is_string()) paths.push_back(path.get<std::string>());
  AppHandle app = core->handle();
  core->dialog_answered(app, request.save ? DialogAction::save : DialogAction::open, paths);
}

Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    char* name = gtk_file_chooser_get_filename(chooser);
    if (!name) return nullptr;
    std::string path = valid_utf8(name);
    g_free(name);
    return path;
  }
  Json out = Json::array();
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) {
    out.push_back(valid_utf8(static_cast<const char*>(item->data)));
    g_free(item->data);
  }
  g_slist_free(names);
  return out;
}

}  // namespace

void open_file_dialog(Core& core, const Json& args, const Reply& reply, bool save) {
  std::string_view command = save ? "plugin:dialog|save" : "plugin:dialog|open";
  std::string title, default_path;
  bool directory = false, multiple = false;
  if (!optional_text(args, "title", command, reply, title)) return;
  if (!optional_text(args, "defaultPath", command, reply, default_path)) return;
  if (!save) {
    if (!optional_flag(args, "directory", command, reply, directory)) return;
    if (!optional_flag(args, "multiple", command, reply, multiple)) return;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  if (args.is_object() && args.contains("filters") && !args["filters"].is_null()) {
    const auto& list = args["filters"];
    bool well_formed = list.is_array();
    for (const auto& filter : well_formed ? list : Json::array()) {
      if (!filter.is_object() || !filter.contains("name") || !filter["name"].is_string() ||
          !filter.contains("extensions") || !filter["extensions"].is_array()) {
        well_formed = false;
        break;
      }
      std::vector<std::string> extensions;
      for (const auto& extension : filter["extensions"]) {
        if (!extension.is_string()) {
          well_formed = false;
          break;
        }
        extensions.push_back(extension.get<std::string>());
      }
      filters.emplace_back(filter["name"].get<std::string>(), std::move(extensions));
    }
    if (!well_formed) {
      reply.reject(complaint("filters", command, "expected a list of {name, extensions}"));
      return;
    }
  }

  GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(),
                                                             core.window ? GTK_WINDOW(core.window) : nullptr, action,
                                                             nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (!save) gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!default_path.empty()) {
    std::error_code error;
    std::filesystem::path path(default_path);
    if (std::filesystem::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (save) {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  for (const auto& [name, extensions] : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& extension : extensions) {
      gtk_file_filter_add_pattern(filter, extension == "*" ? "*" : ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }

  auto* request = new DialogRequest{core.weak_from_this(), reply, multiple, save};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<DialogRequest> pending(static_cast<DialogRequest*>(data));
                     Json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       result = chosen_paths(GTK_FILE_CHOOSER(native), pending->multiple);
                     }
                     tell_answer(*pending, result);
                     pending->reply.resolve(result);
                     g_object_unref(native);
                   }),
                   request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void run_shell_command(Core& core, const std::string& name, const Json& args, const Reply& reply) {
  if (name == "plugin:event|listen") return listen(core, args, reply);
  if (name == "plugin:event|unlisten") return unlisten(core, args, reply);
  if (core.dialogs && name == "plugin:dialog|open") return open_file_dialog(core, args, reply, false);
  if (core.dialogs && name == "plugin:dialog|save") return open_file_dialog(core, args, reply, true);
  reply.reject(not_found_message(name));
}

}  // namespace varn::shell::detail
