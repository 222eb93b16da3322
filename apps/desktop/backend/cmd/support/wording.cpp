/*
 * Builds the errors that the support commands reject with, each joining a kind, a component and an
 * operation name to a title and an explanation for the user. The largest part turns the
 * installer's RuntimeError kinds into words and next steps. The functions only build and return
 * the error; recording it and rejecting with it is left to the commands.
 */
#include "cmd/support/wording.hpp"

#include <algorithm>
#include <string>

#include "core/wording.hpp"
#include "varn/settings/records.hpp"

namespace varn::desktop::cmd {

namespace {

using runtime::RuntimeError;

// Keeps the component and the operation name the same for the installer failures worded below, so
// that only the kind varies.
VarnError install_java_error(ErrorKind kind) { return make_error(kind, ErrorComponent::java, "install java"); }

constexpr std::string_view kUnpackExplanation =
    "The download finished but could not be unpacked into a working Java installation. Nothing has been changed.";

}  // namespace

// Io and MissingLibrary are worded by shared helpers and return at once. The other kinds get their
// message in the switch, then the installer's own text and the show-details action at the end.
VarnError java_install_user_error(const RuntimeError& error) {
  // The I/O error is dereferenced here, so this call must stay behind the check for the Io kind.
  if (error.kind() == RuntimeError::Kind::Io) {
    return io_user_error(*error.io_error(), ErrorComponent::java, "install java", "the Java folder");
  }
  if (error.kind() == RuntimeError::Kind::MissingLibrary) {
    return missing_part_error(ErrorComponent::java, "install java", error.message());
  }
  VarnError e;
  const std::string major = std::to_string(error.major());
  switch (error.kind()) {
    case RuntimeError::Kind::Unreachable:
      e = install_java_error(ErrorKind::network)
              .set_message("VARN couldn't download Java",
                           "VARN could not reach the Java download service. Check your internet connection and try "
                           "again.")
              .add_action(Remedy::retry);
      break;
    // No retry is offered here. The user is told to install that major by hand, and the operating
    // system and architecture are named so it is clear which build is lacking.
    case RuntimeError::Kind::NoBuild:
      e = install_java_error(ErrorKind::unsupported)
              .set_message("VARN couldn't find a Java to install",
                           "There is no ready-made Java " + major + " for this computer (" + error.os() + ", " +
                               error.arch() + "). You will need to install Java " + major + " yourself.");
      break;
    // Offers a diagnostics export where the download failures around it offer a retry.
    case RuntimeError::Kind::UntrustedSource:
      e = install_java_error(ErrorKind::invalid)
              .set_message("VARN stopped an unexpected download",
                           "The Java download service pointed VARN somewhere it does not trust, so nothing was "
                           "downloaded. This is a safety check, and it should never normally trigger.")
              .add_action(Remedy::exportDiagnostics);
      break;
    case RuntimeError::Kind::ChecksumMismatch:
      e = install_java_error(ErrorKind::corrupt)
              .set_message("The Java download was damaged",
                           "The file VARN downloaded does not match what the publisher says it should be, so it was "
                           "thrown away rather than installed. This is usually a network problem.")
              .add_action(Remedy::retry);
      break;
    // These three kinds read the same to the user; what sets them apart is left to the technical
    // text added after the switch.
    case RuntimeError::Kind::Unpack:
    case RuntimeError::Kind::UnsafeArchive:
    case RuntimeError::Kind::NotJava:
      e = install_java_error(ErrorKind::corrupt)
              .set_message("VARN couldn't set up the Java it downloaded", kUnpackExplanation)
              .add_action(Remedy::retry);
      break;
    // Names both majors: with 21 requested and 17 found, the text says that VARN asked for Java 21
    // but received Java 17.
    case RuntimeError::Kind::WrongMajor:
      e = install_java_error(ErrorKind::corrupt)
              .set_message("The wrong Java was downloaded", "VARN asked for Java " + std::to_string(error.requested()) +
                                                                " but received Java " + std::to_string(error.found()) +
                                                                ", so it was not installed.")
              .add_action(Remedy::retry);
      break;
    // Both kinds have returned before the switch, so this case does not leave an error without a
    // message.
    case RuntimeError::Kind::Io:
    case RuntimeError::Kind::MissingLibrary:
      break;
  }
  e.set_technical_text(error.message());
  e.add_action(Remedy::showDetails);
  return e;
}

// install_java uses this for a major outside its bounds; 31, for example, gives "Java 31 isn't a
// version any Minecraft server uses."
VarnError java_major_out_of_range_error(std::uint32_t major) {
  return make_error(ErrorKind::invalid, ErrorComponent::java, "install java")
      .set_message("VARN can't install that version of Java",
                   "Java " + std::to_string(major) + " isn't a version any Minecraft server uses.");
}

VarnError no_runtimes_folder_error() {
  return make_error(ErrorKind::internal, ErrorComponent::java, "install java")
      .set_message("VARN has nowhere to put Java",
                   "VARN could not work out where to store downloaded files on this computer.");
}

VarnError unexpected_link_error() {
  return make_error(ErrorKind::invalid, ErrorComponent::app, "open link")
      .set_message("VARN won't open that link", "VARN only opens its own links, and that isn't one of them.");
}

// The reason the program did not start goes into the technical text, while the explanation gives
// the user a way on without it: copying the link.
VarnError browser_failed_error(std::string_view technical) {
  return make_error(ErrorKind::internal, ErrorComponent::app, "open link")
      .set_message("VARN couldn't open your browser", "Copy the link and open it yourself instead.")
      .set_technical_text(technical)
      .add_action(Remedy::showDetails);
}

VarnError no_log_folder_error() {
  return make_error(ErrorKind::notFound, ErrorComponent::diagnostics, "open logs")
      .set_message("VARN has no log folder",
                   "Logging could not be started on this computer, so there is nothing to open.");
}

VarnError heap_refusal(std::uint64_t machine_mb) {
  // The limit shown never falls below the smallest heap: a machine_mb of 0, or one under
  // kMinimumHeapMb, is replaced by that minimum. The shift below turns MiB into bytes for
  // format_byte_size, so 8192 becomes 8589934592.
  const std::uint64_t top_mb = std::max<std::uint64_t>(machine_mb, settings::kMinimumHeapMb);
  return make_error(ErrorKind::invalid, ErrorComponent::settings, "save settings")
      .set_message("That memory setting doesn't work",
                   "Choose between 512 MB and " + format_byte_size(top_mb << 20) + ".");
}

}  // namespace varn::desktop::cmd
