#include "varn/diagnostics/report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>

#include "temp_dir.hpp"
#include "varn/diagnostics/redact.hpp"
#include "varn/diagnostics/report_zip.hpp"
#include "varn/platform/folder.hpp"
#include "varn/platform/folder_listing.hpp"
#include "varn/platform/run_program.hpp"

namespace varn::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;

const std::string M(REDACTION_MARKER);

// Shows where each size lands in the notice; the application's wording is tested with it.
std::string fake_size(std::uint64_t n) { return "<" + std::to_string(n) + ">"; }

ReportSummary summary_at(const std::string& generated_at = "2026-03-01T18:04:09Z") {
  ReportSummary s;
  s.system = SystemFacts{"0.1.0-alpha", "release", "Alpha", "Windows",   "Windows 11 (build 22631)",
                         "x86_64",      8,         16384,   generated_at};
  return s;
}

std::vector<std::string> names_of(const ReportBundle& b) {
  std::vector<std::string> names;
  for (const BundleEntry& e : b.entries) names.push_back(e.name);
  return names;
}

const BundleEntry* entry(const ReportBundle& b, std::string_view name) {
  for (const BundleEntry& e : b.entries)
    if (e.name == name) return &e;
  return nullptr;
}

std::string content(const ReportBundle& b, std::string_view name) {
  for (const BundleContent& c : b.contents)
    if (c.name == name) return c.bytes;
  ADD_FAILURE() << "no entry " << name;
  return {};
}

void set_age(const fs::path& p, int seconds_ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

platform::ProgramResult run(const std::string& program, const std::vector<std::string>& arguments) {
  platform::RunOptions options;
  options.time_limit = std::chrono::minutes(2);
  return platform::run_program(program, arguments, options);
}

void gzip(const fs::path& plain) { ASSERT_EQ(std::system(("gzip -n -f '" + plain.string() + "'").c_str()), 0); }

TEST(ReportBundle, WithoutServerOrLogFolderHoldsTheSummaryAndTheReadmeOnly) {
  const ReportBundle b = build_report(summary_at(), fake_size);
  EXPECT_EQ(names_of(b), (std::vector<std::string>{"report.json", "README.txt"}));
  EXPECT_EQ(b.entries[0], (BundleEntry{"report.json", content(b, "report.json").size(),
                                       "Versions, the machine, the server and the runtimes VARN found", false}));
  EXPECT_EQ(b.entries[1].description, "What this file is and what was removed from it");
  EXPECT_FALSE(b.entries[1].redacted);
  EXPECT_NE(content(b, "report.json").find("\"server\": null"), std::string::npos);
}

TEST(ReportBundle, TheReadmeIsTheFixedTextWithItsFourValues) {
  const char* lines[] = {
      "VARN diagnostic report",
      "======================",
      "",
      "Generated: 2026-03-01T18:04:09Z",
      "VARN:      0.1.0-alpha (release)",
      "",
      "This file was created by VARN so somebody can help you with a problem.",
      "",
      "WHAT IS IN IT",
      "  report.json        Versions, your computer's specification, the server's",
      "                     settings and every Java runtime VARN could find.",
      "  varn-logs/         What VARN itself was doing.",
      "  server-logs/       Minecraft's own recent logs.",
      "  crash-reports/     Minecraft crash reports, if there are any.",
      "  server-config/     Your server.properties.",
      "",
      "WHAT HAS BEEN REMOVED",
      "  Passwords, tokens, API keys and anything else that looked like a",
      "  credential have been replaced with \"[redacted by VARN]\" before this file was",
      "  written. Your RCON password is not in here.",
      "",
      "  VARN only collects the files listed above. It does not read the rest of",
      "  your server folder, your Documents, or anything else on your computer.",
      "",
      "IF YOU WOULD RATHER NOT SHARE SOMETHING",
      "  This is an ordinary zip file. Open it, delete anything you are not",
      "  comfortable sending, and send the rest.",
  };
  std::string expected;
  for (const char* line : lines) expected += std::string(line) + "\n";
  ASSERT_EQ(std::size(lines), 27u);
  EXPECT_EQ(content(build_report(summary_at(), fake_size), "README.txt"), expected);
}

TEST(ReportBundle, TheSummaryIsIndentedJsonInDeclaredOrderWithNullsForWhatIsUnknown) {
  ReportSummary s = summary_at();
  s.server = ServerFacts{"srv-1",      "Survival",      "/srv/mc",  "paper", "1.21.4",     "running",
                         std::nullopt, "/usr/bin/java", "accepted", 3,       std::nullopt, "world"};
  s.runtimes = RuntimeFacts{{"Java 21.0.5 (Eclipse Adoptium, JDK)"}, "/usr/bin/java", std::nullopt};
  s.recent_errors = {"2026-03-01T18:00:00Z \u2014 could not log in: password=hunter2", "plain"};
  s.settings = json::Value::object();
  (*s.settings)["defaultHeapMb"] = 2048;
  (*s.settings)["notifications"] = json::Value::object();
  const ReportBundle b = build_report(s, fake_size);
  const std::string expected = R"json({
  "system": {
    "varnVersion": "0.1.0-alpha",
    "buildProfile": "release",
    "releaseChannel": "Alpha",
    "os": "Windows",
    "osVersion": "Windows 11 (build 22631)",
    "arch": "x86_64",
    "cpuCount": 8,
    "totalMemoryMb": 16384,
    "generatedAt": "2026-03-01T18:04:09Z"
  },
  "server": {
    "serverId": "srv-1",
    "name": "Survival",
    "directory": "/srv/mc",
    "platform": "paper",
    "minecraftVersion": "1.21.4",
    "state": "running",
    "heapMb": null,
    "javaInUse": "/usr/bin/java",
    "eula": "accepted",
    "pluginCount": 3,
    "modCount": null,
    "worldName": "world"
  },
  "runtimes": {
    "detected": [
      "Java 21.0.5 (Eclipse Adoptium, JDK)"
    ],
    "selected": "/usr/bin/java",
    "requiredMajor": null
  },
  "recentErrors": [
    "2026-03-01T18:00:00Z )json"
                               "\u2014"
                               R"json( could not log in: password= [redacted by VARN]",
    "plain"
  ],
  "settings": {
    "defaultHeapMb": 2048,
    "notifications": {}
  }
})json";
  EXPECT_EQ(content(b, "report.json"), expected);
  // The error line lost a secret, so the summary counts as redacted.
  EXPECT_TRUE(entry(b, "report.json")->redacted);
}

