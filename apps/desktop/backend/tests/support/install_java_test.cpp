// install_java end to end: varn-headless installs a managed runtime from the loopback Java
// download service, reports its progress as events and pins it to the open server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

#include "commands/setup_support.hpp"
#include "support.hpp"

namespace varn::desktop::testing_support {
namespace {

namespace rt = varn::runtime::testing;
using namespace std::chrono_literals;

// One string names the folder inside the archive, the published release and the installed folder,
// temurin-17.0.9+9. It does not follow the machine's Java: with Java 21 installed the folder keeps
// this name, while the runtime reports a version beginning with 21.
const std::string kSemver = "17.0.9+9";

// The download service with one runtime package of the machine's own Java major, and the
// environment that points varn-headless at it.
struct JavaService {
  rt::TempDir tmp;
  rt::JavaServicePeer service;
  fs::path archive = tmp.path() / "OpenJDK-jre_x64_linux_hotspot.tar.gz";
  // The packaged runtime reports the machine's own major, so a request for this number passes the
  // check of the unpacked Java. A fixed number would pass only on machines that happen to have
  // that Java.
  std::uint32_t major = rt::machine_java_major();
  ScopedEnv env;

  // The archive is written first because publish is given its path. The three variables then name
  // the service's two hosts and the certificate file for its https connection.
  JavaService() {
    auto entries = rt::wrapped_jdk_runtime("jdk-" + kSemver + "-jre");
    rt::write_archive(archive, entries, rt::Format::tar_gz);
    service.publish(major, archive, kSemver);
    env.set("VARN_TEST_JAVA_HOST", service.service.service_host)
        .set("VARN_TEST_JAVA_TRUSTED_HOST", service.service.trusted_host)
        .set("VARN_TEST_CA_FILE", service.peer.ca_file().string());
  }
  Value install_args() const { return Value{{"major", major}}; }
};

// Reads the settings file itself rather than asking a command, so it shows what was saved and not
// merely what is held in memory. A null result means either that there is no file or that no entry
// has this folder.
Value entry_on_disk(Headless& app, const fs::path& dir) {
  if (!fs::exists(app.settings_file())) return nullptr;
  // The parsed settings are kept in a named value because the loop below walks a reference into
  // them. Looping straight over a member of the temporary would leave that reference dangling.
  const Value settings = app.settings();
  for (const auto& e : settings["servers"])
    if (e["directory"] == dir.string()) return e;
  return nullptr;
}

// Gives the payloads in the order the lines arrived. Answers carry no event member, so the empty
// default makes them fail the comparison instead of throwing. With from set to an earlier line
// count, only what came after that point is looked at.
std::vector<Value> progress_events(Headless& app, std::size_t from = 0) {
  std::vector<Value> out;
  auto lines = app.lines();
  for (std::size_t i = from; i < lines.size(); ++i)
    if (lines[i].value("event", "") == "java:progress") out.push_back(lines[i]["payload"]);
  return out;
}

TEST(InstallJava, InstallsFromTheDownloadServiceReportingEachStageAndPinsItToTheOpenServer) {
  JavaService java;
  ScratchDir data("install-java");
  const fs::path server = make_fake_server(data.path(), "srv", "eula=true");
  Headless app(data.path());
  // The server has to be open before the install ends, since the pin goes to whichever server is
  // open at that time.
  ASSERT_EQ(app.call("open_server", Value{{"path", server.string()}})["ok"], true);

  Value answer = app.answer(app.send("install_java", java.install_args()), 120s);
  ASSERT_EQ(answer["ok"], true) << answer.dump();
  // The folder is derived from the release name, not from the requested major, and lies in the
  // data folder given to the program.
  const fs::path home = data.path() / "VARN" / "runtimes" / ("temurin-" + kSemver);
  EXPECT_EQ(answer["value"]["home"], home.string());
  EXPECT_EQ(answer["value"]["javaExe"], (home / "bin" / "java").string());
  EXPECT_EQ(answer["value"]["vendor"], "Eclipse Adoptium");
  EXPECT_TRUE(answer["value"]["version"].get<std::string>().starts_with(std::to_string(java.major)));
  EXPECT_TRUE(fs::is_regular_file(home / "bin" / "java"));

  // The stages in order; the download's bytes grow to the package's size.
  const auto size = fs::file_size(java.archive);
  // Collects the stages with direct repeats folded together: locating, downloading, downloading,
  // verifying becomes three entries. A stage that came back later would be listed a second time
  // and fail the comparison below.
  std::vector<std::string> stages;
  std::uint64_t last_done = 0;
  for (const auto& p : progress_events(app)) {
    const std::string stage = p["stage"];
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    // Events with no bytes yet are left out of the byte checks, so the total is only compared once
    // data has begun to arrive.
    if (stage == "downloading" && p["bytesDone"] != 0) {
      // Equal counts are allowed, so two events may report the same progress, but the count may
      // not go back.
      EXPECT_GE(p["bytesDone"].get<std::uint64_t>(), last_done);
      last_done = p["bytesDone"];
      EXPECT_EQ(p["bytesTotal"], size);
    }
    if (stage == "verifying") {
      EXPECT_EQ(p["bytesDone"], size);
    }
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"locating", "downloading", "verifying", "installing", "checking"}));
  // This also guards the checks in the loop: had no downloading event carried any bytes, last_done
  // would still be 0 and the test would fail here.
  EXPECT_EQ(last_done, size);

