/*
 * Adds script hashes to a content security policy and decides which window may call which command.
 * The policy is split into directives of words, edited as lists and joined again, so its spacing
 * comes out uniform even when there are no hashes to add.
 */
#include "varn/shell/policy.hpp"

#include <algorithm>

namespace varn::shell {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    // Skips the empty word between two spaces in a row.
    if (end > at) words.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace

std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::vector<std::vector<std::string>> directives;
  std::size_t at = 0;
  while (at <= policy.size()) {
    auto end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_words(trim(policy.substr(at, end - at)));
    // Empty directives, as after a closing semicolon, are left out, so each one kept has a name at
    // its front for the search below.
    if (!words.empty()) directives.push_back(std::move(words));
    at = end + 1;
  }
  if (!hashes.empty()) {
    auto script = std::find_if(directives.begin(), directives.end(),
                               [](const auto& d) { return d.front() == "script-src"; });
    // With the hash H, "default-src 'self'" becomes "default-src 'self'; script-src 'self' H".
    if (script == directives.end()) {
      directives.push_back({"script-src"});
      // Taken anew, as push_back may have moved the directives.
      script = directives.end() - 1;
    }
    if (std::find(script->begin() + 1, script->end(), "'self'") == script->end()) {
      script->insert(script->begin() + 1, "'self'");
    }
    for (const auto& hash : hashes) {
      // A hash already listed, in the policy or earlier in the hashes, is not added twice.
      if (std::find(script->begin() + 1, script->end(), hash) == script->end()) script->push_back(hash);
    }
  }
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    for (std::size_t i = 0; i < directive.size(); ++i) {
      if (i) out += ' ';
      out += directive[i];
    }
  }
  return out;
}

// Content that is not local is refused whatever the grants say. Otherwise a single grant must
// match both command and window exactly, so an empty table allows nothing.
bool PermissionTable::allows(std::string_view command, std::string_view window, bool local_content) const {
  if (!local_content) return false;
  return std::any_of(grants_.begin(), grants_.end(),
                     [&](const Grant& grant) { return grant.command == command && grant.window == window; });
}

std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_message(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace varn::shell