TEST(ReportBundle, ASummaryThatCannotBeWrittenAsJsonGivesItsErrorInstead) {
  ReportSummary s = summary_at();
  s.runtimes.detected = {"Java \xff"};
  const ReportBundle b = build_report(s, fake_size);
  ASSERT_EQ(names_of(b).front(), "report.json");
  EXPECT_EQ(b.entries[0].description, "Summary could not be generated");
  EXPECT_TRUE(content(b, "report.json").starts_with("{\"error\":\"")) << content(b, "report.json");
  EXPECT_EQ(names_of(b)[1], "README.txt");
}

class ReportFolders : public ::testing::Test {
 protected:
  fs::path logs() { return tmp.path() / "varn-logs"; }
  fs::path server() { return tmp.path() / "server"; }
  ReportSummary with_folders() {
    ReportSummary s = summary_at();
    s.log_dir = logs();
    s.server_dir = server();
    return s;
  }
  void SetUp() override {
    fs::create_directories(logs());
    fs::create_directories(server());
  }
  TempDir tmp;
};

TEST_F(ReportFolders, EntriesComeInTheirFixedOrderWithTheNewestThreeOfEachServerFolder) {
  put(logs() / "varn.log", "now\n");
  put(logs() / "varn.2.log", "older\n");
  put(logs() / "varn.1.log", "old\n");
  fs::create_directories(server() / "logs" / "sub");
  put(server() / "logs" / "latest.log", "a\n");
  put(server() / "logs" / "2026-02-27-1.log", "b\n");
  put(server() / "logs" / "2026-02-28-1.log", "c\n");
  put(server() / "logs" / "2026-02-26-1.log", "d\n");
  set_age(server() / "logs" / "latest.log", 0);
  set_age(server() / "logs" / "2026-02-28-1.log", 100);
  set_age(server() / "logs" / "2026-02-27-1.log", 200);
  set_age(server() / "logs" / "2026-02-26-1.log", 300);
  set_age(server() / "logs" / "sub", -100);  // a newer folder is still not a file
  fs::create_directories(server() / "crash-reports");
  put(server() / "crash-reports" / "crash-2026-02-28_10.00.00-server.txt", "boom\n");
  put(server() / "server.properties", "motd=hi\n");
  put(server() / "unrelated.txt", "never read\n");

  const ReportBundle b = build_report(with_folders(), fake_size);
  EXPECT_EQ(names_of(b),
            (std::vector<std::string>{
                "report.json", "README.txt", "varn-logs/varn.log", "varn-logs/varn.1.log", "varn-logs/varn.2.log",
                "server-logs/latest.log", "server-logs/2026-02-28-1.log", "server-logs/2026-02-27-1.log",
                "crash-reports/crash-2026-02-28_10.00.00-server.txt", "server-config/server.properties"}));
  EXPECT_EQ(entry(b, "varn-logs/varn.1.log")->description, "What VARN itself was doing");
  EXPECT_EQ(entry(b, "server-logs/latest.log")->description, "Minecraft's own log");
  EXPECT_EQ(entry(b, "crash-reports/crash-2026-02-28_10.00.00-server.txt")->description, "A Minecraft crash report");
  EXPECT_EQ(entry(b, "server-config/server.properties")->description, "The server's settings, with passwords removed");
  // Line ends alone are no redaction.
  EXPECT_EQ(content(b, "varn-logs/varn.1.log"), "old");
  EXPECT_FALSE(entry(b, "varn-logs/varn.1.log")->redacted);
  EXPECT_EQ(content(b, "server-config/server.properties"), "motd=hi");
  EXPECT_FALSE(entry(b, "server-config/server.properties")->redacted);
}