  // The pin names the java executable inside the runtime, not its folder, and has already reached
  // the file by the time the answer is in.
  EXPECT_EQ(entry_on_disk(app, server)["javaPath"], (home / "bin" / "java").string());
  Value listed = app.call("managed_runtimes")["value"];
  ASSERT_EQ(listed.size(), 1u);
  // The listing and the install must describe a runtime in exactly the same way, member for
  // member.
  EXPECT_EQ(listed[0], answer["value"]);

  // The same major again: one locating event, the same runtime, no second download.
  const std::size_t before = app.lines().size();
  Value again = app.call("install_java", java.install_args());
  EXPECT_EQ(again["value"], answer["value"]);
  auto second = progress_events(app, before);
  // The size is asserted rather than expected, because the next line indexes the first element.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["stage"], "locating");
  // The count covers both installs, so 1 means that the second was answered from what is on disk.
  EXPECT_EQ(java.service.package_requests(), 1u);

  // The program is ended before its log is read, so lines written late are in it as well.
  app.finish();
  const std::string log = app.log_text();
  EXPECT_NE(log.find("installing a managed Java runtime"), std::string::npos);
  EXPECT_NE(log.find("pinned the new runtime to the open server"), std::string::npos);
}

// Both libraries must lead to the same kind of answer, one that names the library concerned, and
// neither may leave a listed runtime behind. Each round builds its own service, data folder and
// program, so nothing carries over.
TEST(InstallJava, WithALibraryThatCannotBeLoadedSaysAPartOfVarnIsMissing) {
  // The https library for the download, the archive library for unpacking it.
  for (const char* library : {"libcurl.so.4", "libarchive.so.13"}) {
    JavaService java;
    // Set up before the program starts, since the library has to be unusable by the time the
    // program tries to load it.
    UnloadableLibrary unloadable(library);
    ScratchDir data("install-java-library");
    Headless app(data.path());
    expect_missing_part(app.answer(app.send("install_java", java.install_args()), 120s), "java", "install java",
                        library);
    EXPECT_TRUE(app.call("managed_runtimes")["value"].empty()) << library;
  }
}

// Without an open server there is nothing to pin, so the install has no reason to write settings.
// The file's absence at the end shows that it was not even created with defaults.
TEST(InstallJava, WithNoServerOpenInstallsWithoutTouchingTheSettings) {
  JavaService java;
  ScratchDir data("install-java-alone");
  Headless app(data.path());
  ASSERT_EQ(app.answer(app.send("install_java", java.install_args()), 120s)["ok"], true);
  app.finish();
  EXPECT_FALSE(fs::exists(app.settings_file()));
  // Searches for the start of the pin message only, which is enough to show that no such line was
  // logged.
  EXPECT_EQ(app.log_text().find("pinned the new runtime"), std::string::npos);
}

// Both requests are sent before either answer is awaited, so the second arrives while the first is
// still to be answered. Waiting in between would only test a repeated install, which the first
// test already does.
TEST(InstallJava, TwoInstallsOfOneMajorAtOnceShareOneDownloadAndBothAnswerTheRuntime) {
  JavaService java;
  ScratchDir data("install-java-twice");
  Headless app(data.path());
  const int first = app.send("install_java", java.install_args());
  const int second = app.send("install_java", java.install_args());
  Value a = app.answer(first, 120s), b = app.answer(second, 120s);
  ASSERT_EQ(a["ok"], true) << a.dump();
  ASSERT_EQ(b["ok"], true) << b.dump();
  // Equal values mean that both callers are pointed to the same folder and executable, whichever
  // request did the work.
  EXPECT_EQ(a["value"], b["value"]);
  EXPECT_EQ(java.service.package_requests(), 1u);
  // Nothing of either install is left behind but the runtime.
  EXPECT_EQ(rt::folder_names(data.path() / "VARN" / "runtimes"), std::vector<std::string>{"temurin-" + kSemver});
}

