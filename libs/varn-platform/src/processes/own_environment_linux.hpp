// What launch_linux.cpp needs of own_environment: the environment a started program gets.
#pragma once

#include <string>
#include <vector>

namespace varn::platform::detail {

// This program's environment ("NAME=value" each) less the variables it set for itself.
std::vector<std::string> environment_for_children();

}  // namespace varn::platform::detail
