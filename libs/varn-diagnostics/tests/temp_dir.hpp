/*
 * Lets tests write a file in one piece and read it back byte for byte, and gives the shared
 * temporary folder type a short local name.
 */
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "varn/test_support/temp_folder.hpp"

namespace varn::diagnostics::testing {

using TempDir = varn::test_support::TempFolder;

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace varn::diagnostics::testing
