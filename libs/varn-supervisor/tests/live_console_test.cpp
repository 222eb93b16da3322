// Real console output: the machine's JDK and the fake server, read through the stream
// reader and the line handler exactly as a run does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "test_support.hpp"
#include "varn/platform/process.hpp"
#include "varn/supervisor/console.hpp"
#include "varn/test_support/temp_folder.hpp"

#if defined(VARN_FAKE_SERVER_JAR)
#include "varn/test_support/fake_server.hpp"
#endif

#if defined(VARN_JAVA) && defined(VARN_FAKE_SERVER_JAR)

namespace vs = varn::supervisor;
namespace fs = std::filesystem;
using vs::testing::RecordingCore;

namespace {

using TempDir = varn::test_support::TempFolder;
using varn::test_support::make_fake_server_folder;

// The unnamed stream closes before the function returns, so a program started next sees the whole
// file.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// What one run leaves behind. Both reader threads change the state through the line handler, while
// events and exit_code are filled in after those threads have ended. An exit_code of -1 also
// stands for a failed wait.
struct Outcome {
  vs::LineHandlerState state;
  std::vector<vs::SupervisorEvent> events;
  int exit_code = -1;
};

// Runs a program, handing both output streams to one line handler, and feeds `input` to it.
Outcome run_program(RecordingCore& core, const fs::path& program, std::vector<std::string> args, const fs::path& dir,
                    const std::string& input = {}) {
  // The child runs in dir, which is why the tests can pass relative names such as server.jar or
  // Main.java.
  auto child = varn::platform::spawn_process({program, std::move(args), dir});
  Outcome out;
  std::mutex handler_lock;
  const auto started = std::chrono::steady_clock::now();
  // Builds one reader thread per stream. The pipe moves into the thread's lambda, which is mutable
  // because reading changes the pipe. The core, the outcome and the lock are captured by
  // reference, so both threads must be joined before this function returns.
  auto reader = [&](varn::platform::PipeReader pipe, vs::LogStream stream) {
    return std::thread([&core, &out, &handler_lock, started, stream, pipe = std::move(pipe)]() mutable {
      vs::read_console_stream(
          [&](char* buf, std::size_t cap) -> std::ptrdiff_t {
            // Translates the pipe's result into the reader's convention: a byte count on success,
            // -1 on an error.
            auto n = pipe.read({buf, cap});
            return n ? static_cast<std::ptrdiff_t>(*n) : -1;
          },
          stream, 8192,
          [&](vs::RawLine line) {
            // Standard output and standard error arrive on separate threads but share one core and
            // one handler state. The lock keeps each line's handling whole and the sequence
            // numbers free of gaps.
            std::lock_guard lock(handler_lock);
            vs::handle_console_line(core, std::move(line), started, out.state);
            return true;
          });
    });
  };
  // Input is written before the readers start, so it should stay short enough for the pipe to
  // hold. A child blocked on full output pipes would not get round to reading it.
  auto in = child->take_stdin();
  if (!input.empty()) {
    EXPECT_TRUE(in.write_all(input));
  }
  std::thread t_out = reader(child->take_stdout(), vs::LogStream::std_out);
  std::thread t_err = reader(child->take_stderr(), vs::LogStream::std_err);
  // Standard input stays open until the child has exited, so a server meets its stop command
  // before any end of input.
  auto status = child->wait();
  in.close();
  child->end_group();
  // The readers finish when their streams end. Joining them before core.take() ensures that the
  // last lines, and the events made from them, are part of the outcome.
  t_out.join();
  t_err.join();
  out.exit_code = status ? status->code : -1;
  out.events = core.take();
  return out;
}

// Picks the events of one type out of the mixed list, keeping their order.
template <class E>
std::vector<E> of_kind(const std::vector<vs::SupervisorEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (const E* p = std::get_if<E>(&e)) out.push_back(*p);
  return out;
}

// Lists the diagnoses in the order they were reported, duplicates included.
std::vector<vs::StartupFailure> diagnoses(const Outcome& o) {
  std::vector<vs::StartupFailure> out;
  for (const auto& d : of_kind<vs::events::Diagnosed>(o.events)) out.push_back(d.failure);
  return out;
}

using vs::StartupFailure;
using vs::StartupFailureKind;

}  // namespace

