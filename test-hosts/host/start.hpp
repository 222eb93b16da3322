// Start-up and end of the test-only hosts (varn-headless, varn-bridge): the back end as the
// app builds it, with the test environment's stand-ins, behind one harness.
#pragma once

#include <memory>

#include "harness.hpp"

namespace varn::desktop::headless {

// Starts logging, loads the settings, builds the application state with the test stand-ins
// and hands it to a harness whose lines a writer thread of their own hands to `write`, a
// batch at a time (QueuedOutput); the harness is the state's notice emitter. The background
// loops start when the test asks for them. A signal asking the program to end is taken as a
// close, as the app takes it.
std::shared_ptr<Harness> start_test_host(BatchWriter write);

// Waits for an exit request, lets the calls in flight answer (up to 2 s, the grace of every
// end: a call that never answers holds it no longer) and their lines go out, then ends the
// process as the app does: background tasks and calls still running are abandoned where they are.
[[noreturn]] void end_test_host(Harness& harness);

}  // namespace varn::desktop::headless
