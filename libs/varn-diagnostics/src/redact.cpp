#include "varn/diagnostics/redact.hpp"

#include "varn/platform/unicode.hpp"
#include "varn/server/properties.hpp"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <variant>

namespace varn::diagnostics {
namespace {

constexpr std::array<std::string_view, 16> kSensitiveNames = {
    "password",    "passwd", "secret",        "token",  "key",     "keys",   "apikey",  "credential",
    "credentials", "auth",   "authorization", "bearer", "session", "cookie", "webhook", "dsn",
};

constexpr std::array<std::string_view, 12> kSensitiveFragments = {
    "api-key",    "api_key",    "private-key", "private_key", "privatekey",  "secret-key",
    "secret_key", "access-key", "access_key",  "licence-key", "license-key", "connection-string",
};

// Short names that are ordinary words ("pass") count only as the key of an assignment.
constexpr std::array<std::string_view, 2> kSensitiveAssignments = {"pwd=", "pass="};

constexpr std::array<std::string_view, 6> kKeysInClear = {
    "rcon.port", "enable-rcon", "auth-servers", "authentication", "broadcast-rcon-to-ops", "enforce-secure-profile",
};

// AWS access key ids (long-term, temporary); GitHub personal, OAuth, user-to-server,
// server-to-server, refresh and fine-grained tokens; AI service secret keys; Slack bot,
// user and app-level tokens; GitLab personal tokens; Google API keys.
constexpr std::array<std::string_view, 14> kTokenPrefixes = {
    "AKIA",        "ASIA", "ghp_",  "gho_",  "ghu_",  "ghs_",   "ghr_",
    "github_pat_", "sk-",  "xoxb-", "xoxp-", "xapp-", "glpat-", "AIza",
};

constexpr std::string_view kPemArmour = "-----BEGIN";
constexpr std::string_view kPemEnd = "-----END";

bool is_word_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_credential_byte(char c) { return is_word_byte(c) || c == '_' || c == '-' || c == '=' || c == '+' || c == '/'; }

bool is_alphanumeric(UChar32 c) {
  return c >= 0 &&
         (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE);
}
bool is_white_space(UChar32 c) { return c >= 0 && platform::is_white_space(static_cast<char32_t>(c)); }

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The text without the code points `keep` refuses at either end.
std::string_view trim_by(std::string_view s, const std::function<bool(UChar32)>& keep) {
  const auto* b = bytes_of(s);
  std::int32_t start = 0;
  const auto length = static_cast<std::int32_t>(s.size());
  while (start < length) {
    std::int32_t next = start;
    UChar32 c;
    U8_NEXT(b, next, length, c);
    if (keep(c)) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t prev = end;
    UChar32 c;
    U8_PREV(b, start, prev, c);
    if (keep(c)) break;
    end = prev;
  }
  return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string_view core_of(std::string_view token) { return trim_by(token, is_alphanumeric); }

bool all_credential_bytes(std::string_view s) { return std::all_of(s.begin(), s.end(), is_credential_byte); }

bool is_jwt_shaped(std::string_view token) {
  if (token.size() < 20) return false;
  const std::string_view core = core_of(token);
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = core.find('.', start);
    if (count == parts.size()) return false;
    parts[count++] = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return false;
  bool digit = false;
  for (std::string_view part : parts) {
    if (part.size() < 4 || !all_credential_bytes(part)) return false;
    digit = digit || std::any_of(part.begin(), part.end(), is_ascii_digit);
  }
  return digit;
}

bool has_token_prefix(std::string_view token) {
  const std::string_view trimmed = trim_by(token, [](UChar32 c) { return is_alphanumeric(c) || c == '_' || c == '-'; });
  if (trimmed.size() < 16) return false;
  return std::any_of(kTokenPrefixes.begin(), kTokenPrefixes.end(),
                     [&](std::string_view prefix) { return trimmed.starts_with(prefix); });
}

bool is_credential_looking(std::string_view token) {
  return is_jwt_shaped(token) || (token.size() >= 10 && token.starts_with(kPemArmour)) || has_token_prefix(token);
}

bool is_long_mixed(std::string_view token) {
  const std::string_view core = core_of(token);
  return core.size() >= 16 && all_credential_bytes(core) && std::any_of(core.begin(), core.end(), is_ascii_digit) &&
         std::any_of(core.begin(), core.end(), is_ascii_letter);
}

// Cuts after each white-space character and replaces the tokens `replace` picks, keeping
// the white space that ends each piece.
std::string replace_tokens(std::string_view s, bool (*replace)(std::string_view)) {
  std::string out;
  out.reserve(s.size());
  const auto* b = bytes_of(s);
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t token_start = 0;
  std::int32_t i = 0;
  auto flush = [&](std::int32_t token_end) {
    const std::string_view token = s.substr(static_cast<std::size_t>(token_start),
                                            static_cast<std::size_t>(token_end - token_start));
    if (!token.empty() && replace(token)) {
      out += REDACTION_MARKER;
    } else {
      out += token;
    }
  };
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(b, i, length, c);
    if (is_white_space(c)) {
      flush(at);
      out += s.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at));
      token_start = i;
    }
  }
  flush(length);
  return out;
}

