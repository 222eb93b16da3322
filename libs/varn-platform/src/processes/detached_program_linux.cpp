#include "varn/platform/detached_program.hpp"

#include <cerrno>
#include <thread>

#include "launch_linux.hpp"
#include "varn/platform/io_error.hpp"

namespace varn::platform {

std::optional<std::string> start_detached_program(const std::string& program,
                                                  const std::vector<std::string>& arguments) {
  detail::ExecPlan plan;
  plan.candidates = detail::search_path(program);
  plan.argv.push_back(program);
  for (const auto& a : arguments) plan.argv.push_back(a);
  // Our standard output may be a protocol channel (the headless harness): keep the child off it.
  for (int fd = 0; fd <= 2; ++fd) {
    auto null = detail::open_null(fd != 0);
    if (!null) return os_error_message(null.error());
    plan.streams[static_cast<std::size_t>(fd)] = std::move(*null);
  }
  // The file manager stays when we end; its own process group keeps a terminal's signals
  // to us from reaching it.
  plan.dies_with_us = false;

  auto launched = detail::launch(std::move(plan));
  if (!launched) return os_error_message(launched.error().error);
  std::thread([pidfd = std::move(launched->pidfd)] { detail::reap(pidfd.get()); }).detach();
  return std::nullopt;
}

}  // namespace varn::platform
