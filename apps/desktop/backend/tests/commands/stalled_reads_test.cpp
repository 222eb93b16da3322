// A server-folder file whose reads never answer, as on a mount that has stopped answering (a
// FUSE file of the test's own), end to end through varn-headless: its reads stop at their
// deadline with words, calls beyond the bound in flight wait for an answer to leave, and the end
// of input ends the program within its grace whatever is still reading.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/setup_support.hpp"
#include "varn/shell/request.hpp"
#include "varn/test_support/private_mounts.hpp"
#include "varn/test_support/stalled_file.hpp"

using namespace varn::desktop::testing_support;
using varn::json::Value;
using varn::test_support::StalledFile;

namespace {

// Made before any thread starts: the stalled file system is seen by this program and the
// programs it starts, and by nothing else on the machine.
const std::string kOwnMounts = varn::test_support::own_mount_namespace();

constexpr const char* kStalled = "stalled.png";

Value path_of(const char* path) { return Value{{"path", path}}; }

// The index in `lines` of the answer to `id`; -1 when it is not there.
long answer_index(const std::vector<Value>& lines, int id) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].contains("id") && lines[i]["id"] == id) return static_cast<long>(i);
  return -1;
}

// Whether the program has ended what it does, waiting up to a minute: its main thread is gone.
// A thread of it still inside a read of the stalled file keeps the rest of the process (its
// exit status, its open files) until the file system lets go of it, as a stalled mount does.
bool main_thread_ended(std::uint32_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 6000; ++i) {
    const std::string text = read_text(stat);
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class StalledReads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnMounts.empty()) GTEST_SKIP() << "no mount namespace of our own: " << kOwnMounts;
    folder_ = make_fake_server(dir_.path(), "srv", "eula=true");
    file_.emplace(folder_ / kStalled);
    if (!file_->error().empty()) GTEST_SKIP() << "no stalled file: " << file_->error();
    app_.emplace(dir_.path() / "data");
    ASSERT_EQ(app_->call("open_server", path_args(folder_))["ok"], true);
  }
  void TearDown() override {
    file_.reset();  // the file system lets go: reads still waiting fail, and the program can end
    app_.reset();
  }

  // Ends input and waits for the program to end, letting go of the stalled reads once it has
  // ended all it does: its exit code.
  std::optional<int> end() {
    const std::uint32_t pid = app_->pid();
    app_->end_input();
    const bool ended = main_thread_ended(pid);
    EXPECT_TRUE(ended) << "the program did not end at the end of its input";
    file_.reset();
    app_->finish();
    return app_->exit_code();
  }

  ScratchDir dir_{"stalled-reads"};
  fs::path folder_;
  std::optional<StalledFile> file_;
  std::optional<Headless> app_;
};

TEST_F(StalledReads, StopAtTheirDeadlineWithWordsAndTheProgramGoesOnAndEnds) {
  const int read = app_->send("read_file", path_of(kStalled));
  const int preview = app_->send("preview_image", path_of(kStalled));
  const struct {
    int id;
    const char* operation;
  } rows[] = {{read, "read file"}, {preview, "preview image"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.operation);
    const Value answer = app_->answer(row.id);
    ASSERT_EQ(answer["ok"], false) << answer.dump();
    const Value& error = answer["error"];
    EXPECT_EQ(error["kind"], "timeout");
    EXPECT_EQ(error["component"], "files");
    EXPECT_EQ(error["operation"], row.operation);
    EXPECT_EQ(error["title"], "That file didn't answer");
    EXPECT_EQ(error["explanation"],
              "VARN waited 10 seconds, but the drive that holds it did not hand over its contents. If it is on a "
              "network or removable drive, check that the drive is connected, then try again.");
    EXPECT_EQ(error["actions"][0]["remedy"], "retry");
  }
  EXPECT_EQ(file_->reads_waiting(), 2u) << "both reads reached the file and still wait";
  EXPECT_EQ(app_->call("list_files", path_of(""))["ok"], true);
  EXPECT_EQ(end(), 0);
}

TEST_F(StalledReads, HoldTheEndOfInputNoLongerThanItsGrace) {
  const int read = app_->send("read_file", path_of(kStalled));
  ASSERT_TRUE(file_->wait_for_reads(1));
  // Two seconds of grace, well within the read's ten: the program ends with the call unanswered.
  EXPECT_EQ(end(), 0);
  EXPECT_EQ(answer_index(app_->lines(), read), -1) << "the end waited for the call";
}

TEST_F(StalledReads, LeaveTheCallBeyondTheBoundUnreadUntilAnAnswerLeaves) {
  std::vector<int> reads;
  for (std::size_t i = 0; i < varn::shell::kMaxCallsInFlight; ++i)
    reads.push_back(app_->send("read_file", path_of(kStalled)));
  const int about = app_->send("about");
  ASSERT_EQ(app_->answer(about)["ok"], true);
  // The reads end at their deadlines at about the same moment, in no set order: whichever
  // answer leaves first makes room for the call beyond the bound.
  const std::vector<Value> lines = app_->lines();
  long first_read = -1;
  for (int id : reads) {
    const long at = answer_index(lines, id);
    if (at >= 0 && (first_read < 0 || at < first_read)) first_read = at;
  }
  ASSERT_GE(first_read, 0) << "the call beyond the bound was answered while every read still waited";
  EXPECT_GT(answer_index(lines, about), first_read);
  for (int id : reads) EXPECT_EQ(app_->answer(id)["error"]["title"], "That file didn't answer");
  EXPECT_EQ(file_->reads_waiting(), varn::shell::kMaxCallsInFlight);
}

}  // namespace
