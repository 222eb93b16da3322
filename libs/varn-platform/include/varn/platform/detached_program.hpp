// Starting a program that outlives the call: the file manager on a folder. The program is
// started from an argument vector (never through a shell), found on PATH, with its standard
// streams on the null device; it is not waited for, but reaped in the background once it
// ends so no zombie is left.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace varn::platform {

// The program that shows a folder in the desktop's file manager.
inline constexpr const char* kFileManagerProgram = "xdg-open";

// Starts `program` with `arguments` (after the program name). Nothing on success, or the
// reason it could not be started, such as "No such file or directory (os error 2)".
std::optional<std::string> start_detached_program(const std::string& program,
                                                  const std::vector<std::string>& arguments);

}  // namespace varn::platform
