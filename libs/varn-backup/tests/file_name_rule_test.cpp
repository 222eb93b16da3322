// One table of file names, run through everything that decides about names: the platform's
// rule itself (for Linux and for Windows), the file manager's sandbox, the zip entry names,
// and a backup and restore of a folder that holds each name the file system can make.
#include "varn/backup/create.hpp"
#include "varn/backup/folder.hpp"
#include "varn/backup/restore.hpp"
#include "varn/platform/file_name.hpp"
#include "varn/platform/sandbox.hpp"
#include "varn/zip/entry_name.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "archive_check.hpp"
#include "support/backup_fixture.hpp"

namespace fs = std::filesystem;
namespace bt = varn::backup::testing;
namespace zt = varn::zip::testing;
using varn::platform::NameRule;

namespace {

struct NameCase {
  std::string name;
  bool on_linux;    // a name like any other where the program runs
  bool on_windows;  // the Windows build's rule
};

const std::vector<NameCase>& names() {
  static const std::vector<NameCase> kCases = {
      {"level.dat", true, true},
      {"caf\xC3\xA9.txt", true, true},
      {".hidden", true, true},
      {"..data", true, true},
      {"COM10", true, true},
      {"CONSOLE", true, true},
      {" lead", true, true},
      {"aux.txt", true, false},
      {"con.yml", true, false},
      {"COM0.txt", true, false},
      {"lpt1", true, false},
      {"nul .txt", true, false},
      {"a:b", true, false},
      {"C:x", true, false},
      {"2024-01-01T10:00:00.log", true, false},
      {"a\\b", true, false},
      {"x\\", true, false},
      {"notes.", true, false},
      {"trailing ", true, false},
      {"...", true, false},
      // A Windows reader would take these for a root, a drive or a way up: refused everywhere.
      {"\\x", false, false},
      {"\\\\server", false, false},
      {"C:", false, false},
      {"c:\\x", false, false},
      {"..\\x", false, false},
      {"a\\..\\b", false, false},
      {"a\\..", false, false},
      // Not names on any file system.
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {std::string("a\0b", 3), false, false},
  };
  return kCases;
}

// What a Linux file system can hold as one name.
bool can_make(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::string content_of(std::size_t i) { return "file " + std::to_string(i); }

}  // namespace

TEST(FileNameRule, EachNameIsStorableExactlyWhenItsSystemsRuleSaysSo) {
  for (const NameCase& c : names()) {
    EXPECT_EQ(varn::platform::is_storable_name(c.name, NameRule::posix), c.on_linux) << '"' << c.name << '"';
    EXPECT_EQ(varn::platform::is_storable_name(c.name, NameRule::windows), c.on_windows) << '"' << c.name << '"';
    EXPECT_EQ(varn::platform::is_storable_name(c.name), c.on_linux) << "the host's rule is Linux's: " << c.name;
  }
}

TEST(FileNameRule, ZipEntryNamesFollowTheSameRuleAtAnyDepth) {
  for (const NameCase& c : names()) {
    // Nothing to name ("world/" is the folder itself), or a path rather than one name.
    if (c.name.empty() || c.name == "." || c.name.find('/') != std::string::npos) continue;
    const std::string entry = "world/" + c.name;
    for (auto [rule, allowed] : {std::pair{NameRule::posix, c.on_linux}, std::pair{NameRule::windows, c.on_windows}}) {
      if (rule == NameRule::windows && c.name.find('\\') != std::string::npos) continue;  // a separator there
      auto split = varn::zip::split_entry_name(entry, rule);
      EXPECT_EQ(split.has_value(), allowed) << '"' << entry << '"';
      EXPECT_EQ(varn::zip::entry_place("/srv/stage", entry, rule).has_value(), allowed) << '"' << entry << '"';
      // A Linux name holding "\" is one component; Windows splits it and so refuses the plain form.
      if (rule == NameRule::posix) {
        EXPECT_EQ(varn::zip::is_plain_entry_name(entry, rule), allowed) << entry;
        if (split) {
          EXPECT_EQ(split->back(), c.name);
        }
      }
    }
  }
}

TEST(FileNameRule, TheFileManagerCreatesExactlyTheNamesABackupStores) {
  bt::TempFolder dir;
  fs::create_directories(dir / "world");
  auto box = varn::platform::Sandbox::open(dir.path());
  ASSERT_TRUE(box);
  for (const NameCase& c : names()) {
    if (c.name.empty() || c.name == "." || c.name.find('/') != std::string::npos) continue;
    auto place = box.value().fresh("world/" + c.name);
    EXPECT_EQ(place.ok(), c.on_linux) << '"' << c.name << '"';
    if (!place) {
      EXPECT_EQ(place.error().kind(), varn::platform::SandboxErrorKind::outside) << c.name;
    }
  }
}

TEST(FileNameRule, ABackupStoresAndARestorePutsBackEveryNameTheRuleAllowsAndCountsTheRest) {
  bt::ServerFolder s(1'700'000'000'000);
  std::vector<std::string> stored, left_out;
  for (std::size_t i = 0; i < names().size(); ++i) {
    const NameCase& c = names()[i];
    if (!can_make(c.name)) continue;
    bt::write_file(s.folder / "world" / c.name, content_of(i));
    (c.on_linux ? stored : left_out).push_back("world/" + c.name);
  }
  varn::backup::BackupReport report;
  auto made = varn::backup::create_backup_archive(s.request(), nullptr, report);
  ASSERT_TRUE(made.ok()) << varn::backup::fmt_backup_error(made.error());

  std::vector<std::string> archived = zt::names_of(made->archive_path);
  std::sort(stored.begin(), stored.end());
  std::sort(archived.begin(), archived.end());
  EXPECT_EQ(archived, stored);
  EXPECT_EQ(report.skipped_files, left_out.size());
  EXPECT_EQ(made->leftOutCount, left_out.size());
  ASSERT_EQ(made->leftOutPaths.size(), std::min(left_out.size(), varn::backup::kLeftOutPathsKept));
  for (const std::string& path : made->leftOutPaths) EXPECT_THAT(left_out, ::testing::Contains(path));
  auto listed = varn::backup::find_backup(s.backups, made->id);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->leftOutCount, made->leftOutCount) << "the manifest keeps what was left out";
  EXPECT_EQ(listed->leftOutPaths, made->leftOutPaths);

  // Changed after the backup; the restore brings every stored name back as it was.
  for (std::size_t i = 0; i < names().size(); ++i) {
    if (names()[i].on_linux && can_make(names()[i].name))
      bt::write_file(s.folder / "world" / names()[i].name, "changed");
  }
  s.clock.advance(std::chrono::seconds(5));
  auto restored = varn::backup::restore_from_backup(s.folder, s.backups, *made, s.source, s.control, nullptr);
  ASSERT_TRUE(restored.ok()) << varn::backup::fmt_backup_error(restored.error().error);
  for (std::size_t i = 0; i < names().size(); ++i) {
    const NameCase& c = names()[i];
    if (c.on_linux && can_make(c.name)) {
      EXPECT_EQ(bt::read_file(s.folder / "world" / c.name), content_of(i)) << c.name;
    }
  }
}
