/*
 * Checks writing and reading of the EULA file on real temporary folders, one fresh folder per test
 * or per planted link. write_eula returns an optional error, so an empty result means success,
 * while read_eula returns a result that holds a status only when ok() is true. The tests fix the
 * written bytes, the clean-up after a failure, the round trip through both functions, the parsing
 * rules and the handling of symbolic links.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "varn/supervisor/eula.hpp"

#include "varn/server/eula.hpp"
#include "varn/test_support/files.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace vs = varn::supervisor;
namespace fs = std::filesystem;

using varn::test_support::slurp;
using varn::test_support::TempFolder;

TEST(EulaFile, WritesExactlyThreeLinesAndReplacesAnEarlierFile) {
  const TempFolder folder("varn-eula");
  const fs::path& dir = folder.path();
  std::ofstream(dir / "eula.txt") << "#old\neula=false\nsome=much longer content than the new file has\n";
  ASSERT_FALSE(vs::write_eula(dir, true).has_value());
  EXPECT_EQ(slurp(dir / "eula.txt"),
            "#By changing the setting below to TRUE you are indicating your agreement to our EULA "
            "(https://aka.ms/MinecraftEULA).\n"
            "#Set by VARN at the operator's explicit request.\n"
            "eula=true\n");
  ASSERT_FALSE(vs::write_eula(dir, false).has_value());
  // Matching from the end of the comment line shows that the new setting directly follows it, with
  // no eula=true left in between.
  EXPECT_TRUE(slurp(dir / "eula.txt").ends_with("request.\neula=false\n"));
  EXPECT_FALSE(fs::exists(dir / "eula.txt.tmp"));
}

TEST(EulaFile, ReportsFailuresAndLeavesNoTemporaryFileBehind) {
  const TempFolder folder("varn-eula");
  const fs::path& dir = folder.path();
  // write_eula does not create a missing folder; it hands back the not_found error.
  const auto missing = vs::write_eula(dir / "no-such-folder", true);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind(), varn::platform::IoErrorKind::not_found);

  // A folder in the way of the rename: the old entry stays and the temporary file goes.
  fs::create_directories(dir / "eula.txt" / "inside");
  ASSERT_TRUE(vs::write_eula(dir, true).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "eula.txt"));
  EXPECT_FALSE(fs::exists(dir / "eula.txt.tmp"));
}

TEST(EulaFile, ReadsBackWhatItWrote) {
  const TempFolder folder("varn-eula");
  const fs::path& dir = folder.path();
  ASSERT_FALSE(vs::write_eula(dir, true).has_value());
  auto accepted = varn::server::read_eula(dir);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted.value(), varn::server::EulaStatus::Accepted);
  ASSERT_FALSE(vs::write_eula(dir, false).has_value());
  auto declined = varn::server::read_eula(dir);
  ASSERT_TRUE(declined.ok());
  EXPECT_EQ(declined.value(), varn::server::EulaStatus::Declined);
}

TEST(EulaFile, ReadsTheFirstEulaSettingAndIgnoresComments) {
  using varn::server::EulaStatus;
  struct Case {
    std::string text;
    EulaStatus status;
  };
  // Blanks around key and value and the case of both are ignored, and only "true" accepts, so
  // "yes", "1" and an empty value decline. The first setting wins: false followed by true is
  // Declined. A last line without a line feed still counts.
  const Case cases[] = {
      {"", EulaStatus::Absent},
      {"#eula=true\nother=1\n", EulaStatus::Absent},
      {"  EULA  =  TRUE  \r\n", EulaStatus::Accepted},
      {"eula=yes\n", EulaStatus::Declined},
      {"eula=1\n", EulaStatus::Declined},
      {"eula=\n", EulaStatus::Declined},
      {"eula=false\neula=true\n", EulaStatus::Declined},
      {"  # eula=false\n  ! eula=false\nEula=True", EulaStatus::Accepted},
      {"no equals sign eula true\neula=true\n", EulaStatus::Accepted},
  };
  const TempFolder folder("varn-eula");
  const fs::path& dir = folder.path();
  for (const Case& c : cases) {
    // Binary mode keeps the bytes of each case as given. The unnamed stream closes at the end of
    // the statement, so the text is on disk before read_eula opens the file.
    std::ofstream(dir / "eula.txt", std::ios::binary | std::ios::trunc) << c.text;
    auto status = varn::server::read_eula(dir);
    ASSERT_TRUE(status.ok()) << c.text;
    EXPECT_EQ(status.value(), c.status) << c.text;
  }
  // The byte 0xFF never occurs in UTF-8, and such a file is an error rather than a Declined
  // status. A missing file, below, is no error: it reads as Absent, like an empty one.
  std::ofstream(dir / "eula.txt", std::ios::binary | std::ios::trunc) << "eula=true\xff\n";
  EXPECT_FALSE(varn::server::read_eula(dir).ok());
  fs::remove(dir / "eula.txt");
  auto absent = varn::server::read_eula(dir);
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent.value(), EulaStatus::Absent);
}

// A server folder may come with links planted where the file or its old temporary name go;
// writing the EULA never writes through one to the file outside.
TEST(EulaFile, NeverWritesThroughAPlantedLink) {
  for (const char* planted : {"eula.txt", "eula.txt.tmp"}) {
    SCOPED_TRACE(planted);
    const TempFolder folder("varn-eula");
    const fs::path& top = folder.path();
    fs::create_directories(top / "server");
    fs::create_directories(top / "outside");
    std::ofstream(top / "outside" / "canary.txt") << "outside\n";
    fs::create_symlink(top / "outside" / "canary.txt", top / "server" / planted);
    ASSERT_FALSE(vs::write_eula(top / "server", true).has_value());
    EXPECT_EQ(slurp(top / "outside" / "canary.txt"), "outside\n");
    // is_symlink looks at the entry itself, so this shows that a planted eula.txt link was
    // replaced by a regular file and not followed.
    EXPECT_FALSE(fs::is_symlink(top / "server" / "eula.txt"));
    EXPECT_TRUE(slurp(top / "server" / "eula.txt").ends_with("eula=true\n"));
  }
}
