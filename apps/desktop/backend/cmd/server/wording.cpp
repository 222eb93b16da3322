/*
 * Turns the refusals and failures of the server commands into errors the user can read and act on.
 * Each function is given the facts of one case and returns a finished value: a kind, the component
 * and operation concerned, a title, an explanation and, where one helps, remedies. Nothing is
 * recorded or sent from here; that is left to the caller. Paths and refused keys mostly travel as
 * context beside the text, while raw error details go into the technical part. Three small helpers
 * fix the component and operation for creation, launch settings and unsupervised stops.
 */
#include "cmd/server/wording.hpp"

#include "core/wording.hpp"
#include "shared/server/wording.hpp"
#include "varn/platform/paths.hpp"
#include "varn/supervisor/diagnose.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::cmd {

namespace fs = std::filesystem;

namespace {

// The common start of the creation errors, so that they differ only in kind and wording.
VarnError create_error(ErrorKind kind) { return make_error(kind, ErrorComponent::provision, "create server"); }

// Why provisioning failed, in a sentence for the explanation: the reason is what the user acts on
// (an empty folder, another version), so it may not sit only in the technical details.
std::string failure_reason(const provision::ProvisionError& e) {
  using Kind = provision::ProvisionError::Kind;
  // There is no default case, so a new kind needs a sentence of its own here; otherwise the
  // explanation would lack its reason.
  switch (e.kind()) {
    case Kind::NotEmpty:
      return platform::path_display(e.folder()) +
             " already contains files. Choose an empty folder or a new name, so nothing is overwritten.";
    case Kind::Unreachable:
      return "VARN couldn't reach the download service. Check the internet connection and try again.";
    case Kind::UnexpectedResponse:
      return "The download service answered in a way VARN did not expect.";
    case Kind::NoSuchVersion:
      // The error may carry no source, in which case the sentence begins with "The server
      // software" instead of the source's name.
      return std::string(e.source() ? provision::source_name(*e.source()) : "The server software") +
             " does not offer Minecraft " + e.version() + ".";
    case Kind::ChecksumMismatch:
      return "The downloaded server did not match the publisher's checksum, so VARN did not use it.";
    case Kind::Io:
      return "VARN couldn't write the new server's files.";
    case Kind::MissingLibrary:
      break;  // worded as a missing part of VARN, not as a failed creation
  }
  // Only the MissingLibrary case leads here among those listed, and creation_failed_error handles
  // that kind before it asks for a reason.
  return "";
}

// Shared by the launch settings refusals, which all carry the same component and operation;
// callers add a remedy where there is one.
VarnError launch_error(ErrorKind kind, std::string_view title, std::string_view explanation) {
  return make_error(kind, ErrorComponent::supervisor, "change launch settings").set_message(title, explanation);
}

// The two callers share this title and differ only in the explanation: no record of a run, or a
// recorded process that has ended.
VarnError not_running_error(std::string_view explanation) {
  return make_error(ErrorKind::conflict, ErrorComponent::supervisor, "stop unsupervised server")
      .set_message("That server isn't running any more", explanation);
}

}  // namespace

// A conflict rather than an invalid request: the same request can be made again once the running
// server is stopped, which is the remedy offered.
VarnError another_server_running_error() {
  return make_error(ErrorKind::conflict, ErrorComponent::app, "open server")
      .set_message("A server is already running",
                   "VARN looks after one server at a time. Stop the one that is running before opening another.")
      .add_action(Remedy::stopServer);
}

// The folder is attached as context and not put in the sentence, so the explanation reads the same
// for any path.
VarnError not_a_server_error(const fs::path& folder) {
  return make_error(ErrorKind::notFound, ErrorComponent::import, "open server")
      .set_message("That folder isn't a Minecraft server",
                   "VARN couldn't find a server .jar file in it. If this is a server you downloaded, make sure "
                   "you picked the folder containing the jar rather than the folder above it.")
      .add_action(Remedy::openServerFolder)
      .add_context("path", folder);
}

