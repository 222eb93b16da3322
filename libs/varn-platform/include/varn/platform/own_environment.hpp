// Variables this program sets for libraries inside it, which the programs it starts must not
// inherit: the web view's script engine reads its switches from the environment (its own
// processes are started with a copy of ours), while the server's Java, the folder opener or a
// browser would run under them too.
#pragma once

#include <string>

namespace varn::platform {

// Sets `name` to `value` in this program's environment unless whoever started the program set
// it already: that value is kept, for the programs it starts as well. A value set here is left
// out of the environment of every program this library starts. Call it before other threads
// read the environment.
void set_own_environment_variable(const std::string& name, const std::string& value);

}  // namespace varn::platform
