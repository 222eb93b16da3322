/*
 * Builds the refusals for scheduled tasks, each pairing a sentence for the user with a hint; only
 * the daily-time one also carries technical text.
 */
#include "cmd/schedules/wording.hpp"

namespace varn::desktop::cmd {

VarnError unnamed_task_error() {
  return make_error(ErrorKind::invalid, ErrorComponent::schedule, "save schedule")
      .set_message("That task needs a name", "Give it something you will recognise later.");
}

VarnError daily_time_error(std::string_view why) {
  return make_error(ErrorKind::invalid, ErrorComponent::schedule, "save schedule")
      .set_message("That time isn't on the clock", "Pick a time of day between 00:00 and 23:59.")
      .set_technical_text(why);
}

// A notFound error for running a task, where the two above are invalid answers to a save.
VarnError task_gone_error() {
  return make_error(ErrorKind::notFound, ErrorComponent::schedule, "run schedule")
      .set_message("That task is gone", "It may have been deleted in another window.");
}

}  // namespace varn::desktop::cmd
