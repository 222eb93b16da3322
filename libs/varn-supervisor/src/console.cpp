/*
 * Turns each raw console line into a numbered, timed record and draws from it what the line says
 * about the server. Until the run is ready, the line is also checked for a start-up failure, a
 * boot phase, a spawn percentage and the ready message. The player set and the history are updated
 * under their own locks, then the line's event goes out, followed by the events derived from it.
 * What must last from line to line is kept in the caller's LineHandlerState.
 */
#include "varn/supervisor/console.hpp"

#include "varn/supervisor/boot.hpp"
#include "varn/supervisor/diagnose.hpp"
#include "varn/supervisor/players.hpp"

namespace varn::supervisor {

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives zero instead of wrapping round to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

events::BootProgress progress(BootPhase phase, std::optional<std::uint8_t> world_percent) {
  return events::BootProgress{phase, std::string(phase_label(phase)), phase_percent(phase), world_percent};
}

}  // namespace

void handle_console_line(SupervisorCore& supervisor, RawLine raw, std::chrono::steady_clock::time_point run_started,
                         LineHandlerState& run) {
  LogLine line{supervisor.next_seq(), wall_clock_ms(), raw.stream, std::move(raw.text), raw.truncated};
  // This view points into line, so every parser has to run before line is moved into its event
  // below.
  const std::string_view text = line.text;

  std::optional<StartupFailure> failure;
  std::optional<double> done_secs;
  std::optional<BootPhase> new_phase;
  std::optional<std::uint8_t> world_percent;
  if (!run.ready) {
    // A general jvm_init_failed may still be replaced, since the JVM can print "Error occurred
    // during initialization of VM" first and the actual reason, such as the heap size, on the next
    // line. Any other diagnosis stays for the rest of the run.
    if (!run.diagnosis || run.diagnosis->kind == StartupFailureKind::jvm_init_failed) {
      failure = diagnose_line(text);
    }
    done_secs = parse_done_seconds(text);
    // The phase only moves forward; markers of the current or an earlier phase are ignored.
    if (auto phase = detect_boot_phase(text); phase && *phase > run.phase) new_phase = phase;
    world_percent = parse_spawn_area_percent(text);
  }

  bool players_changed;
  {
    std::lock_guard lock(supervisor.player_lock);
    players_changed = update_players(supervisor.players, text);
  }
  {
    std::lock_guard lock(supervisor.console_lock);
    supervisor.console_history.push(line);
  }
  supervisor.publish(events::Line{std::move(line)});

  if (failure) {
    run.diagnosis = failure;
    supervisor.publish(events::Diagnosed{*failure, std::string(diagnosis_title(failure->kind)),
                                         describe_startup_failure(*failure),
                                         std::string(suggested_fix(failure->kind))});
  }
  // players_snapshot takes player_lock itself, so the block that updated the set must have
  // released it.
  if (players_changed) supervisor.publish(events::Players{supervisor.players_snapshot()});
  if (new_phase) {
    run.phase = *new_phase;
    supervisor.publish(progress(run.phase, std::nullopt));
  }
  // Comes after the phase update, so the first percentage line is reported under generating_world,
  // not under the phase before it.
  if (world_percent) supervisor.publish(progress(run.phase, world_percent));
  if (done_secs) {
    run.ready = true;
    run.phase = BootPhase::ready;
    supervisor.publish(progress(BootPhase::ready, std::nullopt));
    // Conditional, so a server that has left starting in the meantime, for example for stopping,
    // is not put back to running.
    supervisor.set_state_if(ServerState::starting, ServerState::running);
    auto measured = std::chrono::steady_clock::now() - run_started;
    if (measured.count() < 0) measured = measured.zero();
    supervisor.publish(events::Ready{*done_secs, std::chrono::duration_cast<Duration>(measured)});
  }
}

}  // namespace varn::supervisor
