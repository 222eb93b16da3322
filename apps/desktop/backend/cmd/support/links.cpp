/*
 * Opens links and the log folder outside the application, both through the program that
 * file_manager_program names. A link is started only after is_allowed_link has matched it;
 * discord_url starts nothing and hands the community link back as text.
 */
#include "cmd/support/links.hpp"

#include <algorithm>
#include <string>

#include "cmd/support/wording.hpp"
#include "core/log_targets.hpp"
#include "core/opener.hpp"
#include "core/state.hpp"
#include "dispatch/args.hpp"
#include "dispatch/commands.hpp"
#include "dispatch/reject.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/detached_program.hpp"

namespace varn::desktop::cmd {

// The match is exact, so an allowed address that lacks its final slash is refused, and so is one
// with a query added.
bool is_allowed_link(std::string_view url) {
  return std::find(kAllowedLinks.begin(), kAllowedLinks.end(), url) != kAllowedLinks.end();
}

async::Task<void> open_external(Call& call) {
  const std::string url = Args(call).required("url", [](const json::Value& v) { return json::read_string(v); });
  if (!is_allowed_link(url)) {
    log::warn(kSupportLogTarget, "refused to open an unexpected link", {{"url", url}});
    reject(unexpected_link_error());
  }
  // Started from an argument vector: the link is one argument and never passes a shell.
  if (auto failure = platform::start_detached_program(call.app->state().file_manager_program(), {url})) {
    reject(browser_failed_error(*failure));
  }
  call.reply.resolve(nullptr);
  co_return;
}

async::Task<void> discord_url(Call& call) {
  call.reply.resolve(std::string(kCommunityLink));
  co_return;
}

async::Task<void> open_log_folder(Call& call) {
  AppState& state = call.app->state();
  // The folder is optional, so it must be checked before it is dereferenced for opening.
  const auto& folder = state.log_dir();
  if (!folder) {
    reject(no_log_folder_error());
  }
  if (auto failure = open_in_explorer(*folder, state.file_manager_program())) reject(std::move(*failure));
  call.reply.resolve(nullptr);
  co_return;
}

}  // namespace varn::desktop::cmd
