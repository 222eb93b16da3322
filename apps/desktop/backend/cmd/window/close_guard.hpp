// The window close guard: a close while a server is starting, running or stopping, or while a
// restore runs, is held back and handed to the page, which asks the user and then calls
// close_after_stopping; a close while an update installs is held back without a question.
#pragma once

#include "core/state.hpp"
#include "dispatch/call.hpp"
#include "notify/emitter.hpp"
#include "varn/async/runtime.hpp"

namespace varn::desktop::cmd {

// For a close request of the window: true when the close must be vetoed. It then has logged
// "close requested while a server is running; asking first" and emitted
// "varn:close-requested" (payload null). Never waits; runs on the event loop's thread.
bool veto_close_request(AppState& state, EventEmitter& emitter);

// Command close_after_stopping {stopServer}: stops an active server gracefully when asked,
// lets a restore under way finish and an installing update end the program itself (one that
// fails lets the close go on), then ends the application with exit code 0. Answers null.
async::Task<void> close_after_stopping(Call& call);

// The same close, for whoever asks without a call.
async::Task<void> close_gracefully(std::shared_ptr<AppHandle> app, bool stop_server);

// From now on a signal asking the program to end (a logout, a shutdown, Ctrl-C, a closed
// terminal) is taken as a close that stops the server and waits as that close does.
void close_on_termination_signals(std::shared_ptr<AppHandle> app, async::Runtime& runtime);

}  // namespace varn::desktop::cmd
