// The summary of a server folder and its Java choice, from identifications and runtime
// lists made up for each case.
#include <gtest/gtest.h>

#include "shared/server/summary.hpp"
#include "varn/test_support/files.hpp"
#include "varn/test_support/temp_folder.hpp"

using namespace varn::desktop;
namespace fs = std::filesystem;
using varn::java::JavaInstallation;
using varn::server::JavaRequirement;
using varn::server::RequirementOrigin;

namespace {

// Nothing has to exist on disk for this: 17 gives the version "17.0.2" and the home "/jvm/17", the
// values that the expected JSON repeats.
JavaInstallation runtime(std::uint32_t major) {
  JavaInstallation j;
  j.home = "/jvm/" + std::to_string(major);
  j.java_exe = j.home / "bin/java";
  j.version = {major, std::to_string(major) + ".0.2"};
  j.arch = "amd64";
  return j;
}

varn::server::ServerProperties props(const std::string& text) { return varn::server::parse_properties(text); }

}  // namespace

TEST(ServerSummary, ChoosesJavaAndExplainsWhatIsMissingOrRisky) {
  // The expected text is compared with the dumped JSON character by character, so the order of the
  // keys and the wording of the messages are part of the check.
  struct Case {
    std::optional<JavaRequirement> requirement;
    std::vector<JavaInstallation> runtimes;
    const char* java;  // the "java" JSON
  };
  // Without a requirement the whole "java" value is null, even with a runtime at hand. A runtime
  // below the minimum is named in the problem but not chosen, so version and home stay null. One
  // above the known maximum, 17 where 8 to 11 is wanted, is chosen with a warning. In the last
  // case 8 is too old and 17 lies within 17 to 21, so there is nothing to report. An install is
  // offered just where there is a problem.
  const Case cases[] = {
      {std::nullopt, {runtime(17)}, "null"},
      {JavaRequirement{17, std::nullopt, RequirementOrigin::DeclaredByJar},
       {},
       R"({"required":17,"source":"declared by the server jar","version":null,"home":null,"warning":null,)"
       R"("problem":"No Java installation was found on this computer. Minecraft servers need Java to run. )"
       R"(Install Java, then scan again.","canInstall":true})"},
      {JavaRequirement{17, std::nullopt, RequirementOrigin::InferredFromVersion},
       {runtime(8)},
       R"({"required":17,"source":"inferred from the Minecraft version","version":null,"home":null,"warning":null,)"
       R"("problem":"This server needs Java 17 or newer, but the newest installed is Java 8. Install Java 17, )"
       R"(then scan again.","canInstall":true})"},
      {JavaRequirement{8, 11u, RequirementOrigin::InferredFromVersion},
       {runtime(17)},
       R"({"required":8,"source":"inferred from the Minecraft version","version":"17.0.2","home":"/jvm/17",)"
       R"("warning":"This Minecraft version is only known to work up to Java 11, but the newest available here )"
       R"(is Java 17. The server may fail to start. Installing Java 11 or older is the reliable fix.",)"
       R"("problem":null,"canInstall":false})"},
      {JavaRequirement{17, 21u, RequirementOrigin::DeclaredByJar},
       {runtime(8), runtime(17)},
       R"({"required":17,"source":"declared by the server jar","version":"17.0.2","home":"/jvm/17",)"
       R"("warning":null,"problem":null,"canInstall":false})"},
  };
  for (const auto& c : cases) {
    varn::server::ServerIdentity id;
    id.directory = "/nowhere/at/all";
    id.java = c.requirement;
    auto summary = shared::build_server_summary(id, "absent", c.runtimes, std::nullopt, "x");
    EXPECT_EQ(shared::serialize_server_summary(summary)["java"].dump(), c.java);
  }
}

TEST(ServerSummary, ReadsPropertiesFlavorAndEulaAsTheFolderHoldsThem) {
  varn::test_support::TempFolder dir("summary");
  varn::server::ServerIdentity id;
  id.directory = dir.path();
  id.flavor = varn::server::ServerFlavor::Velocity;
  // Keys are case-sensitive, so MOTD is not motd. Of two equal keys the last counts, with the
  // spaces at its end kept. "lots" is no number and gives null, the space before 12 is skipped,
  // and the missing port and difficulty give null.
  id.properties = props("MOTD=shouting\nmotd=first\nmotd=second  \nmax-players=lots\nview-distance= 12\n");
  id.evidence = {"one", "two"};

  // Reads the eula file anew at each call, so the loop at the end can change the file and simply
  // ask again.
  auto json = [&] {
    return shared::serialize_server_summary(
        shared::build_server_summary(id, shared::eula_word(dir.path()), {}, "abc", "Name"));
  };
  auto s = json();
  EXPECT_EQ(s["id"], "abc");
  EXPECT_EQ(s["flavor"], "Velocity");
  EXPECT_EQ(s["isProxy"], true);
  EXPECT_EQ(s["supportsPlugins"], true);
  EXPECT_EQ(s["supportsMods"], false);
  EXPECT_EQ(s["motd"], "second  ") << "the last copy, as the server reads it";
  EXPECT_TRUE(s["difficulty"].is_null());
  EXPECT_TRUE(s["maxPlayers"].is_null());
  EXPECT_EQ(s["viewDistance"], 12);
  EXPECT_TRUE(s["port"].is_null());
  EXPECT_EQ(s["evidence"].dump(), R"(["one","two"])");

  // A null text stands for no file at all. "TRUE" is accepted whatever its case, any other
  // readable value here means declined, and the byte 0xff, which is never valid UTF-8, makes the
  // answer unknown.
  const std::pair<const char*, const char*> eulas[] = {
      {nullptr, "absent"}, {"eula=TRUE\n", "accepted"}, {"eula=yes\n", "declined"}, {"eula=\xff\n", "unknown"}};
  for (auto [text, word] : eulas) {
    // Removing a file that is not there is no error for fs::remove, so the first case passes
    // through here too.
    fs::remove(dir.path() / "eula.txt");
    if (text) varn::test_support::spit(dir.path() / "eula.txt", text);
    EXPECT_EQ(json()["eula"], word) << (text ? text : "(none)");
  }
}
