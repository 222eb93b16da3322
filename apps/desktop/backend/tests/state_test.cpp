/*
 * Checks the shared state of the back end: what it answers with and without an open server, how it
 * saves its settings, and the order in which its locks may be taken. In the tests about saving, a
 * function set in the options takes the place of the write, so each test decides whether a save
 * fails, blocks or changes the settings. Notices to the user go to a recording emitter, set in the
 * options before the state is built. Two tests use threads and promises to hold a write open while
 * others read or ask for saves; their 60-second waits only keep a failure from hanging.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include "core/state.hpp"
#include "notify/emitter.hpp"
#include "test_support.hpp"
#include "varn/async/runtime.hpp"
#include "varn/log/log.hpp"

using namespace varn::desktop;
namespace fs = std::filesystem;

namespace {

// The entry's id is "id-1"; a test that opens a server under this id gets the name from here, and
// any other id finds no entry.
varn::settings::Settings with_server(const fs::path& dir, const std::string& name) {
  varn::settings::Settings s;
  varn::settings::ServerEntry e;
  e.id = "id-1";
  e.directory = dir;
  e.name = name;
  s.servers.push_back(e);
  return s;
}

}  // namespace

TEST(AppState, BeforeAnyServerIsOpenTheAccessorsGiveTheNoServerErrorAndTheBackupSourceIsEmpty) {
  AppState state(std::nullopt, {}, testing_support::quiet_options());
  // The list holds its own copies of the two errors, so they outlive the temporary results they
  // were taken from.
  for (const VarnError& e : {state.require_supervisor().error(), state.require_open_server_dir().error()}) {
    EXPECT_EQ(e.kind, ErrorKind::conflict);
    EXPECT_EQ(e.component, ErrorComponent::app);
    EXPECT_EQ(e.operation, "use server");
    EXPECT_EQ(e.title, "No server is open");
    EXPECT_EQ(e.explanation, "Open or create a server first, then try again.");
    EXPECT_TRUE(e.actions.empty() && e.context.empty() && !e.technical && !e.server_id);
  }
  auto src = state.build_backup_source();
  // Unlike the two accessors above, this does not fail without a server; it leaves the server's
  // fields empty and still fills in the version.
  EXPECT_EQ(src.server_id, "");
  EXPECT_EQ(src.server_name, "");
  EXPECT_EQ(src.varn_version, "0.1.0-alpha");
  EXPECT_FALSE(src.minecraft_version || src.platform);
  EXPECT_EQ(app_version_text(), "0.1.0-alpha");
}

TEST(AppState, BackupSourceDescribesTheOpenServerAndToleratesAForgottenEntry) {
  testing_support::TempDir tmp;
  AppState state(std::nullopt, with_server(tmp.path(), "Survival"), testing_support::quiet_options());
  *state.lock_open_server() = OpenServer{"id-1", tmp.path(), "Paper", std::nullopt};
  auto src = state.build_backup_source();
  EXPECT_EQ(src.server_id, "id-1");
  // The name is looked up in the settings by id, while the platform and the Minecraft version come
  // from the open server itself.
  EXPECT_EQ(src.server_name, "Survival");
  EXPECT_EQ(src.platform, "Paper");
  EXPECT_EQ(src.minecraft_version, std::nullopt);

  // Leaves the open server without an entry, so its name becomes empty while id and version
  // remain. The settings lock is a temporary and is released at the end of this line, before the
  // open server is locked; the other way round would break the lock order.
  state.lock_settings()->servers.clear();
  *state.lock_open_server() = OpenServer{"id-2", tmp.path() / "second", "Vanilla", "1.21.1"};
  src = state.build_backup_source();
  EXPECT_EQ(src.server_id, "id-2");
  EXPECT_EQ(src.server_name, "");
  EXPECT_EQ(src.minecraft_version, "1.21.1");
  EXPECT_EQ(state.require_open_server_dir().value(), tmp.path() / "second");
}

TEST(AppState, AFailedSaveLogsEachTimeKeepsTheChangeAndWarnsTheUserOncePerRunOfFailures) {
  varn::log::Capture capture;
  RecordingEmitter notices;
  int saves = 0;
  bool fail = true;
  varn::settings::Settings last_saved;
  auto options = testing_support::quiet_options();
  options.notices = &notices;
  // An empty status means success. last_saved is filled only when a write succeeds, so it shows
  // what would have reached the file.
  options.save = [&](const varn::settings::Settings& s) -> varn::platform::IoStatus {
    ++saves;
    if (fail) return varn::platform::IoError::from_os(ENOSPC);
    last_saved = s;
    return std::nullopt;
  };
  AppState state(std::nullopt, {}, options);
  // Changed once and never again, so the value found later in last_saved must have survived the
  // two failed saves in memory.
  state.lock_settings()->app.check_for_updates = false;
  state.persist_settings_blocking();
  state.persist_settings_blocking();
  EXPECT_EQ(capture.find("could not save settings").size(), 2u);
  EXPECT_EQ(*capture.find("could not save settings")[0].field("error"), "No space left on device (os error 28)");
  EXPECT_FALSE(state.lock_settings()->app.check_for_updates);
  auto shown = notices.payloads("varn:notice");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(varn::json::dump_compact(shown[0]),
            R"({"tone":"danger","title":"Your settings aren't being saved","body":"VARN couldn't write its settings )"
            R"(file: No space left on device (os error 28). Changes you make now are kept only until VARN closes."})");

  // The success ends the run of failures, and with it the silence: the failure after it raises a
  // second notice.
  fail = false;
  state.persist_settings_blocking();  // the next save writes the change that failed before
  EXPECT_FALSE(last_saved.app.check_for_updates);
  fail = true;
  state.persist_settings_blocking();  // a new run of failures: told again
  EXPECT_EQ(notices.payloads("varn:notice").size(), 2u);
  // Two failures, one success and one more failure: each request led to one write, with no retries
  // in between.
  EXPECT_EQ(saves, 4);
}

// The settings file is VARN's own: the notice says that changes are not being saved and why,
// never that a Minecraft server holds the file.
TEST(AppState, AFailedSaveNoticeGivesTheSystemsReason) {
  // The first two carry a system error number, from which the text is made; the custom one has
  // only its own text, which must appear in the notice unchanged.
  const std::pair<varn::platform::IoError, const char*> failures[] = {
      {varn::platform::IoError::from_os(EACCES), "Permission denied (os error 13)"},
      {varn::platform::IoError::from_os(EIO), "Input/output error (os error 5)"},
      {varn::platform::IoError::custom(varn::platform::IoErrorKind::other,
                                       "the unreadable settings file could not be set aside: Permission denied "
                                       "(os error 13)"),
       "the unreadable settings file could not be set aside: Permission denied (os error 13)"},
  };
  for (const auto& [failure, reason] : failures) {
    SCOPED_TRACE(reason);
    RecordingEmitter notices;
    auto options = testing_support::quiet_options();
    options.notices = &notices;
    options.save = [&failure](const varn::settings::Settings&) -> varn::platform::IoStatus { return failure; };
    AppState state(std::nullopt, {}, options);
    state.persist_settings_blocking();
    auto shown = notices.payloads("varn:notice");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["title"], "Your settings aren't being saved");
    EXPECT_EQ(shown[0]["body"], std::string("VARN couldn't write its settings file: ") + reason +
                                    ". Changes you make now are kept only until VARN closes.");
    EXPECT_EQ(shown[0]["body"].get<std::string>().find("Minecraft"), std::string::npos);
  }
}

TEST(AppState, NamesTheSettingsCopySetAsideAtStartOnceAndOnASave) {
  const std::string body_of_start =
      "It was kept as /cfg/VARN/settings.corrupt-1.json and VARN started with fresh settings, so your server "
      "list is empty. Your server folders are untouched: open them again to add them back.";
  RecordingEmitter notices;
  auto options = testing_support::quiet_options();
  options.notices = &notices;
  // This save takes the settings by non-const reference because the save itself can set the
  // unreadable file aside. It then records the copy's path and clears the flag, so the next save
  // does not do it again.
  options.save = [](varn::settings::Settings& s) -> varn::platform::IoStatus {
    if (s.unreadable_file_in_place) {
      s.set_aside_copy = "/cfg/VARN/settings.corrupt-2.json";
      s.unreadable_file_in_place = false;
    }
    return std::nullopt;
  };
  varn::settings::Settings loaded;
  loaded.set_aside_copy = "/cfg/VARN/settings.corrupt-1.json";
  AppState state(std::nullopt, loaded, options);
  // Asked for twice, but only one notice about the copy found at the start may appear.
  state.raise_startup_notice();
  state.raise_startup_notice();
  state.persist_settings_blocking();  // nothing set aside by this save: no notice
  auto shown = notices.payloads("varn:notice");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["title"], "VARN couldn't read its settings file");
  EXPECT_EQ(shown[0]["body"], body_of_start);

  // Now the save does set a file aside, so a second notice has to name the new copy, corrupt-2,
  // and not the one from the start.
  state.lock_settings()->unreadable_file_in_place = true;
  state.persist_settings_blocking();
  shown = notices.payloads("varn:notice");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[1]["body"].get<std::string>().find("kept as /cfg/VARN/settings.corrupt-2.json"), std::string::npos);
}

// A save in progress must not hold the settings: a command that only reads them goes on. The
// save here looks at the settings from another thread while it writes; the wait is only a bound
// on a hang.
TEST(AppState, ASaveUnderWayNeverHoldsTheSettingsFromAReader) {
  // The save function has to be in the options before the state exists, so it reaches the state
  // through this pointer, which is set before the first save.
  AppState* self = nullptr;
  bool read_during_save = false;
  auto options = testing_support::quiet_options();
  options.save = [&](const varn::settings::Settings&) -> varn::platform::IoStatus {
    // Shared with the detached thread: if the wait below runs out, the thread may still be blocked
    // on the lock, and the promise must outlive this function.
    auto read = std::make_shared<std::promise<std::uint32_t>>();
    std::thread([self, read] { read->set_value(self->lock_settings()->app.default_heap_mb); }).detach();
    auto answer = read->get_future();
    // If the lock were held during the write, the reader could not finish before this function
    // returns, and the wait would end with false.
    read_during_save = answer.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    return std::nullopt;
  };
  AppState state(std::nullopt, {}, options);
  self = &state;
  state.lock_settings()->app.default_heap_mb = 3072;
  state.persist_settings_blocking();
  EXPECT_TRUE(read_during_save);
}

// Saves asked for while a write runs are served by one write after it, and each answers only once
// a write holding its change has finished. The tasks run on one worker, so once a task posted after
// them runs, every one of them has asked for its save.
TEST(AppState, SavesAskedForDuringAWriteShareTheNextWriteAndEachWaitsForIt) {
  constexpr int kTasks = 40;
  // Guards written_sizes and the slots of seen_when_answered, which the save function and the
  // tasks use from different threads.
  std::mutex mutex;
  std::vector<std::size_t> written_sizes;  // servers in each write, in order
  std::promise<void> first_entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto options = testing_support::quiet_options();
  options.save = [&](const varn::settings::Settings& s) -> varn::platform::IoStatus {
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = written_sizes.empty();
      written_sizes.push_back(s.servers.size());
    }
    // Only the first write blocks, and it does so after giving up the mutex, so later writes and
    // the tasks can still take it.
    if (first) {
      first_entered.set_value();
      (void)released.wait_for(std::chrono::seconds(60));
    }
    return std::nullopt;
  };
  AppState state(std::nullopt, {}, options);
  varn::async::Runtime runtime(1, 2);

  // This write starts with no servers and stays open until release. The tasks begin only once it
  // has been entered, so none of their changes can be in it.
  std::thread first([&] { state.persist_settings_blocking(); });
  ASSERT_EQ(first_entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

  std::atomic<int> answered{0};
  std::promise<void> all_answered;
  // Sized in advance so that each task fills its own slot.
  std::vector<std::size_t> seen_when_answered(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    varn::async::spawn_callable(runtime, [&, i]() -> varn::async::Task<void> {
      {
        // The lock ends with this block, before the task suspends. Held across the co_await, it
        // would block the one worker as soon as the next task wanted it.
        auto s = state.lock_settings();
        varn::settings::ServerEntry entry;
        entry.directory = "/srv/" + std::to_string(i);
        s->servers.push_back(entry);
      }
      auto saving = state.persist_settings();
      co_await std::move(saving);
      {
        std::lock_guard lock(mutex);
        // A task answered too early, by the end of the first write, would see 0 here instead of
        // 40.
        seen_when_answered[static_cast<std::size_t>(i)] = written_sizes.back();
      }
      // fetch_add gives the value before the addition, so exactly one task sees 39 + 1 = 40 and
      // sets the promise; setting it twice would throw.
      if (answered.fetch_add(1) + 1 == kTasks) all_answered.set_value();
    });
  }
  std::promise<void> all_asked;
  runtime.post([&] { all_asked.set_value(); });
  ASSERT_EQ(all_asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  release.set_value();
  first.join();
  ASSERT_EQ(all_answered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::lock_guard lock(mutex);
  // Two writes in all: the first with 0 servers, the second with all 40. Separate writes for the
  // tasks would make this list longer.
  EXPECT_EQ(written_sizes, (std::vector<std::size_t>{0, static_cast<std::size_t>(kTasks)}));
  for (std::size_t seen : seen_when_answered) EXPECT_EQ(seen, static_cast<std::size_t>(kTasks));
}

using AppStateDeathTest = ::testing::Test;

TEST(AppStateDeathTest, TakingTheSettingsBeforeTheOpenServerAbortsWithTheCheckOn) {
  // This style starts the test program anew for each death check instead of continuing in a forked
  // copy, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AppState state(std::nullopt, {}, testing_support::quiet_options());
  {
    // The allowed order works.
    auto open = state.lock_open_server();
    auto settings = state.lock_settings();
  }
  // The statement runs in a child process, so the abort does not end the test itself; the text
  // must match what the child writes to its error output.
  EXPECT_DEATH(
      {
        auto settings = state.lock_settings();
        auto open = state.lock_open_server();
      },
      "lock order broken: taking open_server while holding settings");
  // Taking the same lock twice on one thread counts as a broken order too, and is reported by name
  // instead of hanging.
  EXPECT_DEATH(
      {
        auto errors = state.lock_recent_errors();
        auto again = state.lock_recent_errors();
      },
      "taking recent_errors while holding recent_errors");
}
