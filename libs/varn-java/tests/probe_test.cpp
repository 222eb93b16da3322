/*
 * Exercises how a Java installation is recognised, using fake homes whose bin/java is a recording
 * script. Inspection starts from a home and prefers its release file, running the launcher only
 * when that file yields no usable version. Probing starts from a launcher, asks it for its
 * properties and then follows the home it reports. The fakes print different vendor and version
 * texts from the release files, so an expected value also tells which source was used. The last
 * test repeats the checks on an installed OpenJDK and is skipped where there is none.
 */
#include <gtest/gtest.h>

#include "varn/java/install.hpp"
#include "varn/log/log.hpp"
#include "varn/test_support/fake_java.hpp"
#include "varn/test_support/temp_folder.hpp"

namespace fs = std::filesystem;
using namespace varn::java;
using namespace varn::test_support;

namespace {

// Only the RealJava test uses this path; it skips itself when the folder is not a Java home.
const fs::path real_jdk = "/usr/lib/jvm/java-17-openjdk-amd64";

}  // namespace

// The fake runtime would answer 99, so a version of 8 together with an empty invocation list
// proves that the file alone was used. The rows also fix the parsing rules: blanks around names
// and values and a trailing carriage return are dropped, quotes are optional, a line without an
// equals sign is skipped, and the last JAVA_VERSION wins (9, then 1.8.0_392, gives 8). An absent
// OS_ARCH counts as 64-bit, whereas an empty one is kept as an empty text and does not.
TEST(InspectJavaHome, ReadsTheReleaseFileWithoutStartingTheRuntime) {
  TempFolder dir;
  struct Case {
    std::string release;
    std::optional<std::string> arch;
    bool sixty_four;
  } cases[] = {
      {"JAVA_VERSION=\"1.8.0_392\"\nOS_ARCH=\"x86\"\n", "x86", false},
      {"JAVA_VERSION=\"1.8.0_392\"\n", std::nullopt, true},
      {"  JAVA_VERSION = \"1.8.0_392\"  \r\nOS_ARCH=\"\"\r\n", "", false},
      {"JAVA_VERSION=\"9\"\nnot a pair\nJAVA_VERSION=\"1.8.0_392\"\nOS_ARCH=aarch64\n", "aarch64", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    FakeJava fake;
    fake.release = c.release;
    fake.properties = {{"java.version", "99"}};
    // A separate home per row keeps one row's recorded runs out of the next row's check.
    auto home = make_java_home(dir / std::to_string(n++), fake);
    auto found = inspect_java_home(home, JavaSource::registry);
    ASSERT_TRUE(found) << c.release;
    EXPECT_EQ(found->version, (JavaVersion{8, "1.8.0_392"})) << c.release;
    EXPECT_EQ(found->arch, c.arch) << c.release;
    EXPECT_EQ(is_64_bit(*found), c.sixty_four) << c.release;
    EXPECT_EQ(found->home, home);
    EXPECT_EQ(found->java_exe, home / "bin" / "java");
    EXPECT_EQ(found->source, JavaSource::registry);
    EXPECT_TRUE(invocations(home).empty()) << "no process may start for " << c.release;
  }
}

// Having a release file is not enough to avoid a run. In later-bad-version the last value, none,
// replaces 17.0.9 and cannot be parsed; in not-utf8 the invalid bytes sit on another line, yet the
// good version beside them is not used either.
TEST(InspectJavaHome, AsksTheRuntimeWhenTheReleaseFileGivesNoVersion) {
  TempFolder dir;
  struct Case {
    std::string name;
    std::optional<std::string> release;
  } cases[] = {
      {"no-release", std::nullopt},
      {"no-version", "IMPLEMENTOR=\"File Vendor\"\nOS_ARCH=\"x86\"\n"},
      {"later-bad-version", "JAVA_VERSION=\"17.0.9\"\nJAVA_VERSION=\"none\"\n"},
      {"not-utf8", "JAVA_VERSION=\"17.0.9\"\nIMPLEMENTOR=\"\xff\xfe\"\n"},
  };
  for (const auto& c : cases) {
    varn::log::Capture capture;
    auto fake = FakeJava::reporting("21-ea");
    fake.release = c.release;
    auto home = make_java_home(dir / c.name, fake);
    auto found = inspect_java_home(home, JavaSource::well_known_directory);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(found->version, (JavaVersion{21, "21-ea"})) << c.name;
    EXPECT_EQ(found->vendor, "Reporting Vendor") << c.name;  // the runtime's, not the file's
    EXPECT_EQ(found->arch, "amd64") << c.name;
    // The exact list pins a single run, with standard input on /dev/null so that the child cannot
    // wait for or consume the caller's input. The -version argument makes java exit after printing
    // its settings.
    EXPECT_EQ(invocations(home), (std::vector<std::string>{"stdin=/dev/null args=-XshowSettings:properties -version"}))
        << c.name;
    auto events = capture.find("no release file; asking the runtime");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, varn::log::Level::debug);
    EXPECT_EQ(events[0].target, "varn_java::install");
    ASSERT_NE(events[0].field("home"), nullptr);
    EXPECT_EQ(*events[0].field("home"), home.string());
  }
}

