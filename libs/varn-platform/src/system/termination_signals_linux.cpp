#include "varn/platform/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace varn::platform {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the handler wakes the watcher through; set once, before any
// handler is installed.
std::atomic<int> wake_fd{-1};

void on_termination(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  // Only a write: anything else is not safe in a handler. A full pipe already holds a wake-up.
  (void)!::write(wake_fd.load(std::memory_order_relaxed), &number, 1);
  errno = saved;
}

}  // namespace

bool watch_termination_signals(std::function<void(int signal)> on_signal) {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    installed.store(false);  // nothing was installed: a later call may try again
    return false;
  }
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  wake_fd.store(fds[1]);
  std::thread([read_fd = fds[0], on_signal = std::move(on_signal)] {
    for (;;) {
      unsigned char number = 0;
      const ssize_t got = ::read(read_fd, &number, 1);
      if (got == 1) {
        on_signal(number);
      } else if (got == 0 || errno != EINTR) {
        return;
      }
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_termination;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
  return true;
}

}  // namespace varn::platform
