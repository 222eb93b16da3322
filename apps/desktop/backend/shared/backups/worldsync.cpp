/*
 * Stops a running server from writing its world while a backup copies it, and switches saving back
 * on afterwards. WorldSyncControl offers this as blocking calls: flush and resume each start a
 * coroutine on the runtime through answer_within and wait a limited time for its result. An empty
 * result means success and a text gives the reason for failure. A flush leaves saving off, so a
 * resume has to follow it.
 */
#include "shared/backups/worldsync.hpp"

#include <future>
#include <variant>

#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::shared {

namespace {

using supervisor::ServerState;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `lower` must already be in lower case or it can never match.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lower_ascii(text[i]) != lower[i]) return false;
  return true;
}

// Runs `work` as a detached task and waits for its answer until `limit` after the start; a
// late answer lands in a promise nobody reads.
template <class Make>
WorldSyncResult answer_within(async::Runtime& runtime, std::chrono::milliseconds limit, std::string_view late,
                              Make make) {
  // Shared with the task, so the promise still exists if the answer comes after this function has
  // given up and returned.
  auto promise = std::make_shared<std::promise<WorldSyncResult>>();
  std::future<WorldSyncResult> answer = promise->get_future();
  // Taken before the task is started, so time spent waiting for a free thread counts towards the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  async::spawn_callable(runtime, [promise, make = std::move(make)]() mutable -> async::Task<void> {
    WorldSyncResult result = std::string("the task ended without an answer");
    try {
      auto working = make();
      result = co_await std::move(working);
    } catch (const std::exception& e) {
      // Turns an exception into an ordinary failure text, so the waiting thread still gets an
      // answer.
      result = std::string(e.what());
    }
    promise->set_value(std::move(result));
  });
  // Blocks the calling thread, which therefore must not be the one that has to run the task.
  // Running out of time does not cancel the task: its commands may still reach the server.
  if (answer.wait_until(deadline) != std::future_status::ready) return std::string(late);
  return answer.get();
}

}  // namespace

WorldSyncTimes world_sync_times(std::chrono::milliseconds world_save) {
  // The outer wait for a flush is 5 seconds longer than the wait for the save itself, which leaves
  // time to send the two commands and lets flush_world report its own, more exact timeout. A
  // world_save of 30 s gives 30, 35 and 10 s.
  return WorldSyncTimes{world_save, world_save + std::chrono::seconds(5), std::chrono::seconds(10)};
}

// The whole message has to match, not just a part. "[12:00:00] [Server thread/INFO]: Saved the
// game" is accepted, while a player's chat line quoting those words still has the name in front
// and is not.
bool is_world_save_confirmation(std::string_view line) {
  // The first "]: " ends the prefix, so a chat text holding one cannot shift the message.
  std::string_view message = line;
  if (const auto at = line.find("]: "); at != std::string_view::npos) message = line.substr(at + 3);
  while (!message.empty() && (message.back() == '\r' || message.back() == ' ' || message.back() == '\t'))
    message.remove_suffix(1);
  return equals_ignoring_case(message, "saved the game") || equals_ignoring_case(message, "saved the world");
}

// Never sends "save-on", not even when it fails after "save-off" was taken; that is left to
// resume_world_saving.
async::Task<WorldSyncResult> flush_world(std::shared_ptr<supervisor::Supervisor> supervisor,
                                         std::chrono::milliseconds world_save) {
  auto sending_off = supervisor::send_console_command(supervisor, "save-off");
  auto off = co_await std::move(sending_off);
  if (!off) co_return supervisor::fmt_supervisor_error(off.error());
  // Subscribed before the flush is sent, after "save-off" was taken: an earlier save line
  // (an automatic save, the answer to an earlier request) is never read as this one's.
  auto events = supervisor->subscribe_events();
  auto sending_flush = supervisor::send_console_command(supervisor, "save-all flush");
  auto flush = co_await std::move(sending_flush);
  if (!flush) co_return supervisor::fmt_supervisor_error(flush.error());
  const auto deadline = async::Clock::now() + world_save;
  auto wake = std::make_shared<async::Waker>(co_await asio::this_coro::executor);
  // Set up before the first read, so that an event arriving between a read and the wait can still
  // wake the loop.
  events.watch(wake);
  for (;;) {
    auto item = events.try_receive();
    if (!item) {
      // Checked only once no event is left to read, so a confirmation that is already queued
      // counts even if the deadline has just passed.
      if (async::Clock::now() >= deadline) co_return std::string("the server did not confirm the world was saved");
      auto waiting = wake->wait_until(deadline);
      (void)co_await std::move(waiting);
      continue;
    }
    if (std::holds_alternative<async::Lagged>(*item)) continue;  // go on with the oldest held
    if (std::holds_alternative<async::Closed>(*item)) co_return std::string("the server's console closed while saving");
    const auto& event = std::get<supervisor::SupervisorEvent>(*item);
    if (const auto* line = std::get_if<supervisor::events::Line>(&event)) {
      if (is_world_save_confirmation(line->line.text)) co_return WorldSyncResult{};
    } else if (std::holds_alternative<supervisor::events::Exited>(event)) {
      co_return std::string("the server stopped while saving");
    }
  }
}

// Success means that the command was sent without an error; unlike flush_world, it does not wait
// for a console line that confirms it.
async::Task<WorldSyncResult> resume_world_saving(std::shared_ptr<supervisor::Supervisor> supervisor) {
  auto sending_on = supervisor::send_console_command(std::move(supervisor), "save-on");
  auto on = co_await std::move(sending_on);
  if (!on) co_return supervisor::fmt_supervisor_error(on.error());
  co_return WorldSyncResult{};
}

WorldSyncControl::WorldSyncControl(std::shared_ptr<supervisor::Supervisor> supervisor, async::Runtime& runtime,
                                   WorldSyncTimes times)
    : supervisor_(std::move(supervisor)), runtime_(runtime), times_(times) {}

bool WorldSyncControl::is_running() { return supervisor_->current_state() == ServerState::running; }

bool WorldSyncControl::is_active() { return supervisor::is_active(supervisor_->current_state()); }

WorldSyncResult WorldSyncControl::flush() {
  // The task gets its own share of the supervisor and a copy of the time limit, not `this`,
  // because it may still be running after this call has timed out.
  return answer_within(runtime_, times_.flush_reply, "the server did not answer in time",
                       [sup = supervisor_, wait = times_.world_save] { return flush_world(sup, wait); });
}

WorldSyncResult WorldSyncControl::resume() {
  return answer_within(runtime_, times_.resume_reply, "could not confirm that world saving was re-enabled",
                       [sup = supervisor_] { return resume_world_saving(sup); });
}

}  // namespace varn::desktop::shared