TEST(RealJavaDiagnosis, NamesTheJvmMessagesOfBadStarts) {
  TempDir dir;
  write_text(dir.path() / "corrupt.jar", "this is not a zip file\n");
  struct Case {
    std::vector<std::string> args;
    std::vector<StartupFailure> diagnosed;
  };
  // A single start can be diagnosed more than once, as each matching line counts, even for the
  // same kind twice. The requested heap is reported in megabytes: 1000000G * 1024 = 1024000000.
  const Case cases[] = {
      // "Unrecognized option: -Xfoo", then "Error: Could not create the Java Virtual Machine."
      {{"-Xfoo", "-version"},
       {StartupFailure::of(StartupFailureKind::jvm_init_failed),
        StartupFailure::of(StartupFailureKind::jvm_init_failed)}},
      // "Error occurred during initialization of VM", then the heap it could not reserve.
      {{"-Xms1000000G", "-Xmx1000000G", "-version"},
       {StartupFailure::of(StartupFailureKind::jvm_init_failed), StartupFailure::heap_too_large(1024000000)}},
      {{"-jar", "corrupt.jar"}, {StartupFailure::of(StartupFailureKind::jar_unreadable)}},
      {{"-jar", "missing.jar"}, {StartupFailure::of(StartupFailureKind::jar_unreadable)}},
  };
  for (const Case& c : cases) {
    RecordingCore core;
    Outcome o = run_program(core, VARN_JAVA, c.args, dir.path());
    EXPECT_NE(o.exit_code, 0) << c.args[0];
    EXPECT_EQ(diagnoses(o), c.diagnosed) << c.args[0];
    // The handler state keeps the latest diagnosis, so in the heap case the more precise
    // heap_too_large replaces jvm_init_failed.
    EXPECT_EQ(o.state.diagnosis, c.diagnosed.back()) << c.args[0];
    EXPECT_FALSE(o.state.ready);
  }
}

TEST(RealJavaDiagnosis, ReadsTheClassFileVersionsOfAServerBuiltForANewerJava) {
  TempDir dir;
  write_text(dir.path() / "Main.java", "public class Main { public static void main(String[] a) {} }\n");
  // The compiler is taken from the same JDK as VARN_JAVA. The expected result names 17 as the
  // version found, so that JDK has to be Java 17.
  const fs::path javac = fs::path(VARN_JAVA).parent_path() / "javac";
  // A core of its own keeps the compiler's output out of the events checked below.
  RecordingCore compile_core;
  Outcome compiled = run_program(compile_core, javac, {"--release", "17", "Main.java"}, dir.path());
  ASSERT_EQ(compiled.exit_code, 0);
  {
    // Bytes 6-7 of a class file are its major version: 65 is what Java 21 writes.
    std::fstream cls(dir.path() / "Main.class", std::ios::in | std::ios::out | std::ios::binary);
    // The version is stored high byte first, so 0 then 65 reads as 65. Java releases are the major
    // version less 44: 65 gives 21, and the 61 written by --release 17 gives 17. The enclosing
    // block closes the file before java loads it.
    cls.seekp(6);
    cls.put(0).put(65);
  }
  RecordingCore core;
  Outcome o = run_program(core, VARN_JAVA, {"-cp", ".", "Main"}, dir.path());
  EXPECT_NE(o.exit_code, 0);
  ASSERT_EQ(diagnoses(o), (std::vector<StartupFailure>{StartupFailure::java_too_old(21, 17)}));
  EXPECT_EQ(of_kind<vs::events::Diagnosed>(o.events)[0].explanation,
            "This server was built for Java 21 or newer, but it was launched with Java 17.");
}

