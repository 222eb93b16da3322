// Helpers shared by the settings tests.
#pragma once

#include "varn/json/json.hpp"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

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

// A unique folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("varn-settings-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace varn::settings::testing
