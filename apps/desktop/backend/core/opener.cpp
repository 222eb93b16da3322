#include "core/opener.hpp"

#include <system_error>

#include "varn/platform/detached_program.hpp"
#include "varn/platform/paths.hpp"
#include "varn/settings/locations.hpp"

namespace varn::desktop {
namespace fs = std::filesystem;

namespace {

VarnError not_there(const fs::path& path) {
  return make_error(ErrorKind::notFound, ErrorComponent::app, "open folder")
      .set_message("That folder isn't there", "It may have been moved or deleted since VARN last looked.")
      .add_context("path", path);
}

}  // namespace

std::optional<VarnError> open_in_explorer(const fs::path& path, const std::string& program) {
  std::error_code ec;
  auto st = fs::status(path, ec);  // links followed
  if (ec || !fs::exists(st)) return not_there(path);
  fs::path target = path;
  if (!fs::is_directory(st)) {
    target = path.parent_path();
    if (target.empty()) target = ".";
  }
  if (auto failure = platform::start_detached_program(program, {target.string()})) {
    return make_error(ErrorKind::internal, ErrorComponent::app, "open folder")
        .set_message("VARN couldn't open that folder",
                     "Windows would not open the file manager. You can browse to it yourself instead.")
        .add_context("path", path)
        .set_technical_text(*failure)
        .add_action(Remedy::showDetails);
  }
  return std::nullopt;
}

std::optional<VarnError> reveal_in_allowed_folder(const fs::path& path, std::span<const fs::path> allowed,
                                                  const std::string& program) {
  auto resolved = platform::canonical_path(path);
  if (!resolved) return not_there(path);
  for (const auto& root : allowed) {
    if (settings::is_same_or_inside(root, *resolved)) return open_in_explorer(*resolved, program);
  }
  return make_error(ErrorKind::invalid, ErrorComponent::app, "open folder")
      .set_message("VARN only opens this server's folders",
                   "That location is outside the server folder and its backups, so VARN won't open it.")
      .add_context("path", path);
}

}  // namespace varn::desktop
