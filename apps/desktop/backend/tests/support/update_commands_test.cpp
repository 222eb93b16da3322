// check_for_updates and install_update end to end: varn-headless against the loopback update
// server, with a signing key and packages made by the test.
#include <gtest/gtest.h>
#include <csignal>

#include <chrono>
#include <thread>

#include "commands/setup_support.hpp"
#include "signing.hpp"
#include "varn/https_peer/peer.hpp"

namespace varn::desktop::testing_support {
namespace {

using namespace std::chrono_literals;
using https_peer::Peer;
using https_peer::Reply;
namespace signing = varn::update::signing;

// This is the endpoint template from UpdateServer with linux, x86_64 and 0.1.0-alpha filled in.
// The peer matches host and path, so the tests that route it hold only for a program that reports
// exactly those three values.
constexpr const char* kCheckPath = "/alpha/linux/x86_64/0.1.0-alpha";
constexpr const char* kNotSetUp =
    "This build has no update server configured, so VARN cannot check for updates. You will be sent new versions "
    "directly.";
constexpr const char* kNotSecure =
    "This build's update server is not a secure (https) address, so update checking has been switched off. Updates "
    "decide what VARN downloads and runs, so VARN will not fetch that over an insecure connection.";
// The whole explanation is compared for equality, so a change of wording in the program has to be
// made here too.
constexpr const char* kUnchanged =
    "Your existing installation has not been changed, and everything — your servers, settings and backups — is "
    "exactly as it was. You can carry on using this version and try again later.";

// The update server with one release, and the environment that points varn-headless at it.
struct UpdateServer {
  // Members are destroyed in reverse order, so the environment goes first and the peer that its
  // values point at goes last.
  Peer peer;
  signing::SigningKey key{"\x21\x22\x23\x24\x25\x26\x27\x28"};
  ScopedEnv env;

  // A test builds this before its Headless, so that the program starts with the endpoint, key and
  // CA file already in its environment.
  UpdateServer() {
    env.set("VARN_TEST_UPDATE_ENDPOINT",
            peer.url("/alpha/{{target}}/{{arch}}/{{current_version}}", "updates.localhost"))
        .set("VARN_TEST_UPDATE_PUBKEY", varn::update::base64_encode(key.public_key_file()))
        .set("VARN_TEST_CA_FILE", peer.ca_file().string());
  }

  // Announces `version` with `bytes` as its package, signed for `signed_as` (over `signed_bytes`
  // when given, else over `bytes`).
  void publish(const std::string& version, const std::string& bytes, const std::string& signed_as,
               const std::string& url_scheme = "https", Reply reply = {},
               const std::optional<std::string>& signed_bytes = std::nullopt) {
    // An empty body stands for "no reply given", and the whole reply is replaced, pacing included.
    // A caller who wants a slow download must therefore put the package bytes into the reply
    // itself.
    if (reply.body.empty()) reply = Reply::text(bytes, "application/gzip");
    peer.route("files.localhost", "/varn-" + version + ".tar.gz", reply);
    std::string url = peer.url("/varn-" + version + ".tar.gz", "files.localhost");
    if (url_scheme != "https") url.replace(0, 5, url_scheme);
    // The signature covers signed_bytes but the size counts the bytes really sent. With a flipped
    // byte both have the same length, so the size still agrees and only the signature can fail.
    Value package{{"url", url},
                  {"signature", signing::signature_for_version(key, signed_bytes.value_or(bytes), signed_as)},
                  {"size", bytes.size()}};
    Value doc{{"version", version},
              {"notes", "Faster backups."},
              {"pub_date", "2025-03-07T09:30:15.25+02:00"},
              {"platforms", {{"linux-x86_64", package}}}};
    peer.route("updates.localhost", kCheckPath, Reply::json(doc.dump()));
  }

