// What a command or background task reaches through the calling window.
#pragma once

#include "notify/emitter.hpp"

namespace varn::desktop {

class AppState;

// The state, the event emitter and the exit request. The window shell and the headless
// harness each provide one; it is shared by every task that keeps it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual AppState& state() = 0;
  virtual EventEmitter& emitter() = 0;
  // Ends the application with `code` once the event loop can act on it.
  virtual void request_exit(int code) = 0;
};

}  // namespace varn::desktop
