// What the sandbox's sources share (the sandbox_*_linux.cpp files): opening by name relative to
// a folder, and where an open handle really is, by the path the system gives it. Nothing
// outside the sandbox includes this.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::platform::detail {

// openat with the descriptor closed on exec, retried when interrupted.
int retry_openat(int dir, const char* name, int flags, mode_t mode = 0);

// The names of an absolute path, empty ones (doubled or trailing slashes) left out.
std::vector<std::string> split_absolute(std::string_view path);

// The path the system gives for an open handle.
std::optional<std::string> real_path_of(int fd);

// Whether the open handle lies at or below the root, by the path the system now gives it.
bool within(const std::vector<std::string>& root_parts, int fd);

}  // namespace varn::platform::detail