bool credential_or_long_mixed(std::string_view token) { return is_credential_looking(token) || is_long_mixed(token); }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_blank(std::string_view s) { return platform::trim_white_space(s).empty(); }

RE2::Options byte_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// scheme://user:password@host: everything between "//" and the last "@" of the authority.
const RE2& url_user_info() {
  static const RE2 re(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^\s/?#@][^\s/?#]*@)", byte_options());
  return re;
}

// .../api/webhooks/<id>/<token>: the token.
const RE2& webhook_token() {
  static const RE2 re(R"((?i)(/api/(?:v[0-9]+/)?webhooks/[0-9]+/)[A-Za-z0-9_\-]+)", byte_options());
  return re;
}

const RE2& private_key_header() {
  static const RE2 re(R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z0-9 ]*-----)", byte_options());
  return re;
}

// The rules that hold wherever a token stands: URL user information, webhook tokens and
// credential-looking tokens.
std::string redact_tokens(std::string_view line) {
  std::string s(line);
  const std::string marker(REDACTION_MARKER);
  RE2::GlobalReplace(&s, url_user_info(), "\\1" + marker + "@");
  RE2::GlobalReplace(&s, webhook_token(), "\\1" + marker);
  return replace_tokens(s, is_credential_looking);
}

// Replaces what lies between a private-key header and its END line; `inside` carries
// an open key from one line to the next.
std::string remove_private_key_bodies(std::string_view line, bool& inside) {
  std::string out;
  std::string_view rest = line;
  while (true) {
    if (inside) {
      const std::size_t end = rest.find(kPemEnd);
      if (end == std::string_view::npos) {
        if (!rest.empty()) out += REDACTION_MARKER;
        return out;
      }
      if (end > 0) out += REDACTION_MARKER;
      rest.remove_prefix(end);
      inside = false;
    }
    re2::StringPiece header;
    if (!private_key_header().Match(re2::StringPiece(rest.data(), rest.size()), 0, rest.size(), RE2::UNANCHORED,
                                    &header, 1)) {
      out += rest;
      return out;
    }
    const auto header_end = static_cast<std::size_t>(header.data() - rest.data()) + header.size();
    out += rest.substr(0, header_end);
    rest.remove_prefix(header_end);
    inside = true;
  }
}

// Splits at LF (a CR before it goes with it), maps each line, joins with LF.
template <class MapLine>
RedactedText redact_lines(std::string_view text, MapLine map_line) {
  RedactedText result;
  if (text.empty()) return result;
  result.text.reserve(text.size());
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_end = end != std::string_view::npos;
    if (!has_end) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_end && line.ends_with('\r')) line.remove_suffix(1);
    std::string out = map_line(line);
    result.replaced = result.replaced || out != line;
    if (!first) result.text += '\n';
    result.text += out;
    first = false;
    start = has_end ? end + 1 : end;
  }
  return result;
}

std::string_view without_line_end(std::string_view source) {
  if (source.ends_with("\r\n")) return source.substr(0, source.size() - 2);
  if (source.ends_with('\n') || source.ends_with('\r')) return source.substr(0, source.size() - 1);
  return source;
}

