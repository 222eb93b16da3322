// A forked child in a mount namespace of its own, for cases a test cannot reach on the real
// file systems: a small full disk, a file that cannot be removed because something is mounted
// on it. The tests run as root, which may make such a namespace.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace varn::test_support {

// Gives this program a mount namespace of its own, for every thread and child it makes from now
// on: call it before any thread starts (a test program's static initializer). "" or what went
// wrong.
inline std::string own_mount_namespace() {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("namespace: ") + std::strerror(errno);
  }
  return "";
}

// Runs `body` in a forked child with its own mount namespace, in which `prepare()` may mount
// what it likes (it returns "" or what went wrong); returns what the body returned, or a text
// starting with "(" when the namespace could not be made. The child has only the forking
// thread: give it no thread pool.
template <class Prepare, class Body>
std::string in_private_mounts(Prepare prepare, Body body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "(no pipe)";
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    std::string out;
    if (std::string unshared = own_mount_namespace(); !unshared.empty()) {
      out = "(" + unshared + ")";
    } else if (std::string failed = prepare(); !failed.empty()) {
      out = "(" + failed + ")";
    } else {
      out = body();
    }
    std::size_t at = 0;
    while (at < out.size()) {
      ssize_t n = write(pipe_fds[1], out.data() + at, out.size() - at);
      if (n <= 0) _exit(2);
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "(child ended badly)";
  return out;
}

// A tmpfs of `size` ("4m") mounted at `where`; "" or what went wrong.
inline std::string mount_tmpfs(const std::filesystem::path& where, const std::string& size) {
  if (mount("tmpfs", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace varn::test_support
