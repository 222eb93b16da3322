// The supervisor event bridge: one task per supervisor that carries its event stream to
// the front-end as "supervisor:event" (and "supervisor:lagged" with the count lost when
// it fell behind), and on the way keeps the server's run record in the settings, writes
// the start, exit and launch-failure log lines and raises the crash notice. Each event's
// reactions are done before the event itself goes out. Each event's JSON text is written
// once, and the events of one wake-up go to the emitter as one batch.
//
// A bridge knows its own server (id, folder, Java) from the moment it is made, so an event
// that arrives after another server was opened still lands on the right settings entry.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/call.hpp"
#include "varn/async/broadcast.hpp"
#include "varn/async/runtime.hpp"
#include "varn/settings/records.hpp"
#include "varn/supervisor/events.hpp"

namespace varn::supervisor {
class Supervisor;
}

namespace varn::desktop::cmd {

struct BridgeServer {
  std::string id;                // the settings entry's id
  std::filesystem::path folder;  // the server folder
  std::filesystem::path java;    // the Java executable its supervisor launches
};

// What one bridge remembers between events: the run record it wrote, so that it clears
// the entry's record only for the process it saw start.
class EventBridge {
 public:
  EventBridge(std::shared_ptr<AppHandle> app, BridgeServer server);

  // Reacts to the event and queues it for the next flush; what waits goes out before a
  // reaction that emits or records anything of its own.
  void handle(const supervisor::SupervisorEvent& event);
  void handle_lag(std::uint64_t count);
  // Emits what waits, as one batch.
  void flush();

  const BridgeServer& server() const noexcept { return server_; }

 private:
  void on_spawned(std::uint32_t pid, std::uint64_t started_ms);
  void on_exited(const supervisor::ExitReport& report);

  std::shared_ptr<AppHandle> app_;
  BridgeServer server_;
  std::optional<settings::RunRecord> written_;
  std::vector<EventText> waiting_;
};

// The bridge's body: reads the subscription, a batch per wake-up, until the stream closes.
async::Task<void> forward_supervisor_events(std::shared_ptr<AppHandle> app,
                                            async::Subscription<supervisor::SupervisorEvent> events,
                                            BridgeServer server);

// Subscribes to the supervisor's events now and starts the bridge as a detached task on
// the supervisor's runtime, so it sees every event the supervisor publishes from here on.
void start_event_bridge(const std::shared_ptr<AppHandle>& app,
                        const std::shared_ptr<supervisor::Supervisor>& supervisor, std::string server_id);

// "Clean", "SelfStopped", "Crashed", "Killed", "StartupFailed", "Disappeared".
std::string_view outcome_log_name(supervisor::ExitOutcome outcome);

}  // namespace varn::desktop::cmd
