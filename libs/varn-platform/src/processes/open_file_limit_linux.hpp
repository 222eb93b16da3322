// The soft limit on open files that programs started by the process get back.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace varn::platform::detail {

// The limits the process was started with, when raise_open_file_limit changed them.
std::optional<rlimit> open_file_limit_at_start();

}  // namespace varn::platform::detail
