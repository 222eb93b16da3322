/*
 * Serves the front-end's questions about the open server by asking its supervisor, and writes the
 * EULA acceptance. Each handler takes its own shared pointer to the supervisor, which keeps that
 * object alive until the handler ends. With no server open, the state and player questions still
 * get an ordinary answer, while the backlog, the history and the EULA are refused.
 */
#include "cmd/server/status.hpp"

#include <algorithm>

#include "cmd/server/open.hpp"
#include "core/recorder.hpp"
#include "core/state.hpp"
#include "core/wording.hpp"
#include "dispatch/args.hpp"
#include "dispatch/reject.hpp"
#include "shared/server/wording.hpp"
#include "varn/log/log.hpp"
#include "varn/supervisor/eula.hpp"
#include "varn/supervisor/events.hpp"
#include "varn/supervisor/supervisor.hpp"

namespace varn::desktop::cmd {

using supervisor::ServerState;

json::Value state_view(ServerState state) {
  json::Value out = json::Value::object();
  out["state"] = std::string(supervisor::state_name(state));
  // The label is for display; canStart and isActive are worked out here so that the front-end need
  // not interpret state names. A new state that allows a start must be added to the canStart test.
  out["label"] = std::string(shared::state_label(state));
  out["canStart"] = state == ServerState::never_started || state == ServerState::stopped ||
                    state == ServerState::crashed;
  out["isActive"] = supervisor::is_active(state);
  return out;
}

namespace {

std::size_t history_limit(const Call& call) {
  const auto limit = Args(call).required("limit", json::read_integer<std::uint64_t>);
  // The minimum is taken in 64 bits before the cast, so a huge limit cannot wrap to a small one:
  // 10000 gives 5000, and 0 stays 0.
  return static_cast<std::size_t>(std::min<std::uint64_t>(limit, MAX_HISTORY_LIMIT));
}

}  // namespace

async::Task<void> server_state(Call& call) {
  // The lock lasts only for this statement; the copied pointer may be null, which is answered as
  // never_started.
  std::shared_ptr<supervisor::Supervisor> sup = *call.app->state().lock_supervisor();
  call.reply.resolve(state_view(sup ? sup->current_state() : ServerState::never_started));
  co_return;
}

async::Task<void> console_backlog(Call& call) {
  // The limit is read before the supervisor is required, so a malformed limit is reported even
  // when no server is open.
  const std::size_t n = history_limit(call);
  std::shared_ptr<supervisor::Supervisor> sup = or_reject(call.app->state().require_supervisor());
  call.reply.resolve(supervisor::serialize_log_lines(sup->recent_output(n)));
  co_return;
}

async::Task<void> metrics_history(Call& call) {
  const std::size_t n = history_limit(call);
  std::shared_ptr<supervisor::Supervisor> sup = or_reject(call.app->state().require_supervisor());
  json::Value out = json::Value::array();
  for (const auto& sample : sup->recent_metrics(n)) out.push_back(supervisor::serialize_metrics(sample));
  call.reply.resolve(std::move(out));
  co_return;
}

async::Task<void> online_players(Call& call) {
  json::Value out = json::Value::array();
  // Having no server is not an error here: the answer is then an empty list.
  if (auto sup = call.app->state().require_supervisor())
    for (auto& name : (*sup)->players_snapshot()) out.push_back(std::move(name));
  call.reply.resolve(std::move(out));
  co_return;
}

async::Task<void> accept_eula(Call& call) {
  // Logged first, so the user's answer is on record even when writing it fails.
  log::info(kServerLogTarget, "the user accepted the Minecraft EULA");
  AppState& state = call.app->state();
  std::shared_ptr<supervisor::Supervisor> sup = or_reject(state.require_supervisor());
  // A copy of the path, captured by value below, so the blocking write does not depend on the
  // supervisor.
  const std::filesystem::path folder = sup->spec().folder;
  auto work = [folder] { return supervisor::write_eula(folder, true); };
  auto writing = async::run_blocking(std::move(work));
  platform::IoStatus failure = co_await std::move(writing);
  // The status holds a value when the write failed, so true here means failure and an empty status
  // means success.
  if (failure) {
    reject(record_error(state, io_user_error(*failure, ErrorComponent::supervisor, "accept eula", "eula.txt")));
  }
  call.reply.resolve(nullptr);
}

}  // namespace varn::desktop::cmd
