// The schedules group's words for the user: the refusals of a task.
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace varn::desktop::cmd {

VarnError unnamed_task_error();
// A daily time off the clock; `why` is the parser's own text.
VarnError daily_time_error(std::string_view why);
VarnError task_gone_error();

}  // namespace varn::desktop::cmd