// The kind is notFound whatever the file system reported; the actual error is kept in the
// technical part, which the showDetails remedy points to.
VarnError unreadable_folder_error(const fs::path& folder, const platform::IoError& error) {
  return make_error(ErrorKind::notFound, ErrorComponent::import, "identify server")
      .set_message("VARN couldn't read that folder",
                   "It may have been moved or deleted, or it may not be a Minecraft server folder.")
      .add_action(Remedy::showDetails)
      .add_context("path", folder)
      .set_technical(error);
}

VarnError unknown_java_error() {
  return make_error(ErrorKind::unsupported, ErrorComponent::java, "open server")
      .set_message("VARN couldn't work out which Java this server needs",
                   "The server jar doesn't declare a Java version and VARN couldn't infer one from the Minecraft "
                   "version. You can choose a runtime yourself in the server's launch settings.")
      .add_action(Remedy::openLaunchSettings);
}

// Takes the whole MissingRuntime because the sentence is built from it by the shared wording,
// while the button and the context use only the required version.
VarnError missing_java_error(const java::MissingRuntime& missing) {
  VarnError e = make_error(ErrorKind::notFound, ErrorComponent::java, "select java")
                    .set_message("Minecraft can't start without the right Java",
                                 shared::missing_java_sentence(missing));
  // Pushed straight into the list because this label contains the version: for a required 21 it
  // reads "Install Java 21". The other remedies are added by their Remedy value alone.
  e.actions.push_back({"Install Java " + std::to_string(missing.required), Remedy::installJava});
  e.add_action(Remedy::openLaunchSettings).add_context("required", std::uint64_t{missing.required});
  return e;
}

VarnError unstorable_java_error(const fs::path& java) {
  return make_error(ErrorKind::unsupported, ErrorComponent::java, "open server")
      .set_message("VARN can't use that Java",
                   "The path of its program has characters VARN cannot store. Choose another Java in the "
                   "server's launch settings.")
      .add_action(Remedy::openLaunchSettings)
      .add_context("path", java);
}

// The operation comes from the caller, so the error names the command that was refused.
VarnError unstorable_folder_error(std::string_view operation, const fs::path& folder) {
  return make_error(ErrorKind::invalid, ErrorComponent::app, operation)
      .set_message("VARN can't use that folder",
                   "Its path has characters VARN cannot store, so VARN could not find the server again. Rename "
                   "the folder or choose another one.")
      .add_context("path", folder);
}

// Returns plain text and not an error, for use as an explanation; a pid of 4312 appears as
// "(process 4312)".
std::string still_running_explanation(std::uint32_t pid) {
  return "This server is still running from a previous VARN session (process " + std::to_string(pid) +
         "). VARN cannot show its console or read its output any more, because that "
         "connection was lost when VARN closed. Stop it to take control again.";
}

VarnError no_run_record_error() {
  return not_running_error("VARN has no record of it running, so there is nothing to stop.");
}

VarnError tracked_process_ended_error() {
  return not_running_error("The process VARN was tracking has already ended.");
}

VarnError unknown_key_error(const std::string& key) {
  return make_error(ErrorKind::invalid, ErrorComponent::settings, "save server.properties")
      .set_message("That isn't a setting VARN can change",
                   "VARN only edits settings it understands, so it cannot write something Minecraft would refuse "
                   "to start with.")
      .add_context("key", key);
}

// The explanation is shown as it is given, so the caller must pass a complete sentence meant for
// the user.
VarnError refused_value_error(const std::string& explanation) {
  return make_error(ErrorKind::invalid, ErrorComponent::settings, "save server.properties")
      .set_message("That setting can't be saved", explanation);
}

VarnError relative_folder_error(const fs::path& folder) {
  return create_error(ErrorKind::invalid)
      .set_message("VARN needs the full path of the new folder",
                   "Choose where the new server goes with the folder picker, so VARN knows exactly "
                   "which folder to create.")
      .add_context("path", folder);
}

