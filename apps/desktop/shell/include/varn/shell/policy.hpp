// The content security policy as served with HTML, and the table of the shell's own commands
// that the page may call.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varn::shell {

// Adds `hashes` as sources of "script-src" (created with 'self' first when missing; 'self' put in
// front when the directive lacks it) and returns the policy text.
std::string policy_with_script_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// Which of the shell's own commands ("plugin:dialog|open") a window may call, for local content.
class PermissionTable {
 public:
  struct Grant {
    std::string command;  // full name
    std::string window;   // window label
  };

  PermissionTable() = default;
  explicit PermissionTable(std::vector<Grant> grants) : grants_(std::move(grants)) {}

  bool allows(std::string_view command, std::string_view window, bool local_content) const;
  const std::vector<Grant>& grants() const { return grants_; }

 private:
  std::vector<Grant> grants_;
};

// "Command {full} not allowed by ACL"
std::string not_allowed_message(std::string_view command);
// "Command {name} not found"
std::string not_found_message(std::string_view command);

}  // namespace varn::shell