  // One peer plays both roles, so the host is what tells a package download from a request for the
  // announcement on updates.localhost. Each comparison adds 0 or 1.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& r : peer.requests()) n += r.host == "files.localhost";
    return n;
  }
};

std::vector<Value> events_named(Headless& app, const std::string& name) {
  std::vector<Value> out;
  // Lines without an "event" key, such as answers to calls, read as an empty name and are passed
  // over. A matching line must carry a payload, since that is read without a check.
  for (const auto& line : app.lines())
    if (line.value("event", "") == name) out.push_back(line["payload"]);
  return out;
}

// Bytes that stay as many once the package is compressed, so sending them slowly keeps the
// download going for as long as the pace says.
std::string incompressible(std::size_t bytes) {
  std::string noise(bytes, '\0');
  std::uint32_t x = 12345;
  // The state wraps at 32 bits and its top byte is used, because the low bits of such a generator
  // repeat after short periods. From 12345 the first state is 3554416254 (0xD3DC167E), which gives
  // the byte 0xD3. The fixed start makes every run produce the same bytes.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return noise;
}

// The file is looked for before the clock is, so one that already exists succeeds at once, even
// with a limit of zero. The steady clock keeps a change of the system time from stretching or
// cutting the wait.
bool wait_for_file(const fs::path& file, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(CheckForUpdates, ReportsANewerReleaseWithItsNotesAndDateAndRaisesTheNotice) {
  UpdateServer server;
  server.publish("0.2.0", "package", "0.2.0");
  ScratchDir data("update-check");
  Headless app(data.path());
  Value status = app.call("check_for_updates");
  ASSERT_EQ(status["ok"], true) << status.dump();
  // The value is compared as text, which also pins the order of the keys and requires "error" to
  // be present as null. The date published as 2025-03-07T09:30:15.25+02:00 comes back with a
  // one-digit hour and seconds in the offset.
  EXPECT_EQ(json::dump_compact(status["value"]),
            R"({"currentVersion":"0.1.0-alpha","available":true,"version":"0.2.0","notes":"Faster backups.",)"
            R"("publishedAt":"2025-03-07 9:30:15.25 +02:00:00","configured":true,"error":null})");
  auto notices = events_named(app, "varn:notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["title"], "VARN 0.2.0 is available");
  // A check may only read the announcement. That is also why the plain word "package" is enough as
  // package content here.
  EXPECT_EQ(server.package_requests(), 0u);
  app.finish();
  EXPECT_NE(app.log_text().find("an update is available"), std::string::npos);
}

TEST(StartupUpdateCheck, RaisesTheNoticeSoonAfterStartWhenANewerReleaseExists) {
  UpdateServer server;
  server.publish("0.2.0", "package", "0.2.0");
  // This has to be set before the Headless below is built. No update call is sent in this test, so
  // the notice can only come from the program's own check.
  server.env.set("VARN_TEST_BACKGROUND_TASKS", "1");
  ScratchDir data("update-startup");
  Headless app(data.path());
  const long at = app.wait_event(
      [](const std::string& name, const Value& p) {
        return name == "varn:notice" && p["title"] == "VARN 0.2.0 is available";
      },
      0, 120s);
  ASSERT_GE(at, 0);
  app.finish();
  EXPECT_NE(app.log_text().find("an update is available"), std::string::npos);
  EXPECT_EQ(server.package_requests(), 0u);
}

TEST(CheckForUpdates, AnswersWithoutAskingWhenUpdatesAreNotSetUpOrSwitchedOff) {
  struct Row {
    const char* what;
    std::optional<std::string> endpoint;
    bool key;
    bool checks_on;
    bool configured;
    const char* error;
  };
  // The peer is shared by all rows, so the single look at its requests after the loop covers every
  // one of them.
  Peer peer;
  const std::string https = peer.url("/alpha/{{target}}", "updates.localhost");
  // Each row leaves one reason to refuse. The http row does have a key, so the address alone stops
  // it, and the last row is fully set up, so it still reports configured as true beside its error.
  const Row rows[] = {
      {"no update server", std::nullopt, false, true, false, kNotSetUp},
      {"the placeholder endpoint without a key", https, false, true, false, kNotSetUp},
      {"a plain http endpoint", "http://updates.localhost/alpha", true, true, false, kNotSecure},
      {"update checks switched off", https, true, false, true, "Update checking is switched off in Settings."},
  };
  signing::SigningKey key{"12345678"};
  for (const auto& row : rows) {
    ScopedEnv env;
    env.set("VARN_TEST_CA_FILE", peer.ca_file().string());
    if (row.endpoint) env.set("VARN_TEST_UPDATE_ENDPOINT", *row.endpoint);
    env.set("VARN_TEST_UPDATE_PUBKEY", row.key ? varn::update::base64_encode(key.public_key_file()) : "");
    ScratchDir data("update-check-off");
    // The settings must be on disk before the program starts on this folder.
    if (!row.checks_on) {
      settings::Settings s;
      s.app.check_for_updates = false;
      write_settings(data.path(), s);
    }
    Headless app(data.path());
    Value status = app.call("check_for_updates")["value"];
    EXPECT_EQ(status["configured"], row.configured) << row.what;
    EXPECT_EQ(status["available"], false) << row.what;
    EXPECT_EQ(status["error"], row.error) << row.what;
    app.finish();
    // Not being set up, or being switched off, is an expected state and leaves no warning, unlike
    // the failed check in the next test. The log is read once the program has finished.
    EXPECT_EQ(app.log_text().find("WARN"), std::string::npos) << row.what;
  }
  EXPECT_TRUE(peer.requests().empty());
}

TEST(CheckForUpdates, SaysUpToDateOrWhyTheServerCouldNotAnswer) {
  UpdateServer server;
  // Status 204 carries no content and means there is nothing newer, so the answer has neither a
  // release nor an error.
  server.peer.route("updates.localhost", kCheckPath, Reply::status_only(204));
  ScratchDir data("update-check-none");
  Headless app(data.path());
  Value none = app.call("check_for_updates")["value"];
  EXPECT_EQ(none["available"], false);
  EXPECT_EQ(none["error"], nullptr);
  EXPECT_EQ(none["configured"], true);

  // Routing the same host and path again changes the answer under the running program, so the
  // second call also shows that the first result is not reused.
  server.peer.route("updates.localhost", kCheckPath, Reply::status_only(500));
  Value failed = app.call("check_for_updates")["value"];
  EXPECT_EQ(failed["available"], false);
  EXPECT_EQ(failed["error"],
            "The update server could not be reached. This does not affect your server — VARN will try again next time "
            "it starts.");
  app.finish();
  const std::string log = app.log_text();
  EXPECT_NE(log.find("WARN"), std::string::npos);
  EXPECT_NE(log.find("VARN couldn't check for updates"), std::string::npos);
}

TEST(InstallUpdate, InstallsASignedReleaseAndRestartsIntoTheNewProgram) {
  UpdateServer server;
  ScratchDir data("update-install");
  // The packaged program writes this file when it runs, so its presence proves that the restart
  // reached the new version and not merely that files were unpacked.
  const fs::path marker = data.path() / "new-program-ran";
  const std::string bytes = signing::package_bytes(signing::program_entries(marker, "0.2.0"));
  server.publish("0.2.0", bytes, "0.2.0");
  Headless app(data.path());
  // The request is sent without waiting, because a successful install never answers and call would
  // have nothing to return.
  const int id = app.send("install_update");
  ASSERT_TRUE(wait_for_file(marker, 120s));
  app.finish();
  EXPECT_EQ(app.exit_code(), 0);
  EXPECT_EQ(read_text(marker), "0.2.0 \n");

  const fs::path prefix = data.path() / "VARN" / "program";
  // The link target is relative to the prefix, so the comparison is with "versions/0.2.0" and not
  // with a full path.
  EXPECT_EQ(fs::read_symlink(prefix / "current"), fs::path("versions/0.2.0"));
  EXPECT_FALSE(fs::exists(prefix / "varn-0.2.0.part"));
  const Value answer = app.answer(id, 1s);
  EXPECT_TRUE(answer.is_null()) << "the call is never answered: the application restarts; " << answer.dump();

  // Progress grows by chunks to the package size; "installing" follows the last of it, once.
  std::vector<std::string> order;
  std::uint64_t last = 0;
  for (const auto& line : app.lines()) {
    const std::string name = line.value("event", "");
    if (name == "update:progress") {
      // The payload is a pair of bytes received so far and the total. Since last starts at 0 and
      // the comparison is strict, an empty or repeated progress report fails.
      EXPECT_GT(line["payload"][0].get<std::uint64_t>(), last);
      last = line["payload"][0];
      EXPECT_EQ(line["payload"][1], bytes.size());
      // A run of progress events is recorded once. Progress after "update:installing" would add a
      // third entry and break the comparison below.
      if (order.empty() || order.back() != name) order.push_back(name);
    } else if (name == "update:installing") {
      EXPECT_EQ(line["payload"], nullptr);
      order.push_back(name);
    }
  }
  EXPECT_EQ(last, bytes.size());
  EXPECT_EQ(order, (std::vector<std::string>{"update:progress", "update:installing"}));
  const std::string log = app.log_text();
  std::size_t at = 0;
  for (const char* line : {"installing an update at the user's request", "downloading an update",
                           "update downloaded and verified; installing", "update installed; restarting"}) {
    // Each search starts where the previous line was found, so the four lines must appear in this
    // order. If one is missing, the position becomes npos and the later searches fail as well.
    at = log.find(line, at);
    EXPECT_NE(at, std::string::npos) << line;
  }
}

TEST(InstallUpdate, RefusesWhatFailsItsChecksAndLeavesEverythingAsItWas) {
  struct Row {
    const char* what;
    std::string version;
    std::string signed_as;
    bool flip;
    std::string scheme;
    const char* title;
    const char* technical;
  };
  // The last row is older than the running 0.1.0-alpha and correctly signed, so only its version
  // stops it. A null technical text means that field is not compared.
  const Row rows[] = {
      {"a flipped byte", "0.2.0", "0.2.0", true, "https", "VARN couldn't update",
       "the package does not match its signature"},
      {"signed as another version", "0.2.0", "0.3.0", false, "https", "VARN couldn't update",
       "the package is signed as version 0.3.0, 0.2.0 was announced"},
      {"an http package address", "0.2.0", "0.2.0", false, "http", "VARN couldn't update", nullptr},
      {"an older release", "0.0.9", "0.0.9", false, "https", "VARN is already up to date", nullptr},
  };
  for (const auto& row : rows) {
    UpdateServer server;
    ScratchDir data("update-refused");
    const fs::path marker = data.path() / "ran";
    std::string bytes = signing::package_bytes(signing::program_entries(marker, row.version));
    // This copy is taken before the flip, so the signature belongs to the intact package. In the
    // other rows both strings are equal.
    const std::string signed_bytes = bytes;
    if (row.flip) bytes[bytes.size() / 2] ^= 1;
    server.publish(row.version, bytes, row.signed_as, row.scheme, {}, signed_bytes);
    Headless app(data.path());
    Value answer = app.call("install_update", Value::object());
    ASSERT_EQ(answer["ok"], false) << row.what << ": " << answer.dump();
    const Value& error = answer["error"];
    EXPECT_EQ(error["title"], row.title) << row.what;
    EXPECT_EQ(error["component"], "updater") << row.what;
    EXPECT_EQ(error["operation"], "install update") << row.what;
    // Being up to date is also answered as an error, but with its own wording, so the kind and the
    // explanation are compared only for real failures.
    if (std::string(row.title) == "VARN couldn't update") {
      EXPECT_EQ(error["kind"], "internal") << row.what;
      EXPECT_EQ(error["explanation"], kUnchanged) << row.what;
    }
    if (row.technical) {
      EXPECT_EQ(error["technical"], row.technical) << row.what;
    }
    EXPECT_TRUE(events_named(app, "update:installing").empty()) << row.what;
    app.finish();
    const fs::path prefix = data.path() / "VARN" / "program";
    // is_symlink looks at the link itself, whereas exists would follow it and miss a link that
    // points at nothing.
    EXPECT_FALSE(fs::is_symlink(prefix / "current")) << row.what;
    EXPECT_FALSE(fs::exists(prefix / ("varn-" + row.version + ".part"))) << row.what;
    EXPECT_FALSE(fs::exists(marker)) << row.what;
    EXPECT_NE(app.log_text().find(row.title), std::string::npos) << row.what << ": recorded";
  }
}

TEST(Updates, WithALibraryThatCannotBeLoadedSayAPartOfVarnIsMissing) {
  UpdateServer server;
  ScratchDir data("update-library");
  const fs::path marker = data.path() / "ran";
  server.publish("0.2.0", signing::package_bytes(signing::program_entries(marker, "0.2.0")), "0.2.0");
  {
    // The check answers the reason it could not look, in place of a release.
    UnloadableLibrary curl("libcurl.so.4");
    Headless app(data.path());
    EXPECT_EQ(app.call("check_for_updates")["value"]["error"], kMissingPartExplanation);
    app.finish();
    EXPECT_NE(app.log_text().find("[updater] check for updates failed: A part of VARN is missing | could not load the "
                                  "https library: "),
              std::string::npos)
        << app.log_text();
  }
  UnloadableLibrary archive("libarchive.so.13");
  Headless app(data.path());
  expect_missing_part(app.call("install_update"), "updater", "install update", "libarchive.so.13");
  app.finish();
  EXPECT_FALSE(fs::is_symlink(data.path() / "VARN" / "program" / "current"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(InstallUpdate, WithoutAnUpdateServerIsNotSetUp) {
  ScratchDir data("update-unset");
  Headless app(data.path());
  Value error = app.call("install_update")["error"];
  EXPECT_EQ(error["kind"], "unsupported");
  // Without a server the install stops at its check, so the error names that operation and not
  // "install update" as the refused packages do.
  EXPECT_EQ(error["operation"], "check for updates");
  EXPECT_EQ(error["title"], "Updates aren't set up for this build");
  EXPECT_EQ(error["explanation"], kNotSetUp);
}

TEST(InstallUpdate, RunsOneAtATimeAndNoServerStartsMeanwhile) {
  UpdateServer server;
  ScratchDir data("update-busy");
  const fs::path marker = data.path() / "ran";
  // A package of 256 KiB that does not compress, sent slowly (about six seconds), so the second
  // call and the start arrive while it downloads.
  auto entries = signing::program_entries(marker, "0.2.0");
  entries.push_back({"share/noise.bin", incompressible(256 * 1024)});
  const std::string bytes = signing::package_bytes(entries);
  Reply slow = Reply::text(bytes, "application/gzip");
  // At least 64 pieces of 4096 bytes, 100 ms apart, make about 6.4 seconds. The body is already
  // filled, so publish keeps this pacing.
  slow.piece_size = 4096;
  slow.pace = 100ms;
  server.publish("0.2.0", bytes, "0.2.0", "https", slow);
  const fs::path folder = make_fake_server(data.path(), "srv", "eula=true");
  Headless app(data.path());
  ASSERT_EQ(app.call("open_server", Value{{"path", folder.string()}})["ok"], true);
  app.send("install_update");
  // The first progress event proves the download is under way. Without this wait the calls below
  // could arrive before the install has begun.
  ASSERT_GE(app.wait_event([](const std::string& name, const Value&) { return name == "update:progress"; }), 0);

  Value second = app.call("install_update");
  EXPECT_EQ(second["error"]["title"], "VARN is already updating");
  Value start = app.call("start_server");
  EXPECT_EQ(start["error"]["title"], "VARN is updating");
  EXPECT_EQ(start["error"]["kind"], "conflict");

  // The two refusals must not disturb the first install, which still runs to its end.
  ASSERT_TRUE(wait_for_file(marker, 180s));
  app.finish();
  EXPECT_EQ(app.exit_code(), 0);
  // One request in total shows that the refused second call fetched nothing.
  EXPECT_EQ(server.package_requests(), 1u);
}

TEST(InstallUpdate, ASignalToEndWhileItDownloadsLetsItInstallAndRestartIntoTheNewProgram) {
  UpdateServer server;
  ScratchDir data("update-signal");
  const fs::path marker = data.path() / "ran";
  // 32 KiB that does not compress, sent 512 bytes every 100 ms: the download goes on for at
  // least six seconds after the signal, well past the two seconds a close gives calls in flight.
  auto entries = signing::program_entries(marker, "0.2.0");
  entries.push_back({"share/noise.bin", incompressible(32 * 1024)});
  const std::string bytes = signing::package_bytes(entries);
  // This guards the timing: a package that shrank in compression would be sent sooner, and the
  // download might end within the two seconds.
  ASSERT_GT(bytes.size(), 32u * 1024);
  Reply slow = Reply::text(bytes, "application/gzip");
  slow.piece_size = 512;
  slow.pace = 100ms;
  server.publish("0.2.0", bytes, "0.2.0", "https", slow);
  Headless app(data.path());
  app.send("install_update");
  ASSERT_GE(app.wait_event([](const std::string& name, const Value&) { return name == "update:progress"; }), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(app.pid()), SIGTERM), 0);

  // The program ends on its own, its input still open: once the update is in place.
  const auto ended = app.wait_exit();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 0);
  const std::string log = app.log_text();
  EXPECT_NE(log.find("asked to end by a signal; closing"), std::string::npos);
  ASSERT_NE(log.find("update installed; restarting"), std::string::npos)
      << "the signal ended the program before the update was in place";
  // The ordinary closing line must be absent, which shows that the program left through the
  // restart and not through a normal close.
  EXPECT_EQ(log.find("VARN closing"), std::string::npos);
  // The new program may write its file only after the old one has ended, so the test waits for it.
  EXPECT_TRUE(wait_for_file(marker, 60s)) << "the new program was not started";
}

TEST(InstallUpdate, IsRefusedWhileTheServerRunsAndDownloadsNothing) {
  UpdateServer server;
  ScratchDir data("update-running");
  const std::string bytes = signing::package_bytes(signing::program_entries(data.path() / "ran", "0.2.0"));
  server.publish("0.2.0", bytes, "0.2.0");
  const fs::path folder = make_fake_server(data.path(), "srv", "eula=true");
  Headless app(data.path());
  ASSERT_EQ(app.call("open_server", Value{{"path", folder.string()}})["ok"], true);
  ASSERT_EQ(app.call("start_server")["ok"], true);
  Value error = app.call("install_update")["error"];
  EXPECT_EQ(error["kind"], "conflict");
  EXPECT_EQ(error["title"], "Stop your server before updating");
  EXPECT_EQ(error["actions"], (Value::array({Value{{"label", "Stop the server"}, {"remedy", "stopServer"}}})));
  // This is stricter than counting packages: not even the announcement was asked for, so the
  // running server is noticed before the network is used.
  EXPECT_TRUE(server.peer.requests().empty());
  ASSERT_EQ(app.call("stop_server")["ok"], true);
}

}  // namespace
}  // namespace varn::desktop::testing_support
