/*
 * Recognises known start-up failures in single console lines and words them for the user.
 * diagnose_line picks the kind by the first marker found and, for the Java version and heap kinds,
 * reads the numbers the message carries. The resulting StartupFailure then feeds the text
 * functions: title and suggested fix depend on the kind alone, while the description also uses the
 * numbers when they are there. A number that cannot be read never discards the diagnosis; it only
 * makes the description more general.
 */
#include "varn/supervisor/diagnose.hpp"

#include <array>
#include <charconv>

#include "markers.hpp"
#include "patterns.hpp"

namespace varn::supervisor {

namespace {

// Row order matters: the first marker found decides the kind.
constexpr std::array<Marker<StartupFailureKind>, 13> FAILURE_MARKERS = {{
    {StartupFailureKind::eula_not_accepted, "You need to agree to the EULA"},
    {StartupFailureKind::eula_not_accepted, "agree to the EULA"},
    {StartupFailureKind::port_in_use, "FAILED TO BIND TO PORT"},
    {StartupFailureKind::port_in_use, "Address already in use"},
    {StartupFailureKind::port_in_use, "BindException"},
    {StartupFailureKind::java_too_old, "UnsupportedClassVersionError"},
    {StartupFailureKind::java_too_old, "has been compiled by a more recent version"},
    {StartupFailureKind::heap_too_large, "Could not reserve enough space for"},
    {StartupFailureKind::jar_unreadable, "Unable to access jarfile"},
    {StartupFailureKind::jar_unreadable, "Invalid or corrupt jarfile"},
    {StartupFailureKind::jvm_init_failed, "Could not create the Java Virtual Machine"},
    {StartupFailureKind::jvm_init_failed, "Error occurred during initialization of VM"},
    {StartupFailureKind::jvm_init_failed, "Unrecognized option"},
}};

constexpr std::uint32_t FIRST_CLASS_FILE_VERSION = 44;  // class file version 44 + n is Java n

re2::StringPiece piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// Gives the pattern's first capture as a number of type T. No match, a value too large for T, or a
// capture that is not digits to its end all give none, so callers need not tell these cases apart.
template <class T>
std::optional<T> captured_number(std::string_view text, const re2::RE2& pattern) {
  // digits points into text and copies nothing, so it is valid only as long as the text behind it.
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(piece(text), pattern, &digits)) return std::nullopt;
  T value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> java_from_class_version(std::string_view text, const re2::RE2& pattern) {
  auto n = captured_number<std::uint32_t>(text, pattern);
  // Versions below 44 are rejected before the subtraction, which would wrap round in unsigned
  // arithmetic: 43 would become 4294967295. A captured 65 gives Java 21, and 44 itself gives 0.
  if (!n || *n < FIRST_CLASS_FILE_VERSION) return std::nullopt;
  return *n - FIRST_CLASS_FILE_VERSION;
}

}  // namespace

// Judges one line by itself. A message the JVM spreads over several lines can therefore give
// different kinds one after the other, and the caller decides which to keep.
std::optional<StartupFailure> diagnose_line(std::string_view text) {
  const std::optional<StartupFailureKind> kind = first_marker(FAILURE_MARKERS, text);
  if (!kind) return std::nullopt;
  switch (*kind) {
    case StartupFailureKind::java_too_old: {
      std::optional<std::uint32_t> required;
      std::optional<std::uint32_t> found;
      // A java_too_old marker can appear on a line without version numbers; both fields then stay
      // empty and the kind is still reported. With 65 captured as the class file's version and 61
      // as the newest one the runtime accepts, the result is required 21 and found 17.
      if (text.find("class file version") != std::string_view::npos) {
        required = java_from_class_version(text, patterns::class_file_version());
        found = java_from_class_version(text, patterns::class_file_versions_up_to());
      }
      return StartupFailure::java_too_old(required, found);
    }
    case StartupFailureKind::heap_too_large: {
      auto kb = captured_number<std::uint64_t>(text, patterns::reserve_heap());
      // The captured amount is in kilobytes and whole megabytes are kept: 8388608 becomes 8192,
      // and a remainder is dropped. Without a readable amount requested_mb stays empty, which is
      // different from zero.
      return StartupFailure::heap_too_large(kb ? std::optional<std::uint64_t>(*kb / 1024) : std::nullopt);
    }
    default:
      // The remaining kinds carry no numbers, so the kind alone is the whole diagnosis.
      return StartupFailure::of(*kind);
  }
}

// The returned view refers to a string literal, so it stays valid for the whole program and
// callers may keep it without copying.
std::string_view diagnosis_title(StartupFailureKind kind) {
  switch (kind) {
    case StartupFailureKind::eula_not_accepted:
      return "Minecraft EULA not accepted";
    case StartupFailureKind::port_in_use:
      return "Server port already in use";
    case StartupFailureKind::java_too_old:
      return "Java version too old for this server";
    case StartupFailureKind::heap_too_large:
      return "Allocated memory exceeds what this machine can provide";
    case StartupFailureKind::jar_unreadable:
      return "Server jar could not be read";
    case StartupFailureKind::jvm_init_failed:
      return "The Java virtual machine failed to start";
  }
  // Reached only for a value outside the enumeration, which gets an empty title. The switch has no
  // default, so compilers that check enum switches can point out a kind added without a text.
  return {};
}

// Needs a case for each kind just as diagnosis_title does; a kind without one would reach the user
// with an empty suggestion.
std::string_view suggested_fix(StartupFailureKind kind) {
  switch (kind) {
    case StartupFailureKind::eula_not_accepted:
      return "Review and accept the Minecraft EULA, then start again.";
    case StartupFailureKind::port_in_use:
      return "Stop whatever is using the port, or change this server's port.";
    case StartupFailureKind::java_too_old:
      return "Select a newer Java runtime for this server.";
    case StartupFailureKind::heap_too_large:
      return "Lower the memory allocation for this server.";
    case StartupFailureKind::jar_unreadable:
      return "Re-download the server jar.";
    case StartupFailureKind::jvm_init_failed:
      return "Review the JVM startup flags for this server.";
  }
  return {};
}

// Builds the longer explanation, choosing the most exact sentence that the filled-in fields allow.
std::string describe_startup_failure(const StartupFailure& failure) {
  switch (failure.kind) {
    case StartupFailureKind::eula_not_accepted:
      return "Mojang requires you to accept the Minecraft End User License Agreement before a server "
             "will run. The server wrote eula.txt and exited.";
    case StartupFailureKind::port_in_use:
      return "Another process is already listening on this server's port. That is usually a copy of "
             "this server that did not shut down.";
    case StartupFailureKind::java_too_old:
      // Both versions are needed for the comparing sentence: required 21 and found 17 give "built
      // for Java 21 or newer, but it was launched with Java 17".
      if (failure.required_java && failure.found_java) {
        return "This server was built for Java " + std::to_string(*failure.required_java) +
               " or newer, but it was launched with Java " + std::to_string(*failure.found_java) + ".";
      }
      if (failure.required_java) {
        return "This server requires Java " + std::to_string(*failure.required_java) + " or newer.";
      }
      // Also used when only the found version is known, since that alone does not tell the user
      // which Java to install.
      return "This server was built for a newer Java version than the one it was launched with.";
    case StartupFailureKind::heap_too_large:
      // Tests whether an amount is present, not whether it is nonzero, so a request under 1024 KB
      // is described as 0 MB.
      if (failure.requested_mb) {
        return "The JVM could not reserve the " + std::to_string(*failure.requested_mb) +
               " MB heap it was asked for. The machine does not have that much memory available.";
      }
      return "The JVM could not reserve the heap it was asked for.";
    case StartupFailureKind::jar_unreadable:
      return "The JVM could not open the server jar. It may be missing, partially downloaded, or "
             "locked by another program.";
    case StartupFailureKind::jvm_init_failed:
      return "The JVM exited before the server started. This is usually caused by an invalid startup "
             "flag.";
  }
  return {};
}

}  // namespace varn::supervisor
