// The reader of eula.txt. The writer belongs to the supervisor, which records the operator's
// acceptance; both agree on the file through this reader.
#include "varn/server/eula.hpp"

#include "varn/platform/regular_file.hpp"
#include "varn/platform/unicode.hpp"
#include "varn/server/file_limits.hpp"

namespace varn::server {

namespace {

// Folds only A to Z; other bytes must match exactly. The size check comes first so that one index
// is valid for both texts.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view fmt_eula_status(EulaStatus status) {
  switch (status) {
    case EulaStatus::Accepted:
      return "Accepted";
    case EulaStatus::Declined:
      return "Declined";
    case EulaStatus::Absent:
      return "Absent";
  }
  // Reached only by a value outside the enumeration.
  return "Absent";
}

// Goes line by line and returns at the first "eula" key, so "eula=no" followed by "eula=true" is
// Declined, while " EULA = True" alone is Accepted. Comments, blank lines and lines without "="
// are passed over. A text with no such key gives Absent, the same answer as a missing file.
EulaStatus parse_eula(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? text.substr(start) : text.substr(start, lf - start);
    // Moves past the line before any continue below, so each pass makes progress.
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    line = platform::trim_white_space(line);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_ascii_nocase(platform::trim_white_space(line.substr(0, eq)), "eula")) continue;
    return equals_ascii_nocase(platform::trim_white_space(line.substr(eq + 1)), "true") ? EulaStatus::Accepted
                                                                                        : EulaStatus::Declined;
  }
  return EulaStatus::Absent;
}

platform::IoResult<EulaStatus> read_eula(const std::filesystem::path& server_folder) {
  auto bytes = platform::read_regular_file(server_folder / "eula.txt", kMaxEulaFileBytes);
  if (!bytes) {
    // A missing file is an ordinary answer here, not a failure; other read errors go to the
    // caller.
    if (bytes.error().kind() == platform::IoErrorKind::not_found) return EulaStatus::Absent;
    return bytes.error();
  }
  // parse_eula does not check the encoding itself, so this must come before it.
  if (!platform::is_valid_utf8(bytes.value()))
    return platform::IoError::custom(platform::IoErrorKind::invalid_data, "stream did not contain valid UTF-8");
  return parse_eula(bytes.value());
}

}  // namespace varn::server