// The pin goes to the server open once the install has finished, whether another one or none
// was open when it started.
TEST(InstallJava, PinsTheServerThatIsOpenWhenTheInstallFinishes) {
  struct Case {
    const char* what;
    // Chooses between the two starting points. Server b is opened during the download in both, and
    // must be the one that gets the pin.
    bool open_first_at_start;
  };
  const Case cases[] = {{"another server open at the start", true}, {"no server open at the start", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    JavaService java;
    // The package is held back until the test lets it go.
    struct Gate {
      // Fulfilled when the package is first asked for, which tells the test that the install has
      // reached its download.
      std::promise<void> asked;
      // A promise can be fulfilled only once and throws on a second try, so this flag lets just
      // the first request do it.
      std::atomic<bool> told{false};
      std::promise<void> release;
      // A shared future lets several requests wait for the same release, and one that comes after
      // it passes straight through. It is taken from release, which therefore has to be declared
      // before it.
      std::shared_future<void> released = release.get_future().share();
    };
    // Shared with the handler below, which keeps its own reference. If an assertion ends the test
    // early, this local goes before the service does, and the handler still has a valid gate.
    auto gate = std::make_shared<Gate>();
    const std::string name = java.archive.filename().string();
    const std::string held = "/held/" + name;
    // Answers the query for this major with a release document that points at the held path.
    // Checksum and size are those of the real archive, so the package passes its checks once it is
    // let through.
    java.service.peer.route("java.localhost", java.service.query_target(java.major),
                            https_peer::Reply::json(rt::release_document(java.service.peer.url(held, "files.localhost"),
                                                                         https_peer::file_sha256_hex(java.archive),
                                                                         name, kSemver, fs::file_size(java.archive))));
    // Catches requests that no route answers, which is where the held path ends up because no
    // route is set for it. The handler captures its values by copy, since it runs apart from the
    // test's own flow.
    java.service.peer.fallback(
        [gate, held, archive = java.archive](const https_peer::Request& r) -> std::optional<https_peer::Reply> {
          if (r.target != held) return std::nullopt;
          if (!gate->told.exchange(true)) gate->asked.set_value();
          // The wait has a limit so that a test that fails before the release does not hold the
          // request forever. When the limit passes, the package is sent all the same.
          gate->released.wait_for(90s);
          return https_peer::Reply::from_file(archive);
        });

    ScratchDir data("install-java-switch");
    const fs::path a = make_fake_server(data.path(), "a", "eula=true");
    const fs::path b = make_fake_server(data.path(), "b", "eula=true");
    Headless app(data.path());
    if (c.open_first_at_start) {
      ASSERT_EQ(app.call("open_server", Value{{"path", a.string()}})["ok"], true);
    }
    const int install = app.send("install_java", java.install_args());
    // Waiting for the request makes the order certain: the install is under way and cannot finish,
    // so the server opened next is opened in the middle of it.
    ASSERT_EQ(gate->asked.get_future().wait_for(90s), std::future_status::ready);
    // The result is stored and only asserted after the release. An assertion here could leave the
    // test with the gate still closed, and the download would then hang until its 90 seconds were
    // over.
    const bool opened = app.call("open_server", Value{{"path", b.string()}})["ok"] == true;
    gate->release.set_value();
    ASSERT_TRUE(opened);
    Value answer = app.answer(install, 120s);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(entry_on_disk(app, b)["javaPath"], answer["value"]["javaExe"]);
    if (c.open_first_at_start) {
      // The server that was open at the start must be left without a pin, so the choice cannot
      // have been fixed when the request came in.
      EXPECT_TRUE(entry_on_disk(app, a)["javaPath"].is_null());
    }
    app.finish();
    EXPECT_NE(app.log_text().find("pinned the new runtime"), std::string::npos);
  }
}

// With settings that cannot grow, the runtime is installed and listed, and the answer says that
// the open server's choice of it could not be kept, rather than that it was pinned.
TEST(InstallJava, WhenTheSettingsCannotTakeThePinTheRuntimeStaysInstalledAndTheAnswerSaysTheyAreFull) {
  JavaService java;
  ScratchDir data("install-java-full");
  const fs::path server = make_fake_server(data.path(), "srv", "eula=true");
  // The server is entered before the settings are filled up, so opening it later does not call for
  // a new entry in a file that has no room left.
  settings::Settings full;
  full.servers.push_back(server_entry("srv-1", server, "Full", 1700000000000));
  // Written before the program starts, so these are the settings it begins with.
  write_compact_settings(data.path(), filled_to_the_cap(full, 8));
  Headless app(data.path());
  ASSERT_EQ(app.call("open_server", Value{{"path", server.string()}})["ok"], true);

  Value answer = app.answer(app.send("install_java", java.install_args()), 120s);
  // Only the first 300 characters of the answer go into the failure message, which keeps it
  // readable.
  ASSERT_EQ(answer["ok"], false) << answer.dump().substr(0, 300);
  EXPECT_EQ(answer["error"]["title"], "VARN's settings are full");
  EXPECT_EQ(answer["error"]["operation"], "install java");
  // The install and the pin are separate steps: the request fails on the second, yet the finished
  // runtime is kept and listed.
  EXPECT_EQ(app.call("managed_runtimes")["value"].size(), 1u);
  // The pin is looked for twice, in the settings the program answers from and in the file, because
  // a failed save could leave the two different.
  EXPECT_TRUE(app.call("launch_settings")["value"]["javaPath"].is_null());
  EXPECT_TRUE(entry_on_disk(app, server)["javaPath"].is_null());
  app.finish();
  EXPECT_EQ(app.log_text().find("pinned the new runtime"), std::string::npos);
}

// The service answers a request for another major with the release already installed: the
// request fails as a wrong Java, and nothing is pinned.
TEST(InstallJava, ARuntimeAlreadyInstalledOfAnotherMajorIsRefusedAndNotPinned) {
  JavaService java;
  // With Java 17 on the machine this asks for 21. The command accepts majors from 8 to 30, so the
  // sum stays in range for machine majors up to 26.
  const std::uint32_t other = java.major + 4;
  java.service.publish(other, java.archive, kSemver);  // the same release under the other major
  ScratchDir data("install-java-other-major");
  const fs::path server = make_fake_server(data.path(), "srv", "eula=true");
  Headless app(data.path());
  // Installed while no server is open, so this first install pins nothing. Any pin found later
  // could only come from the refused request.
  ASSERT_EQ(app.answer(app.send("install_java", java.install_args()), 120s)["ok"], true);
  ASSERT_EQ(app.call("open_server", Value{{"path", server.string()}})["ok"], true);

  Value answer = app.answer(app.send("install_java", Value{{"major", other}}), 120s);
  ASSERT_EQ(answer["ok"], false) << answer.dump();
  EXPECT_EQ(answer["error"]["title"], "The wrong Java was downloaded");
  // The reported major comes first and the requested one second: with 17 on the machine, the
  // runtime reports Java 17 but Java 21 was requested.
  EXPECT_EQ(answer["error"]["technical"], "the unpacked runtime reports Java " + std::to_string(java.major) +
                                              ", but Java " + std::to_string(other) + " was requested");
  EXPECT_TRUE(entry_on_disk(app, server)["javaPath"].is_null());
  // The runtime of the other major stays installed.
  EXPECT_EQ(app.call("managed_runtimes")["value"].size(), 1u);
}

// The package itself is intact, and only the checksum announced for it is wrong. This shows that
// the comparison with the published checksum is what stops the install.
TEST(InstallJava, ADamagedDownloadIsRefusedWithItsWordingRecordedAndNothingInstalled) {
  JavaService java;
  // Publishes the same major again, now with a checksum given explicitly instead of the one used
  // by default. It has 64 hexadecimal digits, the length of a SHA-256, so it is refused for its
  // value and not for its form.
  java.service.publish(java.major, java.archive, kSemver, std::string(64, '0'));
  ScratchDir data("install-java-damaged");
  Headless app(data.path());
  Value answer = app.answer(app.send("install_java", java.install_args()), 120s);
  ASSERT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["error"]["title"], "The Java download was damaged");
  EXPECT_EQ(answer["error"]["kind"], "corrupt");
  EXPECT_EQ(app.call("managed_runtimes")["value"], Value::array());
  // Looks at the folder itself as well as the listing, since a half-finished folder might be left
  // on disk without being listed as a runtime.
  EXPECT_EQ(rt::folder_names(data.path() / "VARN" / "runtimes"), std::vector<std::string>{});
  app.finish();
  EXPECT_NE(app.log_text().find("[java] install java failed: The Java download was damaged"), std::string::npos);
}

}  // namespace
}  // namespace varn::desktop::testing_support
