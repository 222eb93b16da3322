/*
 * Carries a file failure from the sandbox to the user in two steps. A sandbox error or a failed
 * check becomes a FilesError, which holds just the data its kind needs; that is then worded twice,
 * as a short technical line and as a full error with a title, advice and remedies. The last three
 * functions build errors directly, for failures that have no FilesError kind: a failed background
 * job, an oversized image and a read that ran out of time.
 */
#include "cmd/files/files_error.hpp"

#include "core/wording.hpp"

namespace varn::desktop::cmd {

// Both numbers are kept in bytes, so the technical line can give them exactly while the user's
// message shows them in rounded units.
FilesError FilesError::too_large(std::uint64_t size, std::uint64_t limit) {
  FilesError e(Kind::TooLarge);
  e.size_ = size;
  e.limit_ = limit;
  return e;
}

FilesError FilesError::io(platform::IoError error) {
  FilesError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

// The sandbox's error says what went wrong but the caller supplies the name to show, in `text`. It
// is used for a missing entry and for a name already taken; the other two kinds ignore it.
FilesError FilesError::from_sandbox(const platform::SandboxError& error, std::string_view text) {
  switch (error.kind()) {
    case platform::SandboxErrorKind::outside:
      return outside();
    case platform::SandboxErrorKind::not_found:
      return not_found(std::string(text));
    case platform::SandboxErrorKind::already_exists:
      return already_exists(std::string(text));
    case platform::SandboxErrorKind::io:
      break;
  }
  // Reached only for the io kind, the one case where the underlying I/O error is expected to be
  // present; a new sandbox kind needs its own case above, or it would end in this dereference.
  return io(*error.io_error());
}

// The technical form, a lower-case phrase without a full stop. A size of 3000000 against a limit
// of 2000000 reads "that file is 3000000 bytes, larger than the 2000000 byte editing limit".
std::string format_files_error(const FilesError& error) {
  using Kind = FilesError::Kind;
  switch (error.kind()) {
    case Kind::Outside:
      return "that path is outside the server folder";
    case Kind::NotFound:
      return error.text() + " does not exist";
    case Kind::IsFolder:
      return error.text() + " is a folder";
    case Kind::NotFolder:
      return error.text() + " is not a folder";
    case Kind::TooLarge:
      return "that file is " + std::to_string(error.size()) + " bytes, larger than the " +
             std::to_string(error.limit()) + " byte editing limit";
    case Kind::NotText:
      return "that file is not text";
    case Kind::ServerFolderItself:
      return "the server folder itself cannot be removed";
    case Kind::AlreadyExists:
      return "a file or folder called " + error.text() + " is already there";
    case Kind::Io:
      break;
  }
  // Only the Io kind leaves the switch, and FilesError::io is what fills this in.
  return error.io_error()->message();
}

// `subject` is used only for I/O failures, where callers pass words such as "that file" or the
// path itself. The other kinds have fixed sentences and, where a name matters, put it in the
// "path" context. The operation is chosen by kind, not by the command that failed: a NotFolder
// error says "list files" whoever raised it.
VarnError files_user_error(const FilesError& error, std::string_view subject) {
  using Kind = FilesError::Kind;
  VarnError e;
  switch (error.kind()) {
    case Kind::Outside:
      e = make_error(ErrorKind::invalid, ErrorComponent::files, "access file")
              .set_message("VARN won't open that",
                           "That path points outside the server folder. VARN only ever reads and writes inside "
                           "the server it has open.")
              .add_action(Remedy::exportDiagnostics);
      break;
    case Kind::NotFound:
      e = make_error(ErrorKind::notFound, ErrorComponent::files, "access file")
              .set_message("That file isn't there any more",
                           "It may have been deleted or renamed since the list was loaded.")
              .add_context("path", error.text())
              .add_action(Remedy::retry);
      break;
    case Kind::IsFolder:
      e = make_error(ErrorKind::invalid, ErrorComponent::files, "read file")
              .set_message("That's a folder, not a file", "Open it to see what is inside.")
              .add_context("path", error.text());
      break;
    case Kind::NotFolder:
      e = make_error(ErrorKind::invalid, ErrorComponent::files, "list files")
              .set_message("That's a file, not a folder", "VARN can only list the contents of a folder.")
              .add_context("path", error.text());
      break;
    case Kind::TooLarge:
      e = make_error(ErrorKind::unsupported, ErrorComponent::files, "read file")
              .set_message("That file is too big to open here",
                           "It is " + format_byte_size(error.size()) + ", and VARN's editor handles files up to " +
                               format_byte_size(error.limit()) + ". Open it from the server folder instead.")
              .add_action(Remedy::openServerFolder);
      break;
    case Kind::NotText:
      e = make_error(ErrorKind::unsupported, ErrorComponent::files, "read file")
              .set_message("That file isn't text",
                           "VARN's editor only opens text files. This one looks like a jar, an image, or world "
                           "data.");
      break;
    case Kind::ServerFolderItself:
      e = make_error(ErrorKind::invalid, ErrorComponent::files, "delete file")
              .set_message("VARN won't delete the server folder",
                           "That would delete your world along with everything else. To remove this server, use "
                           "Remove from VARN \u2014 or delete the folder yourself in Explorer if you really mean "
                           "it.")
              .add_action(Remedy::openServerFolder);
      break;
    case Kind::AlreadyExists:
      e = make_error(ErrorKind::conflict, ErrorComponent::files, "create file")
              .set_message("Something with that name is already there",
                           "Pick a different name, or rename the existing one first.")
              .add_context("path", error.text());
      break;
    case Kind::Io:
      e = io_user_error(*error.io_error(), ErrorComponent::files, "access file", subject);
      break;
  }
  // An I/O error carries no nested causes here: its message is the whole chain.
  e.set_technical_text(format_files_error(error));
  // By now each kind has both its user message and the technical line, so callers can reject with
  // the result as it is.
  return e;
}

// run_job uses this when a job given an operation name throws: `what` is the exception's own text.
// It goes only into the technical text, and the user sees a title with an empty body.
VarnError failed_job_error(std::string_view operation, std::string_view what) {
  return make_error(ErrorKind::internal, ErrorComponent::files, operation)
      .set_message("Something went wrong inside VARN", "")
      .set_technical_text("the background job failed: " + std::string(what));
}

// Worded apart from TooLarge because the limit is the preview's, not the editor's, and the
// operation named is the preview.
VarnError image_too_big_error(std::uint64_t size, std::uint64_t limit) {
  return make_error(ErrorKind::unsupported, ErrorComponent::files, "preview image")
      .set_message("That image is too big to preview",
                   "It is " + format_byte_size(size) + ", and VARN previews images up to " + format_byte_size(limit) +
                       ". Open it from the server folder instead.")
      .add_action(Remedy::openServerFolder);
}

VarnError unanswered_read_error(std::string_view operation, std::chrono::seconds waited) {
  // Formatted once so that both texts agree: the ten-second read deadline gives "10 seconds" in
  // the message and "10 s" in the technical text.
  const std::string seconds = std::to_string(waited.count());
  return make_error(ErrorKind::timeout, ErrorComponent::files, operation)
      .set_message("That file didn't answer",
                   "VARN waited " + seconds +
                       " seconds, but the drive that holds it did not hand over its contents. If it is on a network "
                       "or removable drive, check that the drive is connected, then try again.")
      .set_technical_text("the read had not ended after " + seconds + " s")
      .add_action(Remedy::retry);
}

}  // namespace varn::desktop::cmd