TEST_F(ReportFolders, FilesOfTheSameAgeKeepTheOrderOfTheFolderListing) {
  fs::create_directories(server() / "logs");
  for (const char* name : {"b.log", "a.log", "c.log", "d.log"}) put(server() / "logs" / name, "x\n");
  const auto when = fs::last_write_time(server() / "logs" / "a.log");
  for (const char* name : {"b.log", "a.log", "c.log", "d.log"}) fs::last_write_time(server() / "logs" / name, when);
  auto folder = platform::Folder::open(server() / "logs");
  ASSERT_TRUE(folder.ok());
  auto listed = platform::list_folder(*folder);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> expected = {"report.json", "README.txt"};
  for (std::size_t i = 0; i < 3; ++i) expected.push_back("server-logs/" + (*listed)[i].name);
  ReportSummary s = summary_at();
  s.server_dir = server();
  EXPECT_EQ(names_of(build_report(s, fake_size)), expected);
}

struct TailCase {
  const char* what;
  std::string file;
  std::string expected;
};

TEST_F(ReportFolders, ALongFileGivesItsLastHalfMebibyteAfterTheNoticeFromItsFirstWholeLine) {
  const std::size_t tail = REPORT_TAIL_BYTES;
  const std::string notice_of_one_more = "[VARN: showing the last <524288> of <524289> \u2014 earlier lines omitted]";
  const TailCase cases[] = {
      {"exactly the tail size is taken whole", std::string(tail - 2, 'a') + "\nb", std::string(tail - 2, 'a') + "\nb"},
      {"one byte more: the notice, then what follows the first line feed of the tail",
       "x" + std::string(10, 'a') + "\n" + std::string(tail - 11, 'b'),
       notice_of_one_more + "\n" + std::string(tail - 11, 'b')},
      {"a tail without a line feed goes in whole", std::string(tail + 1, 'c'),
       notice_of_one_more + "\n" + std::string(tail, 'c')},
      {"a tail whose only line feed is its last byte leaves the notice alone", std::string(tail, 'd') + "\n",
       notice_of_one_more},
      {"a character cut in two starts the dropped first line",
       "\u00e9" + std::string(5, 'e') + "\nline two\n" + std::string(tail - 16, 'f'),
       notice_of_one_more + "\nline two\n" + std::string(tail - 16, 'f')},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.what);
    put(logs() / "varn.log", c.file);
    ReportSummary s = summary_at();
    s.log_dir = logs();
    const ReportBundle b = build_report(s, fake_size);
    EXPECT_EQ(content(b, "varn-logs/varn.log"), c.expected);
    EXPECT_EQ(entry(b, "varn-logs/varn.log")->bytes, c.expected.size());
    EXPECT_FALSE(entry(b, "varn-logs/varn.log")->redacted);
  }
}

