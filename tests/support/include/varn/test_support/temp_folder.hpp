// A fresh folder per test under the system's temporary folder, unique across test programs
// running in parallel, removed with everything in it at the end.
//
//   varn::test_support::TempFolder dir("varn-backup");   // /tmp/varn-backup-XXXXXX
//   spit(dir / "server.properties", "motd=hi\n");
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varn::test_support {

class TempFolder {
 public:
  explicit TempFolder(std::string_view prefix = "varn-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder: " + pattern);
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace varn::test_support
