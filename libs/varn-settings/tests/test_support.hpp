// Helpers shared by the settings tests.
#pragma once

#include "varn/json/json.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "varn/test_support/temp_folder.hpp"

namespace varn::settings::testing {

// The message of the error `read` throws, or "ok".
inline std::string message_of(const std::function<void()>& read) {
  try {
    read();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

using TempDir = varn::test_support::TempFolder;

}  // namespace varn::settings::testing
