#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "varn/supervisor/eula.hpp"

#if __has_include("varn/server/eula.hpp")
#include "varn/server/eula.hpp"
#define VARN_HAVE_EULA_READER 1
#endif

namespace vs = varn::supervisor;
namespace fs = std::filesystem;

namespace {

fs::path fresh_dir() {
  static std::atomic<int> counter{0};
  fs::path p = fs::temp_directory_path() /
               ("varn-eula-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(EulaFile, WritesExactlyThreeLinesAndReplacesAnEarlierFile) {
  const fs::path dir = fresh_dir();
  std::ofstream(dir / "eula.txt") << "#old\neula=false\nsome=much longer content than the new file has\n";
  ASSERT_FALSE(vs::write_eula(dir, true).has_value());
  EXPECT_EQ(slurp(dir / "eula.txt"),
            "#By changing the setting below to TRUE you are indicating your agreement to our EULA "
            "(https://aka.ms/MinecraftEULA).\n"
            "#Set by VARN at the operator's explicit request.\n"
            "eula=true\n");
  ASSERT_FALSE(vs::write_eula(dir, false).has_value());
  EXPECT_TRUE(slurp(dir / "eula.txt").ends_with("request.\neula=false\n"));
  EXPECT_FALSE(fs::exists(dir / "eula.txt.tmp"));
  fs::remove_all(dir);
}

TEST(EulaFile, ReportsFailuresAndLeavesNoTemporaryFileBehind) {
  const fs::path dir = fresh_dir();
  const auto missing = vs::write_eula(dir / "no-such-folder", true);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind(), varn::platform::IoErrorKind::not_found);

  // A folder in the way of the rename: the old entry stays and the temporary file goes.
  fs::create_directories(dir / "eula.txt" / "inside");
  ASSERT_TRUE(vs::write_eula(dir, true).has_value());
  EXPECT_TRUE(fs::is_directory(dir / "eula.txt"));
  EXPECT_FALSE(fs::exists(dir / "eula.txt.tmp"));
  fs::remove_all(dir);
}

#ifdef VARN_HAVE_EULA_READER
TEST(EulaFile, ReadsBackWhatItWrote) {
  const fs::path dir = fresh_dir();
  ASSERT_FALSE(vs::write_eula(dir, true).has_value());
  auto accepted = varn::server::read_eula(dir);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted.value(), varn::server::EulaStatus::Accepted);
  ASSERT_FALSE(vs::write_eula(dir, false).has_value());
  auto declined = varn::server::read_eula(dir);
  ASSERT_TRUE(declined.ok());
  EXPECT_EQ(declined.value(), varn::server::EulaStatus::Declined);
  fs::remove_all(dir);
}
#endif
