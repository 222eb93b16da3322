/*
 * Puts backup and restore outcomes into the user's words, as VarnError values for failures and
 * Notice values for messages. backup_user_error is the base: it maps each engine error kind to a
 * title, an explanation and remedies, and restore_user_error and folder_refusal_error start from
 * its result and then relabel or extend it. The remaining functions build their texts directly.
 * They only build values: showing, recording or acting on them is left to the caller.
 */
#include "shared/backups/wording.hpp"

#include <algorithm>
#include <string>
#include <variant>

#include "core/wording.hpp"
#include "shared/backups/views.hpp"
#include "varn/platform/paths.hpp"

namespace varn::desktop::shared {

namespace {

using Kind = backup::BackupError::Kind;

// This sentence and the next are appended to other text after a space, so each has to stand as a
// full sentence of its own.
constexpr std::string_view kNotTouched = "Nothing on your server has been changed.";
constexpr std::string_view kPartWay =
    "Your server files were part-way through being replaced. Restore the safety copy VARN made to put it back the "
    "way it was.";

std::string quoted_path(const std::filesystem::path& path) { return "\"" + platform::path_display(path) + "\""; }

// A refusal that trying again at once cannot mend.
bool retry_cannot_help(const backup::BackupError& error) {
  // In these three cases something on disk has to change first: an unfinished restore, its
  // unreadable record or whatever stands at the lock file's place. restore_user_error uses this to
  // leave out the retry button.
  return error.kind() == Kind::restore_unsettled || error.kind() == Kind::restore_record_unreadable ||
         error.kind() == Kind::lock_unusable;
}

}  // namespace

// Builds the sentence in three parts: the counts, the named paths and the remark on links. With
// count 3, links 1 and the single path a, it gives: 2 files and 1 link could not be included,
// among them "a". The remark on links then follows.
std::string left_out_sentence(std::uint64_t count, std::uint64_t links, const std::vector<std::string>& paths) {
  // Keeps the unsigned subtraction below from wrapping round. With 5 links in a count of 3, links
  // becomes 3 and files 0, so the text says "3 links".
  links = std::min(links, count);
  auto counted = [](std::uint64_t n, const char* one, const char* many) {
    return n == 1 ? std::string("1 ") + one : std::to_string(n) + " " + many;
  };
  const std::uint64_t files = count - links;
  // A kind with no items is not mentioned, unless both are zero: then the first branch gives "0
  // files". The callers in views.cpp and in backup_finished_notice ask for the sentence only when
  // the count is above zero.
  std::string out = links == 0   ? counted(files, "file", "files")
                    : files == 0 ? counted(links, "link", "links")
                                 : counted(files, "file", "files") + " and " + counted(links, "link", "links");
  out += " could not be included";
  if (!paths.empty()) {
    // The list of paths may be shorter than the count, and "among them" tells the user that it is
    // incomplete.
    out += paths.size() < count ? ", among them " : ": ";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i > 0) out += ", ";
      out += "\"" + paths[i] + "\"";
    }
  }
  out += ".";
  if (links > 0) out += " Backups never follow links, so what a link leads to is not in this backup.";
  return out;
}

// Does not compare the two versions, so the caller has to make sure they differ before showing
// this. The old version is named twice, the second time for the world files that come back with
// it.
std::string version_change_warning(std::string_view then, std::string_view now) {
  const std::string was(then);
  return "This backup was taken from Minecraft " + was + ", but the server is now on " + std::string(now) +
         ". Restoring it will also put the " + was +
         " world files back. Minecraft can usually upgrade a world, but it cannot downgrade one.";
}

