// The stand-ins a test asks for through the environment of a test-only program (the app
// itself never reads these):
//   VARN_TEST_MANIFEST_BASE, VARN_TEST_PAPER_BASE  https base addresses of the download services
//   VARN_TEST_JAVA_HOST                            host (and port) of the Java download service
//   VARN_TEST_JAVA_TRUSTED_HOST                    the host Java packages may come from
//   VARN_TEST_CA_FILE                              the test CA all those services' certificates chain to
//   VARN_TEST_MACHINE_MEMORY_MB                    the machine's memory in MiB ("unknown": not known)
//   VARN_TEST_FILE_MANAGER                         the program that opens folders instead of xdg-open
//   VARN_TEST_BACKGROUND_TASKS                     "1": start the background loops, as the app does
//   VARN_TEST_UPDATE_ENDPOINT                      the update server's address template
//   VARN_TEST_UPDATE_PUBKEY                        base64 of the update signing key's public key file
//   VARN_TEST_UPDATE_PREFIX                        the folder releases are installed in
#pragma once

#include "core/outside.hpp"
#include "core/state.hpp"

namespace varn::desktop::headless {

Outside outside_from_test_environment();

// The application-state options of varn-headless and varn-bridge: the stand-ins above and
// the test file manager.
AppState::Options test_state_options();

// Whether the test asked for the background loops (they are off by default, so other tests
// see no work of their own happening).
bool background_tasks_requested();

}  // namespace varn::desktop::headless