TEST_F(ReportFolders, AnEmptyLogIsAnEmptyEntryThatIsNotRedacted) {
  put(logs() / "varn.log", "");
  ReportSummary s = summary_at();
  s.log_dir = logs();
  const ReportBundle b = build_report(s, fake_size);
  EXPECT_EQ(*entry(b, "varn-logs/varn.log"),
            (BundleEntry{"varn-logs/varn.log", 0, "What VARN itself was doing", false}));
}

TEST_F(ReportFolders, CompressedServerLogsAreUnpackedBeforeTheirTailIsTaken) {
  fs::create_directories(server() / "logs");
  put(server() / "logs" / "2026-02-27-1.log", "[10:00:00] [Server thread/INFO]: Done\nrcon password: hunter2\n");
  gzip(server() / "logs" / "2026-02-27-1.log");
  // A big one: the notice counts the unpacked length.
  std::string big;
  while (big.size() < 2 * REPORT_TAIL_BYTES)
    big += "[10:00:00] [Server thread/INFO]: line " + std::to_string(big.size()) + "\n";
  put(server() / "logs" / "2026-02-26-1.log", big);
  gzip(server() / "logs" / "2026-02-26-1.log");
  // Two members one after the other, as `cat a.gz b.gz` makes them.
  put(server() / "logs" / "m1", "first\n");
  put(server() / "logs" / "m2", "second\n");
  gzip(server() / "logs" / "m1");
  gzip(server() / "logs" / "m2");
  put(server() / "logs" / "2026-02-28-1.log.gz",
      testing::slurp(server() / "logs" / "m1.gz") + testing::slurp(server() / "logs" / "m2.gz"));
  fs::remove(server() / "logs" / "m1.gz");
  fs::remove(server() / "logs" / "m2.gz");
  // Named like one but not compressed: read as it is.
  put(server() / "logs" / "plain.log.gz", "not packed\n");
  set_age(server() / "logs" / "2026-02-28-1.log.gz", 5);
  set_age(server() / "logs" / "2026-02-27-1.log.gz", 10);
  set_age(server() / "logs" / "2026-02-26-1.log.gz", 20);
  set_age(server() / "logs" / "plain.log.gz", 30);
  ReportSummary s = summary_at();
  s.server_dir = server();
  ReportBundle b = build_report(s, fake_size);
  EXPECT_EQ(names_of(b), (std::vector<std::string>{"report.json", "README.txt", "server-logs/2026-02-28-1.log",
                                                   "server-logs/2026-02-27-1.log", "server-logs/2026-02-26-1.log"}));
  EXPECT_EQ(content(b, "server-logs/2026-02-28-1.log"), "first\nsecond");
  EXPECT_EQ(content(b, "server-logs/2026-02-27-1.log"), "[10:00:00] [Server thread/INFO]: Done\nrcon password: " + M);
  EXPECT_TRUE(entry(b, "server-logs/2026-02-27-1.log")->redacted);
  const std::string tail = content(b, "server-logs/2026-02-26-1.log");
  const std::string notice = "[VARN: showing the last <524288> of <" + std::to_string(big.size()) +
                             "> \u2014 earlier lines omitted]\n[10:00:00]";
  EXPECT_TRUE(tail.starts_with(notice)) << tail.substr(0, 200);
  EXPECT_TRUE(big.ends_with(tail.substr(tail.find('\n') + 1) + "\n"));
  fs::remove(server() / "logs" / "2026-02-28-1.log.gz");
  // Corrupt after its magic bytes: left out, not shown as noise.
  put(server() / "logs" / "broken.log.gz", std::string("\x1f\x8b\x08\x00", 4) + std::string(64, '\x07'));
  set_age(server() / "logs" / "broken.log.gz", 1);
  b = build_report(s, fake_size);
  EXPECT_EQ(names_of(b), (std::vector<std::string>{"report.json", "README.txt", "server-logs/2026-02-27-1.log",
                                                   "server-logs/2026-02-26-1.log"}));
  fs::remove(server() / "logs" / "broken.log.gz");
  b = build_report(s, fake_size);
  EXPECT_EQ(content(b, "server-logs/plain.log.gz"), "not packed");
}