TEST(InspectJavaHome, NeedsBinJavaAndCountsAKitOnlyWithJavac) {
  TempFolder dir;
  // The release file names a valid version, so only the missing launcher can be the reason for the
  // empty result.
  spit(dir / "no-launcher" / "release", "JAVA_VERSION=\"17.0.9\"\n");
  EXPECT_EQ(inspect_java_home(dir / "no-launcher", JavaSource::explicit_), std::nullopt);
  // A directory called java satisfies a plain existence check but cannot be run, so it must not
  // count as a launcher.
  fs::create_directories(dir / "launcher-is-folder" / "bin" / "java");
  EXPECT_EQ(inspect_java_home(dir / "launcher-is-folder", JavaSource::explicit_), std::nullopt);

  auto jre = FakeJava::with_release("17.0.9");
  jre.jdk = false;
  EXPECT_FALSE(inspect_java_home(make_java_home(dir / "jre", jre), JavaSource::explicit_)->is_jdk);
  EXPECT_TRUE(
      inspect_java_home(make_java_home(dir / "jdk", FakeJava::with_release("17.0.9")), JavaSource::explicit_)->is_jdk);
}

TEST(QueryJavaProperties, AcceptsWhatTheRuntimePrintedWhateverItsExitStatus) {
  TempFolder dir;
  auto fake = FakeJava::reporting("17.0.9");
  fake.properties.emplace_back("java.vendor", "");  // a second line: the first one counts
  fake.exit_code = 1;
  // The fake prints its other properties on standard error, so finding this home shows that both
  // streams are searched.
  fake.standard_output = "    java.home = /from/stdout\n";
  auto home = make_java_home(dir / "a", fake);
  auto properties = query_java_properties(home / "bin" / "java");
  ASSERT_TRUE(properties);
  EXPECT_EQ(properties->version, (JavaVersion{17, "17.0.9"}));
  EXPECT_EQ(properties->vendor, "Reporting Vendor");
  EXPECT_EQ(properties->home, "/from/stdout");

  // A property printed with no value gives an empty text, while one that was not printed gives
  // nullopt; callers can tell the two apart.
  FakeJava empty_vendor;
  empty_vendor.properties = {{"java.version", "17"}, {"java.vendor", ""}};
  auto other = make_java_home(dir / "b", empty_vendor);
  properties = query_java_properties(other / "bin" / "java");
  ASSERT_TRUE(properties);
  EXPECT_EQ(properties->vendor, "");
  EXPECT_EQ(properties->arch, std::nullopt);
  EXPECT_EQ(properties->home, std::nullopt);
}

TEST(QueryJavaProperties, GivesNothingForUnusableOrMissingRuntimes) {
  TempFolder dir;
  FakeJava no_version;
  // The name java.version.date begins with java.version. A prefix match would take 2024-01-01 as
  // the version and report major 2024 instead of nothing.
  no_version.properties = {{"java.vendor", "X"}, {"java.version.date", "2024-01-01"}};
  FakeJava bad_version;
  bad_version.properties = {{"java.version", "unknown"}};
  EXPECT_EQ(query_java_properties(make_java_home(dir / "a", no_version) / "bin" / "java"), std::nullopt);
  EXPECT_EQ(query_java_properties(make_java_home(dir / "b", bad_version) / "bin" / "java"), std::nullopt);
  EXPECT_EQ(query_java_properties(dir / "missing" / "java"), std::nullopt);
}

TEST(QueryJavaProperties, StopsAHangingRuntimeAtTheTimeLimit) {
  TempFolder dir;
  varn::log::Capture capture;
  auto fake = FakeJava::reporting("17.0.9");
  // The fake sleeps after printing, so a usable version is already out when the limit strikes. The
  // result is still nullopt: output from a stopped runtime is discarded.
  fake.hang = true;
  auto java = make_java_home(dir / "hangs", fake) / "bin" / "java";
  // A 300 ms limit is passed in so that the test does not have to wait for the 10 seconds of
  // probe_time_limit.
  EXPECT_EQ(query_java_properties(java, std::chrono::milliseconds(300)), std::nullopt);
  auto events = capture.find("java did not answer in time; stopped it");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, varn::log::Level::warn);
  EXPECT_EQ(probe_time_limit, std::chrono::seconds(10));
}

