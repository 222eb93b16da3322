// Runs a short-lived program to its end and collects what it printed.
//
// The program is started directly from an argument vector (never through a shell), with standard
// input from the null device, inheriting the environment and the working folder. Both output
// streams are read at the same time, so a child that fills one pipe while we wait on the other
// cannot stall. When the time limit passes, the child and everything it started in its process
// group are killed and the run reports `timed_out`.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varn::platform {

// The program could not be started, or its output could not be read.
class RunProgramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RunOptions {
  std::chrono::milliseconds time_limit{10'000};
};

struct ProgramResult {
  std::string standard_output;
  std::string standard_error;
  // The exit code when the program exited on its own.
  std::optional<int> exit_code;
  // The signal that ended it, when one did (after a time-out, the kill).
  std::optional<int> signal;
  bool timed_out = false;
};

// `program` is run as given: it is not searched for on PATH.
// `arguments` excludes the program itself. Throws RunProgramError when the program cannot be
// started (its text names why, such as "cannot start program: No such file or directory").
ProgramResult run_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          RunOptions options = {});

}  // namespace varn::platform
