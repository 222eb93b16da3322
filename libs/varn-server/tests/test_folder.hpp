// A unique temporary folder per test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "varn/test_support/temp_folder.hpp"

namespace varn::server::testing {

using varn::test_support::TempFolder;

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  // A bare file name has an empty parent path, which create_directories cannot make.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Binary mode keeps \r\n intact for byte comparisons. A file that cannot be opened reads as empty
// text, not as an error.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace varn::server::testing