// Each case that returns from the switch sets its own kind, component, operation, message and
// remedies; only Io leaves it and is worded at the end. The engine's own text goes along as
// technical text. The component and operation set here are starting values: restore_user_error and
// folder_refusal_error overwrite both, so changing them here does not change what those two
// report.
VarnError backup_user_error(const backup::BackupError& error) {
  const std::string technical = backup::fmt_backup_error(error);
  switch (error.kind()) {
    case Kind::NotAServerDirectory:
      return make_error(ErrorKind::notFound, ErrorComponent::backup, "create backup")
          .set_message("VARN couldn't find that server",
                       "The server folder is no longer where VARN expected it. It may have been moved, renamed or "
                       "deleted.")
          .add_context("path", error.path())
          .set_technical_text(technical);
    case Kind::Damaged:
      return make_error(ErrorKind::corrupt, ErrorComponent::backup, "read backup")
          .set_message("This backup can't be read",
                       "The archive is not a complete zip file. It was most likely interrupted while being written.")
          .add_action(Remedy::showDetails)
          .set_technical_text(technical);
    case Kind::ChecksumMismatch:
      return make_error(ErrorKind::corrupt, ErrorComponent::backup, "verify backup")
          .set_message("This backup is damaged",
                       "The archive no longer matches the checksum VARN recorded when it was created, so part of it "
                       "has changed or been lost. Restoring from it could leave the server in a broken state.")
          .add_action(Remedy::exportDiagnostics)
          .set_technical_text(technical);
    case Kind::UnsafePath:
      return make_error(ErrorKind::invalid, ErrorComponent::restore, "restore backup")
          .set_message("This backup isn't safe to restore",
                       "It contains a file path that points outside the server folder. VARN will not extract it. A "
                       "backup VARN created cannot look like this, so this archive came from somewhere else or has "
                       "been tampered with.")
          .add_action(Remedy::exportDiagnostics)
          .set_technical_text(technical);
    case Kind::NotFound:
      // For this kind the error's text is used as the id of the missing backup, and it goes into
      // the context, not into the message.
      return make_error(ErrorKind::notFound, ErrorComponent::backup, "find backup")
          .set_message("That backup is no longer there",
                       "It may have been deleted, or the backups folder may have been moved.")
          .add_context("backup_id", error.text())
          .set_technical_text(technical);
    // The message shows both sizes in readable form, while the context keeps the exact byte counts
    // for diagnosis.
    case Kind::NotEnoughSpace:
      return make_error(ErrorKind::diskSpace, ErrorComponent::backup, "create backup")
          .set_message("Not enough disk space", "VARN needs about " + format_byte_size(error.needed()) +
                                                    " of free space but only " + format_byte_size(error.available()) +
                                                    " is available. Free some space and try again.")
          .add_action(Remedy::freeDiskSpace)
          .add_action(Remedy::retry)
          .add_context("needed_bytes", std::to_string(error.needed()))
          .add_context("available_bytes", std::to_string(error.available()))
          .set_technical_text(technical);
    case Kind::SnapshotFailed:
      // The escaped bytes are an em dash in UTF-8. A hex escape takes in every hex digit that
      // follows it, so the space after the last one must stay if this title is reworded.
      return make_error(ErrorKind::conflict, ErrorComponent::restore, "restore backup")
          .set_message("Restore cancelled \xE2\x80\x94 VARN couldn't protect your current world",
                       "Before restoring, VARN takes a snapshot of the server as it is now so the restore can be "
                       "undone. That snapshot failed, so nothing has been changed.")
          .add_action(Remedy::showDetails)
          .add_action(Remedy::retry)
          .set_technical_text(technical);
    case Kind::files_would_be_lost: {
      std::string files;
      // Joins the names with commas. The error may name fewer paths than it counts: with 3 lost
      // files of which a and b are named, the text reads "a, b and others", while the number in
      // the message stays 3.
      for (const std::string& path : error.lost_paths()) files += (files.empty() ? "" : ", ") + path;
      if (error.lost_count() > error.lost_paths().size()) files += " and others";
      return make_error(ErrorKind::conflict, ErrorComponent::restore, "restore backup")
          .set_message("Restore cancelled \xE2\x80\x94 it would delete files VARN couldn't copy",
                       "The safety snapshot could not include " + std::to_string(error.lost_count()) +
                           (error.lost_count() == 1 ? " file" : " files") +
                           " that this backup would replace, so restoring now would lose them for good: " + files +
                           ". Make them readable or move them out of the server folder, then try again.")
          .add_action(Remedy::showDetails)
          .add_context("lost_files", std::to_string(error.lost_count()))
          .set_technical_text(technical);
    }
    case Kind::backups_folder_is_link:
      return make_error(ErrorKind::unsupported, ErrorComponent::backup, "create backup")
          .set_message("The backups folder is a link",
                       "The \"backups\" folder in the server folder is a link to another place. VARN keeps backups "
                       "only in a real folder inside the server folder, so that nothing it writes or deletes can land "
                       "somewhere else. Put a folder named \"backups\" in place of the link (move what it leads to "
                       "into it), then try again.")
          .add_action(Remedy::openServerFolder)
          .add_action(Remedy::showDetails)
          .add_context("path", error.path())
          .set_technical_text(technical);
    case Kind::lock_unusable:
      return make_error(ErrorKind::conflict, ErrorComponent::backup, "create backup")
          .set_message("VARN can't lock this server's backups",
                       "VARN keeps a lock file, \"backups/.lock\" in the server folder, so that only one window "
                       "backs up or restores this server at a time, and it cannot use what stands there now. Take "
                       "away whatever is at \"backups/.lock\" (VARN makes a fresh lock file itself), then try again.")
          .add_action(Remedy::openServerFolder)
          .add_action(Remedy::showDetails)
          .add_context("path", error.path())
          .set_technical_text(technical);
    // Offers no retry, because the same refusal comes back until the earlier restore is settled,
    // and the text says that this is tried when the server is opened.
    case Kind::restore_unsettled:
      return make_error(ErrorKind::conflict, ErrorComponent::backup, "create backup")
          .set_message("A restore of this server is still unfinished",
                       "A restore that was cut short left the server's files part-way through being replaced, and "
                       "VARN could neither finish it nor undo it. VARN backs up and restores this server only once "
                       "that restore is settled: it tries again each time the server is opened.")
          .add_action(Remedy::showDetails)
          .add_context("path", error.path())
          .set_technical_text(technical);
    case Kind::restore_record_unreadable: {
      // The path is quoted once and used twice in the explanation: first to say which record
      // cannot be read, then to say which file to delete. Both places must name the same file,
      // since the user acts on it by hand.
      const std::string record = quoted_path(error.path());
      return make_error(ErrorKind::corrupt, ErrorComponent::backup, "create backup")
          .set_message("VARN can't read the record of a restore that was cut short",
                       "A restore of this server was cut short, and the record VARN keeps of it, " + record +
                           ", cannot be read, so VARN has not moved anything back or forward. The server's files may "
                           "be part-way through being replaced. Check them: if they are as they should be, delete " +
                           record +
                           "; if not, delete it and restore the safety copy VARN made before the restore. Until then "
                           "VARN neither backs up nor restores this server.")
          .add_action(Remedy::openServerFolder)
          .add_action(Remedy::showDetails)
          .add_context("path", error.path())
          .set_technical_text(technical);
    }
    // Leaves the switch so that file system failures get the general wording for I/O errors below.
    case Kind::Io:
      break;
  }
  // An error that carries no I/O detail is wrapped as one of kind `other` holding the technical
  // text, so io_user_error has something to describe in either case.
  const platform::IoError io = error.io_error() ? *error.io_error()
                                                : platform::IoError::custom(platform::IoErrorKind::other, technical);
  return io_user_error(io, ErrorComponent::backup, "back up server", "the server folder");
}

