// The file manager's commands: everything they do happens inside the open server's folder.
#include "cmd/files/commands.hpp"
#include "dispatch/commands.hpp"

namespace varn::desktop::cmd {

void register_files_commands(CommandTable& table) {
  table.install("list_files", &list_files);
  table.install("read_file", &read_file);
  table.install("write_file", &write_file);
  table.install("create_folder", &create_folder);
  table.install("rename_path", &rename_path);
  table.install("delete_paths", &delete_paths);
  table.install("import_files", &import_files);
  table.install("export_file", &export_file);
  table.install("preview_image", &preview_image);
  table.install("open_server_folder", &open_server_folder);
  table.install("disk_usage", &disk_usage);
  table.install("search_files", &search_files);
}

}  // namespace varn::desktop::cmd
