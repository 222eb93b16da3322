// The stand-ins a test asks for through the environment of a test-only program (the app
// itself never reads these):
//   VARN_TEST_MANIFEST_BASE, VARN_TEST_PAPER_BASE  https base addresses of the download services
//   VARN_TEST_CA_FILE                              the test CA those services' certificates chain to
//   VARN_TEST_MACHINE_MEMORY_MB                    the machine's memory in MiB ("unknown": not known)
#pragma once

#include "app/outside.hpp"

namespace varn::desktop::headless {

Outside outside_from_test_environment();

}  // namespace varn::desktop::headless
