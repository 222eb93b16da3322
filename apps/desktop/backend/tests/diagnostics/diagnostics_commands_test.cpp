// The diagnostic report commands end to end: varn-headless with the fake server's folder, the
// machine's Java, the report read back with unzip and searched with grep.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "commands/headless_process.hpp"
#include "varn/platform/run_program.hpp"

using namespace varn::desktop::testing_support;
using varn::json::Value;

namespace {

Value args_with(const std::string& key, const Value& value) {
  Value a = Value::object();
  a[key] = value;
  return a;
}

varn::platform::ProgramResult run(const std::string& program, const std::vector<std::string>& arguments) {
  varn::platform::RunOptions options;
  options.time_limit = std::chrono::minutes(2);
  return varn::platform::run_program(program, arguments, options);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (nl > at) out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::vector<std::string> archive_names(const fs::path& archive) {
  auto listed = run("/usr/bin/unzip", {"-Z1", archive.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.standard_error;
  return lines_of(listed.standard_output);
}

std::string archive_entry(const fs::path& archive, const std::string& name) {
  return run("/usr/bin/unzip", {"-p", archive.string(), name}).standard_output;
}

std::string without_time_stamps(const std::string& text) {
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  return std::regex_replace(text, stamp, "<time>");
}

// One canary per kind of secret a server folder or VARN's own log can hold.
const std::vector<std::pair<std::string, std::string>> kCanaries = {
    {"rcon", "CANARYrcon1"},          {"github", "ghp_CANARYgithub4xxxxxxxxxx"},
    {"url", "CANARYurl11"},           {"webhook", "CANARYwebhook12"},
    {"pem", "MIIEvCANARYpem10"},      {"gzipped", "glpat-CANARYgzipped8xxxxx"},
    {"recorded", "CANARYrecorded13"},
};

std::string canary(const std::string& rule) {
  for (const auto& [r, c] : kCanaries)
    if (r == rule) return c;
  return "";
}

}  // namespace

TEST(DiagnosticsCommands, AReportSavedWhereTheDialogAnsweredHoldsWhatThePreviewListedAndNoSecret) {
  ScratchDir dir("diag-export");
  const fs::path server = make_fake_server(dir.path(), "Secret Server", "eula=true");
  write_text(server / "server.properties",
             "server-port=0\nenable-rcon=true\nrcon.password=" + canary("rcon") + "\nlevel-name=Overworld\n");
  fs::create_directories(server / "logs");
  write_text(server / "logs" / "latest.log", "[12:00:01] RCON password: " + canary("rcon") +
                                                 "\n"
                                                 "[12:00:02] token " +
                                                 canary("github") +
                                                 " loaded\n"
                                                 "[12:00:03] fetching https://admin:" +
                                                 canary("url") +
                                                 "@packs.example/pack.zip\n"
                                                 "[12:00:04] posting https://discord.com/api/webhooks/123/" +
                                                 canary("webhook") +
                                                 "\n"
                                                 "-----BEGIN PRIVATE KEY-----\n" +
                                                 canary("pem") + "\n-----END PRIVATE KEY-----\n");
  write_text(server / "logs" / "2026-02-27-1.log", "rotated " + canary("gzipped") + "\n");
  ASSERT_EQ(run("/usr/bin/gzip", {"-n", (server / "logs" / "2026-02-27-1.log").string()}).exit_code, 0);
  // The rotated log is older than latest.log, as on a real server: the report lists newest first,
  // and two files written a moment apart may or may not share a timestamp tick.
  const fs::path rotated = server / "logs" / "2026-02-27-1.log.gz";
  fs::last_write_time(rotated, fs::last_write_time(server / "logs" / "latest.log") - std::chrono::hours(1));
  // A crash-reports folder that is a link out of the server folder is never read.
  fs::create_directories(dir.path() / "elsewhere");
  write_text(dir.path() / "elsewhere" / "crash.txt", "OUTSIDE-CANARY\n");
  fs::create_directory_symlink(dir.path() / "elsewhere", server / "crash-reports");

  Headless app(dir.path() / "data");
  // A refusal that quotes a secret lands in the log and the recent errors.
  Value failed = app.call("open_server",
                          args_with("path", "/nowhere/https://u:" + canary("recorded") + "@x.example/y"));
  ASSERT_EQ(failed["ok"], false);
  Value opened = app.call("open_server", args_with("path", server.string()));
  ASSERT_EQ(opened["ok"], true) << opened.dump();

  Value preview = app.call("preview_diagnostics");
  ASSERT_EQ(preview["ok"], true) << preview.dump();
  const Value& p = preview["value"];
  std::vector<std::string> names;
  std::uint64_t sum = 0;
  for (const auto& e : p["entries"]) {
    names.push_back(e["name"].get<std::string>());
    sum += e["bytes"].get<std::uint64_t>();
    const bool secrets = names.back() != "README.txt";
    EXPECT_EQ(e["redacted"], secrets) << names.back();
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"report.json", "README.txt", "varn-logs/varn.log", "server-logs/latest.log",
                                      "server-logs/2026-02-27-1.log", "server-config/server.properties"}));
  EXPECT_EQ(p["totalBytes"], sum);

  const fs::path destination = dir.path() / "not" / "yet" / "report.zip";
  Value unchosen = app.call("export_diagnostics", args_with("destination", destination.string()));
  ASSERT_EQ(unchosen["ok"], false);
  EXPECT_EQ(unchosen["error"]["title"], "VARN won't save the report there");
  EXPECT_EQ(unchosen["error"]["component"], "diagnostics");
  EXPECT_FALSE(fs::exists(destination.parent_path())) << "nothing is written for a path no dialog gave";

  Value dialog = app.call("plugin:dialog|save", args_with("answer", destination.string()));
  ASSERT_EQ(dialog["value"], destination.string());
  Value exported = app.call("export_diagnostics", args_with("destination", destination.string()));
  ASSERT_EQ(exported["ok"], true) << exported.dump();
  EXPECT_EQ(exported["value"], destination.string());

  EXPECT_EQ(archive_names(destination), names);
  EXPECT_EQ(without_time_stamps(archive_entry(destination, "README.txt")), without_time_stamps(p["readme"]));
  const Value report = varn::json::parse(archive_entry(destination, "report.json"));
  const Value& facts = report["server"];
  EXPECT_EQ(facts["name"], "Secret Server");
  EXPECT_EQ(facts["state"], "never_started");
  EXPECT_EQ(facts["eula"], "accepted");
  EXPECT_EQ(facts["worldName"], "Overworld");
  ASSERT_TRUE(facts["javaInUse"].is_string());
  EXPECT_EQ(report["runtimes"]["selected"], facts["javaInUse"]);
  EXPECT_FALSE(report["runtimes"]["detected"].empty()) << "the machine's Java is listed";
  ASSERT_GE(report["recentErrors"].size(), 2u);
  EXPECT_NE(report["recentErrors"][0].get<std::string>().find("VARN won't save the report there"), std::string::npos);

  const std::string log = app.log_text();
  ASSERT_NE(log.find(canary("recorded")), std::string::npos) << "the secret is in VARN's own log";
  const auto written = log.find("diagnostic report written");
  ASSERT_NE(written, std::string::npos);
  EXPECT_NE(log.find("exported a diagnostic report", written), std::string::npos);

  const fs::path unpacked = dir.path() / "unpacked";
  ASSERT_EQ(run("/usr/bin/unzip", {"-q", destination.string(), "-d", unpacked.string()}).exit_code, 0);
  for (const auto& [rule, secret] : kCanaries)
    EXPECT_EQ(run("/usr/bin/grep", {"-rF", secret, unpacked.string()}).exit_code, 1) << rule;
  EXPECT_EQ(run("/usr/bin/grep", {"-rF", "OUTSIDE-CANARY", unpacked.string()}).exit_code, 1);
  EXPECT_NE(read_text(unpacked / "server-logs" / "2026-02-27-1.log").find("rotated "), std::string::npos)
      << "the rotated log was unpacked";
}

TEST(DiagnosticsCommands, AReportThatMayNotBeWrittenKeepsTheEarlierFileAndShowsInTheNextReport) {
  ScratchDir dir("diag-denied");
  // varn-headless runs as an ordinary user, for whom the locked folder is read-only.
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  const fs::path locked = dir.path() / "locked";
  fs::create_directories(locked);
  const fs::path earlier = locked / "report.zip";
  write_text(earlier, "an earlier report");
  ::chmod(dir.path().c_str(), 0755);

  Headless app(data, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  app.call("plugin:dialog|save", args_with("answer", earlier.string()));
  Value denied = app.call("export_diagnostics", args_with("destination", earlier.string()));
  ASSERT_EQ(denied["ok"], false) << denied.dump();
  const Value& e = denied["error"];
  EXPECT_EQ(e["title"], "VARN isn't allowed to open that file");
  EXPECT_EQ(e["component"], "diagnostics");
  EXPECT_EQ(e["operation"], "export diagnostics");
  EXPECT_TRUE(e["serverId"].is_null());
  EXPECT_EQ(e["context"], Value::object());
  std::vector<std::string> labels;
  for (const auto& a : e["actions"]) labels.push_back(a["label"].get<std::string>());
  EXPECT_EQ(labels, (std::vector<std::string>{"Stop the server", "Try again", "Show technical details"}));
  EXPECT_EQ(read_text(earlier), "an earlier report");
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(locked)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{earlier});

  const fs::path next = data / "next.zip";
  app.call("plugin:dialog|save", args_with("answer", next.string()));
  Value exported = app.call("export_diagnostics", args_with("destination", next.string()));
  ASSERT_EQ(exported["ok"], true) << exported.dump();
  EXPECT_EQ(archive_names(next), (std::vector<std::string>{"report.json", "README.txt", "varn-logs/varn.log"}))
      << "without a server only VARN's own files";
  const Value report = varn::json::parse(archive_entry(next, "report.json"));
  EXPECT_TRUE(report["server"].is_null());
  ASSERT_FALSE(report["recentErrors"].empty());
  EXPECT_NE(report["recentErrors"][0].get<std::string>().find("VARN isn't allowed to open that file"),
            std::string::npos);
}
