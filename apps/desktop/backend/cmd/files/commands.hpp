// The file manager's front-end commands.
#pragma once

#include "dispatch/call.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

async::Task<void> list_files(Call& call);
async::Task<void> read_file(Call& call);
async::Task<void> write_file(Call& call);
async::Task<void> create_folder(Call& call);
async::Task<void> rename_path(Call& call);
// Paths are deleted in the order given and the first failure ends the run: if the second of three
// fails, the first stays deleted and the third is not tried.
async::Task<void> delete_paths(Call& call);
async::Task<void> import_files(Call& call);
async::Task<void> export_file(Call& call);
async::Task<void> preview_image(Call& call);
async::Task<void> open_server_folder(Call& call);
async::Task<void> disk_usage(Call& call);
async::Task<void> search_files(Call& call);

}  // namespace varn::desktop::cmd
