/*
 * Reads single console lines of a starting server for signs of progress: the boot phase a line
 * announces, the percentage of spawn area prepared, and the seconds given in the "Done (" line.
 * The functions keep no state between lines, so comparing a result with earlier ones is left to
 * the caller. A line without the wanted text, or with a number that cannot be used, gives an empty
 * result rather than an error.
 */
#include "varn/supervisor/boot.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "markers.hpp"
#include "patterns.hpp"

namespace varn::supervisor {

namespace {

// Ascending phase order: the first marker found decides, so the lowest phase wins.
// Lines that announce a number of mods ("Loading 12 mods") are not counted; the two
// placeholders are compared as literal text like every other marker.
constexpr std::array<Marker<BootPhase>, 18> PHASE_MARKERS = {{
    {BootPhase::preparing_files, "[bootstrap]"},
    {BootPhase::preparing_files, "Remapping server"},
    {BootPhase::preparing_files, "Applying patches"},
    {BootPhase::preparing_files, "Downloading libraries"},
    {BootPhase::preparing_files, "Unpacking"},
    {BootPhase::preparing_files, "Preparing to remap"},
    {BootPhase::loading_content, "Initializing plugins"},
    {BootPhase::loading_content, "PluginInitializerManager"},
    {BootPhase::loading_content, "Loading mods"},
    {BootPhase::loading_content, "Loading %d mods"},
    {BootPhase::loading_content, "Found %d mods"},
    {BootPhase::loading_content, "Loading Plugin"},
    {BootPhase::starting_server, "Starting minecraft server version"},
    {BootPhase::starting_server, "Loading properties"},
    {BootPhase::starting_server, "Generating keypair"},
    {BootPhase::loading_world, "Preparing level"},
    {BootPhase::generating_world, "Preparing start region"},
    {BootPhase::generating_world, "Preparing spawn area"},
}};

}  // namespace

// Knows nothing of the phase already reached: a late line holding an early marker still gives the
// early phase, so the caller has to ignore steps backwards.
std::optional<BootPhase> detect_boot_phase(std::string_view text) { return first_marker(PHASE_MARKERS, text); }

std::optional<std::uint8_t> parse_spawn_area_percent(std::string_view text) {
  // The plain search spares lines without this text the regular expression.
  if (text.find("Preparing spawn area: ") == std::string_view::npos) return std::nullopt;
  re2::StringPiece digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), patterns::spawn_area(), &digits)) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Captured digits of 256 or more give no result, while 101 to 255 count as 100: "130" gives 100,
  // "300" gives none.
  if (ec != std::errc() || end != digits.data() + digits.size() || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value > 100 ? 100 : value);
}

std::optional<double> parse_done_seconds(std::string_view text) {
  if (text.find("Done (") == std::string_view::npos) return std::nullopt;
  re2::StringPiece number;
  if (!re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), patterns::done_seconds(), &number)) {
    return std::nullopt;
  }
  const char* first = number.data();
  const char* last = number.data() + number.size();
  double value = 0.0;
  auto [end, ec] = std::from_chars(first, last, value);
  // On this error from_chars leaves value untouched at 0.0, so the text itself has to tell a huge
  // number from a tiny one.
  if (ec == std::errc::result_out_of_range) {
    // Too many digits for a double: too large is infinite, too small is zero.
    const bool any_integer_digit = std::string_view(first, last - first).find_first_of("123456789") <
                                   std::string_view(first, last - first).find('.');
    // A nonzero digit before the point means too large. Without a point, find gives npos, which is
    // greater than the position of any digit found.
    return any_integer_digit ? HUGE_VAL : 0.0;
  }
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace varn::supervisor
