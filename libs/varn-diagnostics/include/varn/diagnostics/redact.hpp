// Taking secrets out of text before it leaves the machine in a diagnostic report. Every
// removed secret becomes REDACTION_MARKER. Pure functions: no state, no files, no failure.
//
// Both text functions give lines joined with single LFs, without a final line ending.
// `replaced` tells whether redaction changed or left out any line; line-end changes alone do
// not count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varn::diagnostics {

inline constexpr std::string_view REDACTION_MARKER = "[redacted by VARN]";

struct RedactedText {
  std::string text;
  bool replaced = false;
  bool operator==(const RedactedText&) const = default;
};

// server.properties content, entry by entry as the server's own reader reads it (any separator,
// continued lines, escaped keys, LF, CR LF or lone CR line ends): the value of every property
// whose key looks sensitive, and credential-looking tokens anywhere else. A continued entry
// comes out as the one line it reads as; an entry Java would refuse (a broken \u escape) and a
// lone continuation are left out.
RedactedText redact_properties(std::string_view text);

// Free text (logs, crash reports, error lines), split at LF (a CR right before an LF goes with
// it): credential-looking tokens wherever they stand, what follows a sensitive word, user
// information in URLs, webhook tokens, and the body of a PEM private key from its BEGIN line
// to its END line, across lines.
RedactedText redact_text(std::string_view text);

// One line without its line ending.
std::string redact_property_line(std::string_view line);
std::string redact_line(std::string_view line);

bool is_sensitive_property_key(std::string_view key);

// In a text whose ASCII letters are already lower-case: the position just after the
// sensitive name, fragment or assignment ("pwd=", "pass=") whose match ends first.
std::optional<std::size_t> find_sensitive_name(std::string_view lowered);

}  // namespace varn::diagnostics
