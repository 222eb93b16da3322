#include "varn/diagnostics/report_zip.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>

#include "temp_dir.hpp"
#include "varn/log/log.hpp"
#include "varn/platform/run_program.hpp"

namespace varn::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::slurp;
using testing::TempDir;

platform::ProgramResult run(const std::string& program, const std::vector<std::string>& arguments) {
  platform::RunOptions options;
  options.time_limit = std::chrono::minutes(2);
  return platform::run_program(program, arguments, options);
}

ReportBundle sample_bundle() {
  ReportBundle b;
  add_entry(b, "report.json", "summary", "{\n  \"a\": 1\n}", false);
  add_entry(b, "README.txt", "readme", "VARN diagnostic report\n", false);
  add_entry(b, "varn-logs/varn.log", "log", std::string(200'000, 'x') + "\nend", true);
  add_entry(b, "server-logs/caf\u00e9.log", "log", "", false);
  add_entry(b, "server-config/server.properties", "props", "rcon.password=[redacted by VARN]", true);
  return b;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReportZip, WritesEveryEntryInOrderAsStandardDeflateEntriesOfOneFixedDate) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "new" / "folders" / "VARN-report.zip";
  log::Capture capture;
  const ReportBundle bundle = sample_bundle();
  auto written = write_report_zip(bundle, dest);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, dest);

  auto test = run("/usr/bin/unzip", {"-t", "-q", dest.string()});
  EXPECT_EQ(test.exit_code, 0) << test.standard_output << test.standard_error;
  // zipinfo: permissions, made on, method, date and time, name; no folder entries.
  auto listing = run("/usr/bin/zipinfo", {"-T", "-s", dest.string()});
  ASSERT_EQ(listing.exit_code, 0) << listing.standard_error;
  std::vector<std::string> rows;
  std::istringstream lines(listing.standard_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("-") || line.starts_with("d")) rows.push_back(line);
  }
  ASSERT_EQ(rows.size(), bundle.contents.size()) << listing.standard_output;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string& row = rows[i];
    EXPECT_TRUE(row.starts_with("-rw-r--r--")) << row;
    EXPECT_NE(row.find(" unx "), std::string::npos) << row;
    EXPECT_NE(row.find(" defN "), std::string::npos) << row;
    EXPECT_NE(row.find(" 19800101.000000 "), std::string::npos) << row;
    EXPECT_TRUE(row.ends_with(" " + bundle.contents[i].name)) << row;
  }
  for (const BundleContent& c : bundle.contents) {
    auto extracted = run("/usr/bin/unzip", {"-p", dest.string(), c.name});
    EXPECT_EQ(extracted.exit_code, 0) << c.name;
    EXPECT_EQ(extracted.standard_output, c.bytes) << c.name;
  }
  const std::vector<log::Event> events = capture.find("diagnostic report written");
  ASSERT_EQ(events.size(), 1u);
  const log::Event& event = events[0];
  EXPECT_EQ(event.level, log::Level::info);
  EXPECT_EQ(event.target, "varn_diagnostics");
  EXPECT_EQ(event.message, "diagnostic report written");
  EXPECT_EQ(*event.field("entries"), "5");
  EXPECT_EQ(*event.field("path"), dest.string());
}

TEST(ReportZip, ReplacesAnEarlierArchiveWhole) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "r.zip";
  ReportBundle first;
  add_entry(first, "old.txt", "", "old", false);
  ASSERT_TRUE(write_report_zip(first, dest).ok());
  ReportBundle second;
  add_entry(second, "new.txt", "", "new", false);
  ASSERT_TRUE(write_report_zip(second, dest).ok());
  auto names = run("/usr/bin/zipinfo", {"-1", dest.string()});
  EXPECT_EQ(names.standard_output, "new.txt\n");
  EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"r.zip"}));
}

TEST(ReportZip, AnArchiveTheWriterRefusesLeavesTheEarlierReportAndNothingElse) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "r.zip";
  put(dest, "earlier report");
  ReportBundle b;
  add_entry(b, "a.txt", "", "1", false);
  add_entry(b, "a.txt", "", "2", false);
  auto written = write_report_zip(b, dest);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().is_io());
  EXPECT_EQ(written.error().message(), "duplicate entry name: a.txt");
  EXPECT_EQ(slurp(dest), "earlier report");
  EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"r.zip"}));
}

TEST(ReportZip, AWriteThatFailsPartWayKeepsTheEarlierReportAndLeavesNoPartialFile) {
  TempDir tmp;
  const fs::path dest = tmp.path() / "r.zip";
  put(dest, "earlier report");
  ReportBundle b;
  // Random-looking content does not compress, so the archive is far above the limit below.
  std::string noise;
  std::uint32_t x = 12345;
  for (int i = 0; i < 200'000; ++i) {
    x = x * 1103515245u + 12345u;
    noise += static_cast<char>(x >> 24);
  }
  add_entry(b, "noise.bin", "", noise, false);
  // The file-size limit makes the system refuse writes past 64 KiB, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_report_zip(b, dest);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, SIG_DFL);
  ASSERT_FALSE(written.ok());
  ASSERT_TRUE(written.error().is_io());
  EXPECT_EQ(written.error().io_error().os_code(), EFBIG);
  EXPECT_EQ(slurp(dest), "earlier report");
  EXPECT_EQ(files_in(tmp.path()), (std::vector<std::string>{"r.zip"}));
}

TEST(ReportZip, AFolderThatCannotBeCreatedIsAnIoError) {
  TempDir tmp;
  put(tmp.path() / "file", "x");
  auto written = write_report_zip(sample_bundle(), tmp.path() / "file" / "r.zip");
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().is_io());
}

}  // namespace
}  // namespace varn::diagnostics
