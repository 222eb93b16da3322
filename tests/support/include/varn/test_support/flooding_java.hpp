// A stand-in for java that runs the real one, optionally with helpers in the server's process
// group writing `line` to its standard output and error without pause (a plugin stuck in a
// logging loop would do that).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "varn/test_support/fake_java.hpp"

namespace varn::test_support {

// Writes the stand-in as `dir`/flooding-java, running `java`; its path.
inline std::filesystem::path write_flooding_java(const std::filesystem::path& dir, const std::filesystem::path& java,
                                                 bool helpers = true, std::string_view line = "spam") {
  std::string script = "#!/bin/sh\n";
  if (helpers) {
    const std::string quoted = single_quoted(line);
    script += "( exec yes " + quoted + " ) &\n( exec yes " + quoted + " >&2 ) &\n";
  }
  script += "exec " + single_quoted(java.string()) + " \"$@\"\n";
  return write_program(dir / "flooding-java", script);
}

}  // namespace varn::test_support
