/*
 * Decides whether a name may be stored in an archive or on disk, and cuts a stored path into such
 * names. split_stored_path passes each piece through is_storable_name, so one bad piece refuses
 * the whole path. Names that Windows would read as a root, drive or way up are refused under both
 * rules; device names and the other Windows limits count under the windows rule.
 */
#include "varn/platform/file_name.hpp"

#include <array>

namespace varn::platform {
namespace {

// Folds `text` alone, so `upper` must already be in upper case.
bool equals_ascii_folded(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

// Windows reads these as devices whatever follows the first dot.
bool is_device_name(std::string_view name) {
  // With no dot the whole name is the stem. "aux.tar.gz" gives "aux", and "NUL .txt" gives "NUL"
  // once the space is trimmed.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (std::string_view device : kPlain) {
    if (equals_ascii_folded(stem, device)) return true;
  }
  if (stem.size() < 4) return false;
  std::string_view prefix = stem.substr(0, 3);
  if (!equals_ascii_folded(prefix, "COM") && !equals_ascii_folded(prefix, "LPT")) return false;
  // What follows the prefix must be exactly one digit: "COM1" is a device, "COM10" is not.
  std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // The superscript digits one, two and three count as well.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What a Windows reader of an archive made here would take for a root, a drive or a way up.
bool is_way_out_on_windows(std::string_view name) {
  // front() needs a name that is not empty, which is_storable_name checks before calling.
  if (name.front() == '\\') return true;
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':' && (name.size() == 2 || name[2] == '\\')) {
    return true;
  }
  std::size_t start = 0;
  // Compares whole pieces between backslashes, so "a\..\b" is caught while "a..b" passes. The last
  // piece sets start to size + 1, which ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find('\\', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_windows_name(std::string_view name) {
  if (name.find_first_of(":\\/") != std::string_view::npos) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_device_name(name);
}

}  // namespace

bool is_storable_name(std::string_view name, NameRule rule) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) return false;
  if (is_way_out_on_windows(name)) return false;
  return rule == NameRule::posix || is_windows_name(name);
}

std::optional<std::vector<std::string>> split_stored_path(std::string_view text, NameRule rule) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Checked up front because the loop drops empty pieces and would read "/a" as "a".
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) return std::nullopt;
  std::string_view separators = rule == NameRule::windows ? "/\\" : "/";
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(separators, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // "a//./b/" gives a and b, and an empty text gives an empty list rather than nullopt. A ".."
    // is not dropped here but refused below.
    if (piece.empty() || piece == ".") continue;
    if (!is_storable_name(piece, rule)) return std::nullopt;
    names.emplace_back(piece);
  }
  return names;
}

}  // namespace varn::platform
