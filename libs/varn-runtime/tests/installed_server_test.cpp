// A runtime installed from the download service runs a server: the fake Minecraft server on
// an installed runtime whose java wraps the machine's JDK, through the supervisor.
#include "varn/runtime/installer.hpp"
#include "varn/supervisor/supervisor.hpp"

#include "support.hpp"
#include "varn/test_support/fake_server.hpp"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <thread>

namespace varn::runtime {
namespace {

namespace fs = std::filesystem;
namespace sv = varn::supervisor;
using namespace std::chrono_literals;

// The pointer is taken by value, so the coroutine frame holds its own share of the supervisor
// while the stop is awaited.
async::Task<std::optional<sv::SupervisorResult<sv::ExitReport>>> stop(std::shared_ptr<sv::Supervisor> supervisor) {
  co_return co_await sv::stop_and_wait(std::move(supervisor));
}

TEST(InstalledRuntime, RunsTheFakeServerToReadyAndStopsItCleanly) {
  testing::TempDir temp;
  testing::JavaServicePeer java;
  const std::uint32_t major = testing::machine_java_major();
  const std::string semver = std::to_string(major) + ".0.9+9";
  fs::path archive = temp.path() / "OpenJDK-jre_x64_linux.tar.gz";
  testing::write_archive(archive, testing::wrapped_jdk_runtime("jdk-" + semver + "-jre"), testing::Format::tar_gz);
  java.publish(major, archive, semver);

  auto installed = install_runtime(major, temp.path() / "runtimes", nullptr, java.service);
  ASSERT_TRUE(installed) << installed.error().message();

  const fs::path server = varn::test_support::make_fake_server_folder(temp.path() / "server");

  sv::LaunchSpec spec;
  spec.java = installed.value().java_exe;
  spec.jar = "server.jar";
  spec.folder = server;
  // A small heap, the first compiler tier alone and the serial collector keep the JVM's start
  // cheap for a test.
  spec.jvm_args = {"-Xmx128M", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"};
  auto supervisor = sv::new_supervisor(spec);
  // The subscription comes before the start, so an event sent early in the launch cannot slip past
  // the loop below.
  auto events = supervisor->subscribe_events();
  auto started = sv::start_process(supervisor);
  ASSERT_TRUE(started) << sv::fmt_supervisor_error(started.error());

  bool ready = false;
  // Polls until Ready arrives or 90 seconds pass; the steady clock keeps a change of the wall
  // clock from moving the deadline.
  for (auto deadline = std::chrono::steady_clock::now() + 90s; !ready && std::chrono::steady_clock::now() < deadline;) {
    auto item = events.try_receive();
    if (!item) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    // A closed channel delivers nothing more. ready is still false here, so the assertion after
    // the loop reports the failure without waiting out the deadline.
    if (std::holds_alternative<async::Closed>(*item)) break;
    if (auto* event = std::get_if<sv::SupervisorEvent>(&*item)) {
      ready = std::holds_alternative<sv::events::Ready>(*event);
      ASSERT_FALSE(std::holds_alternative<sv::events::Exited>(*event)) << "the server ended before it was ready";
    }
  }
  ASSERT_TRUE(ready);

  auto& rt = supervisor->runtime();
  // The coroutine runs on the supervisor's executor while get() blocks this thread, so another
  // thread must be driving that executor.
  auto report = asio::co_spawn(rt.executor(), stop(supervisor), asio::use_future).get();
  ASSERT_TRUE(report && *report) << sv::fmt_supervisor_error((*report).error());
  EXPECT_EQ((*report).value().outcome, sv::ExitOutcome::clean);
  EXPECT_TRUE((*report).value().was_ready);
}

}  // namespace
}  // namespace varn::runtime