// Starts from the wording for the backup error and adds what only a restore knows: the step it
// failed at, whether the server's files were touched and which safety snapshot exists. The closing
// sentence and the remedies both depend on server_modified, so they have to change together.
VarnError restore_user_error(const backup::RestoreError& error) {
  VarnError out = backup_user_error(error.error);
  // Needed because backup_user_error labels many kinds as backup work, such as "create backup",
  // even when they came up during a restore.
  out.component = ErrorComponent::restore;
  out.operation = "restore backup";
  out.explanation += ' ';
  out.explanation += error.server_modified ? kPartWay : kNotTouched;
  out.add_context("step", restore_step_label(error.step));
  out.add_context("server_modified", error.server_modified ? "true" : "false");
  // The id is added only when a snapshot was made; a restore that failed before that point has
  // none to name.
  if (error.safety_snapshot) out.add_context("safety_snapshot", error.safety_snapshot->id);
  // Once files have been replaced, the remedies chosen for the bare backup error no longer fit, so
  // they are dropped and only the details remain; the explanation points to the safety copy
  // instead. With the server untouched they stay, and retry is added unless it cannot help:
  // lock_unusable keeps its two remedies and gets no retry.
  if (error.server_modified) {
    out.actions.clear();
    out.add_action(Remedy::showDetails);
  } else if (!retry_cannot_help(error.error)) {
    out.add_action(Remedy::retry);
  }
  return out;
}