TEST_F(ReportFolders, ACompressedLogWhoseUnpackedNameIsTakenKeepsItsOwnName) {
  fs::create_directories(server() / "logs");
  put(server() / "logs" / "a.log", "packed\n");
  gzip(server() / "logs" / "a.log");
  put(server() / "logs" / "a.log", "plain\n");
  ReportSummary s = summary_at();
  s.server_dir = server();
  const ReportBundle b = build_report(s, fake_size);
  EXPECT_EQ(content(b, "server-logs/a.log.gz"), "packed");
  EXPECT_EQ(content(b, "server-logs/a.log"), "plain");
}

TEST_F(ReportFolders, LinksAndFilesThatAreNotRegularAreNeverRead) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  put(outside / "secret.log", "OUTSIDE-CANARY\n");
  fs::create_directory_symlink(outside, server() / "logs");
  fs::create_directory_symlink(outside, server() / "crash-reports");
  fs::create_symlink(outside / "secret.log", server() / "server.properties");
  ReportSummary s = summary_at();
  s.server_dir = server();
  EXPECT_EQ(names_of(build_report(s, fake_size)), (std::vector<std::string>{"report.json", "README.txt"}));

  fs::remove(server() / "logs");
  fs::create_directories(server() / "logs");
  fs::create_symlink(outside / "secret.log", server() / "logs" / "latest.log");
  ASSERT_EQ(::mkfifo((server() / "logs" / "pipe.log").c_str(), 0644), 0);
  put(server() / "logs" / "real.log", "real\n");
  set_age(server() / "logs" / "real.log", 1000);
  const ReportBundle b = build_report(s, fake_size);
  EXPECT_EQ(names_of(b), (std::vector<std::string>{"report.json", "README.txt", "server-logs/real.log"}));
}

TEST_F(ReportFolders, ServerPropertiesAreRedactedByKeyAndLeftOutWhenNotUtf8) {
  put(server() / "server.properties", "#Minecraft server properties\r\nenable-rcon=true\r\nrcon.password=hunter2\r\n");
  ReportSummary s = summary_at();
  s.server_dir = server();
  ReportBundle b = build_report(s, fake_size);
  EXPECT_EQ(content(b, "server-config/server.properties"),
            "#Minecraft server properties\nenable-rcon=true\nrcon.password=" + M);
  EXPECT_TRUE(entry(b, "server-config/server.properties")->redacted);

  put(server() / "server.properties", "motd=Caf\xe9\n");
  b = build_report(s, fake_size);
  EXPECT_EQ(entry(b, "server-config/server.properties"), nullptr);
}

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// What java.util.Properties on this machine's JDK reads as rcon.password from each file: none
// where it reads no such key or refuses the file.
std::vector<std::optional<std::string>> rcon_passwords_read_by_java(const std::vector<fs::path>& files) {
  std::vector<std::string> arguments = {"-cp", VARN_PROPERTIES_DUMP_CLASSES, "PropertiesDump"};
  for (const fs::path& f : files) arguments.push_back(f.string());
  const platform::ProgramResult java = run(VARN_JAVA, arguments);
  EXPECT_EQ(java.exit_code, 0);
  const std::string key_hex = "72636f6e2e70617373776f7264";  // "rcon.password"
  std::vector<std::optional<std::string>> out;
  std::istringstream lines(java.standard_output);
  bool ended = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "end") ended = true;
    if (line == "file") out.emplace_back();
    if (line.rfind(key_hex + " ", 0) == 0) out.back() = unhex(line.substr(key_hex.size() + 1));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(out.size(), files.size());
  return out;
}

