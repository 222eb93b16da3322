// Native open and save dialogs on GTK3.
#include <filesystem>
#include <memory>

#include "engines/webkitgtk/engine.hpp"
#include "varn/platform/utf8.hpp"

namespace varn::shell::detail {

namespace {

using Json = nlohmann::ordered_json;

// Outlives choose_paths, which returns before the user answers; the response handler deletes it.
struct Pending {
  std::function<void(Json)> chosen;
  bool multiple = false;
};

// The flag decides the shape, not the number of picks: without multiple the result is one string
// or null, with it an array, even for a single file.
Json chosen_paths(GtkFileChooser* chooser, bool multiple) {
  if (!multiple) {
    char* name = gtk_file_chooser_get_filename(chooser);
    if (!name) return nullptr;
    // File names may be any bytes while JSON text must be UTF-8, hence the conversion.
    std::string path = platform::lossy_utf8(name);
    g_free(name);
    return path;
  }
  Json out = Json::array();
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* item = names; item; item = item->next) {
    out.push_back(platform::lossy_utf8(static_cast<const char*>(item->data)));
    // The caller owns both the names and the list, so each name is freed here and the nodes after
    // the loop.
    g_free(item->data);
  }
  g_slist_free(names);
  return out;
}

}  // namespace

void WebKitGtkEngine::choose_paths(const PathRequest& request, std::function<void(Json)> chosen) {
  GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(request.title.empty() ? nullptr : request.title.c_str(),
                                                             window_ ? GTK_WINDOW(window_) : nullptr, action, nullptr,
                                                             nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // GTK does not allow multiple selection in a save dialog.
  if (!request.save) gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!request.default_path.empty()) {
    std::error_code error;
    std::filesystem::path path(request.default_path);
    // With the error code, a path that cannot be examined counts as no directory instead of
    // throwing.
    if (std::filesystem::is_directory(path, error)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (request.save) {
      // For a save, "/tmp/a.txt" opens /tmp with a.txt filled in; a bare "a.txt" sets just the
      // name.
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }
  for (const auto& [name, extensions] : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& extension : extensions) {
      // Extensions come without a dot: "txt" becomes "*.txt", while "*" matches every file.
      gtk_file_filter_add_pattern(filter, extension == "*" ? "*" : ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }

  auto* pending = new Pending{std::move(chosen), request.multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<Pending> answer(static_cast<Pending*>(data));
                     // Stays null when the user cancels, also with multiple, so a cancelled dialog
                     // differs from an empty array.
                     Json result = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       result = chosen_paths(GTK_FILE_CHOOSER(native), answer->multiple);
                     }
                     answer->chosen(std::move(result));
                     // Releases the reference gtk_file_chooser_native_new gave; no window owns a
                     // native dialog, so it would stay in memory otherwise.
                     g_object_unref(native);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace varn::shell::detail