VarnError restore_under_way_error(ErrorComponent component, std::string_view operation) {
  return make_error(ErrorKind::conflict, component, operation)
      .set_message("A restore is under way",
                   "VARN is putting this server back from a backup. Try again once the restore has finished.");
}

VarnError working_elsewhere_error(ErrorComponent component, std::string_view operation) {
  return make_error(ErrorKind::conflict, component, operation)
      .set_message("VARN is working on this server's backups in another window",
                   "Another VARN window is backing up or restoring this server. Try again once it has finished.");
}

VarnError folder_refusal_error(const backup::FolderRefusal& refusal, ErrorComponent component,
                               std::string_view operation) {
  // This alternative has to be ruled out first, because std::get below throws if the variant does
  // not hold a BackupError. A further alternative in FolderRefusal would need its own branch here.
  if (std::holds_alternative<backup::HeldElsewhere>(refusal)) return working_elsewhere_error(component, operation);
  VarnError out = backup_user_error(std::get<backup::BackupError>(refusal));
  // Replaces the labels from backup_user_error with the caller's, so that a refused start, for
  // example, is not reported as "create backup". Title, explanation and remedies stay as they are.
  out.component = component;
  out.operation = std::string(operation);
  return out;
}

VarnError start_on_part_way_folder_error(const backup::BackupError& standing) {
  VarnError out = make_error(ErrorKind::conflict, ErrorComponent::supervisor, "start server");
  // Only an unreadable record asks the user to check the files and delete something. Any other
  // kind gets the text for a restore that could be neither finished nor undone, so a new kind
  // passed in here would be described that way too.
  if (standing.kind() == Kind::restore_record_unreadable) {
    const std::string record = quoted_path(standing.path());
    out.set_message("The server's files may be part-way through a restore",
                    "A restore of this server was cut short, and the record VARN keeps of it, " + record +
                        ", cannot be read, so VARN cannot tell which files it had replaced and has moved nothing. "
                        "Started now, the server could make a new world in place of a missing one. Check the "
                        "server's files: if they are as they should be, delete " +
                        record + "; if not, delete it and restore the safety copy VARN made before the restore.");
    out.add_action(Remedy::openServerFolder);
  } else {
    out.set_message("The server's files are part-way through a restore",
                    "A restore of this server was cut short, and VARN could neither finish it nor undo it, so some "
                    "of its files are missing or mixed. Started now, the server could make a new world in place of "
                    "the missing one. VARN tries again to settle the restore each time the server is opened. Once "
                    "it is settled the server can start; then restore the safety copy VARN made before the restore "
                    "to bring the world back as it was. That copy is also a zip file in the server's backups folder.");
    out.add_action(Remedy::openServerFolder);
  }
  out.add_action(Remedy::showDetails);
  out.add_context("path", standing.path());
  out.set_technical_text(backup::fmt_backup_error(standing));
  return out;
}

