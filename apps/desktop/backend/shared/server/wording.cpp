/*
 * Turns supervisor states, supervisor failures, refused settings values and Java findings into
 * finished English sentences or VarnError values. Nothing here keeps state or takes a lock, so
 * each result depends on the arguments alone. State text flows one way: state_label picks the
 * label, state_word lowers it, and already_running_error sets it into a sentence, which
 * supervisor_user_error reuses for AlreadyActive. The Java texts are layered likewise, with
 * missing_java_problem extending missing_java_sentence.
 */
#include "shared/server/wording.hpp"

#include <string>

#include "varn/platform/io_error.hpp"

namespace varn::desktop::shared {

using supervisor::ServerState;
using supervisor::SupervisorErrorKind;

// The switch has no default, so a compiler that checks enumerations can point out a state added
// without a label. The return after it catches values outside the enumeration and gives them the
// same text as unknown.
std::string_view state_label(ServerState state) {
  switch (state) {
    case ServerState::never_started:
      return "Not started yet";
    case ServerState::stopped:
      return "Stopped";
    case ServerState::starting:
      return "Starting";
    case ServerState::running:
      return "Online";
    case ServerState::stopping:
      return "Stopping";
    case ServerState::crashed:
      return "Crashed";
    case ServerState::unknown:
      return "Checking";
  }
  return "Checking";
}

// The labels are ASCII, so lower-casing them byte by byte is the whole rule.
std::string state_word(ServerState state) {
  // state_label returns a view of a constant literal, so the lower-casing works on a copy.
  std::string out(state_label(state));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

// An error number means something only together with its category, so codes from other categories
// are turned away before the bare number reaches kind_of_errno. A zero code stands for no error
// and gives false.
bool is_permission_denied(const std::error_code& code) {
  if (!code) return false;
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  return platform::kind_of_errno(code.value()) == platform::IoErrorKind::permission_denied;
}

}  // namespace

// Each case replaces the default-constructed `e` with its own heading, explanation, remedies and
// context, and the technical text is added once after the switch. A kind added without a case
// would therefore leave here with nothing but that technical text.
VarnError supervisor_user_error(const supervisor::SupervisorError& error, const std::filesystem::path& java) {
  VarnError e;
  switch (error.kind) {
    case SupervisorErrorKind::DirectoryMissing:
      e = make_error(ErrorKind::notFound, ErrorComponent::supervisor, "start server")
              .set_message("That server folder is gone",
                           "The folder VARN knows this server by no longer exists. It may have been moved, "
                           "renamed or deleted.")
              .add_action(Remedy::showDetails)
              .add_context("directory", error.path);
      break;
    case SupervisorErrorKind::JavaMissing:
      e = make_error(ErrorKind::notFound, ErrorComponent::java, "start server")
              .set_message("Minecraft couldn't start \u2014 Java is missing",
                           "The Java VARN was going to use is no longer on this computer. It may have been "
                           "uninstalled or moved. VARN can download a copy for you.")
              .add_action(Remedy::installJava)
              .add_action(Remedy::openLaunchSettings)
              .add_context("java", error.path);
      break;
    case SupervisorErrorKind::JarMissing:
      e = make_error(ErrorKind::notFound, ErrorComponent::supervisor, "start server")
              .set_message("Minecraft couldn't start \u2014 the server file is missing",
                           "The server .jar file isn't in the server folder any more. If it was deleted, "
                           "restoring a backup will bring it back.")
              .add_action(Remedy::openServerFolder)
              .add_context("jar", error.path);
      break;
    case SupervisorErrorKind::Launch:
      e = make_error(ErrorKind::internal, ErrorComponent::java, "start server");
      // error.cause alone picks between the two texts: a permission failure means Java was kept
      // from running, while any other cause, an empty code included, is described as a damaged
      // installation. The remedies and the context below are common to both.
      if (is_permission_denied(error.cause))
        e.set_message("Windows wouldn't let VARN run Java",
                      "Something is blocking VARN from starting Java \u2014 most often antivirus software, or a "
                      "Java installed under a different Windows account. VARN can install its own copy, which "
                      "usually avoids the problem.");
      else
        e.set_message("VARN couldn't run Java",
                      "Java is there but wouldn't start. This usually means the installation is damaged or "
                      "incomplete. VARN can download a fresh copy.");
      // The path comes from the caller's `java` here, whereas the missing-file cases above take
      // error.path.
      e.add_action(Remedy::installJava).add_action(Remedy::showDetails).add_context("java", java);
      break;
    case SupervisorErrorKind::AlreadyActive:
      // A start refused by the supervisor thus reads the same as one refused through
      // already_running_error directly.
      e = already_running_error(error.state);
      break;
    case SupervisorErrorKind::NotRunning:
      e = make_error(ErrorKind::conflict, ErrorComponent::supervisor, "command server")
              .set_message("The server isn't running", "Start it before sending commands to it.");
      break;
    case SupervisorErrorKind::TaskEnded:
      e = make_error(ErrorKind::internal, ErrorComponent::supervisor, "command server")
              .set_message("VARN lost track of the server",
                           "The connection to the running server was lost. Its current state is shown on the "
                           "dashboard; you may need to stop and start it again.")
              .add_action(Remedy::exportDiagnostics);
      break;
    case SupervisorErrorKind::InvalidCommand:
      // The supervisor sends one console line per command; a text with line breaks in it
      // would be several commands.
      e = make_error(ErrorKind::invalid, ErrorComponent::supervisor, "command server")
              .set_message("That command can't be sent",
                           "A console command is a single line. Remove the line breaks and try again.");
      break;
  }
  // This stands after the switch so that no case can leave it out. Launch also appends
  // error.reason(), because its user text says only that Java did not run, and the cause would
  // otherwise be missing from the details.
  std::string technical = supervisor::fmt_supervisor_error(error);
  if (error.kind == SupervisorErrorKind::Launch) technical += ": " + error.reason();
  e.set_technical_text(technical);
  return e;
}

// The heading is fixed, so the sentence has to tell an online server from one that is still
// changing: running gives "It is currently online." and stopping gives "It is currently stopping."
VarnError already_running_error(ServerState state) {
  return make_error(ErrorKind::conflict, ErrorComponent::supervisor, "start server")
      .set_message("That server is already running", "It is currently " + state_word(state) + ".");
}

// The error is reported as corrupt in both cases, and its kind only selects the explanation. Every
// kind except too_large gets the parsing text.
VarnError unreadable_properties_error(const platform::IoError& error) {
  const bool too_large = error.kind() == platform::IoErrorKind::too_large;
  return make_error(ErrorKind::corrupt, ErrorComponent::settings, "read server.properties")
      .set_message("VARN couldn't read the server's settings",
                   too_large ? "The server.properties file is far larger than a settings file can be, so VARN "
                               "won't read it. Replace it with a fresh copy."
                             : "The server.properties file could not be parsed. It may have been edited by hand and "
                               "left in a state Minecraft cannot read either.")
      .set_technical(error)
      .add_action(Remedy::openServerFolder)
      .add_action(Remedy::showDetails);
}

// In this and most of the refusals below the label opens the sentence unchanged, so it has to
// arrive spelled and capitalised as the user should see it.
std::string not_a_toggle_refusal(std::string_view label) { return std::string(label) + " has to be on or off."; }

std::string not_a_whole_number_refusal(std::string_view label) {
  return std::string(label) + " has to be a whole number.";
}

// The bounds are printed as given, sign included: -1 and 10 give "between -1 and 10". The sentence
// reads as if both ends were allowed, so it suits inclusive bounds. Nothing is compared here.
std::string out_of_range_refusal(std::string_view label, std::int64_t min, std::int64_t max) {
  return std::string(label) + " has to be between " + std::to_string(min) + " and " + std::to_string(max) + ".";
}

// The refused value is repeated in quotation marks, so that an empty value or one with outer
// spaces can still be seen in the sentence.
std::string not_a_choice_refusal(std::string_view label, std::string_view value) {
  return "\"" + std::string(value) + "\" isn't one of the choices for " + std::string(label) + ".";
}

std::string line_break_refusal(std::string_view label) { return std::string(label) + " can't contain a line break."; }

std::string not_a_plain_folder_name_refusal(std::string_view label) {
  return std::string(label) + " has to be a plain folder name, without \"/\", \"\\\" or \"..\".";
}

// newest_major goes into the text only when any_installed is set, as there is no version to name
// otherwise. With required 21 and newest_major 17 the result ends "needs Java 21 or newer, but the
// newest installed is Java 17."
std::string missing_java_sentence(const java::MissingRuntime& missing) {
  if (!missing.any_installed)
    return "No Java installation was found on this computer. Minecraft servers need Java to run.";
  return "This server needs Java " + std::to_string(missing.required) + " or newer, but the newest installed is Java " +
         std::to_string(missing.newest_major) + ".";
}

// The advice names a version only when some Java is installed: required 21 then adds "Install Java
// 21, then scan again." With none installed it just says to install Java, and the required version
// does not appear.
std::string missing_java_problem(const java::MissingRuntime& missing) {
  if (!missing.any_installed) return missing_java_sentence(missing) + " Install Java, then scan again.";
  return missing_java_sentence(missing) + " Install Java " + std::to_string(missing.required) + ", then scan again.";
}

// Both numbers are taken on trust: the caller has already found that `newest` is above `max`.
// `max` appears twice, as the known limit and as the version to install, so 17 and 21 warn about
// Java 21 and recommend Java 17 or older.
std::string java_too_new_warning(std::uint32_t max, std::uint32_t newest) {
  const std::string top = std::to_string(max);
  return "This Minecraft version is only known to work up to Java " + top + ", but the newest available here is Java " +
         std::to_string(newest) + ". The server may fail to start. Installing Java " + top +
         " or older is the reliable fix.";
}

// The text names no path and tests none; deciding that a folder lies inside the program files is
// up to the caller.
VarnError install_folder_refusal() {
  return make_error(ErrorKind::invalid, ErrorComponent::provision, "create server")
      .set_message("That location isn't safe for a server",
                   "This folder is inside VARN's own program files. Updating or uninstalling VARN would delete "
                   "anything in here, including your world. Choose somewhere else — your VARN Servers folder is a "
                   "good default.")
      .add_action(Remedy::showDetails);
}

}  // namespace varn::desktop::shared
