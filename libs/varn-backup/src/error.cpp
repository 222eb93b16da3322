/*
 * Builds the errors the backup code reports and turns them into text for people. A factory fixes
 * the kind and fills in the details that go with it, such as a path, a text, byte counts or the
 * i/o error underneath. fmt_backup_error later switches on that kind and reads back the same
 * details, so a factory and its case must be changed together. Details that a kind does not use
 * are not read for it.
 */
#include "varn/backup/error.hpp"

#include "varn/platform/paths.hpp"

namespace varn::backup {

BackupError BackupError::not_a_server_directory(std::filesystem::path path) {
  return {Kind::NotAServerDirectory, std::move(path)};
}
BackupError BackupError::damaged(std::string text) { return {Kind::Damaged, std::move(text)}; }
BackupError BackupError::checksum_mismatch() { return BackupError(Kind::ChecksumMismatch); }
BackupError BackupError::unsafe_path() { return BackupError(Kind::UnsafePath); }
BackupError BackupError::not_found(std::string id) { return {Kind::NotFound, std::move(id)}; }
BackupError BackupError::not_enough_space(std::uint64_t needed, std::uint64_t available) {
  BackupError e(Kind::NotEnoughSpace);
  e.needed_ = needed;
  e.available_ = available;
  return e;
}
BackupError BackupError::snapshot_failed(std::string text) { return {Kind::SnapshotFailed, std::move(text)}; }
// The count goes into needed_, the field not_enough_space also fills, so what that field means
// depends on the kind. The list may be shorter than the count: it holds the first paths only.
BackupError BackupError::files_would_be_lost(std::uint64_t count, std::vector<std::string> first) {
  BackupError e(Kind::files_would_be_lost);
  e.needed_ = count;
  e.paths_ = std::move(first);
  return e;
}
BackupError BackupError::backups_folder_is_link(std::filesystem::path path) {
  return {Kind::backups_folder_is_link, std::move(path)};
}
// Keeps both the path and the cause, since the message names the lock file and then says why it
// failed.
BackupError BackupError::lock_unusable(std::filesystem::path path, platform::IoError error) {
  BackupError e(Kind::lock_unusable, std::move(path));
  e.io_ = std::move(error);
  return e;
}
BackupError BackupError::restore_unsettled(std::filesystem::path path) {
  return {Kind::restore_unsettled, std::move(path)};
}
BackupError BackupError::restore_record_unreadable(std::filesystem::path path) {
  return {Kind::restore_record_unreadable, std::move(path)};
}
BackupError BackupError::io(platform::IoError error) {
  BackupError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// kind added without its text.
std::string fmt_backup_error(const BackupError& error) {
  using Kind = BackupError::Kind;
  switch (error.kind()) {
    case Kind::NotAServerDirectory:
      return platform::path_display(error.path()) + " is not a server directory";
    case Kind::Damaged:
      return "the backup archive is damaged: " + error.text();
    case Kind::ChecksumMismatch:
      return "this backup does not match its recorded checksum and may be corrupt";
    case Kind::UnsafePath:
      return "the archive contains an entry that would write outside the server folder";
    case Kind::NotFound:
      return "no backup with id " + error.text();
    case Kind::NotEnoughSpace:
      return "needs about " + std::to_string(error.needed()) + " bytes of free space but only " +
             std::to_string(error.available()) + " are available";
    case Kind::SnapshotFailed:
      return "the safety snapshot could not be created, so the restore was not started: " + error.text();
    case Kind::files_would_be_lost: {
      std::string out = "the restore would replace " + std::to_string(error.lost_count()) +
                        (error.lost_count() == 1 ? " file" : " files") + " that the safety snapshot does not hold:";
      for (std::size_t i = 0; i < error.lost_paths().size(); ++i) out += (i ? ", " : " ") + error.lost_paths()[i];
      // The dots say that paths were left out: a count of 5 with the paths a and b ends in "hold:
      // a, b, ...", while a count of 2 ends in "hold: a, b".
      if (error.lost_count() > error.lost_paths().size()) out += ", ...";
      return out;
    }
    case Kind::backups_folder_is_link:
      return "the backups folder " + platform::path_display(error.path()) + " is a link, which is not followed";
    case Kind::lock_unusable:
      return "the lock file " + platform::path_display(error.path()) +
             " cannot be used: " + (error.io_error() ? error.io_error()->message() : std::string("i/o error"));
    // The path this kind carries is not put into the text; the same goes for
    // restore_record_unreadable below.
    case Kind::restore_unsettled:
      return "an earlier restore of this folder was cut short and is not settled";
    case Kind::restore_record_unreadable:
      return "the record of an earlier restore of this folder that was cut short cannot be read";
    case Kind::Io:
      return error.io_error() ? error.io_error()->message() : std::string("i/o error");
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

}  // namespace varn::backup