// The title is the general one for invalid input, so the explanation has to say by itself which
// answer was refused and why.
VarnError refused_answer_error(const std::string& explanation) {
  return create_error(ErrorKind::invalid).set_message(default_title(ErrorKind::invalid), explanation);
}

VarnError creation_failed_error(const provision::ProvisionError& error, std::string_view technical) {
  // A library that could not be loaded is worded as a missing part of VARN, since the reasons
  // below speak only of downloads, versions and files.
  if (error.kind() == provision::ProvisionError::Kind::MissingLibrary) {
    return missing_part_error(ErrorComponent::provision, "create server", technical);
  }
  return create_error(ErrorKind::internal)
      .set_message(
          "VARN couldn't create the server",
          failure_reason(error) + " Nothing has been set up. The folder VARN was going to use has been left alone.")
      .set_technical_text(technical)
      .add_action(Remedy::retry)
      .add_action(Remedy::showDetails);
}

VarnError versions_unreachable_error(const provision::ProvisionError& error, std::string_view technical) {
  // The same split as for a failed creation, but under the operation "list versions".
  if (error.kind() == provision::ProvisionError::Kind::MissingLibrary) {
    return missing_part_error(ErrorComponent::provision, "list versions", technical);
  }
  // Every other kind is presented as a network problem with one wording; what actually went wrong
  // is found only in the technical text.
  return make_error(ErrorKind::network, ErrorComponent::provision, "list versions")
      .set_message("VARN couldn't get the list of Minecraft versions",
                   "It needs the internet to find out which versions are available to download. Check "
                   "your connection and try again.")
      .set_technical_text(technical)
      .add_action(Remedy::retry)
      .add_action(Remedy::showDetails);
}

VarnError empty_name_error() {
  return make_error(ErrorKind::invalid, ErrorComponent::app, "rename server")
      .set_message("A server needs a name", "Type something for VARN to call it.");
}

VarnError forget_running_server_error() {
  return make_error(ErrorKind::conflict, ErrorComponent::app, "forget server")
      .set_message("That server is running", "Stop it before removing it from VARN's list.")
      .add_action(Remedy::stopServer);
}

// Used when the server is not stopped; the remedy lets the user stop it and try the change again.
VarnError launch_settings_while_running_error() {
  return launch_error(ErrorKind::conflict, "Stop the server first",
                      "Memory and Java are chosen when the server starts, so they can only be changed while "
                      "it is stopped.")
      .add_action(Remedy::stopServer);
}

VarnError too_little_memory_error() {
  // The 512 MB is written into the sentence, so it has to be changed by hand if the minimum the
  // callers check changes.
  return launch_error(ErrorKind::invalid, "That's not enough memory",
                      "A Minecraft server needs at least 512 MB to start.");
}

// Both amounts are bytes, so a caller holding megabytes must convert first: 20480 MB is passed as
// 21474836480.
VarnError too_much_memory_error(std::uint64_t requested, std::uint64_t total) {
  return launch_error(ErrorKind::invalid, "That's more memory than this computer has",
                      "You asked for " + format_byte_size(requested) + " but this computer has " +
                          format_byte_size(total) +
                          " in total. Windows and Minecraft both need some, so leave at least 2 GB free.");
}

// A start-up diagnosis is preferred because it explains the cause. Without one the exit summary is
// used, and since ". Open VARN" is joined to it, that summary must not end in a full stop.
Notice server_stopped_notice(const supervisor::ExitReport& report) {
  return Notice{NoticeTone::danger, "Your Minecraft server stopped",
                report.diagnosis
                    ? supervisor::describe_startup_failure(*report.diagnosis)
                    : supervisor::summarize_exit(report) + ". Open VARN to see the console and what happened."};
}

}  // namespace varn::desktop::cmd