// Java refuses a file with a "\\u" escape not followed by four hex digits. Read strictly on
// the text as it stands: an escape split by a continuation counts as refused too.
bool escapes_read_by_java(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (i + 1 < text.size() && text[i + 1] == 'u') {
      if (i + 6 > text.size()) return false;
      for (std::size_t k = i + 2; k < i + 6; ++k) {
        if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
      }
      i += 5;
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

std::optional<std::size_t> find_sensitive_name(std::string_view lowered) {
  std::optional<std::size_t> best;
  auto offer = [&](std::size_t end) {
    if (!best || end < *best) best = end;
  };
  for (std::string_view name : kSensitiveNames) {
    for (std::size_t at = lowered.find(name); at != std::string_view::npos; at = lowered.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      const bool starts_word = at == 0 || !is_word_byte(lowered[at - 1]);
      const bool ends_word = end == lowered.size() || !is_word_byte(lowered[end]);
      if (starts_word && ends_word) {
        offer(end);
        break;
      }
    }
  }
  for (std::string_view fragment : kSensitiveFragments) {
    if (const std::size_t at = lowered.find(fragment); at != std::string_view::npos) offer(at + fragment.size());
  }
  for (std::string_view assignment : kSensitiveAssignments) {
    for (std::size_t at = lowered.find(assignment); at != std::string_view::npos;
         at = lowered.find(assignment, at + 1)) {
      if (at == 0 || !is_word_byte(lowered[at - 1])) {
        offer(at + assignment.size() - 1);  // just before the "="
        break;
      }
    }
  }
  return best;
}

bool is_sensitive_property_key(std::string_view key) {
  const std::string lowered = lower_ascii(platform::trim_white_space(key));
  if (std::find(kKeysInClear.begin(), kKeysInClear.end(), lowered) != kKeysInClear.end()) return false;
  // The key stands before its separator, so "db.pass" is the assignment "db.pass=".
  return find_sensitive_name(lowered + "=").has_value();
}

std::string redact_property_line(std::string_view line) {
  if (is_blank(line)) return std::string(line);
  const std::string_view content = platform::trim_white_space(line);
  const bool comment = content.front() == '#' || content.front() == '!';
  const std::size_t separator = line.find_first_of(":=");
  if (separator == std::string_view::npos) return redact_tokens(line);
  std::string_view key = line.substr(0, separator);
  if (comment) {
    // A commented-out password is still a password.
    key = platform::trim_white_space(key);
    key.remove_prefix(std::min(key.find_first_not_of("#!"), key.size()));
  }
  const std::string head(line.substr(0, separator + 1));
  if (is_sensitive_property_key(key)) return head + std::string(REDACTION_MARKER);
  // A value under a harmless key (a resource-pack address with credentials in it) can
  // still hold a token.
  return comment ? redact_tokens(line) : head + redact_tokens(line.substr(separator + 1));
}

std::string redact_line(std::string_view line) {
  const std::string r = redact_tokens(line);
  const std::optional<std::size_t> found = find_sensitive_name(lower_ascii(r));
  if (!found) return r;
  const std::string_view rest = std::string_view(r).substr(*found);
  const std::size_t separator = rest.find_first_of(":=");
  if (separator != std::string_view::npos && !is_blank(rest.substr(separator + 1))) {
    return r.substr(0, *found + separator + 1) + " " + std::string(REDACTION_MARKER);
  }
  return r.substr(0, *found) + replace_tokens(rest, credential_or_long_mixed);
}

RedactedText redact_properties(std::string_view text) {
  // Entry by entry as the server reads them (other separators, continued lines, escapes,
  // lone CR line ends), so every spelling of a sensitive key is caught.
  RedactedText result;
  bool first = true;
  auto emit = [&](std::string line) {
    if (!first) result.text += '\n';
    result.text += line;
    first = false;
  };
  for (const server::PropertyLine& line : server::parse_properties(text).lines) {
    if (const auto* comment = std::get_if<server::Comment>(&line)) {
      std::string out = redact_property_line(comment->text);
      result.replaced = result.replaced || out != comment->text;
      emit(std::move(out));
      continue;
    }
    const std::string_view written = without_line_end(
        std::visit([](const auto& l) -> std::string_view { return l.source; }, line));
    if (std::holds_alternative<server::Blank>(line)) {
      // A lone continuation is no entry the server reads and no blank line either.
      if (written.find('\\') != std::string_view::npos) {
        result.replaced = true;
        continue;
      }
      emit(std::string(written));
      continue;
    }
    const auto& property = std::get<server::Property>(line);
    if (!escapes_read_by_java(written)) {
      // Not what the server could read the same way: left out rather than copied.
      result.replaced = true;
      continue;
    }
    if (is_sensitive_property_key(property.key)) {
      result.replaced = result.replaced || property.value != REDACTION_MARKER;
      emit(server::escape_property_text(property.key, true) + "=" + std::string(REDACTION_MARKER));
      continue;
    }
    if (written.find_first_of("\r\n") == std::string_view::npos) {
      std::string out = redact_property_line(written);
      result.replaced = result.replaced || out != written;
      emit(std::move(out));
      continue;
    }
    // A continued entry is written as the one line it reads as; only what was taken out
    // counts as redaction.
    const std::string head = server::escape_property_text(property.key, true) + "=";
    const std::string value = server::escape_property_text(property.value, false);
    std::string out = head + redact_tokens(value);
    result.replaced = result.replaced || out != head + value;
    emit(std::move(out));
  }
  return result;
}

RedactedText redact_text(std::string_view text) {
  bool inside_private_key = false;
  return redact_lines(
      text, [&](std::string_view line) { return redact_line(remove_private_key_bodies(line, inside_private_key)); });
}

}  // namespace varn::diagnostics
