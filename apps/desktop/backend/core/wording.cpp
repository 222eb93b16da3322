/*
 * Builds the errors and notices that users read. File-system failures pass through one switch that
 * picks kind, wording and remedies from the kind of I/O error; the other builders use set
 * sentences with the caller's values put in. System messages go into the technical part of an
 * error, while the notice about a failed save quotes its reason in the sentence itself. The
 * functions share no changing state, so they can be called in any order.
 */
#include "core/wording.hpp"

#include <charconv>

#include "varn/platform/paths.hpp"
#include "varn/settings/store.hpp"

namespace varn::desktop {

VarnError io_user_error(const platform::IoError& error, ErrorComponent component, std::string_view operation,
                        std::string_view subject) {
  // A string_view cannot be joined to a string with +, so the subject is copied once for all
  // branches.
  const std::string s(subject);
  VarnError e;
  switch (error.kind()) {
    case platform::IoErrorKind::not_found:
      e = make_error(ErrorKind::notFound, component, operation)
              .set_message("VARN couldn't find that file",
                           s + " is no longer where VARN expected it. It may have been moved, renamed or deleted.")
              .add_action(Remedy::openServerFolder);
      break;
    // Stopping the server is offered ahead of retrying, because a retry while the server still
    // holds the file would fail again.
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
    // Kinds without a case of their own end here as an internal error, with no remedy beyond the
    // details added below.
    default:
      e = make_error(ErrorKind::internal, component, operation)
              .set_message("Something went wrong", "VARN couldn't finish working with " + s + ".");
      break;
  }
  // Done after the switch, so each branch carries the system's own error and offers to show it.
  e.set_technical(error);
  e.add_action(Remedy::showDetails);
  return e;
}

VarnError io_user_error(const std::error_code& error, ErrorComponent component, std::string_view operation,
                        std::string_view subject) {
  // Converting first keeps a single set of wording: an error code and an IoError of the same kind
  // read alike.
  return io_user_error(platform::IoError::from_error_code(error), component, operation, subject);
}

// `what` follows "That" in the title, so pass a noun without an article: "server name" with 256
// gives "That server name is too long". `characters` should be the limit given to longer_than,
// which accepts a text of exactly that length, as "or fewer" says.
VarnError too_long_error(ErrorComponent component, std::string_view operation, std::string_view what,
                         std::size_t characters) {
  return make_error(ErrorKind::invalid, component, operation)
      .set_message("That " + std::string(what) + " is too long",
                   "Keep it to " + std::to_string(characters) + " characters or fewer.");
}

// No limit is named in the sentence: path_too_long counts bytes, and how many characters those
// make depends on the path.
VarnError path_too_long_error(ErrorComponent component, std::string_view operation) {
  return make_error(ErrorKind::invalid, component, operation)
      .set_message("That path is too long",
                   "Your computer can't use a path that long. Choose a file or folder with a shorter path.");
}

// The size comes from the constant, so the sentence follows any change to it. Below 1 GB the
// formatter shows no decimals, so a limit that is not a whole number of its unit appears rounded.
VarnError settings_full_error(std::string_view operation) {
  return make_error(ErrorKind::invalid, ErrorComponent::settings, operation)
      .set_message("VARN's settings are full",
                   "Keeping this would make VARN's settings file larger than the " +
                       format_byte_size(settings::kMaxSettingsFileBytes) +
                       " it reads when it starts. Remove servers or scheduled tasks you no longer need, then try "
                       "again.");
}

// The loader's words go into the technical part, leaving the explanation readable without them.
VarnError missing_part_error(ErrorComponent component, std::string_view operation, std::string_view technical) {
  return make_error(ErrorKind::internal, component, operation)
      .set_message("A part of VARN is missing",
                   "VARN couldn't load one of its own parts, so it can't do this. Reinstall VARN to put it back; "
                   "your servers, settings and backups stay as they are.")
      .set_technical_text(technical)
      .add_action(Remedy::showDetails);
}

// Divides by the largest unit that is not greater than the count, then rounds. 1536 is 1.5 KB and
// shows as "2 KB", and 2560 is 2.5 KB and also shows as "2 KB", as ties go to the even digit.
std::string format_byte_size(std::uint64_t bytes) {
  struct Unit {
    std::uint64_t size;
    const char* name;
    int decimals;
  };
  // Must stay ordered from largest to smallest, because the loop takes the first unit that fits.
  static constexpr Unit kUnits[] = {
      {1ull << 40, " TB", 1}, {1ull << 30, " GB", 1}, {1ull << 20, " MB", 0}, {1ull << 10, " KB", 0}};
  for (const auto& unit : kUnits) {
    // The unit is settled before rounding, so 1048575 bytes show as "1024 KB" and not "1 MB".
    if (bytes < unit.size) continue;
    double q = static_cast<double>(bytes) / static_cast<double>(unit.size);
    // Ample room: the largest 64-bit count gives "16777216.0", ten characters, so the conversion
    // cannot run out of space and its error code is not consulted.
    char buf[64];
    // to_chars rounds the exact binary value to nearest, ties to even, in any locale.
    auto res = std::to_chars(buf, buf + sizeof buf, q, std::chars_format::fixed, unit.decimals);
    return std::string(buf, res.ptr) + unit.name;
  }
  // Reached below 1024 bytes, zero included, where the exact count is shown.
  return std::to_string(bytes) + " bytes";
}

VarnError no_server_error() {
  return make_error(ErrorKind::conflict, ErrorComponent::app, "use server")
      .set_message("No server is open", "Open or create a server first, then try again.");
}

// The path travels as context instead of being put into the sentence; the two builders below do
// the same.
VarnError folder_not_there_error(const std::filesystem::path& path) {
  return make_error(ErrorKind::notFound, ErrorComponent::app, "open folder")
      .set_message("That folder isn't there", "It may have been moved or deleted since VARN last looked.")
      .add_context("path", path);
}

// `technical` is kept apart from the explanation, and the added action lets the user see it.
VarnError file_manager_failed_error(const std::filesystem::path& path, std::string_view technical) {
  return make_error(ErrorKind::internal, ErrorComponent::app, "open folder")
      .set_message("VARN couldn't open that folder",
                   "Windows would not open the file manager. You can browse to it yourself instead.")
      .add_context("path", path)
      .set_technical_text(technical)
      .add_action(Remedy::showDetails);
}

VarnError outside_allowed_folders_error(const std::filesystem::path& path) {
  return make_error(ErrorKind::invalid, ErrorComponent::app, "open folder")
      .set_message("VARN only opens this server's folders",
                   "That location is outside the server folder and its backups, so VARN won't open it.")
      .add_context("path", path);
}

// `reason` lands in the middle of the text and is followed by a full stop, so it should not end
// with one itself.
Notice settings_not_saved_notice(std::string_view reason) {
  return Notice{NoticeTone::danger, "Your settings aren't being saved",
                "VARN couldn't write its settings file: " + std::string(reason) +
                    ". Changes you make now are kept only until VARN closes."};
}

// Used both for a file set aside while loading and for one set aside by a later save, so the
// wording has to suit either moment.
Notice settings_set_aside_notice(const std::filesystem::path& kept) {
  return Notice{NoticeTone::danger, "VARN couldn't read its settings file",
                "It was kept as " + platform::path_display(kept) +
                    " and VARN started with fresh settings, so your server list is empty. Your server folders "
                    "are untouched: open them again to add them back."};
}

}  // namespace varn::desktop