// Every spelling the server reads as the RCON password, read by Java itself: whatever it reads
// as the password, and every piece of it as the file spells it, is absent from the report.
TEST_F(ReportFolders, NoSpellingOfTheRconPasswordThatJavaReadsReachesTheReport) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> pieces;  // the password as the file spells it
  };
  const std::vector<Case> cases = {
      {"equals sign", "rcon.password=PwEquals1\n", {"PwEquals1"}},
      {"colon", "rcon.password:PwColon2\n", {"PwColon2"}},
      {"spaces around the separator", "  rcon.password = PwSpaced3\n", {"PwSpaced3"}},
      {"a space separates", "enable-rcon=true\nrcon.password PwSpace4\n", {"PwSpace4"}},
      {"a tab separates", "rcon.password\tPwTab5\n", {"PwTab5"}},
      {"a form feed before the separator", "rcon.password\f=PwFormFeed6\n", {"PwFormFeed6"}},
      {"lone CR line ends", "motd=hi\rrcon.password=PwCr7\rlevel-name=world\r", {"PwCr7"}},
      {"CR LF line ends", "motd=hi\r\nrcon.password=PwCrLf8\r\n", {"PwCrLf8"}},
      {"a value continued on the next line", "rcon.password=PwCont\\\n    inued9\nmotd=hi\n", {"PwCont", "inued9"}},
      {"a key split by a continuation", "rcon.pass\\\n  word=PwSplitKey10\n", {"PwSplitKey10"}},
      {"an escaped key", "rcon\\u002epassword=PwEscapedKey11\n", {"PwEscapedKey11"}},
      {"an escape inside the value", "rcon.password=Pw\\u0041Value12\n", {"Pw\\u0041Value12"}},
  };
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path folder = tmp.path() / ("server-" + std::to_string(i));
    fs::create_directories(folder);
    put(folder / "server.properties", cases[i].file);
    files.push_back(folder / "server.properties");
  }
  const auto read_by_java = rcon_passwords_read_by_java(files);
  ASSERT_EQ(read_by_java.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(read_by_java[i].has_value());
    ASSERT_FALSE(read_by_java[i]->empty());
    ReportSummary s = summary_at();
    s.server_dir = files[i].parent_path();
    const std::string report = content(build_report(s, fake_size), "server-config/server.properties");
    EXPECT_EQ(report.find(*read_by_java[i]), std::string::npos) << report;
    for (const std::string& piece : c.pieces) EXPECT_EQ(report.find(piece), std::string::npos) << report;
    EXPECT_NE(report.find("rcon.password=" + M), std::string::npos) << report;
  }
}

