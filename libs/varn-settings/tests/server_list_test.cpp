/*
 * Checks the list of known servers held in a Settings value: how a folder becomes a comparison
 * key, and how entries are found, added, removed, sorted and named. Lookups go through that key,
 * so different spellings of one folder must lead to one entry, which most of the tests approach
 * from different sides. Times and identifiers come from a ManualClock where a test depends on
 * them. Only the tests about links touch the disk; the others use paths that need not exist.
 */
#include "varn/settings/server_list.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace varn::settings {
namespace {

namespace fs = std::filesystem;
using platform::PathCase;

TEST(DirectoryKeys, FollowLinksWhileTheFolderExistsAndStripTrailingSeparators) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "real");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  // An existing folder is resolved before it becomes a key, so a link and its target agree, with
  // or without a trailing separator.
  EXPECT_EQ(make_directory_key(tmp.path() / "link"), make_directory_key(tmp.path() / "real"));
  EXPECT_EQ(make_directory_key(tmp.path() / "link/"), make_directory_key(tmp.path() / "real"));
  // A folder that does not exist cannot be resolved, so its key is the written path with all
  // trailing separators removed, backslashes included.
  EXPECT_EQ(make_directory_key("/no/such/Folder//"), "/no/such/Folder");
  EXPECT_EQ(make_directory_key(std::string("/no/such/Folder\\")), "/no/such/Folder");
  // The lone byte E9 is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD, so that a
  // key is always valid text.
  EXPECT_EQ(make_directory_key(std::string("/no/caf\xE9")), "/no/caf\xEF\xBF\xBD");

  // The case of a name matters on Linux and not on Windows.
  EXPECT_NE(make_directory_key("/no/such/Folder"), make_directory_key("/no/such/folder"));
  // Passing the case rule explicitly lets the Windows behaviour be tested on any platform.
  EXPECT_EQ(make_directory_key("/no/such/Folder", PathCase::insensitive),
            make_directory_key("/no/such/folder/", PathCase::insensitive));
  EXPECT_EQ(make_directory_key(std::string("C:\\Servers\\Alpha\\"), PathCase::insensitive),
            make_directory_key(std::string("c:\\servers\\alpha"), PathCase::insensitive));
}

TEST(ServerList, TouchFindsTheExistingEntryOrAppendsOneStampedNow) {
  testing::TempDir tmp;
  fs::create_directories(tmp.path() / "alpha");
  fs::create_directory_symlink(tmp.path() / "alpha", tmp.path() / "via-link");
  platform::ManualClock clock;
  clock.set_unix_ms(1000);
  Settings s;
  ServerEntry& created = touch_server(s, tmp.path() / "alpha", clock);
  // The identifier carries the clock's milliseconds in hexadecimal: 1000 is 3e8.
  EXPECT_TRUE(created.id.starts_with("srv-3e8-")) << created.id;
  EXPECT_EQ(created.directory, tmp.path() / "alpha");
  EXPECT_EQ(created.name, "alpha");
  EXPECT_EQ(created.added_at_ms, 1000u);
  EXPECT_EQ(created.last_opened_ms, 1000u);
  EXPECT_EQ(created.backup, BackupPolicy{});
  EXPECT_EQ(created.heap_mb, std::nullopt);
  // A copy is taken because created refers into the servers vector, and a later touch may append
  // to it and move its elements.
  const std::string id = created.id;

  clock.set_unix_ms(2000);
  // The folder is reached through the link this time. Its key matches the stored entry, so only
  // last_opened_ms moves on and no second entry appears.
  ServerEntry& again = touch_server(s, tmp.path() / "via-link/", clock);
  ASSERT_EQ(s.servers.size(), 1u);
  EXPECT_EQ(again.id, id);
  EXPECT_EQ(again.directory, tmp.path() / "alpha");  // the stored folder is kept
  EXPECT_EQ(again.added_at_ms, 1000u);
  EXPECT_EQ(again.last_opened_ms, 2000u);

  // Once deleted, the folder is found only as it was written.
  fs::remove(tmp.path() / "via-link");
  fs::remove_all(tmp.path() / "alpha");
  // With the folder gone, keys are built from text alone: the trailing slash is still stripped,
  // but other letter case no longer matches.
  EXPECT_NE(find_server(s, tmp.path() / "alpha/"), nullptr);
  EXPECT_EQ(find_server(s, tmp.path() / "ALPHA"), nullptr);
}

