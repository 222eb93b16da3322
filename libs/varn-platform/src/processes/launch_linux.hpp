// The one fork/exec core behind every launch: the supervised server, the bounded run and
// the detached opener. Every fork happens on one long-lived spawner thread, because the
// parent-death signal fires when the thread that forked ends, not the process.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "varn/platform/detail/handle.hpp"
#include "varn/result.hpp"

namespace varn::platform::detail {

struct ExecPlan {
  // Tried in order until one execs; a search of PATH gives several.
  std::vector<std::string> candidates;
  std::vector<std::string> argv;  // argv[0] is the program as the caller named it
  std::string directory;          // working folder; empty keeps ours
  // Become the child's standard input, output and error; closed here once it has started.
  std::array<Handle, 3> streams;
  // Killed when this program ends: the parent-death signal on the child and, with
  // `watchdog`, on everything in its group (see Launched::lifeline).
  bool dies_with_us = true;
  bool watchdog = false;
  // The environment is ours, less what this program set for its own libraries
  // (own_environment.hpp). The child runs in a process group of its own, with default
  // signal handling and no descriptor of ours but the three above.
};

struct Launched {
  pid_t pid = 0;
  Handle pidfd;  // the child, not reaped yet
  // With a watchdog: our end of its lifeline (the group is killed once it closes) and
  // the watchdog itself, to retire once the group has ended.
  Handle lifeline;
  Handle watchdog_pidfd;
};

// Where a launch failed, with the errno behind it.
struct LaunchFailure {
  enum class Stage { pipe, fork, open, setup, directory, exec };
  Stage stage;
  int error;
};

// A pipe whose both ends close on exec.
struct Pipe {
  Handle read, write;
};
Result<Pipe, int> make_pipe();
// The null device, for reading (standard input) or writing.
Result<Handle, int> open_null(bool for_writing);

// The places execvp would try for `program`, in order: itself when it holds a slash,
// otherwise each folder of PATH (the system's default path when PATH is unset).
std::vector<std::string> search_path(const std::string& program);

// Starts the plan from the spawner thread and reports an exec failure synchronously.
// Also ignores SIGPIPE for the whole program, so writing to a process that has gone
// fails with an error instead of ending us.
Result<Launched, LaunchFailure> launch(ExecPlan plan);

// Reaps an exited child through its pidfd.
void reap(int pidfd);

int pidfd_send_signal(int pidfd, int signal);
int pidfd_open(pid_t pid);

}  // namespace varn::platform::detail