// Lines the server's reader cannot make sense of are left out, not copied; the rest stays.
TEST(RedactProperties, LeavesOutWhatTheReaderCannotMakeSenseOf) {
  const struct {
    const char* text;
    RedactedText expected;
  } cases[] = {
      {"motd=hi\nrcon.pass\\u00zzword=secret\nlevel-name=world\n", {"motd=hi\nlevel-name=world", true}},
      {"motd=hi\n\\\n\nlevel-name=world", {"motd=hi\n\nlevel-name=world", true}},
      {"motd=Hello \\\n  world\n", {"motd=Hello world", false}},
      {"# rcon.password=secret\r\n  \r\nmotd=hi", {"# rcon.password=" + M + "\n  \nmotd=hi", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_properties(c.text), c.expected) << c.text;
}

TEST_F(ReportFolders, NoCanaryOfAnySecretRuleSurvives) {
  const std::map<std::string, std::string> canaries = {
      {"rcon", "CANARYrcon1"},
      {"jwt", "eyJhbGciOiJIUzI1NiJ9.eyJjYW5hcnkiOiIxIn0.CANARYjwt2sig"},
      {"aws", "AKIACANARYAWS3XXXXXX"},
      {"github", "ghp_CANARYgithub4xxxxxxxxxx"},
      {"github-fine", "github_pat_CANARYfine5xxxxxxx"},
      {"ai", "sk-CANARYai6xxxxxxxxxxxx"},
      {"slack", "xoxb-CANARYslack7-xxxxxxx"},
      {"gitlab", "glpat-CANARYgitlab8xxxxx"},
      {"google", "AIzaCANARYgoogle9xxxxxxxx"},
      {"pem", "MIIEvCANARYpem10"},
      {"url", "CANARYurl11"},
      {"webhook", "CANARYwebhook12"},
      {"after-name", "CANARYname13"},
      {"pwd", "CANARYpwd14"},
      {"pass", "CANARYpass15"},
      {"long-mixed", "CANARYmixed16abcdefg"},
  };
  auto c = [&](const char* rule) { return canaries.at(rule); };
  const std::string log =
      "[12:00:00] [Server thread/INFO]: Starting minecraft server\n"
      "[12:00:01] RCON password: " +
      c("rcon") +
      "\n"
      "[12:00:02] got " +
      c("jwt") +
      " from the proxy\n"
      "[12:00:03] key id " +
      c("aws") + " and " + c("github") + ", " + c("github-fine") +
      "\n"
      "[12:00:04] using " +
      c("ai") + " " + c("slack") + " " + c("gitlab") + " " + c("google") +
      "\n"
      "-----BEGIN PRIVATE KEY-----\n" +
      c("pem") +
      "\n-----END PRIVATE KEY-----\n"
      "[12:00:05] fetching https://admin:" +
      c("url") +
      "@packs.example/pack.zip\n"
      "[12:00:06] posting https://discord.com/api/webhooks/123/" +
      c("webhook") +
      "\n"
      "[12:00:07] auth token: " +
      c("after-name") +
      "\n"
      "[12:00:08] db Server=x;Pwd=" +
      c("pwd") +
      ";\n"
      "[12:00:09] login pass=" +
      c("pass") +
      "\n"
      "[12:00:10] session " +
      c("long-mixed") + "\n";
  fs::create_directories(server() / "logs");
  put(server() / "logs" / "latest.log", log);
  put(logs() / "varn.log", log);
  put(server() / "server.properties", "rcon.password=" + c("rcon") + "\nresource-pack=https://u:" + c("url") +
                                          "@packs.example/p.zip\nmotd=" + c("github") + "\n");
  ReportSummary s = with_folders();
  s.recent_errors = {"could not reach https://discord.com/api/webhooks/1/" + c("webhook")};
  const ReportBundle b = build_report(s, fake_size);
  ASSERT_EQ(b.contents.size(), 5u);
  for (const BundleContent& content : b.contents) {
    for (const auto& [rule, canary] : canaries) {
      EXPECT_EQ(content.bytes.find(canary), std::string::npos) << rule << " in " << content.name;
    }
  }
  for (const BundleEntry& e : b.entries) {
    EXPECT_EQ(e.redacted, e.name != "README.txt") << e.name;
  }
  // What the user sends: unpacked by a standard tool, searched byte for byte.
  const fs::path archive = tmp.path() / "out" / "report.zip";
  ASSERT_TRUE(write_report_zip(b, archive).ok());
  const fs::path unpacked = tmp.path() / "unpacked";
  ASSERT_EQ(run("/usr/bin/unzip", {"-q", archive.string(), "-d", unpacked.string()}).exit_code, 0);
  EXPECT_TRUE(fs::exists(unpacked / "server-config" / "server.properties"));
  for (const auto& [rule, canary] : canaries) {
    EXPECT_EQ(run("/usr/bin/grep", {"-rF", canary, unpacked.string()}).exit_code, 1) << rule;
  }
}

TEST_F(ReportFolders, FileNamesThatWouldNotUnpackSafelyGetSafeEntryNames) {
  fs::create_directories(server() / "logs");
  for (const char* name : {"a:b.log", "con.log", "trail."}) put(server() / "logs" / name, "x\n");
  fs::create_directories(server() / "crash-reports");
  put(server() / "crash-reports" / "back\\slash.txt", "x\n");
  ReportSummary s = summary_at();
  s.server_dir = server();
  const ReportBundle b = build_report(s, fake_size);
  std::vector<std::string> names = names_of(b);
  std::sort(names.begin() + 2, names.end() - 1);
  EXPECT_EQ(names,
            (std::vector<std::string>{"report.json", "README.txt", "server-logs/_a_b.log", "server-logs/_con.log",
                                      "server-logs/_trail_", "crash-reports/_back_slash.txt"}));
  const fs::path archive = tmp.path() / "r.zip";
  ASSERT_TRUE(write_report_zip(b, archive).ok());
  EXPECT_EQ(run("/usr/bin/unzip", {"-t", "-q", archive.string()}).exit_code, 0);
}

TEST(ReportPreview, ListsTheEntriesTheirTotalAndTheReadme) {
  ReportBundle b;
  add_entry(b, "README.txt", "What this file is", "read me\n", false);
  add_entry(b, "varn-logs/varn.log", "log", "abc", true);
  const DiagnosticsPreview p = preview_of(b);
  EXPECT_EQ(p.total_bytes, 11u);
  EXPECT_EQ(p.readme, "read me\n");
  EXPECT_EQ(p.entries, b.entries);
  EXPECT_EQ(json::dump_compact(preview_to_json(p)),
            R"({"entries":[{"name":"README.txt","bytes":8,"description":"What this file is","redacted":false},)"
            R"({"name":"varn-logs/varn.log","bytes":3,"description":"log","redacted":true}],"totalBytes":11,)"
            R"("readme":"read me\n"})");
  EXPECT_EQ(preview_of(ReportBundle{}).readme, "");
}

}  // namespace
}  // namespace varn::diagnostics