TEST(ProbeJavaExe, UsesTheHomeTheRuntimeReports) {
  TempFolder dir;
  auto real_home = make_java_home(dir / "real", FakeJava::with_release("17.0.9", "amd64"));
  auto elsewhere = make_java_home(dir / "shim", FakeJava::reporting("17.0.9", real_home.string()));
  auto found = probe_java_exe(elsewhere / "bin" / "java", JavaSource::path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->home, real_home);
  EXPECT_EQ(found->java_exe, real_home / "bin" / "java");
  // Fakes made by reporting() print Reporting Vendor, so this other vendor shows that the record
  // was read from the reported home and not from the shim's output.
  EXPECT_EQ(found->vendor, "Test Vendor");
  EXPECT_EQ(found->source, JavaSource::path);
}

TEST(ProbeJavaExe, BuildsTheRecordFromThePropertiesWhenTheReportedHomeIsNoHome) {
  TempFolder dir;
  // Reports a home that holds no launcher: that home is kept, the launcher found stays.
  auto shim = make_java_home(dir / "shim", FakeJava::reporting("17.0.9", (dir / "gone").string()));
  auto found = probe_java_exe(shim / "bin" / "java", JavaSource::path);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->home, dir / "gone");
  EXPECT_EQ(found->java_exe, shim / "bin" / "java");
  // The shim has a javac of its own, because jdk defaults to true, but the kit check looks in the
  // reported home, which does not exist.
  EXPECT_FALSE(found->is_jdk);

  // Reports no home, or a relative one (never taken from the current folder): the folder
  // holding bin/java is the home.
  auto silent = make_java_home(dir / "silent", FakeJava::reporting("11.0.2"));
  auto relative = make_java_home(dir / "relative", FakeJava::reporting("11.0.2", "."));
  for (const auto& home : {silent, relative}) {
    found = probe_java_exe(home / "bin" / "java", JavaSource::path);
    ASSERT_TRUE(found) << home;
    EXPECT_EQ(found->home, home);
    EXPECT_EQ(found->java_exe, home / "bin" / "java");
    // Here the home falls back to the folder above bin, where the fake's javac lies, so the same
    // check succeeds.
    EXPECT_TRUE(found->is_jdk);
    EXPECT_EQ(found->version.major, 11u);
  }
}

TEST(InstallationJson, WritesTheKeysInOrderWithNullsForAbsentTexts) {
  // Comparing the whole text pins the key order as well as the values; the absent vendor must
  // appear as null and not be left out.
  JavaInstallation i{"/opt/jdk", "/opt/jdk/bin/java",  {17, "17.0.9"}, std::nullopt, "amd64",
                     true,       JavaSource::explicit_};
  EXPECT_EQ(varn::json::dump_compact(installation_to_json(i)),
            "{\"home\":\"/opt/jdk\",\"java_exe\":\"/opt/jdk/bin/java\",\"version\":{\"major\":17,"
            "\"full\":\"17.0.9\"},\"vendor\":null,\"arch\":\"amd64\",\"is_jdk\":true,\"source\":\"explicit\"}");
  // A path may hold bytes that are not UTF-8, and the JSON writers throw on such strings. The
  // invalid byte therefore becomes U+FFFD, whose UTF-8 form is EF BF BD, before it is stored.
  i.home = "/opt/j\xff";
  i.source = JavaSource::well_known_directory;
  auto value = installation_to_json(i);
  EXPECT_EQ(value["home"], "/opt/j\xEF\xBF\xBD");
  EXPECT_EQ(value["source"], "well_known_directory");
}

TEST(RealJava, TheMachinesOpenJdkIsInspectedFromItsReleaseAndAnswersTheProbe) {
  if (!is_java_home(real_jdk)) GTEST_SKIP() << "no OpenJDK 17 here";
  auto found = inspect_java_home(real_jdk, JavaSource::explicit_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version.major, 17u);
  EXPECT_TRUE(found->is_jdk);
  EXPECT_TRUE(is_64_bit(*found));

  auto properties = query_java_properties(real_jdk / "bin" / "java");
  ASSERT_TRUE(properties);
  EXPECT_EQ(properties->version.major, 17u);
  ASSERT_TRUE(properties->home);
  // Both sides are resolved first, since the runtime may report the same folder through a
  // different symbolic link.
  EXPECT_EQ(fs::canonical(*properties->home), fs::canonical(real_jdk));

  auto probed = probe_java_exe("/usr/bin/java", JavaSource::path);
  // The system's java command may lead to another installation, so the probe's result is checked
  // only when both paths resolve to the same file.
  if (fs::canonical("/usr/bin/java") == fs::canonical(real_jdk / "bin" / "java")) {
    ASSERT_TRUE(probed);
    EXPECT_EQ(fs::canonical(probed->home), fs::canonical(real_jdk));
    EXPECT_EQ(probed->java_exe, probed->home / "bin" / "java");
  }
}
