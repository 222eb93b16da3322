/*
 * Checks how the text of eula.txt becomes an accepted, declined or absent status, first on plain
 * strings through parse_eula, then on real files through read_eula in a temporary folder. A
 * missing answer is a normal result, while undecodable text or something other than a regular file
 * comes back as an error.
 */
#include "varn/server/eula.hpp"

#include <gtest/gtest.h>

#include "test_folder.hpp"
#include "varn/server/file_limits.hpp"

#include <sys/stat.h>

using namespace varn::server;
using varn::server::testing::TempFolder;
using varn::server::testing::write_text;

TEST(EulaRead, TheFirstEulaLineDecides) {
  struct Case {
    const char* text;
    EulaStatus status;
  };
  // Comments, a line without an equals sign and a longer key such as eulas are passed over. The
  // first line whose key is eula then settles it: false followed by true is Declined, and so is an
  // empty value or a yes.
  const Case cases[] = {
      {"#By changing the setting below to TRUE you are indicating your agreement to our EULA "
       "(https://aka.ms/MinecraftEULA).\n#Set by VARN at the operator's explicit request.\neula=true\n",
       EulaStatus::Accepted},
      {"", EulaStatus::Absent},
      {"# nothing here\nmotd=x\n", EulaStatus::Absent},
      {"  EULA  =  TRUE  \r\n", EulaStatus::Accepted},
      {"eula=yes\n", EulaStatus::Declined},
      {"eula=1\n", EulaStatus::Declined},
      {"eula=\n", EulaStatus::Declined},
      {"eula=false\neula=true\n", EulaStatus::Declined},
      {"  #eula=true\n ! eula=true\neula=false", EulaStatus::Declined},
      {"eula\neula=true", EulaStatus::Accepted},
      {"eulas=true\n", EulaStatus::Absent},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_eula(c.text), c.status) << c.text;
}

TEST(EulaRead, MissingFileIsAbsentAndOtherTextIsAnError) {
  TempFolder dir;
  auto none = read_eula(dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(none.value(), EulaStatus::Absent);
  auto no_folder = read_eula(dir / "missing");
  ASSERT_TRUE(no_folder);
  EXPECT_EQ(no_folder.value(), EulaStatus::Absent);

  write_text(dir / "eula.txt", "eula=true\n");
  EXPECT_EQ(read_eula(dir.path()).value(), EulaStatus::Accepted);

  // The byte FC is not valid UTF-8. The literal is split after it because a hex escape swallows
  // any hex digits that follow, and the next letter, e, is one.
  write_text(dir / "eula.txt",
             "eula=tr\xfc"
             "e\n");
  auto bad = read_eula(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), varn::platform::IoErrorKind::invalid_data);

  std::filesystem::remove(dir / "eula.txt");
  std::filesystem::create_directory(dir / "eula.txt");
  EXPECT_FALSE(read_eula(dir.path()));  // a folder in its place is not "absent"
  EXPECT_EQ(fmt_eula_status(EulaStatus::Declined), "Declined");
}

// eula.txt comes from the server folder: a pipe, a device or an endless file is an error with a
// reason, never a read that blocks or grows without end.
TEST(EulaRead, ReadsOnlyARegularFileWithinItsCap) {
  struct Case {
    const char* what;
    void (*plant)(const std::filesystem::path& file);
    const char* message;
  };
  // The oversized file opens with a valid acceptance and runs 10 bytes past the cap, so an
  // implementation that judged a truncated prefix would answer Accepted here.
  const Case cases[] = {
      {"a named pipe", [](const std::filesystem::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
       "not a regular file (a named pipe)"},
      {"a link to /dev/zero", [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); },
       "not a regular file (a device)"},
      {"a file past the cap",
       [](const std::filesystem::path& f) { write_text(f, "eula=true\n" + std::string(kMaxEulaFileBytes, '#')); },
       "larger than the limit of 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    c.plant(dir / "eula.txt");
    auto status = read_eula(dir.path());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), c.message);
  }
}