TEST(FakeServerConsole, BootsThroughThePhasesToReadyAndFollowsPlayers) {
  TempDir dir;
  make_fake_server_folder(dir.path(), {.switches = "done-seconds=12.345\nline-ending=crlf\n"});
  RecordingCore core;
  // The run begins in the starting state and must reach running by itself. The take() that follows
  // drops whatever was recorded so far, leaving only events of the run.
  core.set_state(vs::ServerState::starting);
  core.take();
  // The chat line contains "Bob joined the game" to show that a player's words are not mistaken
  // for a real join.
  Outcome o = run_program(core, VARN_JAVA, {"-Xmx256M", "-jar", "server.jar", "nogui"}, dir.path(),
                          "fake-join Alex\nfake-chat Zed Bob joined the game\nfake-leave Alex\nstop\n");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_TRUE(o.state.ready);
  EXPECT_EQ(core.current_state(), vs::ServerState::running);

  std::vector<std::pair<vs::BootPhase, std::optional<std::uint8_t>>> progress;
  for (const auto& p : of_kind<vs::events::BootProgress>(o.events)) progress.emplace_back(p.phase, p.world_percent);
  using P = vs::BootPhase;
  // World percentages are present only while the world is being generated, and the first event of
  // that phase comes before any figure is known. Every other phase reports none.
  EXPECT_EQ(progress, (decltype(progress){{P::starting_server, std::nullopt},
                                          {P::loading_world, std::nullopt},
                                          {P::generating_world, std::nullopt},
                                          {P::generating_world, 0},
                                          {P::generating_world, 18},
                                          {P::generating_world, 51},
                                          {P::generating_world, 84},
                                          {P::generating_world, 100},
                                          {P::ready, std::nullopt}}));
  const auto ready = of_kind<vs::events::Ready>(o.events);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].reported_secs, 12.345);

  std::vector<std::vector<std::string>> players;
  for (const auto& p : of_kind<vs::events::Players>(o.events)) players.push_back(p.online);
  // Each event holds the full list of players online, so Alex's leaving yields an empty list and
  // Bob never appears.
  EXPECT_EQ(players, (std::vector<std::vector<std::string>>{{"Alex"}, {}}));

  const auto lines = of_kind<vs::events::Line>(o.events);
  ASSERT_FALSE(lines.empty());
  // Sequence numbers start at 0 and run on without gaps across both streams. The server ends its
  // lines with CRLF here, yet no carriage return may reach the text.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].line.seq, i);
    EXPECT_EQ(lines[i].line.text.find('\r'), std::string::npos);
  }
  EXPECT_TRUE(diagnoses(o).empty());
}

TEST(FakeServerConsole, DiagnosesTheEulaRefusal) {
  TempDir dir;
  make_fake_server_folder(dir.path(), {.jar = VARN_FAKE_PAPER_JAR, .eula = std::nullopt});
  RecordingCore core;
  Outcome o = run_program(core, VARN_JAVA, {"-jar", "server.jar", "nogui"}, dir.path());
  EXPECT_FALSE(o.state.ready);
  EXPECT_EQ(diagnoses(o), (std::vector<StartupFailure>{StartupFailure::of(StartupFailureKind::eula_not_accepted)}));
  // The refusal comes only after boot has got as far as loading content. The comparison relies on
  // the phases being declared in boot order.
  EXPECT_GE(static_cast<int>(o.state.phase), static_cast<int>(vs::BootPhase::loading_content));
}

#else
// Without the Java path and the fake server jar, one skipped test stands in for the rest, so the
// gap shows up in the results.
TEST(RealJavaDiagnosis, NeedsTheFakeServerFixture) { GTEST_SKIP() << "fake server fixture not built"; }
#endif
