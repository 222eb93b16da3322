// The one file-name rule: which names a server folder may hold, and so which names the file
// manager writes, a backup stores and an archive may unpack. It is the rule of the system the
// program runs on:
//   - posix (Linux): a name is anything the file system can name: not empty, not "." or "..",
//     no "/" and no NUL. "aux.txt", "a:b", "a\b", "notes." and "trailing " are names.
//   - windows: no ":" (drives, streams), no "\" or "/", no name ending in a dot or a space,
//     and no device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM/LPT with a superscript
//     digit, CONIN$, CONOUT$; any case, also with an extension or spaces before the dot).
// On every system a name a Windows reader would take for a way out is refused, so no archive
// made here can be used against one: a name beginning with "\", a drive ("C:" alone or
// followed by "\"), and a ".." piece between backslashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform {

enum class NameRule : std::uint8_t { posix, windows };

#ifdef _WIN32
inline constexpr NameRule kHostNameRule = NameRule::windows;
#else
inline constexpr NameRule kHostNameRule = NameRule::posix;
#endif

// Whether one name (a single path component) may be stored under the rule.
bool is_storable_name(std::string_view name, NameRule rule = kHostNameRule);

// A relative path text cut into names. "/" separates, and on windows "\" too; empty and "."
// pieces mean nothing. Refused (nothing returned): a NUL, a leading "/" or "\", and any piece
// that is not a storable name (".." included).
std::optional<std::vector<std::string>> split_stored_path(std::string_view text, NameRule rule = kHostNameRule);

}  // namespace varn::platform