// Replaces the explanation alone; title, remedies and technical text still describe why the server
// did not stop.
VarnError restore_not_started_error(VarnError stop_failure) {
  stop_failure.explanation =
      "VARN could not stop the server, so the restore has not started. Nothing has been changed.";
  return stop_failure;
}

// Only words the refusal. Whether the backup is manual and whether the user has confirmed must be
// settled by the caller.
VarnError manual_backup_delete_error(std::string_view label) {
  return make_error(ErrorKind::conflict, ErrorComponent::backup, "delete backup")
      .set_message("That's a backup you made on purpose",
                   "\"" + std::string(label) +
                       "\" was created manually, so VARN won't delete it without you confirming. "
                       "Deleting a backup cannot be undone.");
}

Notice backup_finished_notice(const backup::Backup& made) {
  std::string body = "\"" + made.label + "\" was saved (" + format_byte_size(made.sizeBytes) + ").";
  // A backup that left items out still counts as a success; the sentence naming them is added
  // after the size, so the notice does not hide the gap.
  if (made.leftOutCount > 0) body += " " + left_out_sentence(made.leftOutCount, made.leftOutLinks, made.leftOutPaths);
  return Notice{NoticeTone::success, "Backup finished", body};
}

// Carries over only title and explanation, so anything the user must know has to be in those two
// and not in the error's context or technical text.
Notice backup_failed_notice(const VarnError& error) {
  return Notice{NoticeTone::danger, error.title, error.explanation};
}

// The reason is set in brackets in the middle of a sentence, so it should be a short phrase
// without a full stop, like the failure texts in worldsync.cpp.
Notice world_saving_off_notice(std::string_view reason) {
  return Notice{NoticeTone::danger, "World saving may still be off",
                "VARN could not switch the server's world saving back on after the backup (" + std::string(reason) +
                    "). Type save-on in the server console to make sure it is on."};
}

// All three outcomes open with the same sentence on the interruption, which says "a backup" when
// the restore has no label. The error's message, if there is one, is put in brackets with its own
// leading space, so the sentence still reads well without it: "It could not finish it, so it put
// the server back".
Notice interrupted_restore_notice(const backup::InterruptedRestore& restore) {
  const std::string what = restore.label.empty() ? std::string("a backup") : "\"" + restore.label + "\"";
  const std::string cut_short = "VARN was interrupted while it was putting back " + what + ".";
  const std::string reason = restore.error ? " (" + restore.error->message() + ")" : std::string();
  switch (restore.settled) {
    case backup::SwapSettled::finished:
      return {NoticeTone::success, "VARN finished a restore that was cut short",
              cut_short +
                  " It has now finished it, so the server is as that backup left it. The safety copy VARN "
                  "made before the restore is in the backups list."};
    // Uses the danger tone although the files are back as they were, because the restore the user
    // asked for did not take place.
    case backup::SwapSettled::put_back:
      return {NoticeTone::danger, "A restore that was cut short was undone",
              cut_short + " It could not finish it" + reason +
                  ", so it put the server back the way it was before the restore. " + std::string(kNotTouched)};
    // Leaves the switch for the return below, which also covers a value outside the named ones.
    // The gravest wording is thus the fallback: it tells the user not to start the server.
    case backup::SwapSettled::unsettled:
      break;
  }
  return {NoticeTone::danger, "A restore that was cut short is still unfinished",
          cut_short + " It could neither finish it nor undo it" + reason +
              ". Your server files are part-way through being replaced, so don't start the server: VARN tries "
              "again the next time the server is opened."};
}

}  // namespace varn::desktop::shared
