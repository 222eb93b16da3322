/*
 * Sets environment variables for this process while remembering their names in a mutex-guarded
 * set, and builds a child's environment by copying environ without the entries named there.
 */
#include "varn/platform/own_environment.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

#include "own_environment_linux.hpp"

extern char** environ;

namespace varn::platform {
namespace {

struct OwnVariables {
  std::mutex mutex;
  std::set<std::string, std::less<>> names;
};

OwnVariables& own_variables() {
  static OwnVariables* variables = new OwnVariables();  // never destroyed: launches may outlive main
  return *variables;
}

}  // namespace

void set_own_environment_variable(const std::string& name, const std::string& value) {
  OwnVariables& own = own_variables();
  std::lock_guard lock(own.mutex);
  // A value that was present before we set one wins and is passed on to children; a name already
  // in the set may be overwritten.
  if (std::getenv(name.c_str()) && !own.names.contains(name)) return;
  if (::setenv(name.c_str(), value.c_str(), 1) == 0) own.names.insert(name);
}

namespace detail {

std::vector<std::string> environment_for_children() {
  OwnVariables& own = own_variables();
  std::lock_guard lock(own.mutex);
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' is compared whole, as substr then takes the full text.
    if (!own.names.empty() && own.names.contains(text.substr(0, text.find('=')))) continue;
    out.emplace_back(text);
  }
  return out;
}

}  // namespace detail
}  // namespace varn::platform
