#include "core/wording.hpp"

#include <charconv>

#include "varn/settings/store.hpp"

namespace varn::desktop {

VarnError io_user_error(const platform::IoError& error, ErrorComponent component, std::string_view operation,
                        std::string_view subject) {
  const std::string s(subject);
  VarnError e;
  switch (error.kind()) {
    case platform::IoErrorKind::not_found:
      e = make_error(ErrorKind::notFound, component, operation)
              .set_message("VARN couldn't find that file",
                           s + " is no longer where VARN expected it. It may have been moved, renamed or deleted.")
              .add_action(Remedy::openServerFolder);
      break;
    case platform::IoErrorKind::permission_denied:
      e = make_error(ErrorKind::permissionDenied, component, operation)
              .set_message("VARN isn't allowed to open that file",
                           "Windows refused access to " + s +
                               ". This usually means the Minecraft server still has it open, or the folder "
                               "belongs to a different Windows account.")
              .add_action(Remedy::stopServer)
              .add_action(Remedy::retry);
      break;
    case platform::IoErrorKind::storage_full:
      e = make_error(ErrorKind::diskSpace, component, operation)
              .set_message("The disk is full", "There is no room left on the drive to write " + s + ".")
              .add_action(Remedy::freeDiskSpace);
      break;
    default:
      e = make_error(ErrorKind::internal, component, operation)
              .set_message("Something went wrong", "VARN couldn't finish working with " + s + ".");
      break;
  }
  e.set_technical(error);
  e.add_action(Remedy::showDetails);
  return e;
}

VarnError io_user_error(const std::error_code& error, ErrorComponent component, std::string_view operation,
                        std::string_view subject) {
  return io_user_error(platform::IoError::from_error_code(error), component, operation, subject);
}

VarnError too_long_error(ErrorComponent component, std::string_view operation, std::string_view what,
                         std::size_t characters) {
  return make_error(ErrorKind::invalid, component, operation)
      .set_message("That " + std::string(what) + " is too long",
                   "Keep it to " + std::to_string(characters) + " characters or fewer.");
}

VarnError path_too_long_error(ErrorComponent component, std::string_view operation) {
  return make_error(ErrorKind::invalid, component, operation)
      .set_message("That path is too long",
                   "Windows can't use a path that long. Choose a file or folder with a shorter path.");
}

VarnError settings_full_error(std::string_view operation) {
  return make_error(ErrorKind::invalid, ErrorComponent::settings, operation)
      .set_message("VARN's settings are full",
                   "Keeping this would make VARN's settings file larger than the " +
                       format_byte_size(settings::kMaxSettingsFileBytes) +
                       " it reads when it starts. Remove servers or scheduled tasks you no longer need, then try "
                       "again.");
}

VarnError missing_part_error(ErrorComponent component, std::string_view operation, std::string_view technical) {
  return make_error(ErrorKind::internal, component, operation)
      .set_message("A part of VARN is missing",
                   "VARN couldn't load one of its own parts, so it can't do this. Reinstall VARN to put it back; "
                   "your servers, settings and backups stay as they are.")
      .set_technical_text(technical)
      .add_action(Remedy::showDetails);
}

std::string format_byte_size(std::uint64_t bytes) {
  struct Unit {
    std::uint64_t size;
    const char* name;
    int decimals;
  };
  static constexpr Unit kUnits[] = {
      {1ull << 40, " TB", 1}, {1ull << 30, " GB", 1}, {1ull << 20, " MB", 0}, {1ull << 10, " KB", 0}};
  for (const auto& unit : kUnits) {
    if (bytes < unit.size) continue;
    double q = static_cast<double>(bytes) / static_cast<double>(unit.size);
    char buf[64];
    // to_chars rounds the exact binary value to nearest, ties to even, in any locale.
    auto res = std::to_chars(buf, buf + sizeof buf, q, std::chars_format::fixed, unit.decimals);
    return std::string(buf, res.ptr) + unit.name;
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace varn::desktop