TEST(ServerList, ClearsARunRecordOnlyWhileItIsTheOneThatWasChecked) {
  Settings s;
  ServerEntry& entry = touch_server(s, "/srv/alpha");
  const RunRecord checked{4242, 1000, "/usr/bin/java"};
  const RunRecord newer{5151, 2000, "/usr/bin/java"};
  entry.last_run = newer;
  // The caller passes the record it examined, and clearing happens only if the entry still holds
  // an equal one. Otherwise a server started between the check and the clearing would lose its
  // record.
  EXPECT_FALSE(clear_run_record(s, "/srv/alpha", checked));
  EXPECT_EQ(s.servers[0].last_run, newer) << "a run recorded since the check keeps its record";
  EXPECT_TRUE(clear_run_record(s, "/srv/alpha", newer));
  EXPECT_EQ(s.servers[0].last_run, std::nullopt);
  // The record is already gone, so there is nothing to clear and the answer is false, as it is for
  // an unknown folder.
  EXPECT_FALSE(clear_run_record(s, "/srv/alpha", newer));
  EXPECT_FALSE(clear_run_record(s, "/srv/unknown", newer));
}

TEST(ServerList, UsesTheFirstOfDuplicateEntriesAndRemovesThemAll) {
  Settings s;
  auto entry = [](std::string id, fs::path dir) {
    ServerEntry e;
    e.id = std::move(id);
    e.directory = std::move(dir);
    return e;
  };
  // The first and third entries differ only by a trailing slash, so they share a key although
  // their stored paths differ.
  s.servers = {entry("one", "/srv/dup"), entry("other", "/srv/other"), entry("two", "/srv/dup/")};
  ASSERT_NE(find_server(s, "/srv/dup"), nullptr);
  EXPECT_EQ(find_server(s, "/srv/dup")->id, "one");
  platform::ManualClock clock;
  EXPECT_EQ(touch_server(s, "/srv/dup", clock).id, "one");
  EXPECT_EQ(s.servers.size(), 3u);
  // Removal drops both duplicates at once. Leaving the second would make the server reappear under
  // the identifier "two".
  remove_server(s, "/srv/dup//");
  ASSERT_EQ(s.servers.size(), 1u);
  EXPECT_EQ(s.servers[0].id, "other");
  remove_server(s, "/srv/unknown");
  EXPECT_EQ(s.servers.size(), 1u);
}

TEST(ServerList, SortsNewestFirstKeepingListOrderForEqualTimes) {
  Settings s;
  EXPECT_TRUE(sort_servers_by_last_opened(s).empty());
  EXPECT_TRUE(list_servers_with_last_run(s).empty());
  auto entry = [](std::string id, std::uint64_t opened, bool running) {
    ServerEntry e;
    e.id = std::move(id);
    e.last_opened_ms = opened;
    if (running) e.last_run = RunRecord{1, 2, "/j"};
    return e;
  };
  // Opened times are 5, 9, 5 and 1. The 9 comes first, then a and c, which tie at 5 and keep their
  // list order, then d.
  s.servers = {entry("a", 5, false), entry("b", 9, true), entry("c", 5, true), entry("d", 1, false)};
  std::vector<std::string> order;
  for (const auto& e : sort_servers_by_last_opened(s)) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(s.servers[0].id, "a");  // the list itself keeps its order
  std::vector<std::string> running;
  for (const auto& e : list_servers_with_last_run(s)) running.push_back(e.id);
  EXPECT_EQ(running, (std::vector<std::string>{"b", "c"}));
}

TEST(ServerList, NamesAServerAfterItsFolder) {
  EXPECT_EQ(display_name_for_dir("/games/My Server"), "My Server");
  EXPECT_EQ(display_name_for_dir("/games/My Server/"), "My Server");
  // The root has no last component to use, so the path itself serves as the name.
  EXPECT_EQ(display_name_for_dir("/"), "/");
  EXPECT_EQ(display_name_for_dir(std::string("/games/caf\xE9")), "caf\xEF\xBF\xBD");
}

TEST(ServerIds, StayUniqueUnderConcurrentCalls) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  platform::ManualClock clock;  // one millisecond for every call
  // With the clock fixed, the time part of the identifier is the same in each call and cannot make
  // the 16000 results differ. Here 255 appears as ff and the argument 18 as 12.
  clock.set_unix_ms(255);
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends only to its own vector, and the outer vector is sized beforehand, so
      // the test needs no lock.
      for (int i = 0; i < kEach; ++i) made[t].push_back(new_server_id(clock, 18));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : made) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& id : all) ASSERT_TRUE(id.starts_with("srv-ff-12")) << id;
}

}  // namespace
}  // namespace varn::settings
